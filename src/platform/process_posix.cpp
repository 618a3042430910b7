// The daemon's environment on POSIX.
#include "platform/process.hpp"

extern char** environ;

namespace velloquin::platform {

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // The name is the text before the first '='; an entry with no '=' is compared whole. Matching is
  // case-sensitive and the order of environ is kept.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& n : names) drop = drop || n == name;
    if (!drop) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace velloquin::platform
