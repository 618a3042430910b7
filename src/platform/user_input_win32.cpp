// The owner's last input from GetLastInputInfo: the session the daemon runs in, which for a
// daemon started from the owner's console is the owner's own.
#include <windows.h>

#include "platform/user_input.hpp"

namespace velloquin::platform {

base::Result<std::chrono::milliseconds> time_since_input() {
  LASTINPUTINFO last{};
  last.cbSize = sizeof last;
  if (!::GetLastInputInfo(&last)) {
    return base::Error("GetLastInputInfo failed with error " + std::to_string(::GetLastError()));
  }
  // Both are 32-bit millisecond tick counts: the difference is right across their wrap.
  const DWORD age = ::GetTickCount() - last.dwTime;
  return std::chrono::milliseconds(age);
}

}  // namespace velloquin::platform
