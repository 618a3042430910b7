// Arguments and variables are bytes on POSIX: taken as they come.
#include "platform/arguments.hpp"

namespace velloquin::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_utf8_environment(std::string_view) {}

}  // namespace velloquin::platform
