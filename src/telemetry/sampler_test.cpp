/*
 * Exercises TelemetrySampler over a /proc tree in a temporary directory, read through a SystemInfo
 * rooted there, with a scripted slow probe and a clock the test sets. make() wires the three
 * together. Each test advances now_ and rewrites net/dev between sample() calls to check network
 * rates, the probe's 30-second cadence and cache, the process and service lists and the memory
 * figures. The last tests use the real machine and process_role on its own.
 */
#include "telemetry/sampler.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sysinfo.hpp"

namespace velloquin::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A /proc tree whose counters the test moves, and a clock the test sets.
class SamplerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Named by process id so concurrent test processes do not share a tree; any leftover from an
    // earlier run is removed first.
    root_ = fs::temp_directory_path() / ("vq-sampler-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    write("stat", "cpu  1 0 1 8 0 0 0 0 0 0\ncpu0 1\n");
    // 750 of 1,000 kB in use gives 75 % memory and a fallback committed figure of 750 KiB.
    write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    write("uptime", "77.5 1\n");
    // Rounded to two decimals, these become 0.13, 1.01 and 2.0.
    write("loadavg", "0.125 1.006 2 1/1 1\n");
    net(0, 0);
    // Forty processes, with pid 7 named python3. The 24th stat field, resident pages, is pid ×
    // 256, so memory grows with the pid.
    for (int i = 1; i <= 40; ++i) {
      write(std::to_string(i) + "/stat", std::to_string(i) + " (" + (i == 7 ? "python3" : "proc") +
                                             ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 1000 " +
                                             std::to_string(i * 256) + " 0\n");
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  void net(std::uint64_t rx, std::uint64_t tx) {
    // Two header lines come first. Then lo and a "Loopback Pseudo-Interface 1" row carry large
    // counters that the sampler must skip, and eth0 has received bytes in its first column and
    // transmitted bytes in its ninth.
    write("net/dev",
          "h1\nh2\n    lo: 999999 0 0 0 0 0 0 0 999999 0\n"
          "  Loopback Pseudo-Interface 1: 5555 0 0 0 0 0 0 0 5555 0\n"
          "  eth0: " +
              std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) + " 0\n");
  }
  TelemetrySampler make(SlowProbe probe, bool gpu = false) {
    // The SystemInfo reads root_ as /proc and root_/sys as /sys, and the clock returns now_ at
    // each call.
    return TelemetrySampler(gpu, "http://127.0.0.1:4000", "/work", std::move(probe),
                            std::make_unique<platform::SystemInfo>(root_, root_ / "sys"),
                            [this] { return now_; });
  }
  fs::path root_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000s;
};

// The first sample has no baseline, so its rate is 0. 200 ms later the gap is floored to 0.5 s:
// 1,000 × 8 / 1,000 / 0.5 = 16. Then 1,250,000 more bytes over 10 s give 1,000.
TEST_F(SamplerTest, RatesUseAtLeastHalfASecondAndSkipLoopback) {
  SlowProbeResult cached;
  cached.network = protocol::NetworkTelemetry{};
  auto sampler = make([&] { return base::Result<SlowProbeResult>(cached); });
  auto first = sampler.sample(0);
  EXPECT_EQ(first.system_telemetry.network->rx_kbps, 0.0);
  EXPECT_EQ(first.system_telemetry.network->adapter_name, "eth0");
  net(1000, 0);
  now_ += 200ms;
  auto second = sampler.sample(0);
  EXPECT_EQ(second.system_telemetry.network->rx_kbps, 16.0);
  EXPECT_EQ(second.system_telemetry.network->total_rx_bytes, 1000u);
  net(1'251'000, 0);
  now_ += 10s;
  EXPECT_EQ(sampler.sample(0).system_telemetry.network->rx_kbps, 1000.0);
  net(5, 0);  // counters went backwards: a rate of 0, never negative
  now_ += 1s;
  EXPECT_EQ(sampler.sample(0).system_telemetry.network->rx_kbps, 0.0);
}

