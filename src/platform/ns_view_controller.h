#pragma once

namespace tvx {

// A view controller: owns a view that a window shows as its content. The host only moves it
// into a window; its view's size is what a window adopts when the controller becomes its
// content. Main thread.
class NSViewController {
 public:
  virtual ~NSViewController() = default;

  // The size of the controller's view, in points.
  virtual double viewWidth() const { return 480; }
  virtual double viewHeight() const { return 270; }
};

}  // namespace tvx
