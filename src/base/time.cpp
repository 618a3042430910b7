// Wall-clock readings.
#include "base/time.hpp"

#include <chrono>

namespace velloquin::base {
namespace {

template <typename Unit>
std::uint64_t since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto n = std::chrono::duration_cast<Unit>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::uint64_t unix_time_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t unix_time_secs() { return since_epoch<std::chrono::seconds>(); }

}  // namespace velloquin::base
