// The program's arguments and settings as UTF-8 text, whatever the system hands over: on Windows
// the C runtime gives `argv` and `getenv` in the ANSI code page, which cannot hold most of the
// world's characters (a token "tök€n" would be signed as other bytes than the owner typed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velloquin::platform {

// The arguments as UTF-8: on POSIX `argv` as it is; on Windows read again from the system's
// UTF-16 command line.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// On Windows, makes the C runtime's copies of the variables whose names start with `prefix`
// (any case) the UTF-8 form of their UTF-16 values, so that getenv reads them as typed. Nothing
// to do on POSIX.
void use_utf8_environment(std::string_view prefix);

}  // namespace velloquin::platform
