#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// A frame over the size limit, a body that does not decode (or whose values would take more
// than DecodedSize::limitFor its bytes) or a frame of unknown shape closes its own connection,
// with one line to the diagnostics sink; the others go on. Calls from the UI go to the
// messenger; each gets exactly one reply frame, whichever thread answers (the messenger answers
// zero bytes for a reply dropped unanswered). A call whose message would take more than
// DecodedSize::limitFor its frame's bytes once decoded is not handed on: it is answered with
// zero bytes at once, with one line, as a message that is not a method call would be. A call
// from the host goes to every open connection that still reads and, when it wants an answer,
// the first reply counts; with no such connection, or once every connection that got it has
// closed or stopped sending, the answer is zero bytes. A call that wants no answer leaves
// nothing behind once sent.
//
// A peer that shuts down its writing side (or whose input ends inside a frame) still gets the
// reply to every call read before; its connection closes once they are all written.
//
// What a peer can make the app hold is bounded (Settings): the connections open at once (one
// more is closed as soon as it is accepted; refusals are logged a few at a time, then counted
// in one line a window, as the helper daemon logs its own); the bytes of frames being received,
// whose buffer grows as their bytes arrive (FrameReader), never ahead of them by more than the
// bytes received or kSmallFrame; the calls and events handed on and not yet answered or
// handled, per connection and over all (a connection at its share, or any while the total is
// reached, is not read until what it has in flight drains, and then goes on where it stopped);
// the host's calls waiting for an answer; and the output queued for peers that do not read
// (when the output over all connections passes its limit, the connection that holds most of it
// is closed). With the defaults the server holds at most 64 × 64 KiB + 64 MiB of input being
// received, 64 MiB of frames in flight (plus one frame), each value at most 8 times its frame
// and 128 MiB of output (plus the frame that goes over). The memory that freed frames and
// buffers leave is handed back to the system (not kept by the allocator) once nothing is being
// received or in flight, after 4 MiB or more have come and gone since the last time.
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
    // Output queued over all connections: when it passes this, the connection whose queued
    // output is largest is closed.
    std::size_t maxQueuedOutputTotal = 128 * 1024 * 1024;
    // Calls and events of one connection handed on and not yet answered or handled, by count
    // and by their frames' bytes: a connection at either is not read until some drain. The
    // count lets a UI keep ten thousand small calls to the helper in flight.
    std::size_t maxInFlight = 16 * 1024;
    std::size_t maxInFlightBytes = 16 * 1024 * 1024;
    // The same over all connections: at either, no connection is read until some drain.
    std::size_t maxInFlightTotal = 32 * 1024;
    std::size_t maxInFlightBytesTotal = 64 * 1024 * 1024;
    // The host's calls waiting for a UI's answer: one more answers the oldest with zero bytes.
    std::size_t maxHostCallsWaiting = 1024;
    // Refused connections get a line each, this many in a window of refusalWindow; the rest of
    // the window's are counted in one line when it has closed.
    std::uint32_t refusalBurst = 5;
    std::chrono::steady_clock::duration refusalWindow = std::chrono::seconds(10);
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
