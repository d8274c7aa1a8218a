/*
 * Ranks two version texts without converting any component to an integer, so long digit runs
 * cannot overflow. compareVersions evens out the component counts, then numericCompare walks both
 * texts together, handing each pair of digit runs to compareDigitRuns.
 */
#include "helper/compare_versions.h"

#include <string>
#include <vector>

namespace tvx {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '.';
    out += parts[i];
  }
  return out;
}

int compareDigitRuns(std::string_view a, std::string_view b) {
  auto stripped = [](std::string_view run) {
    std::size_t first = run.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : run.substr(first);
  };
  a = stripped(a);
  b = stripped(b);
  // With leading zeros gone, the longer run is the larger number, and equal lengths compare as
  // text: "007" becomes "7" and ranks below "10". A run of zeros becomes empty, so "0" equals
  // "000".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int numericCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t iEnd = i, jEnd = j;
      while (iEnd < a.size() && isDigit(a[iEnd])) ++iEnd;
      while (jEnd < b.size() && isDigit(b[jEnd])) ++jEnd;
      if (int c = compareDigitRuns(a.substr(i, iEnd - i), b.substr(j, jEnd - j)); c != 0) {
        return c;
      }
      i = iEnd;
      j = jEnd;
      continue;
    }
    // Unsigned, so that bytes from 0x80 up rank above ASCII even where char is signed.
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

VersionOrder compareVersions(std::string_view installed, std::string_view expected) {
  std::vector<std::string_view> left = split(installed);
  std::vector<std::string_view> right = split(expected);
  std::string a(installed), b(expected);
  // Makes "1.2" equal to "1.2.0". Only the count matters: "1." already has two components, so it
  // stays unpadded and ranks below "1.0".
  if (left.size() < right.size()) {
    left.resize(right.size(), "0");
    a = join(left);
  } else if (right.size() < left.size()) {
    right.resize(left.size(), "0");
    b = join(right);
  }
  int c = numericCompare(a, b);
  return c < 0 ? VersionOrder::lower : (c > 0 ? VersionOrder::higher : VersionOrder::same);
}

}  // namespace tvx
