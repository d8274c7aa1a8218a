#include "runtime/log_text.h"

#include <cstdio>
#include <ctime>

namespace tvx::sim {
namespace {

// `time` broken down by `breakDown` (gmtime_r or localtime_r) and written as `format`, then
// ".mmm" and `suffix`. A time before 1970 counts back from the whole second before it.
std::string timeText(std::chrono::system_clock::time_point time,
                     std::tm* (*breakDown)(const std::time_t*, std::tm*), const char* format,
                     const char* suffix) {
  auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  int fraction = static_cast<int>(milliseconds % 1000);
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  std::tm parts{};
  breakDown(&seconds, &parts);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, format, &parts);
  std::snprintf(text + n, sizeof text - n, ".%03d%s", fraction, suffix);
  return text;
}

// The length of the valid UTF-8 sequence that starts at `at` (its first byte is 0x80 or above),
// or 0 when none does: no overlong form, no surrogate, nothing past U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  unsigned char first = byte(0);
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;  // the range of the second byte
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    if (first == 0xe0) low = 0xa0;
    if (first == 0xed) high = 0x9f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    if (first == 0xf0) low = 0x90;
    if (first == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
  }
  return length;
}

// The code point of one valid UTF-8 sequence.
char32_t decodeUtf8(std::string_view sequence) {
  auto first = static_cast<unsigned char>(sequence[0]);
  char32_t code = sequence.size() == 2   ? (first & 0x1f)
                  : sequence.size() == 3 ? (first & 0x0f)
                                         : (first & 0x07);
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    code = (code << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3f);
  }
  return code;
}

}  // namespace

std::string utcTimeText(std::chrono::system_clock::time_point time) {
  return timeText(time, ::gmtime_r, "%Y-%m-%dT%H:%M:%S", "Z");
}

std::string localTimeText(std::chrono::system_clock::time_point time) {
  return timeText(time, ::localtime_r, "%Y-%m-%d %H:%M:%S", "");
}

void appendEscaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escapeByte = [&line](unsigned char byte) {
    line += "\\x";
    line += kHex[byte >> 4];
    line += kHex[byte & 0xf];
  };
  line.reserve(line.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '\n':
          line += "\\n";
          break;
        case '\r':
          line += "\\r";
          break;
        case '\t':
          line += "\\t";
          break;
        case '\\':
          line += "\\\\";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            escapeByte(byte);
          } else {
            line += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      escapeByte(byte);
      ++i;
      continue;
    }
    char32_t code = decodeUtf8(text.substr(i, length));
    if ((code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029) {
      line += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) line += kHex[(code >> shift) & 0xf];
    } else {
      line.append(text, i, length);
    }
    i += length;
  }
}

}  // namespace tvx::sim
