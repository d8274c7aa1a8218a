#include "helper_daemon/peer_process.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

// Not yet in every C library's headers; the kernel's value.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tvx::daemon {

std::shared_ptr<const PeerProcess> PeerProcess::ofSocket(int socket) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 ||
      length != sizeof pidfd || pidfd < 0) {
    return nullptr;
  }
  return std::make_shared<const PeerProcess>(UniqueFd(pidfd));
}

bool PeerProcess::alive() const {
  // A process descriptor becomes readable when its process ends.
  pollfd p{pidfd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

}  // namespace tvx::daemon
