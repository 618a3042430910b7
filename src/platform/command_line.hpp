// The Windows command line and environment block a child is started with. Pure text work, so it
// is tested on every system; only child_win32.cpp hands the results to CreateProcessW.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velloquin::platform {

// One argument quoted so that the C runtime's parser (CommandLineToArgvW's rules) gives it back
// unchanged: quoted when empty or holding a space, tab or quote; backslashes doubled only where
// they precede a quote.
std::string quote_windows_argument(std::string_view arg);

// "program arg1 arg2 ..." with each part quoted as above.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// NAME=VALUE entries as CreateProcessW wants them: names compared without regard to letter
// case (a later entry replaces an earlier one, at its place), entries without a name or "="
// left out, sorted case-insensitively, each ended by NUL and the whole by one more NUL.
std::string windows_environment_block(const std::vector<std::string>& env);

// The value of `name` in NAME=VALUE entries, compared without regard to letter case; empty
// when absent.
std::string windows_env_value(const std::vector<std::string>& env, std::string_view name);

}  // namespace velloquin::platform
