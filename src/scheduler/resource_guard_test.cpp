#include "scheduler/resource_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::scheduler {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ResourceGuard, CpuCapacityFromLimit) {
  EXPECT_EQ(ResourceGuard(6, kGiB, 25.0, std::nullopt).cpu_capacity(), 1.5);
  EXPECT_EQ(ResourceGuard(2, kGiB, 10.0, std::nullopt).cpu_capacity(), 1.0);
  EXPECT_EQ(ResourceGuard(8, kGiB, 0.0, std::nullopt).cpu_capacity(), 1.0);     // as 1 %
  EXPECT_EQ(ResourceGuard(200, kGiB, -5.0, std::nullopt).cpu_capacity(), 2.0);  // as 1 %
  EXPECT_EQ(ResourceGuard(8, kGiB, 250.0, std::nullopt).cpu_capacity(), 8.0);
  EXPECT_EQ(ResourceGuard(8, kGiB, std::nullopt, std::nullopt).cpu_capacity(), 8.0);
}

TEST(ResourceGuard, MemoryLimitAboveTheHostHasNoEffect) {
  EXPECT_EQ(ResourceGuard(1, kGiB, std::nullopt, 4 * kGiB).memory_capacity(), kGiB);
  EXPECT_EQ(ResourceGuard(1, kGiB, std::nullopt, kGiB / 2).memory_capacity(), kGiB / 2);
}

TEST(ResourceGuard, CpuToleranceAtTheBoundary) {
  ResourceGuard g(2, kGiB, 50.0, std::nullopt);  // 1.0 core
  EXPECT_TRUE(g.try_reserve("a", 0.5, 0));
  EXPECT_TRUE(g.try_reserve("b", 0.5, 0));
  EXPECT_TRUE(g.try_reserve("c", 0.000001, 0));
  EXPECT_FALSE(g.try_reserve("d", 0.00001, 0));
  EXPECT_THAT(g.active_task_ids(), testing::UnorderedElementsAre("a", "b", "c"));
}

TEST(ResourceGuard, MemoryFitsAtEqualityAndNeverWraps) {
  ResourceGuard g(4, 1000, std::nullopt, std::nullopt);
  EXPECT_FALSE(g.try_reserve("huge", 0, UINT64_MAX));
  EXPECT_TRUE(g.try_reserve("a", 0, 600));
  EXPECT_FALSE(g.try_reserve("b", 0, 401));
  EXPECT_TRUE(g.try_reserve("b", 0, 400));
  EXPECT_TRUE(g.try_reserve("zero", 0, 0));
  EXPECT_FALSE(g.try_reserve("big-cpu", 5, 0));
  EXPECT_THAT(g.active_task_ids(), testing::UnorderedElementsAre("a", "b", "zero"));
}

TEST(ResourceGuard, ReleaseAndReplace) {
  ResourceGuard g(2, 1000, std::nullopt, std::nullopt);
  EXPECT_TRUE(g.try_reserve("a", 1, 1000));
  g.release("unknown");
  EXPECT_FALSE(g.try_reserve("b", 0, 1));
  g.release("a");
  EXPECT_TRUE(g.try_reserve("a", 1, 10));
  EXPECT_TRUE(g.try_reserve("a", 0.5, 10));  // same id: the old one is replaced, not added
  EXPECT_TRUE(g.try_reserve("b", 1.5, 990));
  g.release("a");
  g.release("b");
  EXPECT_TRUE(g.active_task_ids().empty());
}

}  // namespace
}  // namespace velloquin::scheduler
