// Whether the machine runs on battery and how hot its processor is, for the holds that spare a
// laptop's battery and keep it from running hot.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velloquin::platform {

// Blocking; both read the kernel's sysfs below `sys_root` on Linux ("/sys", or a stand-in tree
// the tests write) and ignore it on Windows.

// True while no mains supply is online and a battery is present. Linux: the power_supply class
// (a machine with no battery is never on battery); Windows: GetSystemPowerStatus.
base::Result<bool> on_battery(const std::filesystem::path& sys_root);

// The hottest reading, in °C, of the thermal zones and of the processor's hwmon sensors
// (coretemp, k10temp and their kin). An error when there is none to read; on Windows there is
// no reading an unprivileged process can rely on, and this always says so.
base::Result<double> hottest_celsius(const std::filesystem::path& sys_root);

// What the power_supply class says, one entry per supply: its "type" and "online" (mains) or
// "status" (battery) files. The decision of on_battery, apart from the reading.
struct SupplyReading {
  std::string type;    // "Mains", "USB", "Battery", ...
  std::string online;  // "1" / "0"; empty when the supply has no such file
  std::string status;  // a battery's "Discharging", "Charging", ...; empty otherwise
};
bool decide_on_battery(const std::vector<SupplyReading>& supplies);

}  // namespace velloquin::platform
