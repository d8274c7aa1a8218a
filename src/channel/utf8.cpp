/*
 * Validates UTF-8 in a single forward pass. Pure ASCII is skipped in blocks of 128 and then 8
 * bytes by testing top bits; whatever stops the skipping is handled one character at a time before
 * the block steps are tried again. The first malformed sequence ends the scan with false, and
 * empty text is valid.
 */
#include "channel/utf8.h"

#include <cstdint>
#include <cstring>

namespace tvx {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Whether the 128 bytes at `p` are all ASCII.
bool asciiBlock(const std::uint8_t* p) {
#if defined(__GNUC__)
  using Block = std::uint64_t __attribute__((vector_size(32)));
  Block parts[4];
  std::memcpy(parts, p, sizeof parts);
  Block any = parts[0] | parts[1] | parts[2] | parts[3];
  return ((any[0] | any[1] | any[2] | any[3]) & kHighBits) == 0;
#else
  std::uint64_t any = 0;
  for (int i = 0; i < 16; ++i) {
    std::uint64_t word;
    std::memcpy(&word, p + 8 * i, 8);
    any |= word;
  }
  return (any & kHighBits) == 0;
#endif
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII, 128 bytes at a time in vector registers, then eight.
    while (end - p >= 128 && asciiBlock(p)) p += 128;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHighBits) != 0) break;
      p += 8;
    }
    if (p == end) break;
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    std::uint32_t lowest;
    std::uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      length = 2, lowest = 0x80, code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3, lowest = 0x800, code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4, lowest = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which would otherwise read past the end of a text cut off
    // mid-sequence.
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3f);
    }
    // Overlong forms and surrogates have well-formed bytes, so only the decoded value exposes
    // them: C0 80 gives 0, below 0x80, and ED A0 80 gives 0xD800.
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    p += length;
  }
  return true;
}

}  // namespace tvx
