// The helper's table read by both of its ends: every row's request, written by the host's proxy,
// reaches the daemon's handler with the same arguments, and every reply the daemon's handler
// gives reaches the proxy's completion with the same values.

#include "helper/helper_operations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "channel/message_codec.h"
#include "fakes/value_printer.h"
#include "helper/helper_proxy.h"
#include "helper_daemon/helper_stub.h"
#include "helper_daemon/request.h"

namespace tvx {
namespace {

namespace ops = helper_operations;

// The proxy's end of the wire: keeps the last request's bytes and its reply handler.
class Wire : public XpcRemoteObject {
 public:
  bool conformsTo(std::string_view) const override { return true; }
  void send(std::vector<std::uint8_t> body, XpcReplyHandler reply) override {
    sent.push_back(std::move(body));
    replies.push_back(std::move(reply));
  }

  std::vector<Bytes> sent;
  std::vector<XpcReplyHandler> replies;
};

// The request frame [id, selector, arguments...] that the connection makes of a proxy's body.
Bytes requestFrame(std::int64_t id, const Bytes& body) {
  auto decoded = MessageCodec::decode(body);
  const ValueList* values = decoded ? decoded.value().getIf<ValueList>() : nullptr;
  ValueList frame{Value::integer(id)};
  if (values != nullptr) frame.insert(frame.end(), values->begin(), values->end());
  return MessageCodec::encode(Value(std::move(frame)));
}

// Sample values of the table's types. `n` tells apart the values of one list; `present` chooses
// between a value and null (or the empty text) where the type allows one.
template <typename T>
T sample(int n, bool present) {
  if constexpr (std::is_same_v<T, std::string>) {
    return present ? "value " + std::to_string(n) : std::string();
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return present ? std::optional<std::string>("value " + std::to_string(n)) : std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    return present == (n % 2 == 0);
  } else {
    static_assert(std::is_same_v<T, std::int32_t>);
    return present ? -7 - n : std::int32_t{1} << 30;
  }
}

template <typename Types>
struct Samples;
template <typename... Types>
struct Samples<ops::Values<Types...>> {
  using Tuple = std::tuple<ops::Held<Types>...>;
  static Tuple make(bool present) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return Tuple{sample<ops::Held<Types>>(static_cast<int>(I), present)...};
    }
    (std::index_sequence_for<Types...>{});
  }
};

// Each row twice: with every value present, and with every value null or empty that may be.
TEST(HelperOperationsTest, ProxyAndDaemonAgreeOnEveryRow) {
  ops::Operations::forEach([&](auto row) {
    using Row = decltype(row);
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::string(Row::selector) + (present ? ", values present" : ", values null"));
      auto wire = std::make_shared<Wire>();
      std::vector<XpcError> errors;
      HelperProxy proxy(wire, [&](const XpcError& e) { errors.push_back(e); });

      // The host sends the row's request.
      const auto arguments = Samples<typename Row::Arguments>::make(present);
      using ReplyTuple = typename Samples<
          std::conditional_t<ops::hasReply<Row>, typename Row::Reply, ops::Values<>>>::Tuple;
      std::optional<ReplyTuple> received;
      std::apply(
          [&](const auto&... values) {
            if constexpr (ops::hasReply<Row>) {
              proxy.call<Row>([&](auto... got) { received.emplace(std::move(got)...); }, values...);
            } else {
              proxy.call<Row>(nullptr, values...);
            }
          },
          arguments);
      ASSERT_EQ(wire->sent.size(), 1u);
      EXPECT_EQ(static_cast<bool>(wire->replies[0]), ops::hasReply<Row>);

      // The daemon finds the row by the request's selector and takes the arguments as sent.
      auto request = daemon::parseRequest(requestFrame(ops::hasReply<Row> ? 4 : 0, wire->sent[0]));
      ASSERT_TRUE(request.ok());
      std::string_view found;
      ops::Operations::visit(request.value().operation, [&](auto r) { found = r.selector; });
      EXPECT_EQ(found, Row::selector);
      std::vector<ValueList> frames;
      daemon::Reply reply = [&](ValueList values) { frames.push_back(std::move(values)); };
      daemon::Answer<Row> answer(request.value().id != 0 ? &reply : nullptr);
      bool taken = daemon::withArguments<Row>(request.value().arguments, [&](const auto&... got) {
        EXPECT_TRUE(std::tie(got...) == arguments);
      });
      EXPECT_TRUE(taken);

      if constexpr (ops::hasReply<Row>) {
        // The daemon answers with the row's reply values; the proxy's completion gets them.
        const ReplyTuple sent = Samples<typename Row::Reply>::make(present);
        std::apply(answer, sent);
        ASSERT_EQ(frames.size(), 1u);
        std::move(wire->replies[0]).run(MessageCodec::encode(Value(frames[0])));
        EXPECT_TRUE(errors.empty());
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(*received == sent);
      } else {
        EXPECT_EQ(request.value().id, 0);
      }
    }
  });
}

// A reply one value short or one value long, or with a value of a type that is not the row's,
// goes to the error handler for every row that has a reply; its completion never runs.
TEST(HelperOperationsTest, EveryRowRefusesAReplyOfAnotherShape) {
  ops::Operations::forEach([&](auto row) {
    using Row = decltype(row);
    if constexpr (ops::hasReply<Row>) {
      SCOPED_TRACE(std::string(Row::selector));
      ValueList good;
      daemon::Reply keep = [&](ValueList values) { good = std::move(values); };
      std::apply(daemon::Answer<Row>(&keep), Samples<typename Row::Reply>::make(true));
      std::vector<ValueList> wrong;
      ValueList longer = good;
      longer.push_back(Value("extra"));
      wrong.push_back(longer);
      if (!good.empty()) {
        wrong.push_back(ValueList(good.begin(), good.end() - 1));
        ValueList retyped = good;
        retyped[0] = Value(std::int64_t{1} << 40);  // a type that no reply value has
        wrong.push_back(retyped);
      }
      for (const ValueList& values : wrong) {
        auto wire = std::make_shared<Wire>();
        int errors = 0;
        int completions = 0;
        HelperProxy proxy(wire, [&](const XpcError& e) {
          EXPECT_EQ(e.kind, XpcErrorKind::replyInvalid);
          ++errors;
        });
        std::apply(
            [&](const auto&... arguments) {
              proxy.call<Row>([&](auto...) { ++completions; }, arguments...);
            },
            Samples<typename Row::Arguments>::make(true));
        ASSERT_EQ(wire->replies.size(), 1u);
        std::move(wire->replies[0]).run(MessageCodec::encode(Value(values)));
        EXPECT_EQ(errors, 1) << ::testing::PrintToString(values);
        EXPECT_EQ(completions, 0);
      }
    }
  });
}

}  // namespace
}  // namespace tvx
