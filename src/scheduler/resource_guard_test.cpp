/*
 * Tests ResourceGuard's admission accounting: how CPU and memory capacity come from host cores,
 * host memory and optional limits, where the fit boundaries lie, and how reservations are keyed by
 * task id plus attempt. Each test builds its own guard, so no reservation carries over between
 * tests.
 */
#include "scheduler/resource_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::scheduler {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// The attempt defaults to 1, so run("a") and run("a", 1) name the same run.
RunKey run(std::string task_id, std::uint32_t attempt = 1) { return {std::move(task_id), attempt}; }

// Only kAdmitted counts as true; kFull and kAlreadyReserved both read as false here.
bool admits(ResourceGuard& g, const std::string& task_id, double cpu, std::uint64_t memory) {
  return g.try_reserve(run(task_id), cpu, memory) == Admission::kAdmitted;
}

TEST(ResourceGuard, CpuCapacityFromLimit) {
  // Capacity is cores times the percentage, raised to at least one core and capped at the host's
  // cores: 6 at 25 % gives 1.5, 2 at 10 % gives 0.2 and is raised to 1.0, and 200 at 1 % gives
  // 2.0.
  EXPECT_EQ(ResourceGuard(6, kGiB, 25.0, std::nullopt).cpu_capacity(), 1.5);
  EXPECT_EQ(ResourceGuard(2, kGiB, 10.0, std::nullopt).cpu_capacity(), 1.0);
  EXPECT_EQ(ResourceGuard(8, kGiB, 0.0, std::nullopt).cpu_capacity(), 1.0);     // as 1 %
  EXPECT_EQ(ResourceGuard(200, kGiB, -5.0, std::nullopt).cpu_capacity(), 2.0);  // as 1 %
  EXPECT_EQ(ResourceGuard(8, kGiB, 250.0, std::nullopt).cpu_capacity(), 8.0);
  EXPECT_EQ(ResourceGuard(8, kGiB, std::nullopt, std::nullopt).cpu_capacity(), 8.0);
}

TEST(ResourceGuard, MemoryLimitAboveTheHostHasNoEffect) {
  // The memory limit only lowers capacity: 4 GiB on a 1 GiB host leaves 1 GiB.
  EXPECT_EQ(ResourceGuard(1, kGiB, std::nullopt, 4 * kGiB).memory_capacity(), kGiB);
  EXPECT_EQ(ResourceGuard(1, kGiB, std::nullopt, kGiB / 2).memory_capacity(), kGiB / 2);
}

TEST(ResourceGuard, CpuToleranceAtTheBoundary) {
  ResourceGuard g(2, kGiB, 50.0, std::nullopt);  // 1.0 core
  EXPECT_TRUE(admits(g, "a", 0.5, 0));
  EXPECT_TRUE(admits(g, "b", 0.5, 0));
  // a and b fill the 1.0 core exactly; c goes 0.000001 over and is still admitted, while d would
  // go 0.000011 over and is refused.
  EXPECT_TRUE(admits(g, "c", 0.000001, 0));
  EXPECT_FALSE(admits(g, "d", 0.00001, 0));
  EXPECT_THAT(g.active_task_ids(), testing::UnorderedElementsAre("a", "b", "c"));
}

TEST(ResourceGuard, MemoryFitsAtEqualityAndNeverWraps) {
  ResourceGuard g(4, 1000, std::nullopt, std::nullopt);
  // A request of UINT64_MAX bytes must be refused rather than wrap the used-plus-requested sum
  // past zero.
  EXPECT_FALSE(admits(g, "huge", 0, UINT64_MAX));
  EXPECT_TRUE(admits(g, "a", 0, 600));
  // With 600 held, 401 would make 1001 of 1000; 400 reaches 1000 exactly and fits.
  EXPECT_FALSE(admits(g, "b", 0, 401));
  EXPECT_TRUE(admits(g, "b", 0, 400));
  // A zero-memory, zero-CPU run still fits when memory is full.
  EXPECT_TRUE(admits(g, "zero", 0, 0));
  // Five cores exceed the four-core host whatever is free.
  EXPECT_FALSE(admits(g, "big-cpu", 5, 0));
  EXPECT_THAT(g.active_task_ids(), testing::UnorderedElementsAre("a", "b", "zero"));
}

TEST(ResourceGuard, ReleaseFreesTheRunItNames) {
  ResourceGuard g(2, 1000, std::nullopt, std::nullopt);
  EXPECT_TRUE(admits(g, "a", 1, 1000));
  g.release(run("unknown"));
  // A release that matches no held run, whether by task id or by attempt, changes nothing, as the
  // refused 1-byte request below shows.
  g.release(run("a", 2));  // another attempt of the same task holds nothing
  EXPECT_FALSE(admits(g, "b", 0, 1));
  g.release(run("a"));
  EXPECT_TRUE(admits(g, "b", 1.5, 990));
  g.release(run("b"));
  EXPECT_TRUE(g.active_task_ids().empty());
}

// A run assigned again while it holds its reservation must neither replace nor add to it: the
// first holder's release is the only one, and the capacity it takes stays taken until then.
TEST(ResourceGuard, ARunIsReservedOnceAndAttemptsAreDistinct) {
  ResourceGuard g(2, 1000, std::nullopt, std::nullopt);
  ASSERT_EQ(g.try_reserve(run("t", 1), 1.5, 100), Admission::kAdmitted);
  EXPECT_EQ(g.try_reserve(run("t", 1), 0.1, 1), Admission::kAlreadyReserved);
  EXPECT_EQ(g.try_reserve(run("u"), 0.6, 0), Admission::kFull);  // 1.5 still held, not 0.1
  // Attempt 2 is a separate run: 1.5 plus 0.5 reaches the 2-core capacity exactly.
  EXPECT_EQ(g.try_reserve(run("t", 2), 0.5, 100), Admission::kAdmitted);
  // active_task_ids lists task ids, so two attempts of "t" appear once.
  EXPECT_EQ(g.active_task_ids(), std::vector<std::string>{"t"});
  g.release(run("t", 1));
  // Attempt 2 still holds 0.5, so "t" stays listed after attempt 1 is released.
  EXPECT_EQ(g.active_task_ids(), std::vector<std::string>{"t"});
  // Only 0.5 is held now, so 1.5 fills the remaining capacity exactly.
  EXPECT_EQ(g.try_reserve(run("u"), 1.5, 0), Admission::kAdmitted);
  EXPECT_THAT(g.active_task_ids(), testing::ElementsAre("t", "u"));
}

}  // namespace
}  // namespace velloquin::scheduler
