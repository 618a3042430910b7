#include "networking/transfer_pace.hpp"

#include <gtest/gtest.h>

namespace velloquin::networking {
namespace {

using namespace std::chrono_literals;
using Clock = TransferPace::Clock;

TEST(TransferPace, ChargesEveryCallerAgainstOneRate) {
  TransferPace pace(1'000'000);  // bytes per second
  const Clock::time_point t0 = Clock::time_point() + 1h;
  // Four transfers charging at the same moment queue behind each other: together they get the
  // rate, not four times it.
  Clock::time_point last{};
  for (int i = 0; i < 4; ++i) last = pace.charge(250'000, t0);
  EXPECT_NEAR(std::chrono::duration<double>(last - t0).count(), 1.0 - 0.05, 1e-6);
}

TEST(TransferPace, AnIdleLinkSavesUpOnlyASmallBurst) {
  TransferPace pace(1'000'000);
  const Clock::time_point t0 = Clock::time_point() + 1h;
  pace.charge(1'000'000, t0);
  // Ten seconds idle: the next megabyte is still paced, less the 50 ms the bucket holds.
  const auto t1 = t0 + 10s;
  const auto until = pace.charge(1'000'000, t1);
  EXPECT_NEAR(std::chrono::duration<double>(until - t1).count(), 0.95, 1e-6);
  // A small transfer within the burst need not wait at all.
  TransferPace fresh(1'000'000);
  EXPECT_LE(fresh.charge(10'000, t1), t1);
}

}  // namespace
}  // namespace velloquin::networking
