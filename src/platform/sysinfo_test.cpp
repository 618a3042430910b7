/*
 * Tests SystemInfo's /proc and /sys parsing against a fixture tree. SetUp writes the tree under a
 * temporary folder named after the test's pid, and TearDown removes it. A second test reads the
 * live machine and checks only what any host must show.
 */
#include "platform/sysinfo.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;

class SysInfoFixture : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vq-sysinfo-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Aggregate line: total 1000 ticks, idle 800; cpu0 and cpu1 make logical_cpus count 2.
    write("proc/stat",
          "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\n"
          "cpu1 50 0 50 400 0 0 0 0 0 0\nintr 1\n");
    write("proc/meminfo",
          "MemTotal:       16000 kB\nMemFree:         1000 kB\n"
          "MemAvailable:    4000 kB\n");
    write("proc/cpuinfo",
          "processor\t: 0\nmodel name\t:  Test CPU 9000 \ncpu MHz\t\t: 2400.5\n\n"
          "processor\t: 1\nmodel name\t: Other\n");
    write("proc/net/dev",
          "Inter-|   Receive                            |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
          "    lo:  500 5 0 0 0 0 0 0  500 5 0 0 0 0 0 0\n"
          "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n");
    write("proc/uptime", "12345.67 999.0\n");
    write("proc/loadavg", "0.50 1.25 2.00 1/100 42\n");
    // The name holds parentheses, to check that parsing ends the name at the last ')'. Fields 14,
    // 15 and 24 are 100, 50 and 256.
    write("proc/42/stat",
          "42 (my (odd) name) S 1 42 42 0 -1 0 0 0 0 0 100 50 0 0 20 0 1 0 1 "
          "1000 256 0\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

TEST_F(SysInfoFixture, ReadsTheFixtureTree) {
  SystemInfo info(root_ / "proc", root_ / "sys");
  info.refresh_cpu();
  EXPECT_EQ(info.global_cpu_usage(), 0.0);  // one reading is not a measurement
  // Second reading: total 200+200+900 = 1300 and idle 900, so the deltas are 300 and 100.
  write("proc/stat", "cpu  200 0 200 900 0 0 0 0 0 0\ncpu0 1\ncpu1 1\n");
  info.refresh_cpu();
  EXPECT_DOUBLE_EQ(info.global_cpu_usage(), 200.0 / 300.0 * 100.0);
  info.refresh_memory();
  EXPECT_EQ(info.total_memory(), 16000u * 1024);
  // MemAvailable is used, not the MemFree value of 1000 kB.
  EXPECT_EQ(info.available_memory(), 4000u * 1024);
  // The padding around the value is trimmed, and the second processor's "Other" is never read.
  EXPECT_EQ(info.cpu_brand(), "Test CPU 9000");
  EXPECT_EQ(info.logical_cpus(), 2u);
  EXPECT_EQ(info.cpu_frequency_mhz(), 2400.5);
  // The uptime "12345.67" is cut to whole seconds.
  EXPECT_EQ(info.uptime_secs(), 12345u);
  EXPECT_EQ(info.load_average(), (std::vector<double>{0.5, 1.25, 2.0}));
  auto nets = info.network_counters();
  // Both header lines are skipped, leaving lo and eth0.
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[1].name, "eth0");
  EXPECT_EQ(nets[1].rx_bytes, 1000u);
  EXPECT_EQ(nets[1].tx_bytes, 2000u);
  info.refresh_processes();
  ASSERT_EQ(info.processes().size(), 1u);
  EXPECT_EQ(info.processes()[0].name, "my (odd) name");
  EXPECT_EQ(info.processes()[0].pid, 42u);
  // The expected size is 256 pages times the page size.
  EXPECT_EQ(info.processes()[0].resident_bytes, 256u * static_cast<std::uint64_t>(::getpagesize()));
}

TEST(SystemInfo, ReadsThisMachine) {
  SystemInfo info;
  info.refresh_memory();
  info.refresh_processes();
  EXPECT_GT(info.total_memory(), 0u);
  EXPECT_LE(info.available_memory(), info.total_memory());
  EXPECT_GE(info.logical_cpus(), 1u);
  EXPECT_GT(info.processes().size(), 1u);
  EXPECT_FALSE(SystemInfo::host_name().empty());
}

}  // namespace
}  // namespace velloquin::platform
