// The application of this build, as a peer on its socket sees it: each hostile frame closes its
// own connection with one line on standard error, and the app goes on serving everyone else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/app_connection.h"

namespace tvx {
namespace {

using testing::Connection;
using ::testing::HasSubstr;
using testing::Process;

constexpr const char* kVpn = "com.tarvenix.app/vpn";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

Bytes encode(const ValueList& values) {
  return MessageCodec::encode(Value(values));
}

Bytes callFrame(Value id, Value channel, Value message) {
  return Frame::of(
      Value(ValueList{Value("call"), std::move(id), std::move(channel), std::move(message)}));
}

class HostileFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tvx-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    app = std::make_unique<Process>(
        std::vector<std::string>{TVX_APP_EXECUTABLE, "--system-root", (dir / "root").string()}, dir,
        "app");
  }
  void TearDown() override {
    if (app) {
      app->signal(SIGTERM);
      app->exitStatus();
    }
    std::filesystem::remove_all(dir);
  }

  std::unique_ptr<Connection> connect() {
    return testing::connectWhenListening(dir / "root/var/run/com.tarvenix.mac.socket");
  }

  // The app answers a call on an open connection ("print" echoes nothing back but answers).
  static bool serves(Connection& connection) {
    return connection.call(kVpn, "print", Value("still there")).has_value();
  }

  std::filesystem::path dir;
  std::unique_ptr<Process> app;
};

TEST_F(HostileFramesTest, EachHostileFrameClosesOnlyItsConnection) {
  Bytes deep;
  for (int i = 0; i < 70; ++i) deep.insert(deep.end(), {12, 1});
  deep.push_back(0);
  Bytes trailing = encode({Value("event"), Value("reopen")});
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;  // sent as they are
  };
  const Case cases[] = {
      {"length over 16 MiB", {0x01, 0x00, 0x00, 0x01}},
      {"length of 4 GiB - 1", {0xff, 0xff, 0xff, 0xff}},
      {"empty body", Frame::around(Bytes{})},
      {"nesting deeper than 64", Frame::around(deep)},
      {"invalid UTF-8 in the kind", Frame::around(Bytes{12, 1, 7, 2, 0xC3, 0x28})},
      {"overlong UTF-8 in the channel", Frame::around(Bytes{12, 4, 7, 4, 'c', 'a', 'l', 'l', 3, 1,
                                                            0, 0, 0, 7, 2, 0xC0, 0xAF, 8, 0})},
      {"unknown type byte", Frame::around(Bytes{12, 2, 7, 4, 'c', 'a', 'l', 'l', 5})},
      {"text size beyond the frame", Frame::around(Bytes{12, 1, 7, 200, 'a'})},
      {"list size of 4 billion", Frame::around(Bytes{12, 255, 0xff, 0xff, 0xff, 0xff, 0})},
      {"trailing bytes", Frame::around(trailing)},
      {"not a list", Frame::of(Value("call"))},
      {"empty list", Frame::around(encode({}))},
      {"kind that is not a text", Frame::around(encode({Value(1)}))},
      {"unknown kind", Frame::around(encode({Value("shout"), Value(1)}))},
      {"call without its message", Frame::around(encode({Value("call"), Value(1), Value(kVpn)}))},
      {"call with a text id", callFrame(Value("1"), Value(kVpn), Value(Bytes{}))},
      {"call with a float id", callFrame(Value(1.0), Value(kVpn), Value(Bytes{}))},
      {"call with a list channel", callFrame(Value(1), Value(ValueList{}), Value(Bytes{}))},
      {"call with a text message", callFrame(Value(1), Value(kVpn), Value("access"))},
      {"reply with a text reply",
       Frame::around(encode({Value("reply"), Value(1), Value("no bytes")}))},
      {"unknown event", Frame::around(encode({Value("event"), Value("dance")}))},
      {"event quit with an argument",
       Frame::around(encode({Value("event"), Value("quit"), Value()}))},
      {"open-url with a number",
       Frame::around(encode({Value("event"), Value("open-url"), Value(7)}))},
  };
  auto good = connect();
  ASSERT_NE(good, nullptr);
  ASSERT_TRUE(serves(*good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection bad(dir / "root/var/run/com.tarvenix.mac.socket");
    ASSERT_TRUE(bad.ok());
    ASSERT_TRUE(bad.send(c.bytes));
    EXPECT_TRUE(bad.closedByPeer());
    EXPECT_TRUE(serves(*good)) << "the other connection is still served";
  }
  // One line on standard error for each closed connection, and the app still there.
  auto fresh = connect();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(serves(*fresh));
  EXPECT_EQ(occurrences(app->errors(), "app socket: closing connection"), std::size(cases))
      << app->errors();
}

TEST_F(HostileFramesTest, AMessageThatIsNotAMethodCallIsAnsweredWithZeroBytes) {
  // A well-formed frame whose message does not decode as a method call: the connection stays
  // open, the call is answered with zero bytes (not implemented) and one line is written.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty message", Bytes{}},
      {"method name that is not a text", MessageCodec::encode(Value(5))},
      {"method name without arguments", MessageCodec::encode(Value("access"))},
      {"bytes after the arguments",
       [] {
         Bytes b = MessageCodec::encode(Value("access"));
         b.push_back(0);
         b.push_back(0);
         return b;
       }()},
      {"invalid UTF-8 in the arguments", Bytes{7, 6, 'a', 'c', 'c', 'e', 's', 's', 7, 1, 0xFF}},
  };
  auto connection = connect();
  ASSERT_NE(connection, nullptr);
  std::int64_t id = 1000;
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(connection->send(callFrame(Value::integer(++id), Value(kVpn), Value(message))));
    std::optional<Value> frame;
    do {
      frame = connection->read();
      ASSERT_TRUE(frame.has_value()) << "the connection stays open and answers";
    } while ((*frame->getIf<ValueList>())[0] != Value("reply"));
    const auto& reply = *frame->getIf<ValueList>();
    EXPECT_EQ(reply[1], Value::integer(id));
    EXPECT_EQ(reply[2], Value(Bytes{}));
  }
  EXPECT_TRUE(serves(*connection));
  EXPECT_EQ(
      occurrences(app->errors(), "channel com.tarvenix.app/vpn: message is not a method call"),
      std::size(cases))
      << app->errors();
}

}  // namespace
}  // namespace tvx
