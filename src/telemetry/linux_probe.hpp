// The Linux machine probe: the primary network adapter, disk activity and task-manager
// counters from /proc and /sys, and GPU adapters from nvidia-smi, as one SlowProbeResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/slow_probe.hpp"

namespace velloquin::telemetry {

// What `iw dev <name> link` says about a wireless link; every field is absent when it is not
// connected. The kernel gives SSID, bit rate and radio generation only over nl80211.
struct WirelessLink {
  std::optional<std::string> ssid;
  std::optional<std::string> radio_type;  // "802.11ax", from the receive rate's modulation
  std::optional<double> signal_dbm;
  std::optional<double> rx_mbps;  // the rate frames are received at now
};

// Reads `iw dev <name> link` output (pure).
WirelessLink parse_iw_link(std::string_view output);

// Each tool gets this long before it is killed: a wedged driver then holds up one sample by
// at most this much, and costs only that tool's fields.
inline constexpr std::chrono::seconds kToolTimeLimit{10};

// Keeps the disk counters of its previous run: disk rates cover the time since that run (the
// first run measures from boot, where the kernel's counters start). Not thread-safe; one
// sampler owns it and calls it under its lock.
class LinuxProbe {
 public:
  // `proc_root` and `sys_root` let tests point at fixture trees; nvidia-smi and iw are found
  // on PATH (iw also in /usr/sbin, which is often not on it).
  explicit LinuxProbe(std::filesystem::path proc_root = "/proc",
                      std::filesystem::path sys_root = "/sys", Clock clock = {});

  // Never fails: a source that cannot be read leaves only its own fields absent. Blocks while
  // nvidia-smi (and iw, for a wireless adapter) run.
  SlowProbeResult run();

 private:
  struct DiskCounters {
    std::uint64_t sectors_read = 0;
    std::uint64_t sectors_written = 0;
    std::uint64_t busy_ms = 0;
  };

  protocol::NetworkTelemetry read_network() const;
  protocol::DiskTelemetry read_disk();
  protocol::TaskManagerDetails read_task_manager() const;

  std::filesystem::path proc_;
  std::filesystem::path sys_;
  Clock clock_;
  std::map<std::string, DiskCounters> prev_disks_;
  std::optional<std::chrono::steady_clock::time_point> prev_run_at_;
};

}  // namespace velloquin::telemetry
