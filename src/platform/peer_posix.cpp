// Peer credentials of Unix-domain sockets (Linux).
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/peer.hpp"

namespace velloquin::platform {

std::optional<std::uint32_t> unix_peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(cred.uid);
}

std::uint32_t effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace velloquin::platform