// The first probe fails, so nothing is cached: network, disk and GPU stay absent. The task manager
// comes from SystemInfo, with 40 processes, (1,000 − 250) × 1,024 committed bytes and no thread
// count.
TEST_F(SamplerTest, ProbeCacheSurvivesFailuresAndRunsEveryThirtySeconds) {
  int runs = 0;
  bool succeed = false;
  auto sampler = make(
      [&]() -> base::Result<SlowProbeResult> {
        ++runs;
        if (!succeed) return base::Error("no probe");
        SlowProbeResult r;
        r.disk = protocol::DiskTelemetry{1.0, 2.0, 3.0};
        for (auto [name, kind, load] : {std::tuple{"iGPU", "integrated", std::optional(5.0)},
                                        std::tuple{"dGPU", "dedicated", std::optional<double>()},
                                        std::tuple{"virt", "virtual", std::optional(7.0)}}) {
          protocol::GpuAdapterTelemetry a;
          a.name = name;
          a.kind = kind;
          a.utilization_pct = load;
          r.gpu_adapters.push_back(a);
        }
        return r;
      },
      true);
  auto s = sampler.sample(0);
  EXPECT_FALSE(s.system_telemetry.disk);
  EXPECT_FALSE(s.system_telemetry.network);
  EXPECT_FALSE(s.system_telemetry.gpu_adapters);
  ASSERT_TRUE(s.system_telemetry.task_manager);
  EXPECT_EQ(s.system_telemetry.task_manager->process_count, 40u);
  EXPECT_FALSE(s.system_telemetry.task_manager->thread_count);
  EXPECT_EQ(s.system_telemetry.task_manager->committed_bytes, 750u * 1024);

  succeed = true;
  // 29 s is short of the interval, so the probe does not run again; one more second makes it due.
  now_ += 29s;
  sampler.sample(0);
  EXPECT_EQ(runs, 1);
  now_ += 1s;
  s = sampler.sample(0);
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(s.system_telemetry.disk);
  // GPU reporting is on: iGPU's 5 and virt's 7 appear, while dGPU has no utilisation.
  EXPECT_THAT(s.gpu_utilizations, testing::ElementsAre(5.0, 7.0));

  succeed = false;
  // A due run that fails leaves the cached disk figures in place.
  now_ += 30s;
  s = sampler.sample(0);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(s.system_telemetry.disk) << "a failed probe keeps the last good values";
}

TEST_F(SamplerTest, ProcessesServicesAndFigures) {
  auto sampler = make([] { return base::Result<SlowProbeResult>(base::Error("none")); });
  auto s = sampler.sample(2);
  const auto& procs = *s.system_telemetry.processes;
  // Forty processes trimmed to 12: pids 40 down to 29, in memory order.
  ASSERT_EQ(procs.size(), 12u);
  EXPECT_EQ(procs[0].pid, 40u);  // largest resident memory first
  EXPECT_EQ(procs[11].pid, 29u);
  for (const auto& p : procs) EXPECT_TRUE(p.role);
  const auto& services = *s.system_telemetry.services;
  // make() sets both the coordinator and work-dir texts, so all three services appear.
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(*services[0].detail, "PID " + std::to_string(::getpid()) + " \u00b7 2 active task(s)");
  EXPECT_EQ(*services[1].detail, "http://127.0.0.1:4000");
  EXPECT_EQ(services[2].status, "ready");
  EXPECT_EQ(s.memory_available, 250u * 1024);
  EXPECT_EQ(s.memory_utilization, 75.0);
  EXPECT_EQ(*s.system_telemetry.uptime_sec, 77u);
  EXPECT_THAT(*s.system_telemetry.load_avg, testing::ElementsAre(0.13, 1.01, 2.0));
  EXPECT_TRUE(s.gpu_utilizations.empty());
}

TEST(SamplerOnThisMachine, DefaultProbeFillsNetworkDiskAndCounters) {
  // Uses the default probe and SystemInfo on this machine, with empty coordinator and work-dir
  // text.
  TelemetrySampler sampler(false, "", "");
  const auto first = sampler.sample(0).system_telemetry;
  const auto second = sampler.sample(0).system_telemetry;
  for (const auto& t : {first, second}) {
    ASSERT_TRUE(t.network);
    EXPECT_TRUE(t.network->adapter_name);
    EXPECT_TRUE(t.network->connection_type);
    EXPECT_TRUE(t.network->rx_kbps && t.network->tx_kbps);
    EXPECT_TRUE(t.network->total_rx_bytes && t.network->total_tx_bytes);
    EXPECT_TRUE(t.disk);
    ASSERT_TRUE(t.task_manager);
    EXPECT_TRUE(t.task_manager->thread_count);
    EXPECT_TRUE(t.task_manager->handle_count);
  }
}

TEST(ProcessRole, FirstMatchWins) {
  // Case-insensitive: "Python3.11" still matches python.
  EXPECT_EQ(process_role("Python3.11"), "python-runtime");
  EXPECT_EQ(process_role("velloquin-daemon"), "mesh-daemon");
  EXPECT_EQ(process_role("node"), "mesh-daemon");
  EXPECT_EQ(process_role("dockerd"), "container");
  EXPECT_EQ(process_role("msedge"), "browser");
  EXPECT_EQ(process_role("bash"), "host-process");
}

}  // namespace
}  // namespace velloquin::telemetry
