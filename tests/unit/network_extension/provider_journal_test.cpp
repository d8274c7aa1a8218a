/*
 * Checks that secrets are replaced before they reach the journal and that the journal stays
 * bounded and readable. The redaction functions are tested alone on message and option inputs;
 * then ProviderJournal is driven through its record calls and its file is read back line by line
 * as JSON. The journal tests rely on the same redaction, so a message without secrets must come
 * back unchanged.
 */
#include "network_extension/provider_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temporary_root.h"
#include "network_extension/secret_redaction.h"
#include "runtime/append_line.h"

namespace tvx::sim {
namespace {

using nlohmann::json;
using ::testing::MatchesRegex;

// Only the value is replaced and the rest of the message keeps its exact text, spacing and escapes
// included. A member name is matched after decoding, so an escaped spelling of token counts, while
// the word token as a value does not. When the text cannot be parsed or the secret is not a
// string, the whole message is withheld.
TEST(SecretRedaction, ReplacesTheContentsOfTokenAndUidStringsOnly) {
  struct Case {
    const char* what;
    std::string message;
    std::string journaled;
  };
  const std::vector<Case> cases = {
      {"settoken",
       R"m({"cmd": "settoken", "app":"a", "uid":"u-1", "token":"secret", "device":"d", "version":"v"})m",
       R"m({"cmd": "settoken", "app":"a", "uid":"<redacted>", "token":"<redacted>", "device":"d", "version":"v"})m"},
      {"no secrets", R"m({"cmd": "setrule", "rules":".*"})m",
       R"m({"cmd": "setrule", "rules":".*"})m"},
      {"the word as a value", R"m({"app":"token", "x":"uid"})m", R"m({"app":"token", "x":"uid"})m"},
      {"escaped quotation mark inside the secret", R"m({"token":"a\"b\\", "n":1})m",
       R"m({"token":"<redacted>", "n":1})m"},
      {"escaped member name", R"m({"tok\u0065n" : "s"})m", R"m({"tok\u0065n" : "<redacted>"})m"},
      {"nested", R"m({"a":{"uid":"s","b":["token"]}})m",
       R"m({"a":{"uid":"<redacted>","b":["token"]}})m"},
      {"absent value text", R"m({"token":"(null)"})m", R"m({"token":"<redacted>"})m"},
      {"secret that is not a string", R"m({"token": 12345})m", "<withheld>"},
      {"not JSON", R"m({"token":"secret")m", "<withheld>"},
      {"not UTF-8", "{\"token\":\"s\xff\"}", "<withheld>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(redactMessage(c.message), c.journaled);
  }
}

// Options are a flat map, so the keys alone decide; the keys stay, which still shows that a token
// was given.
TEST(SecretRedaction, OptionsLoseTokenAndUid) {
  auto redacted = redactOptions({{"token", "t"}, {"uid", "u"}, {"app", "a"}});
  EXPECT_EQ(redacted, (std::map<std::string, std::string>{
                          {"token", "<redacted>"}, {"uid", "<redacted>"}, {"app", "a"}}));
}

TEST(ProviderJournal, AppendsOneJsonObjectPerEventWithoutSecrets) {
  testing::TemporaryRoot root;
  ProviderJournal journal(root.path() / "var/log/PacketTunnel.jsonl");
  journal.recordStart({{"token", "tok-secret"}, {"uid", "uid-secret"}, {"ip", "1.2.3.4"}});
  const std::string message =
      R"m({"cmd": "settoken", "app":"a", "uid":"uid-secret", "token":"tok-secret", "device":"d", "version":"v"})m";
  journal.recordMessage(message);
  journal.recordStop();

  std::string text = testing::readFile(journal.path());
  // Both secret values contain this word and nothing else written does, so one search covers the
  // start options and the message.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  std::istringstream lines(text);
  std::vector<json> events;
  for (std::string line; std::getline(lines, line);) {
    // Every record carries its time as the last member; the rest is compared without it.
    EXPECT_THAT(line, MatchesRegex(R"(\{.*,"time":"20[0-9]{2}-[01][0-9]-[0-3][0-9]T)"
                                   R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}Z"\})"));
    events.push_back(json::parse(line));
    // The time differs on each run, so it is taken out once its form has been checked on the raw
    // line.
    events.back().erase("time");
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json::parse(R"({"event":"start","options":{"ip":"1.2.3.4",
      "token":"<redacted>","uid":"<redacted>"}})"));
  EXPECT_EQ(events[1]["event"], "message");
  // The size is that of the message as it was received, not of the shorter or longer text left
  // after redaction.
  EXPECT_EQ(events[1]["bytes"], message.size());
  EXPECT_EQ(
      events[1]["text"],
      R"m({"cmd": "settoken", "app":"a", "uid":"<redacted>", "token":"<redacted>", "device":"d", "version":"v"})m");
  EXPECT_EQ(events[2], json::parse(R"({"event":"stop"})"));
}

// A flood of provider messages cannot grow the journal without end: it rotates at 8 MiB,
// keeping one previous file, and every line of both still parses.
TEST(ProviderJournal, RotatesAtItsLimitKeepingOnePreviousFileOfWholeLines) {
  // Each record holds over 512 KiB of text, so at most 15 fit in 8 MiB and at most 30 in two
  // files. Forty messages therefore force more than one rotation and must lose the oldest records.
  testing::TemporaryRoot root;
  ProviderJournal journal(root.path() / "var/log/PacketTunnel.jsonl");
  // A provider message is JSON; the text the journal keeps of it holds a line feed and an
  // escape sequence, each escaped in the journal's line.
  const std::string message = R"({"cmd":"rules","rules":")" + std::string(512 * 1024, 'm') +
                              R"(\n{\"event\":\"stop\"}\u001b[2J"})";
  constexpr int kMessages = 40;  // 20 MiB of them
  for (int i = 0; i < kMessages; ++i) journal.recordMessage(message);

  // The suffix is added to the full name, giving PacketTunnel.jsonl.1, and does not replace the
  // extension.
  const std::filesystem::path previous = journal.path().string() + ".1";
  ASSERT_TRUE(std::filesystem::exists(previous));
  EXPECT_FALSE(std::filesystem::exists(journal.path().string() + ".2"));
  std::size_t records = 0;
  for (const auto& file : {previous, journal.path()}) {
    EXPECT_LE(std::filesystem::file_size(file), kLogRotateAt) << file;
    std::istringstream lines(testing::readFile(file));
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line);  // throws on a line that does not parse
      // The message has no secrets, so it must come back whole. A line feed written raw would have
      // split the record and let the event text inside the message pass for a record of its own.
      EXPECT_EQ(event["text"], message);
      ++records;
    }
  }
  // The lower bound shows that the rotation kept a good share of the records and did not simply
  // empty the journal.
  EXPECT_GT(records, 8u);
  EXPECT_LT(records, static_cast<std::size_t>(kMessages)) << "the oldest went with the rotation";
}

}  // namespace
}  // namespace tvx::sim
