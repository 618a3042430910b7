// The client's side of the control channel's transport: the Unix socket (client_unix.cpp) or the
// named pipe (client_win32.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace velloquin::control::detail {

struct Exchanged {
  std::string where;  // the socket or pipe, for messages
  bool reached = false;
  bool not_listening = false;  // nothing answers there (rather than some other failure)
  std::string error;           // why it was not reached
  std::string reply;           // empty when the daemon closed without answering
};

// Sends `request` (one line, ended by '\n') to the daemon of `state_dir` and reads its reply up to
// `max_reply_bytes`.
Exchanged exchange(const std::filesystem::path& state_dir, const std::string& request,
                   std::size_t max_reply_bytes);

}  // namespace velloquin::control::detail
