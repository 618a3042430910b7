// Windows reads its telemetry through one PowerShell run.
#include "telemetry/windows_probe.hpp"

namespace velloquin::telemetry {

SlowProbe default_slow_probe() { return run_windows_probe; }

}  // namespace velloquin::telemetry
