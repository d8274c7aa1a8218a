#pragma once

#include <functional>
#include <optional>
#include <string>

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

// Receives window-server events. Called on the socket's own thread; a receiver moves the event
// to the main queue itself.
using WindowServerEventSink = std::function<void(WindowServerEvent event)>;

}  // namespace tvx::sim
