// The telemetry sampler: live CPU, memory, network and process figures for every heartbeat,
// plus the slower machine probe at most every 30 seconds (cached in between).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/worker_records.hpp"
#include "telemetry/slow_probe.hpp"

namespace velloquin::platform {
class SystemInfo;
}

namespace velloquin::telemetry {

struct TelemetrySample {
  protocol::SystemTelemetry system_telemetry;
  std::vector<double> gpu_utilizations;
  double cpu_utilization = 0;
  std::uint64_t memory_available = 0;
  double memory_utilization = 0;
};

// The process's role by its name, e.g. "python-runtime" for "python3.11".
std::string process_role(std::string_view name);

class TelemetrySampler {
 public:
  TelemetrySampler(bool gpu_enabled, std::string coordinator_text, std::string work_dir_text,
                   SlowProbe probe = default_slow_probe(),
                   std::unique_ptr<platform::SystemInfo> system = nullptr, Clock clock = {});
  ~TelemetrySampler();

  // One sample; never fails (missing sources leave fields absent). Blocks, and holds the
  // sampler's lock throughout, so concurrent callers take turns. Call on a blocking thread.
  TelemetrySample sample(std::size_t active_task_count);

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::SystemInfo> system_;
  bool gpu_enabled_;
  std::string coordinator_text_;
  std::string work_dir_text_;
  SlowProbe probe_;
  Clock clock_;
  std::optional<SlowProbeResult> slow_cache_;
  bool probe_failing_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_slow_run_;
  std::uint64_t prev_rx_total_ = 0;
  std::uint64_t prev_tx_total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> prev_sample_at_;
};

}  // namespace velloquin::telemetry
