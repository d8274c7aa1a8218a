#pragma once

namespace tvx {

// A rectangle in screen points: origin at the lower left, then width and height.
struct NSRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const NSRect&, const NSRect&) = default;
};

}  // namespace tvx
