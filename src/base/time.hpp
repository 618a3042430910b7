// Wall-clock readings in the units the wire uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velloquin::base {

// Milliseconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t unix_time_ms();

// Whole seconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t unix_time_secs();

// "2026-12-15 01:55:19 UTC": a moment as people read it, in UTC like the log lines.
std::string utc_text(std::chrono::system_clock::time_point at);

// "3 d 4 h", "2 h 5 min", "4 min 7 s", "12 s": a span as people read it, two units at most.
std::string span_text(std::chrono::seconds span);

}  // namespace velloquin::base
