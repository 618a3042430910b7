// Who is at the other end of a local socket, and who we are. POSIX only: on Windows the control
// channel is a named pipe, whose client is checked through named_pipe.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velloquin::platform {

// The effective user id of the process that connected a Unix-domain socket (SO_PEERCRED);
// nullopt when the descriptor is not one or the kernel will not say.
std::optional<std::uint32_t> unix_peer_uid(int fd);

std::uint32_t effective_uid();

// The owner of the folder `path` itself (a link is not followed); nullopt for anything else.
std::optional<std::uint32_t> folder_owner_uid(const std::filesystem::path& path);

}  // namespace velloquin::platform
