#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tvx::ui {

// The values a console session knows to be tokens or uids: those it gave as a token or uid (with
// the key as typed, a typo of it included) or asked for. Masks them wherever they appear in a
// line, whatever is around them, so that a value typed alone or printed without its key is
// masked too: a value of kShortest characters or more everywhere, a shorter one where it stands
// as a word of its own (not inside a longer run of letters and digits). Thread-safe.
class KnownSecrets {
 public:
  static constexpr std::size_t kShortest = 4;

  // Remembers `value` (nothing for an empty one or the mask itself).
  void add(const std::string& value);
  // The values known so far.
  std::vector<std::string> values() const;

  // `line` with every known value replaced by "***", then maskSecrets() applied.
  std::string mask(const std::string& line) const;
  // `line` with every known value replaced by "***", and nothing else changed.
  std::string maskValues(const std::string& line) const { return maskValues(line, values()); }

  // `text` with each of `values` replaced by "***" as described above.
  static std::string maskValues(std::string text, const std::vector<std::string>& values);
  // Whether `text` holds one of `values`, as maskValues() would find it.
  static bool anyIn(const std::string& text, const std::vector<std::string>& values);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> values_;  // longest first, so that a value holding another goes whole
};

}  // namespace tvx::ui
