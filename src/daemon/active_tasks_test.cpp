#include "daemon/active_tasks.hpp"

#include <gtest/gtest.h>

namespace velloquin::daemon {
namespace {

TEST(ActiveTaskMap, CancelsMatchingListenedEntries) {
  ActiveTaskMap map;
  auto [a_tx, a_rx] = base::Watch<bool>::make(false);
  auto [b_tx, b_rx] = base::Watch<bool>::make(false);
  auto [b2_tx, b2_rx] = base::Watch<bool>::make(false);
  auto [c_tx, c_rx] = base::Watch<bool>::make(false);
  auto [d_tx, d_rx_dropped] = base::Watch<bool>::make(false);
  ASSERT_TRUE(map.insert({"a", 1}, "J", std::move(a_tx)));
  ASSERT_TRUE(map.insert({"b", 1}, "J", std::move(b_tx)));
  ASSERT_TRUE(map.insert({"b", 2}, "J", std::move(b2_tx)));  // another attempt of b
  ASSERT_TRUE(map.insert({"c", 1}, "K", std::move(c_tx)));
  { auto gone = std::move(d_rx_dropped); }
  ASSERT_TRUE(map.insert({"d", 1}, "J", std::move(d_tx)));

  EXPECT_EQ(map.cancel_matching("unknown", std::nullopt), 0u);
  EXPECT_EQ(map.cancel_matching("J", std::string("b")), 2u);  // every attempt of b
  EXPECT_FALSE(a_rx.get());
  EXPECT_TRUE(b_rx.get());
  EXPECT_TRUE(b2_rx.get());
  EXPECT_EQ(map.cancel_matching("J", std::nullopt), 3u);  // a, b, b#2; d has no listener
  EXPECT_TRUE(a_rx.get());
  EXPECT_FALSE(c_rx.get());
  EXPECT_EQ(map.cancel_all(), 4u);
  EXPECT_TRUE(c_rx.get());
}

// A second registration of a running run must not take over its entry: the first runner's
// cancellation sender stays the one that is signalled, and its removal is the one that counts.
TEST(ActiveTaskMap, NeverReplacesARegisteredRun) {
  ActiveTaskMap map;
  auto [first_tx, first_rx] = base::Watch<bool>::make(false);
  auto [second_tx, second_rx] = base::Watch<bool>::make(false);
  ASSERT_TRUE(map.insert({"t", 1}, "J", std::move(first_tx)));
  EXPECT_FALSE(map.insert({"t", 1}, "J", std::move(second_tx)));
  EXPECT_EQ(map.cancel_matching("J", std::string("t")), 1u);
  EXPECT_TRUE(first_rx.get());
  EXPECT_FALSE(second_rx.get());

  map.remove({"t", 2});  // another attempt: nothing of attempt 1 goes
  auto [again_tx, again_rx] = base::Watch<bool>::make(false);
  EXPECT_FALSE(map.insert({"t", 1}, "J", std::move(again_tx)));
  map.remove({"t", 1});
  auto [after_tx, after_rx] = base::Watch<bool>::make(false);
  EXPECT_TRUE(map.insert({"t", 1}, "J", std::move(after_tx)));
}

}  // namespace
}  // namespace velloquin::daemon
