/*
 * Compares the text forms used in logs with fixed expectations: UTC and local times with
 * milliseconds, and values escaped so that they stay on one line. The local time cases change the
 * TZ variable of the whole process and put it back afterwards.
 */
#include "runtime/log_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace tvx::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(LogText, UtcTimesHaveMilliseconds) {
  // One millisecond before the epoch must round down to the second before, giving 59.999; rounding
  // towards zero would give second 0 and a negative fraction.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{milliseconds(1796213045123)}, "2026-12-02T12:04:05.123Z"},
      {system_clock::time_point{milliseconds(-1)}, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(utcTimeText(time), text);
}

TEST(LogText, LocalTimesFollowTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> previous = saved != nullptr ? std::optional(saved) : std::nullopt;
  struct Case {
    const char* zone;
    system_clock::time_point time;
    const char* text;
  };
  // A POSIX zone states what to add to local time to reach UTC, so -1:30 lies ahead of it: 12:04
  // becomes 13:34.
  const Case cases[] = {
      {"UTC0", system_clock::time_point{milliseconds(1796213045123)}, "2026-12-02 12:04:05.123"},
      {"<+0130>-1:30", system_clock::time_point{milliseconds(1796213045123)},
       "2026-12-02 13:34:05.123"},
      {"UTC0", system_clock::time_point{milliseconds(-1)}, "1969-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(localTimeText(c.time), c.text) << c.zone;
  }
  // An unset TZ differs from an empty one, so it is unset again rather than set to nothing.
  previous ? ::setenv("TZ", previous->c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

// No value can start a line of its own or reach a terminal as a control sequence, and what
// is escaped reads back unambiguously; text of any script stays as written.
TEST(LogText, ControlCharactersAreEscaped) {
  // The length 8 is given because the text holds a zero byte, at which a plain literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, 100%", "plain text, 100%"},
      {"one\nforged line", "one\\nforged line"},
      {"cr\rtab\tend", "cr\\rtab\\tend"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"a literal \\n stays apart", "a literal \\\\n stays apart"},
      {"Gr\u00fc\u00dfe \u65e5\u672c \U0001f600", "Gr\u00fc\u00dfe \u65e5\u672c \U0001f600"},
      {"c1 \xc2\x85 and \xc2\x9b[31m", "c1 \\u0085 and \\u009b[31m"},
      {"separators \xe2\x80\xa8\xe2\x80\xa9", "separators \\u2028\\u2029"},
      {"bad \xff\xc3 and \xe2\x80", "bad \\xff\\xc3 and \\xe2\\x80"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& [text, escaped] : cases) {
    std::string line = "prefix: ";
    appendEscaped(line, text);
    EXPECT_EQ(line, "prefix: " + escaped) << text;
    // The cast matters where char is signed: the bytes of UTF-8 text would be negative and count
    // as below 0x20.
    for (char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << text;
  }
}

}  // namespace
}  // namespace tvx::sim
