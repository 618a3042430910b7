// Wall-clock readings.
#include "base/time.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace velloquin::base {
namespace {

// Reads system_clock once and truncates to Unit with duration_cast, which cuts toward zero.
template <typename Unit>
std::uint64_t since_epoch() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto n = std::chrono::duration_cast<Unit>(d).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 so the unsigned result
  // cannot wrap.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so at - day always lies in [0, 24 h), even before the
  // epoch, and hh_mm_ss gets a valid time of day.
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(floor<seconds>(at - day));
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return out;
}

std::string span_text(std::chrono::seconds span) {
  const long long total = std::max<long long>(span.count(), 0);
  // Example: 90'000 s gives d = 1, h = 25 % 24 = 1, m = 1500 % 60 = 0, s = 0, hence "1 d 1 h".
  const long long d = total / 86'400, h = total / 3'600 % 24, m = total / 60 % 60, s = total % 60;
  // The larger unit is always printed and the smaller only when non-zero, so 3'600 s reads "1 h".
  const auto two = [](long long a, const char* ua, long long b, const char* ub) {
    std::string out = std::to_string(a) + " " + ua;
    if (b > 0) out += " " + std::to_string(b) + " " + ub;
    return out;
  };
  // The largest non-zero unit leads; anything below the second unit is dropped, not rounded:
  // 86'399 s is "23 h 59 min".
  if (d > 0) return two(d, "d", h, "h");
  if (h > 0) return two(h, "h", m, "min");
  if (m > 0) return two(m, "min", s, "s");
  return std::to_string(s) + " s";
}

std::uint64_t unix_time_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t unix_time_secs() { return since_epoch<std::chrono::seconds>(); }

}  // namespace velloquin::base
