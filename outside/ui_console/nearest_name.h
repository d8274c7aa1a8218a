#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvx::ui {

// The name of `known` nearest to `typed`: the same letters in another case, or a typo of a letter
// for every three of the name (two at most); empty when none is that near.
std::string nearestName(std::string_view typed, const std::vector<std::string_view>& known);

}  // namespace tvx::ui
