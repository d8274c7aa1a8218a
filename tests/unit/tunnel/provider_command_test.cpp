/*
 * Checks the exact text of the messages ProviderCommand builds and how awkward values are written
 * into them. The first tests pin whole messages byte for byte, the middle ones parse messages as
 * JSON to show that each value comes back unchanged under its own key. The last one feeds bytes
 * that are not UTF-8, which cannot come back unchanged, and asks for replacement characters and
 * valid JSON instead. The tests share no state, and most walk a table of cases.
 */
#include "tunnel/provider_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tvx {
namespace {

using Text = std::optional<std::string>;
using nlohmann::json;

// The spacing is part of what is pinned: a space follows the colon after "cmd" but not the later
// colons. The parsing tests would not notice a change there.
TEST(ProviderCommand, TemplatesByteForByte) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // An absent value is written as the string "(null)", so its member stays in place, while an
  // empty one gives "". The raw strings need the m delimiter because "(null)" contains a
  // parenthesis followed by a quotation mark, which would end a plain raw string.
  const std::vector<Case> cases = {
      {"sethive", ProviderCommand::setHive("10.0.0.1", "443", "eu-1", "tls", "6400", "0", "off"),
       R"m({"cmd": "sethive", "ip":"10.0.0.1", "port":"443", "hive":"eu-1", "dnsProtocol":"tls", "uploadSpeedLimit":"6400", "downloadSpeedLimit":"0", "ipv6Enable":"off"})m"},
      {"settoken", ProviderCommand::setToken("desktop", "u-1", "t-2", "mac", "1.2.3"),
       R"m({"cmd": "settoken", "app":"desktop", "uid":"u-1", "token":"t-2", "device":"mac", "version":"1.2.3"})m"},
      {"setforce", ProviderCommand::setForce("1"), R"m({"cmd": "setforce", "state":"1"})m"},
      {"setrule", ProviderCommand::setRule("a|b"), R"m({"cmd": "setrule", "rules":"a|b"})m"},
      {"absent values",
       ProviderCommand::setHive("ip", std::nullopt, "h", std::nullopt, "1", "2", "on"),
       R"m({"cmd": "sethive", "ip":"ip", "port":"(null)", "hive":"h", "dnsProtocol":"(null)", "uploadSpeedLimit":"1", "downloadSpeedLimit":"2", "ipv6Enable":"on"})m"},
      {"absent force", ProviderCommand::setForce(std::nullopt),
       R"m({"cmd": "setforce", "state":"(null)"})m"},
      {"empty is not absent", ProviderCommand::setRule(""), R"m({"cmd": "setrule", "rules":""})m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, c.expected) << c.name;
  }
}

TEST(ProviderCommand, SetRuleExampleIsThirtyTwoBytes) {
  std::string message = ProviderCommand::setRule(".*");
  // The fixed text around the value takes 30 bytes and .* adds 2. A counted terminator or line end
  // would make it 33.
  EXPECT_EQ(message.size(), 32u);
  EXPECT_EQ(message, std::string("{\"cmd\": \"setrule\", \"rules\":\".*\"}"));
  EXPECT_NE(message.back(), '\0');
  EXPECT_NE(message.back(), '\n');
}

TEST(ProviderCommand, EscapesValuesAndParsesBackToTheSameMembers) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;  // between the quotation marks
  };
  // The NUL row passes its length, 3, because a string built from the bare literal would stop
  // after the a. The path row ends in a backslash, which would swallow the closing quotation mark
  // if it were left single.
  const std::vector<Case> cases = {
      {"plain", "abc 123", "abc 123"},
      {"quotation mark", "a\"b", "a\\\"b"},
      {"reverse solidus", "C:\\path\\", "C:\\\\path\\\\"},
      {"solidus stays", "a/b", "a/b"},
      {"line feed and tab", "a\nb\tc", "a\\nb\\tc"},
      {"carriage return, backspace, form feed", "\r\b\f", "\\r\\b\\f"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"U+0001 and U+001F", "\x01\x1f", "\\u0001\\u001f"},
      {"DEL is not a control character here", "\x7f", "\x7f"},
      {"non-ASCII unchanged", "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x94\x92",
       "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x94\x92"},
      {"injection attempt", "x\", \"cmd\": \"evil", "x\\\", \\\"cmd\\\": \\\"evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rule = ProviderCommand::setRule(c.value);
    EXPECT_EQ(rule, "{\"cmd\": \"setrule\", \"rules\":\"" + c.written + "\"}");

    json parsed = json::parse(rule);
    // json compares objects without regard to member order, so order is left to the next test.
    EXPECT_EQ(parsed, (json{{"cmd", "setrule"}, {"rules", c.value}}));

    std::string token = ProviderCommand::setToken(c.value, "uid", c.value, "d", "v");
    json back = json::parse(token);
    EXPECT_EQ(back, (json{{"cmd", "settoken"},
                          {"app", c.value},
                          {"uid", "uid"},
                          {"token", c.value},
                          {"device", "d"},
                          {"version", "v"}}));
  }
}

TEST(ProviderCommand, EveryCommandParsesBackWithItsMembersInOrder) {
  const Text v = "q\"\\\n\xC3\xBC";
  struct Case {
    std::string message;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {ProviderCommand::setHive(v, v, v, v, v, v, v),
       {"cmd", "ip", "port", "hive", "dnsProtocol", "uploadSpeedLimit", "downloadSpeedLimit",
        "ipv6Enable"}},
      {ProviderCommand::setToken(v, v, v, v, v),
       {"cmd", "app", "uid", "token", "device", "version"}},
      {ProviderCommand::setForce(v), {"cmd", "state"}},
      {ProviderCommand::setRule(v), {"cmd", "rules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // ordered_json keeps members as they stand in the text, where plain json would sort the keys
    // and hide a wrong order.
    auto parsed = nlohmann::ordered_json::parse(c.message);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) {
      keys.push_back(key);
      if (key != "cmd") {
        EXPECT_EQ(value, *v);
      }
    }
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(ProviderCommand, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  // U+FFFD in UTF-8. Each bad byte gets its own: E4 B8 without its third byte gives two, F4 90 80
  // 80 gives four.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"lone continuation byte", "a\x80z", "a" + replacement + "z"},
      {"truncated sequence", "a\xE4\xB8", "a" + replacement + replacement},
      {"overlong form", "\xC0\xAF", replacement + replacement},
      {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    ProviderCommand::appendStringContents(written, c.value);
    EXPECT_EQ(written, c.written);
    // The parser refuses text that is not UTF-8, so a single raw byte let through would make the
    // whole message unreadable.
    EXPECT_TRUE(json::accept(ProviderCommand::setRule(c.value)));
  }
}

}  // namespace
}  // namespace tvx
