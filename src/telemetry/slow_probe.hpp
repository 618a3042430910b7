// The slow half of a telemetry sample: what the machine probe reports about the primary
// network adapter, disk activity, task-manager counters and GPU adapters.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "protocol/worker_records.hpp"

namespace velloquin::telemetry {

// `network`, `disk` and `task_manager` are set in every result a probe returns; their own
// fields are absent where a source was missing.
struct SlowProbeResult {
  std::optional<protocol::NetworkTelemetry> network;
  std::optional<protocol::DiskTelemetry> disk;
  std::optional<protocol::TaskManagerDetails> task_manager;
  std::vector<protocol::GpuAdapterTelemetry> gpu_adapters;
};

// One run of a machine probe. Blocks for the whole run. An error means the probe produced
// nothing usable this time; the sampler keeps its previous result.
using SlowProbe = std::function<base::Result<SlowProbeResult>()>;

// Where the sampler and the probes read the time; tests move it by hand.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A new probe for the platform this daemon was built for: PowerShell on Windows, /proc, /sys
// and nvidia-smi elsewhere. Each probe keeps its own state (the Linux one remembers the disk
// counters of its previous run), so copies share it: call from one thread at a time.
SlowProbe default_slow_probe();

}  // namespace velloquin::telemetry
