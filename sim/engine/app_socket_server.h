#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "channel/frame_reader.h"
#include "channel/result.h"
#include "engine/engine_messenger.h"
#include "engine/ui_link.h"
#include "engine/window_server_event.h"

namespace tvx::sim {

// The app's socket: a Unix stream socket through which the UI layer calls the host's channels,
// answers the host's calls and sends window-server events. Frames are those of AppFrame.
//
// Only a peer with the allowed user id is served; any other is closed before a byte is read.
// A frame over the size limit, a body that does not decode or a frame of unknown shape closes
// its own connection, with one line to the diagnostics sink; the others go on. Calls from the
// UI go to the messenger; each gets exactly one reply frame, whichever thread answers (the
// messenger answers zero bytes for a reply dropped unanswered). A call from the host goes
// to every open connection that still reads and the first reply counts; with no such
// connection, or once every connection that got it has closed or stopped sending, the answer is
// zero bytes.
//
// A peer that shuts down its writing side (or whose input ends inside a frame) still gets the
// reply to every call read before; its connection closes once they are all written.
//
// What a peer can make the server hold is bounded (Settings): the connections open at once (one
// more is closed as soon as it is accepted, with one line); the bytes of frames being received,
// whose buffer grows as their bytes arrive (FrameReader), never ahead of them by more than the
// bytes received or kSmallFrame; and the output queued for peers that do not read. With the
// defaults the server holds at most 64 × 64 KiB + 64 MiB of input and 128 MiB of output (plus
// the one frame that goes over). Calls handed on to the messenger are the messenger's, not
// counted here. The memory that large frames leave free is handed back to the system (not kept
// by the allocator) whenever no large frame is being received, once 4 MiB have been drawn since
// the last time.
//
// The server's thread alone reads and writes the sockets; a reply given on any other thread is
// posted to it, and frames go out in the order they reach it. The server attaches itself to the
// messenger as its UI link while it lives.
class AppSocketServer : public UiLink {
 public:
  // Every frame up to this size may be buffered whole on each connection; larger ones draw on
  // Settings::maxBufferedInput for the rest.
  static constexpr std::size_t kSmallFrame = FrameReader::kSmallFrame;

  struct Settings {
    // The user id a peer must have.
    uid_t allowedUid;
    // Output queued for a connection beyond this closes it (a peer that stopped reading).
    std::size_t maxQueuedOutput = 64 * 1024 * 1024;
    // Where diagnostic lines go (one call per line, without the line feed); when empty,
    // diagnostic() as "app socket: <line>". Called on the server's thread.
    std::function<void(const std::string&)> diagnostics;
    // Connections open at once. The UI layer uses one or two.
    std::size_t maxConnections = 64;
    // Bytes of frames being received, over all connections, beyond the first kSmallFrame bytes
    // of each: a frame that would take them past this closes its connection. Four frames of the
    // largest size at once.
    std::size_t maxBufferedInput = 64 * 1024 * 1024;
    // Output queued over all connections: the connection whose output takes it past this is
    // closed.
    std::size_t maxQueuedOutputTotal = 128 * 1024 * 1024;
  };

  // Opens the socket at `path` with mode 0600 (a stale socket file there is replaced; any
  // other kind of file is an error) and starts serving.
  static Result<std::unique_ptr<AppSocketServer>, std::string> open(
      const std::filesystem::path& path, EngineMessenger& messenger, WindowServerEventSink events,
      Settings settings);

  // Detaches from the messenger, closes every connection (host calls still waiting are
  // answered with zero bytes), stops the thread and removes the socket file.
  ~AppSocketServer() override;

  // UiLink. Any thread.
  void callUi(const std::string& channel, Bytes message, BinaryReply reply) override;

  // Connections open now (peer check passed). Any thread.
  std::size_t connectionCount() const;

  class Core;

 private:
  AppSocketServer(std::shared_ptr<Core> core, EngineMessenger& messenger)
      : core_(std::move(core)), messenger_(messenger) {}

  std::shared_ptr<Core> core_;
  EngineMessenger& messenger_;
};

}  // namespace tvx::sim
