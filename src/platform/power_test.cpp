// The battery decision and the sysfs reading, against stand-in trees.
#include "platform/power.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;

TEST(OnBattery, DecidesFromTheSupplies) {
  struct Case {
    const char* name;
    std::vector<SupplyReading> supplies;
    bool on_battery;
  };
  // In "usb-c-charger" the USB "1" sets mains_online despite Mains "0", so a charging laptop is
  // not on battery; "mains-only-unplugged-ups-less" has no battery and so is never on battery,
  // whatever the mains says.
  const Case cases[] = {
      {"desktop", {}, false},
      {"desktop-with-mains", {{"Mains", "1", ""}}, false},
      {"laptop-plugged", {{"Mains", "1", ""}, {"Battery", "", "Charging"}}, false},
      {"laptop-unplugged", {{"Mains", "0", ""}, {"Battery", "", "Discharging"}}, true},
      {"full-battery-unplugged", {{"Mains", "0", ""}, {"Battery", "", "Full"}}, true},
      {"usb-c-charger", {{"Mains", "0", ""}, {"USB", "1", ""}, {"Battery", "", "Charging"}}, false},
      {"no-mains-discharging", {{"Battery", "", "Discharging"}}, true},
      {"no-mains-charging", {{"Battery", "", "Charging"}}, false},
      {"mains-only-unplugged-ups-less", {{"Mains", "0", ""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_on_battery(c.supplies), c.on_battery) << c.name;
}

// The trailing newline mimics sysfs; first_line strips it again.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

TEST(PowerReading, ReadsAStandInSysfsTree) {
  const fs::path root = fs::path(testing::TempDir()) / "power-sysfs";
  // Cleared first so files left by an earlier run cannot change the readings.
  fs::remove_all(root);
  // A missing power_supply class is a false result, not an error, so dereferencing is valid here.
  EXPECT_FALSE(*on_battery(root));  // no power_supply class: never on battery
  EXPECT_FALSE(hottest_celsius(root));

  write(root / "class/power_supply/AC/type", "Mains");
  write(root / "class/power_supply/AC/online", "0");
  write(root / "class/power_supply/BAT0/type", "Battery");
  write(root / "class/power_supply/BAT0/status", "Discharging");
  EXPECT_TRUE(*on_battery(root));
  write(root / "class/power_supply/AC/online", "1");
  EXPECT_FALSE(*on_battery(root));

  write(root / "class/thermal/thermal_zone0/temp", "45000");
  // "garbage" fails the parse and is skipped; cooling_device0 is skipped by its name, so 99 never
  // counts.
  write(root / "class/thermal/thermal_zone1/temp", "garbage");
  write(root / "class/thermal/cooling_device0/temp", "99000");  // not a zone
  ASSERT_TRUE(hottest_celsius(root));
  EXPECT_DOUBLE_EQ(*hottest_celsius(root), 45.0);
  write(root / "class/hwmon/hwmon0/name", "coretemp");
  write(root / "class/hwmon/hwmon0/temp1_input", "71500");
  write(root / "class/hwmon/hwmon1/name", "nvme");  // not the processor
  write(root / "class/hwmon/hwmon1/temp1_input", "80000");
  // 200 °C lies outside the accepted range, so the hottest stays 71.5 from temp1_input, above
  // zone0's 45.
  write(root / "class/hwmon/hwmon0/temp2_input", "200000");  // not a working sensor
  EXPECT_DOUBLE_EQ(*hottest_celsius(root), 71.5);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velloquin::platform
