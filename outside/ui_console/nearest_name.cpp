/*
 * Picks the known name closest to a typed one by edit distance, ignoring case.
 */
#include "ui_console/nearest_name.h"

#include <algorithm>

#include "ui_console/secret_mask.h"

namespace tvx::ui {

std::string nearestName(std::string_view typed, const std::vector<std::string_view>& known) {
  std::string best;
  std::size_t bestDistance = 3;
  const std::string lower = lowerCase(typed);
  for (std::string_view candidate : known) {
    std::string other = lowerCase(candidate);
    if (lower == other) return std::string(candidate);
    std::size_t distance = editDistance(lower, other);
    // The division rounds down: a two-letter name allows no typo, "stop" allows one, and six
    // letters or more allow two.
    std::size_t allowed = std::min<std::size_t>(2, candidate.size() / 3);
    // On a tie the earlier name in the list stays.
    if (distance <= allowed && distance < bestDistance) {
      bestDistance = distance;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace tvx::ui
