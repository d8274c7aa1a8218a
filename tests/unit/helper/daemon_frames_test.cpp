// The helper daemon's reading of frame bodies into requests (cutting the stream into frames is
// FrameReader's, tested with the channel library).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/value_printer.h"
#include "helper_daemon/helper_stub.h"
#include "helper_daemon/request.h"

namespace tvx::daemon {
namespace {

// A body counts as a request only when it decodes to a list that starts with an integer id and a
// text selector; whatever follows becomes the arguments, and there may be none, as in the 64-bit
// row. Each refused row breaks one of these conditions and leaves the rest alone.
TEST(RequestTest, ShapesTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    bool ok;
  };
  auto encode = [](const Value& v) { return MessageCodec::encode(v); };
  const Case cases[] = {
      {"request", encode(Value(ValueList{Value(3), Value("iosOff:completion:"), Value("/c")})),
       true},
      {"64-bit id", encode(Value(ValueList{Value(std::int64_t{1} << 40), Value("exitHelper")})),
       true},
      {"text", encode(Value("exitHelper")), false},
      {"map", encode(Value(ValueMap{})), false},
      {"list of one", encode(Value(ValueList{Value(1)})), false},
      {"id as text", encode(Value(ValueList{Value("1"), Value("exitHelper")})), false},
      {"id as float", encode(Value(ValueList{Value(1.0), Value("exitHelper")})), false},
      {"operation as number", encode(Value(ValueList{Value(1), Value(2)})), false},
      {"does not decode", {12, 2, 3, 1, 0, 0, 0, 7, 200}, false},
  };
  for (const Case& c : cases) {
    auto request = parseRequest(c.body);
    EXPECT_EQ(request.ok(), c.ok) << c.name;
  }
  // The loop checks only acceptance, so the first row is parsed again to see where its parts land:
  // id 3, the selector, and the one remaining value as the argument list. That row has to stay
  // first in the table.
  auto request = parseRequest(cases[0].body);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value().id, 3);
  EXPECT_EQ(request.value().operation, "iosOff:completion:");
  EXPECT_EQ(request.value().arguments, ValueList{Value("/c")});
}

TEST(HelperStubTest, ArgumentsMustMatchExactly) {
  struct Case {
    const char* name;
    std::function<bool(const ValueList&)> take;
    ValueList arguments;
    bool taken;
  };
  // The row object is passed only for its type, which picks the argument list to match against.
  // The handler takes whatever it is given, so the result tells only whether the values fitted.
  auto takeWith = [](auto row) {
    return [](const ValueList& arguments) {
      return withArguments<decltype(row)>(arguments, [](const auto&...) {});
    };
  };
  auto on = takeWith(ops::IosOn{});
  auto update = takeWith(ops::InAppUpdateWithPath{});
  // Both the count and the type at each position must match, with no conversion: the text "false"
  // is not a flag, and an id of 1 << 33 held as 64 bits is not taken for a 32-bit one.
  const Case cases[] = {
      {"on", on, {Value("/c"), Value("0"), Value(""), Value(false)}, true},
      {"on, flag as text", on, {Value("/c"), Value("0"), Value(""), Value("false")}, false},
      {"on, one short", on, {Value("/c"), Value("0"), Value("")}, false},
      {"on, one more", on, {Value("/c"), Value("0"), Value(""), Value(false), Value(false)}, false},
      {"update", update, {Value("/i"), Value(std::int32_t{-1})}, true},
      {"update, 64-bit id", update, {Value("/i"), Value(std::int64_t{1} << 33)}, false},
      {"update, null path", update, {Value(), Value(std::int32_t{1})}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.take(c.arguments), c.taken) << c.name;
}

// Three of the four arguments are texts, so matching types cannot reveal a swap between them.
// Distinct values joined in order can.
TEST(HelperStubTest, ArgumentsReachTheHandlerTypedAndInOrder) {
  std::string path, tls, dns;
  bool proxy = false;
  ASSERT_TRUE(withArguments<ops::IosOn>(
      {Value("/c"), Value("2"), Value("doh"), Value(true)},
      [&](const std::string& p, const std::string& t, const std::string& d, bool u) {
        path = p, tls = t, dns = d, proxy = u;
      }));
  EXPECT_EQ(path + "|" + tls + "|" + dns, "/c|2|doh");
  EXPECT_TRUE(proxy);
}

TEST(HelperStubTest, OnlyTheFullSelectorNamesAnOperation) {
  std::string_view found;
  auto find = [&](std::string_view selector) {
    // Cleared before each lookup, so a name left by an earlier match cannot pass for a new one;
    // the last check relies on this to show that the callback did not run.
    found = {};
    return ops::Operations::visit(selector, [&](auto row) { found = row.selector; });
  };
  EXPECT_TRUE(find("iosOn:tlsMode:dnsMode:useProxy:completion:"));
  EXPECT_EQ(found, "iosOn:tlsMode:dnsMode:useProxy:completion:");
  EXPECT_FALSE(find("iosOn"));
  EXPECT_FALSE(find("iosOn:tlsMode:dnsMode:useProxy:completion"));
  EXPECT_FALSE(find(""));
  EXPECT_EQ(found, "");
}

// Pins the whole set of marked arguments across the table, so marking or unmarking one in any row
// means changing this list. Positions count from zero over the row's arguments: in setToken the
// path is 0 and the app 1, which puts the uid at 2 and the token at 3.
TEST(HelperStubTest, TheTokenAndTheUidAreTheOnlySecrets) {
  std::vector<std::string> secret;
  ops::Operations::forEach([&](auto row) {
    const auto& marks = ops::secretArguments<decltype(row)>;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (marks[i]) secret.push_back(std::string(row.selector) + "#" + std::to_string(i));
    }
  });
  EXPECT_EQ(secret,
            (std::vector<std::string>{"setToken:app:uid:token:device:version:completion:#2",
                                      "setToken:app:uid:token:device:version:completion:#3"}));
}

}  // namespace
}  // namespace tvx::daemon
