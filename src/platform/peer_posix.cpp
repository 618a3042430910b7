// Peer credentials of Unix-domain sockets (Linux).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/peer.hpp"

namespace velloquin::platform {

std::optional<std::uint32_t> unix_peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The length check refuses a structure shorter than expected; any failure (a descriptor that is
  // not a Unix-domain socket, for one) yields nullopt.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(cred.uid);
}

std::uint32_t effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::optional<std::uint32_t> folder_owner_uid(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is "anything else" and gives nullopt, as
  // does a missing path.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace velloquin::platform
