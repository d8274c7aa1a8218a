// Fuzzes what the helper daemon does with the bytes of one connection: cutting frames,
// decoding requests and dispatching them. Blocking work is replaced: installers are never run,
// and no core library is ever recorded, so none is loaded.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "channel/frame_reader.h"
#include "helper_daemon/helper_service.h"
#include "helper_daemon/request.h"

namespace {

using namespace tvx::daemon;

class RefusingInstaller : public UpdateInstaller {
 public:
  std::optional<Refusal> start(Job, Done done) override {
    return Refusal{"refused", std::move(done)};
  }
};

struct Harness {
  DaemonLog log{UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  Journal journal{UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  RefusingInstaller installer;
  HelperService service{
      HelperService::Settings{
          "1.0.0", "100", std::filesystem::path("/nonexistent/com.tarvenix.mac.helper.plist"), 0},
      log, journal, installer, [] {}};
  // The peer: this very process, as the daemon would have identified it.
  Peer peer{0, 0, ::getpid(), 1,
            std::make_shared<const PeerProcess>(
                UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))))};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  // Read as the server reads: as much as the reader has room for at a time.
  tvx::FrameReader reader;
  tvx::ByteView input(data, size);
  tvx::ByteView body;
  for (;;) {
    std::span<std::uint8_t> room = reader.room();
    std::size_t n = std::min(room.size(), input.size());
    std::copy_n(input.begin(), n, room.begin());
    reader.received(n);
    input = input.subspan(n);
    tvx::FrameReader::Status status;
    while ((status = reader.next(body)) == tvx::FrameReader::Status::frame) {
      auto request = parseRequest(body);
      if (!request) return 0;  // the server closes the connection here
      harness.service.handle(request.value(), harness.peer, [](tvx::ValueList values) {
        // Every reply must encode: the server sends it as it is.
        tvx::MessageCodec::encode(tvx::Value(std::move(values)));
      });
    }
    if (status != tvx::FrameReader::Status::needMore || input.empty()) break;
  }
  return 0;
}
