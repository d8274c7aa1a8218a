#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/once_callback.h"

namespace tvx::sim {

// An event of the window server, as the UI side sends it on the app's socket.
struct WindowServerEvent {
  enum class Kind {
    quit,          // the Quit menu item
    reopen,        // the application's icon is clicked
    closeWindows,  // every window's close button
    openURL,       // a universal link arrives as a user activity
  };

  Kind kind;
  // openURL only: the link's text, or absent for an activity that carries no link.
  std::optional<std::string> url;

  friend bool operator==(const WindowServerEvent&, const WindowServerEvent&) = default;
};

// Held by whoever handles a window-server event, and dropped (destroyed) once the event has
// been handled: until then the app's socket counts the event as in flight, and stops reading a
// peer that has too many in flight. Move-only; dropped on any thread.
class EventReceipt {
 public:
  EventReceipt() = default;
  explicit EventReceipt(OnceCallback<void()> onDrop) : onDrop_(std::move(onDrop)) {}
  EventReceipt(EventReceipt&& other) noexcept = default;
  EventReceipt& operator=(EventReceipt&& other) noexcept {
    if (this != &other) {
      drop();
      onDrop_ = std::move(other.onDrop_);
    }
    return *this;
  }
  ~EventReceipt() { drop(); }

 private:
  void drop() {
    if (onDrop_) std::move(onDrop_).run();
  }

  OnceCallback<void()> onDrop_;
};

// Receives window-server events. Called on the socket's own thread; a receiver moves the event
// to the main queue itself, with its receipt, and drops the receipt once it has handled it.
using WindowServerEventSink = std::function<void(WindowServerEvent event, EventReceipt receipt)>;

}  // namespace tvx::sim
