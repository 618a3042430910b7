// The Linux machine probe over /proc, /sys and nvidia-smi.
#include "telemetry/linux_probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "telemetry/gpu_adapters.hpp"
#include "telemetry/tool_text.hpp"

namespace velloquin::telemetry {
namespace {

namespace fs = std::filesystem;

// /proc/diskstats counts in 512-byte sectors whatever the device's own sector size.
constexpr double kSectorBytes = 512;
// cfg80211 reports wireless link quality on a 0..70 scale in /proc/net/wireless.
constexpr double kWirelessQualityMax = 70;

// The whole file, or nullopt when it cannot be opened. A read that fails gives empty text:
// sysfs answers some reads with EINVAL, e.g. the speed of a link that is down.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  text = base::trim_unicode(text);
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_unsigned_file(const fs::path& p) {
  const auto text = read_file(p);
  return text ? read_unsigned(*text) : std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits at runs of blanks and line breaks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "Key:   123 kB" lines of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::string& meminfo, std::string_view key) {
  for (std::string_view line : split_lines(meminfo)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    const auto f = fields(line.substr(key.size() + 1));
    if (f.empty()) return std::nullopt;
    const auto kib = read_unsigned(f[0]);
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

struct Interface {
  std::string name;
  std::uint64_t traffic = 0;
  bool wireless = false;
};

// Up, not loopback and backed by a device: veths, bridges, tunnels and the like have no
// `device` link and carry traffic that a physical adapter carries as well.
std::optional<Interface> candidate(const fs::path& dir) {
  Interface nic;
  nic.name = dir.filename().string();
  std::error_code ec;
  if (nic.name == "lo" || !fs::exists(dir / "device", ec)) return std::nullopt;
  const std::string state(base::trim_unicode(read_file(dir / "operstate").value_or("")));
  // Drivers that do not track the operational state say "unknown"; the carrier then decides.
  const bool up =
      state == "up" || (state == "unknown" && read_unsigned_file(dir / "carrier") == 1u);
  if (!up) return std::nullopt;
  const std::uint64_t rx = read_unsigned_file(dir / "statistics/rx_bytes").value_or(0);
  const std::uint64_t tx = read_unsigned_file(dir / "statistics/tx_bytes").value_or(0);
  nic.traffic = rx > UINT64_MAX - tx ? UINT64_MAX : rx + tx;
  nic.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
  return nic;
}

// Signal strength of `name` from /proc/net/wireless: its link quality as a share of the
// 0..70 scale, a whole percentage.
std::optional<double> wireless_signal_pct(const std::string& wireless, const std::string& name) {
  for (std::string_view line : split_lines(wireless)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::trim_unicode(line.substr(0, colon)) != name) continue;
    const auto f = fields(line.substr(colon + 1));
    if (f.size() < 2) return std::nullopt;
    std::string_view quality = f[1];
    // A trailing '.' marks a value updated since the last read.
    if (!quality.empty() && quality.back() == '.') quality.remove_suffix(1);
    const auto q = read_decimal(quality);
    if (!q) return std::nullopt;
    return clamp_percent(std::round(*q / kWirelessQualityMax * 100));
  }
  return std::nullopt;
}

// The generation of the link from the modulation of its receive rate ("... VHT-MCS 9 ...");
// rates without one are legacy OFDM, told apart by band.
std::optional<std::string> radio_type(std::string_view bitrate, std::optional<double> freq_mhz) {
  auto has = [&](std::string_view s) { return bitrate.find(s) != std::string_view::npos; };
  if (has("EHT-MCS")) return "802.11be";
  if (has("HE-MCS")) return "802.11ax";
  if (has("VHT-MCS")) return "802.11ac";
  if (has("MCS")) return "802.11n";
  if (!freq_mhz) return std::nullopt;
  return *freq_mhz >= 5000 ? "802.11a" : "802.11g";
}

WirelessLink wireless_link(const std::string& name) {
  platform::RunOptions options;
  options.time_limit = kToolTimeLimit;
  const std::vector<std::string> args = {"dev", name, "link"};
  auto run = platform::run_captured("iw", args, options);
  if (!run) run = platform::run_captured("/usr/sbin/iw", args, options);
  if (!run || run->timed_out || run->exit_code != 0) return {};
  return parse_iw_link(run->stdout_text);
}

std::vector<protocol::GpuAdapterTelemetry> nvidia_adapters() {
  platform::RunOptions options;
  options.time_limit = kToolTimeLimit;
  auto run = platform::run_captured(
      "nvidia-smi", {std::string(kNvidiaSmiQuery), std::string(kNvidiaSmiFormat)}, options);
  // No nvidia-smi, or one that fails, means no NVIDIA adapters to report.
  if (!run || run->timed_out || run->exit_code != 0) return {};
  auto adapters = adapters_from_rows(parse_nvidia_smi_rows(run->stdout_text));
  order_by_kind(adapters);
  return adapters;
}

}  // namespace

WirelessLink parse_iw_link(std::string_view output) {
  WirelessLink link;
  std::optional<double> freq;
  std::string_view bitrate;
  for (std::string_view line : split_lines(output)) {
    line = base::trim_unicode(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = base::trim_unicode(line.substr(colon + 1));
    const auto words = fields(value);
    if (key == "SSID" && !value.empty()) {
      link.ssid = std::string(value);
    } else if (key == "freq" && !words.empty()) {
      freq = read_decimal(words[0]);
    } else if (key == "signal" && !words.empty()) {
      link.signal_dbm = read_decimal(words[0]);
    } else if (key == "rx bitrate" && !words.empty()) {
      link.rx_mbps = read_decimal(words[0]);
      bitrate = value;
    }
  }
  if (!bitrate.empty()) link.radio_type = radio_type(bitrate, freq);
  return link;
}

LinuxProbe::LinuxProbe(fs::path proc_root, fs::path sys_root, Clock clock)
    : proc_(std::move(proc_root)),
      sys_(std::move(sys_root)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

SlowProbeResult LinuxProbe::run() {
  SlowProbeResult out;
  out.network = read_network();
  out.disk = read_disk();
  out.task_manager = read_task_manager();
  out.gpu_adapters = nvidia_adapters();
  return out;
}

protocol::NetworkTelemetry LinuxProbe::read_network() const {
  protocol::NetworkTelemetry out;
  std::vector<Interface> nics;
  std::error_code ec;
  // Interfaces come and go while we list them: an error ends the listing instead of throwing.
  for (fs::directory_iterator it(sys_ / "class/net", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto nic = candidate(it->path())) nics.push_back(std::move(*nic));
  }
  if (nics.empty()) return out;
  // Directory order is arbitrary; sorting by name first keeps ties stable between runs.
  std::sort(nics.begin(), nics.end(),
            [](const Interface& a, const Interface& b) { return a.name < b.name; });
  const Interface& primary = *std::max_element(
      nics.begin(), nics.end(),
      [](const Interface& a, const Interface& b) { return a.traffic < b.traffic; });

  const fs::path dir = sys_ / "class/net" / primary.name;
  out.adapter_name = primary.name;
  out.connection_type = primary.wireless ? "wifi" : "ethernet";
  // Unknown speeds read as -1 (or fail to read) and stay absent.
  if (auto speed = read_unsigned_file(dir / "speed"); speed && *speed > 0) {
    out.link_speed_mbps = static_cast<double>(*speed);
  }
  if (primary.wireless) {
    const WirelessLink link = wireless_link(primary.name);
    out.ssid = link.ssid;
    out.radio_type = link.radio_type;
    // As on Windows, the rate the link receives at now wins over the nominal speed.
    if (link.rx_mbps) out.link_speed_mbps = link.rx_mbps;
    if (auto wireless = read_file(proc_ / "net/wireless")) {
      out.signal_pct = wireless_signal_pct(*wireless, primary.name);
    }
    if (!out.signal_pct && link.signal_dbm) {
      // cfg80211's own mapping: quality = dBm + 110, capped at 70.
      out.signal_pct = clamp_percent(std::round(
          std::min(*link.signal_dbm + 110, kWirelessQualityMax) / kWirelessQualityMax * 100));
    }
  }
  return out;
}

protocol::DiskTelemetry LinuxProbe::read_disk() {
  protocol::DiskTelemetry out;
  const auto now = clock_();
  const bool first = !prev_run_at_;
  std::optional<double> elapsed_s;
  if (prev_run_at_) {
    elapsed_s = std::chrono::duration<double>(now - *prev_run_at_).count();
  } else if (auto uptime = read_file(proc_ / "uptime")) {
    // The kernel's counters start at boot, so the first run measures since then.
    const auto f = fields(*uptime);
    if (!f.empty()) elapsed_s = read_decimal(f[0]);
  }
  prev_run_at_ = now;

  const auto stats = read_file(proc_ / "diskstats");
  if (!stats) return out;
  std::map<std::string, DiskCounters> disks;
  for (std::string_view line : split_lines(*stats)) {
    const auto f = fields(line);
    // major minor name, then reads, merged, sectors read, ms reading, writes, merged,
    // sectors written, ms writing, in flight, ms busy, ...
    if (f.size() < 13) continue;
    std::string name(f[2]);
    std::string sys_name = name;
    std::replace(sys_name.begin(), sys_name.end(), '/', '!');
    // Whole physical disks only: partitions would count their disk's traffic twice, and
    // loop, ram, zram, dm and md devices pass it on to (or never reach) a real one.
    std::error_code ec;
    if (!fs::exists(sys_ / "block" / sys_name / "device", ec)) continue;
    const auto read = read_unsigned(f[5]);
    const auto written = read_unsigned(f[9]);
    const auto busy = read_unsigned(f[12]);
    if (!read || !written || !busy) continue;
    disks.emplace(std::move(name), DiskCounters{*read, *written, *busy});
  }

  std::map<std::string, DiskCounters> prev = std::exchange(prev_disks_, disks);
  if (!elapsed_s || !(*elapsed_s > 0) || disks.empty()) return out;

  auto delta = [](std::uint64_t now_v, std::uint64_t before) {
    return now_v >= before ? static_cast<double>(now_v - before) : 0.0;
  };
  double sectors_read = 0;
  double sectors_written = 0;
  double busy_share_sum = 0;
  int measured = 0;
  for (const auto& [name, c] : disks) {
    DiskCounters before;  // zeros: the boot baseline of a first run
    if (auto it = prev.find(name); it != prev.end()) {
      before = it->second;
    } else if (!first) {
      continue;  // a disk that appeared since the last run is measured from the next one
    }
    sectors_read += delta(c.sectors_read, before.sectors_read);
    sectors_written += delta(c.sectors_written, before.sectors_written);
    busy_share_sum += delta(c.busy_ms, before.busy_ms) / (*elapsed_s * 1000);
    ++measured;
  }
  if (measured == 0) return out;
  // Averaged over the disks, as the _Total instance of a per-disk percentage is.
  out.active_pct = clamp_percent(std::round(busy_share_sum / measured * 100));
  out.read_kbps = std::round(sectors_read * kSectorBytes / *elapsed_s / 1024);
  out.write_kbps = std::round(sectors_written * kSectorBytes / *elapsed_s / 1024);
  return out;
}

protocol::TaskManagerDetails LinuxProbe::read_task_manager() const {
  protocol::TaskManagerDetails out;
  const fs::path cpufreq = sys_ / "devices/system/cpu/cpu0/cpufreq";
  if (auto khz = read_unsigned_file(cpufreq / "scaling_cur_freq")) {
    out.cpu_clock_mhz = static_cast<double>(*khz) / 1000;
  } else if (auto cpuinfo = read_file(proc_ / "cpuinfo")) {
    // Virtual machines rarely expose cpufreq; the kernel's estimate is the next best.
    for (std::string_view line : split_lines(*cpuinfo)) {
      if (line.empty()) break;  // the first processor's block ends here
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (base::trim_unicode(line.substr(0, colon)) != "cpu MHz") continue;
      out.cpu_clock_mhz = read_decimal(base::trim_unicode(line.substr(colon + 1)));
      break;
    }
  }
  if (auto khz = read_unsigned_file(cpufreq / "cpuinfo_max_freq")) {
    out.cpu_max_clock_mhz = static_cast<double>(*khz) / 1000;
  }

  std::error_code ec;
  std::uint64_t processes = 0;
  bool listed = false;
  for (fs::directory_iterator it(proc_, ec), end; !ec && it != end; it.increment(ec)) {
    listed = true;
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++processes;
  }
  if (listed && processes > 0) out.process_count = processes;

  // The figure after the slash counts every scheduling entity the kernel has: all threads.
  if (auto loadavg = read_file(proc_ / "loadavg")) {
    const auto f = fields(*loadavg);
    if (f.size() >= 4) {
      const auto slash = f[3].find('/');
      if (slash != std::string_view::npos) out.thread_count = read_unsigned(f[3].substr(slash + 1));
    }
  }
  // Allocated file handles, then the allocated ones that are free (always 0 since 2.6).
  if (auto file_nr = read_file(proc_ / "sys/fs/file-nr")) {
    const auto f = fields(*file_nr);
    if (f.size() >= 2) {
      const auto allocated = read_unsigned(f[0]);
      const auto free = read_unsigned(f[1]);
      if (allocated && free) out.handle_count = *allocated >= *free ? *allocated - *free : 0;
    }
  }
  if (auto meminfo = read_file(proc_ / "meminfo")) {
    out.committed_bytes = meminfo_bytes(*meminfo, "Committed_AS");
    out.commit_limit_bytes = meminfo_bytes(*meminfo, "CommitLimit");
  }
  return out;
}

}  // namespace velloquin::telemetry
