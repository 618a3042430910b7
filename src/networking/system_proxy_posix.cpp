// POSIX systems have no machine-wide proxy setting beyond the environment, read elsewhere.
#include "networking/proxy.hpp"

namespace velloquin::networking {

std::optional<SystemProxy> system_proxy() { return std::nullopt; }

}  // namespace velloquin::networking
