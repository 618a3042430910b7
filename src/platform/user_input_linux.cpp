// The owner's last input from logind, which follows desktop sessions (their own idle hint) and
// terminals (the time of their last keystroke).
#include <time.h>

#include "platform/process.hpp"
#include "platform/user_input.hpp"

namespace velloquin::platform {

base::Result<std::chrono::milliseconds> time_since_input() {
  RunOptions options;
  options.time_limit = std::chrono::seconds(10);
  options.max_output_bytes = 64 * 1024;
  auto run = run_captured(
      "loginctl", {"show-session", "--property=IdleHint", "--property=IdleSinceHintMonotonic"},
      options);
  if (!run) return run.error();
  if (run->exit_code != 0) {
    std::string why = run->stderr_text.substr(0, 300);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    if (why.empty()) why = "exit status " + std::to_string(run->exit_code);
    return base::Error("loginctl failed: " + why);
  }
  auto idle = parse_logind_idle(run->stdout_text);
  if (!idle) return idle.error();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // the clock of IdleSinceHintMonotonic
  const std::uint64_t now_usec = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
                                 static_cast<std::uint64_t>(ts.tv_nsec) / 1'000u;
  return logind_idle_for(*idle, now_usec);
}

}  // namespace velloquin::platform
