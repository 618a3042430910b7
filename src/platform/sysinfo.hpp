// What the operating system says about this machine: processor, memory, processes, network
// counters, uptime and load. Not thread-safe; the owner serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velloquin::platform {

struct ProcessFigures {
  std::uint64_t pid = 0;
  std::string name;
  double cpu_pct = 0;  // of one processor since the previous refresh
  std::uint64_t resident_bytes = 0;
};

struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

class SystemInfo {
 public:
  // `proc_root` and `sys_root` let tests point at fixture trees.
  explicit SystemInfo(std::filesystem::path proc_root = "/proc",
                      std::filesystem::path sys_root = "/sys");
  ~SystemInfo();
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  void refresh_cpu();  // global usage is measured between two refreshes
  void refresh_memory();
  void refresh_processes();  // per-process usage is measured between two refreshes

  double global_cpu_usage() const;  // percent, 0 before the second refresh
  std::uint64_t total_memory() const;
  std::uint64_t available_memory() const;
  std::string cpu_brand() const;                    // of the first processor; empty when unknown
  std::uint32_t logical_cpus() const;               // at least 1
  std::optional<double> cpu_frequency_mhz() const;  // of the first processor
  const std::vector<ProcessFigures>& processes() const;
  std::vector<InterfaceCounters> network_counters() const;
  std::uint64_t uptime_secs() const;
  std::vector<double> load_average() const;  // one, five and fifteen minutes

  static std::string host_name();  // empty when it cannot be read

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// This process's id, as the system's tools show it.
std::uint64_t own_process_id();

}  // namespace velloquin::platform
