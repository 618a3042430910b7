// Power and heat from sysfs: /sys/class/power_supply, /sys/class/thermal and /sys/class/hwmon.
// The kernel's entries there are links into its device tree, which is why they are followed.
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/power.hpp"

namespace velloquin::platform {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs file, without its line end; empty when it cannot be read.
std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line.substr(0, 64);
}

// Millidegrees Celsius; readings outside what a working sensor reports are left out.
std::optional<double> celsius_of(const fs::path& path) {
  const std::string text = first_line(path);
  long long milli = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const double c = static_cast<double>(milli) / 1000.0;
  if (c <= -40.0 || c >= 150.0) return std::nullopt;
  return c;
}

bool is_cpu_sensor(std::string_view name) {
  for (std::string_view known : {"coretemp", "k10temp", "k8temp", "zenpower", "cpu_thermal",
                                 "soc_thermal", "cpu", "x86_pkg_temp"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

base::Result<bool> on_battery(const fs::path& sys_root) {
  const fs::path dir = sys_root / "class" / "power_supply";
  std::vector<SupplyReading> supplies;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No power_supply class at all: a machine without batteries (many servers, containers).
    if (ec == std::errc::no_such_file_or_directory) return false;
    return base::Error("cannot read " + dir.string() + ": " + ec.message(), ec);
  }
  for (const auto& entry : it) {
    SupplyReading s;
    s.type = first_line(entry.path() / "type");
    s.online = first_line(entry.path() / "online");
    s.status = first_line(entry.path() / "status");
    supplies.push_back(std::move(s));
  }
  return decide_on_battery(supplies);
}

base::Result<double> hottest_celsius(const fs::path& sys_root) {
  std::optional<double> hottest;
  auto take = [&hottest](std::optional<double> c) {
    if (c && (!hottest || *c > *hottest)) hottest = c;
  };
  std::error_code ec;
  for (const auto& zone : fs::directory_iterator(sys_root / "class" / "thermal", ec)) {
    if (!zone.path().filename().string().starts_with("thermal_zone")) continue;
    take(celsius_of(zone.path() / "temp"));
  }
  for (const auto& mon : fs::directory_iterator(sys_root / "class" / "hwmon", ec)) {
    if (!is_cpu_sensor(first_line(mon.path() / "name"))) continue;
    std::error_code inner;
    for (const auto& file : fs::directory_iterator(mon.path(), inner)) {
      const std::string name = file.path().filename().string();
      if (name.starts_with("temp") && name.ends_with("_input")) take(celsius_of(file.path()));
    }
  }
  if (!hottest) {
    return base::Error("no thermal zone or processor sensor under " + sys_root.string() +
                       " reports a temperature");
  }
  return *hottest;
}

}  // namespace velloquin::platform
