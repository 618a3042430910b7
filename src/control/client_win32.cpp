// The client's end of the control pipe: plain blocking calls, as the command does nothing else
// meanwhile.
#include <windows.h>

#include "control/transport.hpp"
#include "platform/named_pipe.hpp"

namespace velloquin::control::detail {

Exchanged exchange(const std::filesystem::path& state_dir, const std::string& request,
                   std::size_t max_reply_bytes) {
  Exchanged out;
  out.where = platform::control_pipe_name(state_dir);
  auto opened = platform::open_pipe_client(out.where, std::chrono::seconds(5));
  if (!opened) {
    out.error = opened.error().message();
    out.not_listening = opened.error().code() == std::errc::no_such_file_or_directory;
    return out;
  }
  out.reached = true;
  const HANDLE pipe = static_cast<HANDLE>(*opened);
  DWORD put = 0;
  bool sent = ::WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &put, nullptr);
  char buffer[4096];
  // The reply ends when the daemon closes its end (a broken pipe here).
  for (DWORD got = 0; sent && out.reply.size() < max_reply_bytes;) {
    const DWORD want =
        static_cast<DWORD>(std::min(sizeof buffer, max_reply_bytes - out.reply.size()));
    if (!::ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) break;
    out.reply.append(buffer, got);
  }
  platform::close_pipe(pipe);
  return out;
}

}  // namespace velloquin::control::detail
