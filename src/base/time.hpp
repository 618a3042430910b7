// Wall-clock readings in the units the wire uses.
#pragma once

#include <cstdint>

namespace velloquin::base {

// Milliseconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t unix_time_ms();

// Whole seconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t unix_time_secs();

}  // namespace velloquin::base
