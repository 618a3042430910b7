// Power from GetSystemPowerStatus. Windows gives an unprivileged process no temperature it can
// rely on: the ACPI thermal zone's WMI class needs an administrator and reports a firmware value
// that many machines never update, so the heat hold is not offered there.
#include <windows.h>

#include "platform/power.hpp"

namespace velloquin::platform {

base::Result<bool> on_battery(const std::filesystem::path&) {
  SYSTEM_POWER_STATUS status{};
  if (!::GetSystemPowerStatus(&status)) {
    return base::Error("GetSystemPowerStatus failed with error " +
                       std::to_string(::GetLastError()));
  }
  // 0: off line (on battery); 1: on line; 255: unknown, which never holds work back. A machine
  // without a system battery reports 128 in BatteryFlag.
  return status.ACLineStatus == 0 && status.BatteryFlag != 128;
}

base::Result<double> hottest_celsius(const std::filesystem::path&) {
  return base::Error("Windows offers an unprivileged process no reliable processor temperature");
}

}  // namespace velloquin::platform
