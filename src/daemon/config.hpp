// DaemonConfig: the resolved configuration, built once at start-up and then read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/version.hpp"
#include "platform/confine.hpp"

namespace velloquin::daemon {

inline constexpr const char* kDaemonVersion = base::kVersion;

struct DaemonConfig {
  std::optional<double> cpu_limit;  // percent, clamped where applied
  std::optional<std::uint64_t> memory_limit_bytes;
  std::string worker_id;
  std::string coordinator;  // validated by the connection, not here
  std::string room_id;
  std::string token;  // never logged
  std::filesystem::path state_dir;
  std::filesystem::path work_dir;
  std::filesystem::path cache_dir;
  std::uint64_t cache_max_bytes = 0;
  std::uint64_t heartbeat_interval_sec = 5;  // 0 behaves as 1
  bool gpu = false;
  // Largest size of one task's workspace; nullopt: the smaller of 10 GiB and half of the work
  // directory's free space, measured at start.
  std::optional<std::uint64_t> task_disk_limit_bytes;
  std::string metrics_listen;             // ADDR:PORT of the metrics endpoint, checked; empty: none
  std::string active_hours;               // HH:MM-HH:MM local time, checked; empty: always
  std::optional<double> pause_when_busy;  // percent of the machine used by others
  std::optional<unsigned> pause_when_user_active_min;  // minutes since the last input
  // How long a Windows service lets running tasks finish when the machine shuts down (the
  // service manager's preshutdown); 0: they are cancelled at once. Ignored elsewhere.
  std::uint64_t shutdown_drain_sec = 0;
  // Where the busy hold reads the processor's counters (Linux); the tests' variant of the
  // daemon may point it at a stand-in tree.
  std::filesystem::path proc_root = "/proc";
  // http://[user:password@]host:port for the coordinator's connections; empty: the environment's
  // or the machine's setting. The password is never logged.
  std::string proxy;
  bool pause_on_battery = false;
  std::optional<double> pause_when_hot;  // °C; let go 5 °C below
  // Where the power and heat holds read the kernel's sysfs (Linux); the tests' variant of the
  // daemon may point it at a stand-in tree.
  std::filesystem::path sys_root = "/sys";
  // Kilobits per second shared by every download / upload; 0: no cap.
  std::uint64_t max_download_kbps = 0;
  std::uint64_t max_upload_kbps = 0;
  std::string transfer_hours;  // HH:MM-HH:MM local time, checked; empty: always
  platform::IsolationMode task_isolation = platform::IsolationMode::kBestEffort;
  bool task_network = false;  // Python tasks keep the host's network
  std::uint64_t container_pids_limit = 256;
  bool container_read_only_root = true;
};

}  // namespace velloquin::daemon
