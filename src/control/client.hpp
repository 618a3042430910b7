// The owner's side of the control channel: `velloquin-daemon status` and `drain`.
#pragma once

#include <string_view>

namespace velloquin::control {

// True when argv[1] names a control command rather than the daemon's own options.
bool is_control_command(std::string_view arg);

// Runs `velloquin-daemon <command> [--state-dir DIR] [--json]`; returns the exit status
// (0 done, 1 the daemon could not be reached or refused, 2 usage).
int run_control_command(int argc, const char* const* argv);

}  // namespace velloquin::control
