// The console control handler: Ctrl+C, Ctrl+Break, a closing window, log-off and shutdown
// ask for the orderly stop, and the handler holds the process until it has finished.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <windows.h>

#include "platform/console_stop.hpp"

namespace velloquin::platform {
namespace {

struct StopState {
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::function<void()> request;
  unsigned close_grace_ms = 0;
  bool installed = false;
  bool finished = false;
};

StopState& state() {
  static StopState* s = new StopState;  // a handler may still run while statics are torn down
  return *s;
}

BOOL WINAPI handle_console_event(DWORD event) {
  StopState& s = state();
  std::function<void()> request;
  unsigned grace_ms = 0;
  {
    std::lock_guard lock(s.mutex);
    request = s.request;
    grace_ms = s.close_grace_ms;
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (request) request();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      if (request) request();
      // Returning lets the system end the process at once: the stop gets its chance first.
      std::unique_lock lock(s.mutex);
      s.finished_cv.wait_for(lock, std::chrono::milliseconds(grace_ms), [&] { return s.finished; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void on_console_stop(std::function<void()> request, unsigned close_grace_ms) {
  StopState& s = state();
  std::lock_guard lock(s.mutex);
  s.request = std::move(request);
  s.close_grace_ms = close_grace_ms;
  if (!s.installed) s.installed = SetConsoleCtrlHandler(handle_console_event, TRUE) != 0;
}

void console_stop_finished() {
  StopState& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.finished = true;
  }
  s.finished_cv.notify_all();
}

}  // namespace velloquin::platform
