// The Windows twins read the live machine; there are no fixture trees to point them at, so the
// checks are about what any machine must show, plus work this test does itself.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/cpu_share.hpp"
#include "platform/sysinfo.hpp"
#include "platform/user_input.hpp"

namespace velloquin::platform {
namespace {

// Processor time this process has used, in 100 ns units.
std::uint64_t own_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  // FILETIME splits a 64-bit count of 100 ns units into two 32-bit halves.
  const auto u64 = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return u64(kernel) + u64(user);
}

// Spins until this process has used `amount` more processor time (bounded by a minute).
void burn(std::chrono::milliseconds amount) {
  // One ms is 10,000 units of 100 ns, so 300 ms is 3,000,000.
  const std::uint64_t until = own_time() + static_cast<std::uint64_t>(amount.count()) * 10'000;
  // The one-minute wall-clock bound ends the spin even if the processor time never reaches the
  // target.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // volatile keeps the compiler from removing the busy loop.
  volatile std::uint64_t sink = 0;
  while (own_time() < until && std::chrono::steady_clock::now() < bound) {
    // Many additions between two reads keep GetProcessTimes a small share of the work.
    for (int i = 0; i < 100'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

TEST(SystemInfoWin32, DescribesTheMachine) {
  SystemInfo info;
  info.refresh_memory();
  EXPECT_GT(info.total_memory(), 0u);
  EXPECT_GT(info.available_memory(), 0u);
  EXPECT_LE(info.available_memory(), info.total_memory());
  EXPECT_GE(info.logical_cpus(), 1u);
  EXPECT_EQ(info.logical_cpus(), std::thread::hardware_concurrency());
  EXPECT_GT(info.uptime_secs(), 0u);
  EXPECT_EQ(info.load_average(), std::vector<double>(3, 0.0));
  EXPECT_FALSE(SystemInfo::host_name().empty());
  const std::string brand = info.cpu_brand();
  if (!brand.empty()) {
    EXPECT_NE(brand.front(), ' ');
    EXPECT_NE(brand.back(), ' ');
  }
  if (auto mhz = info.cpu_frequency_mhz()) {
    EXPECT_GT(*mhz, 0);
  }
}

TEST(SystemInfoWin32, MeasuresTheProcessorBetweenRefreshes) {
  SystemInfo info;
  // The first refreshes only record a baseline; usage figures need a second reading.
  info.refresh_cpu();
  info.refresh_processes();
  EXPECT_EQ(info.global_cpu_usage(), 0) << "nothing to compare with yet";
  burn(std::chrono::milliseconds(300));
  info.refresh_cpu();
  info.refresh_processes();
  EXPECT_GT(info.global_cpu_usage(), 0);
  EXPECT_LE(info.global_cpu_usage(), 100);

  const auto me = static_cast<std::uint64_t>(::GetCurrentProcessId());
  const ProcessFigures* self = nullptr;
  for (const ProcessFigures& p : info.processes()) {
    // The match for this process's pid is looked for in the Toolhelp snapshot taken by
    // refresh_processes.
    if (p.pid == me) self = &p;
  }
  ASSERT_NE(self, nullptr) << "the process table misses this process";
  // Toolhelp gives the executable's file name, extension included.
  EXPECT_NE(self->name.find(".exe"), std::string::npos) << self->name;
  EXPECT_GT(self->cpu_pct, 0) << "300 ms of work since the previous refresh";
  EXPECT_GT(self->resident_bytes, 0u);
}

TEST(SystemInfoWin32, ListsInterfacesWithCounters) {
  SystemInfo info;
  const auto interfaces = info.network_counters();
  ASSERT_FALSE(interfaces.empty());
  for (const InterfaceCounters& c : interfaces) EXPECT_FALSE(c.name.empty());
}

TEST(CpuShareWin32, CountsThisProcessAsOwnWork) {
  auto before = read_cpu_times();
  ASSERT_TRUE(before) << before.error().chain();
  burn(std::chrono::milliseconds(300));
  auto after = read_cpu_times();
  ASSERT_TRUE(after) << after.error().chain();
  // 3,000,000 is 300 ms in 100 ns units, which is the unit the test assumes own_ticks uses.
  EXPECT_GE(after->own_ticks - before->own_ticks, 3'000'000u) << "at least the 300 ms burnt";
  EXPECT_GE(after->busy_ticks, after->own_ticks);
  // The expected order is own ≤ busy ≤ total.
  EXPECT_GE(after->total_ticks, after->busy_ticks);
  // What this process burnt is not the others' work.
  const double others = others_percent(*before, *after);
  EXPECT_GE(others, 0);
  EXPECT_LE(others, 100);
}

TEST(UserInputWin32, TheLastInputIsNoOlderThanTheMachine) {
  auto age = time_since_input();
  ASSERT_TRUE(age) << age.error().chain();
  SystemInfo info;
  // The age is divided by 1000 to compare with whole seconds of uptime; the +1 allows for the
  // rounding down on both sides.
  EXPECT_LE(age->count() / 1000, static_cast<long long>(info.uptime_secs()) + 1);
}

}  // namespace
}  // namespace velloquin::platform
