// How long ago the owner last touched the machine's keyboard or mouse.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace velloquin::platform {

// Blocking: on Linux it asks logind (a child process, bounded to 10 s); on Windows it reads the
// input time of the session the daemon runs in (a service's session sees no user input). An
// error means the machine cannot tell.
base::Result<std::chrono::milliseconds> time_since_input();

// What logind says about the input on the machine's sessions: whether all of them are idle and,
// on its monotonic clock (microseconds), since when the answer has held. Parsed from
// "loginctl show-session --property=IdleHint --property=IdleSinceHintMonotonic" (the
// manager's properties: every session aggregated).
struct LogindIdle {
  bool idle = false;
  std::uint64_t since_usec = 0;
};
base::Result<LogindIdle> parse_logind_idle(std::string_view properties);

// How long the sessions have been idle at `now_usec`: zero while any of them is not idle, or
// when the clock reads before the hint.
std::chrono::milliseconds logind_idle_for(const LogindIdle& idle, std::uint64_t now_usec);

}  // namespace velloquin::platform
