#pragma once

#include <string_view>

namespace tvx {

// The order of an installed version relative to an expected one.
enum class VersionOrder { lower, same, higher };

// Compares `installed` against `expected`. Both are split at every "." (empty components stay;
// the empty text is one empty component); when the component counts differ, the shorter side is
// padded with "0" components and joined again. The two texts are then compared as numeric
// strings: runs of ASCII digits compare by their value (leading zeros do not count, runs of any
// length), every other character compares by its code, one by one, with no locale; a text that
// is a prefix of the other is lower.
VersionOrder compareVersions(std::string_view installed, std::string_view expected);

}  // namespace tvx
