// The battery decision, the same for every reader of the supplies.
#include "platform/power.hpp"

#include <algorithm>

namespace velloquin::platform {

bool decide_on_battery(const std::vector<SupplyReading>& supplies) {
  bool battery = false;
  bool mains_known = false;
  bool mains_online = false;
  bool discharging = false;
  for (const auto& s : supplies) {
    if (s.type == "Battery") {
      battery = true;
      if (s.status == "Discharging") discharging = true;
    } else if ((s.type == "Mains" || s.type == "USB" || s.type == "USB_C" || s.type == "USB_PD") &&
               !s.online.empty()) {
      mains_known = true;
      if (s.online != "0") mains_online = true;
    }
  }
  if (!battery) return false;  // a desktop, or a machine that does not say
  // Where no mains supply reports, a discharging battery is the only sign.
  return mains_known ? !mains_online : discharging;
}

}  // namespace velloquin::platform
