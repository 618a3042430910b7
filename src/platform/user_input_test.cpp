// logind's answer as the daemon reads it where logind runs.
#include "platform/user_input.hpp"

#include <gtest/gtest.h>

namespace velloquin::platform {
namespace {

using namespace std::chrono_literals;

// On a valid case, parsing must succeed with these fields. Invalid cases leave idle and since at
// zero, and those fields are never compared.
TEST(LogindIdle, ParsesTheManagersHintsAndRefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    bool valid;
    bool idle;
    std::uint64_t since;
  };
  const Case cases[] = {
      {"IdleHint=yes\nIdleSinceHintMonotonic=5000000\n", true, true, 5'000'000},
      {"IdleSinceHintMonotonic=7\r\nIdleHint=no\r\n", true, false, 7},
      {"Other=1\nIdleHint=no\nIdleSinceHintMonotonic=0", true, false, 0},
      {"IdleHint=maybe\nIdleSinceHintMonotonic=1\n", false, false, 0},
      {"IdleHint=yes\nIdleSinceHintMonotonic=-1\n", false, false, 0},
      {"IdleHint=yes\nIdleSinceHintMonotonic=12abc\n", false, false, 0},
      {"IdleHint=yes\n", false, false, 0},
      {"Failed to connect to bus: Host is down\n", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_logind_idle(c.text);
    // ASSERT stops at the first case whose success is wrong, before a failed result could be
    // dereferenced; the streamed text names that case.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->idle, c.idle) << c.text;
    EXPECT_EQ(parsed->since_usec, c.since) << c.text;
  }
}

TEST(LogindIdle, IdleTimeCountsOnlyWhileEverySessionIsIdle) {
  // One minute on logind's microsecond clock.
  constexpr std::uint64_t kMinute = 60'000'000;
  struct Case {
    LogindIdle idle;
    std::uint64_t now;
    std::chrono::milliseconds idle_for;
  };
  // In the third case, 1,999 µs past the hint is truncated to 1 ms because duration_cast rounds
  // toward zero. In the fourth, a clock before the hint gives zero rather than a wrapped value.
  const Case cases[] = {
      {{false, 0}, 100 * kMinute, 0ms},  // someone is not idle
      {{true, 10 * kMinute}, 14 * kMinute, 4min},
      {{true, 10 * kMinute}, 10 * kMinute + 1'999, 1ms},
      {{true, 10 * kMinute}, 9 * kMinute, 0ms},  // a clock before the hint
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logind_idle_for(c.idle, c.now), c.idle_for)
        << c.idle.idle << " since " << c.idle.since_usec << " now " << c.now;
  }
}

}  // namespace
}  // namespace velloquin::platform
