// Machines other than Windows read their telemetry from /proc, /sys and nvidia-smi.
#include <memory>

#include "telemetry/linux_probe.hpp"

namespace velloquin::telemetry {

SlowProbe default_slow_probe() {
  auto probe = std::make_shared<LinuxProbe>();
  return [probe]() -> base::Result<SlowProbeResult> { return probe->run(); };
}

}  // namespace velloquin::telemetry
