// SystemInfo over /proc and /sys.
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "platform/sysinfo.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, so every parser below sees no data and
// leaves its fields at zero or their defaults.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// from_chars rejects leading spaces, so they are skipped first. Parsing stops at the first
// non-digit, so "12345.67" gives 12345; on failure the result stays 0.
std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Cumulative ticks since boot; only differences between two readings mean anything.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

}  // namespace

struct SystemInfo::Impl {
  fs::path proc;
  fs::path sys;
  // Last /proc/stat reading; empty until the first refresh_cpu.
  std::optional<CpuTimes> prev_cpu;
  double cpu_usage = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_available = 0;
  std::vector<ProcessFigures> processes;
  // pid mapped to utime+stime ticks at the previous refresh_processes; rebuilt on every call, so
  // pids that are gone drop out.
  std::map<std::uint64_t, std::uint64_t> prev_proc_ticks;
  std::optional<std::chrono::steady_clock::time_point> prev_proc_at;
  // sysconf may return -1; the constructor then replaces the value with a default.
  long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
  long page_size = ::sysconf(_SC_PAGESIZE);

  CpuTimes read_cpu() const {
    std::istringstream in(read_all(proc / "stat"));
    std::string label;
    in >> label;
    CpuTimes t;
    // Only the aggregate first line is read; anything else yields zero times, and refresh_cpu then
    // leaves the usage unchanged.
    if (label != "cpu") return t;
    std::uint64_t v = 0;
    for (int i = 0; i < 10 && in >> v; ++i) {
      // user nice system idle iowait irq softirq steal guest guest_nice; guests are already
      // counted in user and nice.
      if (i < 8) t.total += v;
      // Fixture line "cpu 100 0 100 800 0 ..." gives total 1000 (the first eight fields) and idle
      // 800 (idle plus iowait).
      if (i == 3 || i == 4) t.idle += v;
    }
    return t;
  }

  // Collects key/value pairs of the first processor block only; emplace keeps the first value of
  // any repeated key.
  std::map<std::string, std::string> cpuinfo_first() const {
    std::map<std::string, std::string> out;
    std::istringstream in(read_all(proc / "cpuinfo"));
    std::string line;
    bool seen = false;
    while (std::getline(in, line)) {
      // Blank lines before the first block are skipped; the first blank line after it ends the
      // read.
      if (trim(line).empty()) {
        if (seen) break;
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      out.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      seen = true;
    }
    return out;
  }
};

SystemInfo::SystemInfo(fs::path proc_root, fs::path sys_root) : impl_(std::make_unique<Impl>()) {
  impl_->proc = std::move(proc_root);
  impl_->sys = std::move(sys_root);
  if (impl_->ticks_per_sec <= 0) impl_->ticks_per_sec = 100;
  if (impl_->page_size <= 0) impl_->page_size = 4096;
}

SystemInfo::~SystemInfo() = default;

void SystemInfo::refresh_cpu() {
  const CpuTimes now = impl_->read_cpu();
  // The usage changes only when total ticks grew. Example: readings (total 1000, idle 800) then
  // (1300, 900) give (300-100)/300*100 = 66.7%.
  if (impl_->prev_cpu && now.total > impl_->prev_cpu->total) {
    const double total = static_cast<double>(now.total - impl_->prev_cpu->total);
    // An idle counter that went backwards counts as zero idle, never a negative one.
    const double idle = static_cast<double>(
        now.idle >= impl_->prev_cpu->idle ? now.idle - impl_->prev_cpu->idle : 0);
    impl_->cpu_usage = std::max(0.0, (total - idle) / total * 100.0);
  }
  impl_->prev_cpu = now;
}

void SystemInfo::refresh_memory() {
  std::istringstream in(read_all(impl_->proc / "meminfo"));
  std::string line;
  std::optional<std::uint64_t> available;
  std::uint64_t free = 0, buffers = 0, cached = 0;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    // The meminfo values are in kB and are turned into bytes by multiplying by 1024.
    const std::uint64_t kib = to_u64(std::string_view(line).substr(colon + 1));
    if (key == "MemTotal") impl_->mem_total = kib * 1024;
    if (key == "MemAvailable") available = kib * 1024;
    if (key == "MemFree") free = kib * 1024;
    if (key == "Buffers") buffers = kib * 1024;
    if (key == "Cached") cached = kib * 1024;
  }
  // On kernels without MemAvailable, free + buffers + cached stands in for it.
  impl_->mem_available = available.value_or(free + buffers + cached);
}

void SystemInfo::refresh_processes() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed =
      impl_->prev_proc_at ? std::chrono::duration<double>(now - *impl_->prev_proc_at).count() : 0;
  std::vector<ProcessFigures> out;
  std::map<std::uint64_t, std::uint64_t> ticks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(impl_->proc, ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries under /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    const auto open = stat.find('(');
    // The name may itself hold parentheses, so the last ')' ends it; "(my (odd) name)" gives "my
    // (odd) name".
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessFigures p;
    p.pid = to_u64(name);
    p.name = stat.substr(open + 1, close - open - 1);
    // close + 2 skips ") " so that the first token is the state, field 3.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0, rss_pages = 0;
    // Fields after the name, counted from 3 (state) as in proc(5).
    for (int i = 3; rest >> field; ++i) {
      // Fields 14 and 15 are utime and stime in clock ticks; field 24 is rss in pages, and reading
      // stops there.
      if (i == 14) utime = to_u64(field);
      if (i == 15) stime = to_u64(field);
      if (i == 24) {
        rss_pages = to_u64(field);
        break;
      }
    }
    p.resident_bytes = rss_pages * static_cast<std::uint64_t>(impl_->page_size);
    const std::uint64_t t = utime + stime;
    ticks[p.pid] = t;
    auto prev = impl_->prev_proc_ticks.find(p.pid);
    // A count lower than before, as after pid reuse, is not measured and leaves 0.
    if (elapsed > 0 && prev != impl_->prev_proc_ticks.end() && t >= prev->second) {
      // Example: 50 more ticks at 100 ticks/s over 1 s gives 50%. A multithreaded process can go
      // past 100.
      p.cpu_pct = static_cast<double>(t - prev->second) /
                  static_cast<double>(impl_->ticks_per_sec) / elapsed * 100.0;
    }
    out.push_back(std::move(p));
  }
  impl_->processes = std::move(out);
  impl_->prev_proc_ticks = std::move(ticks);
  impl_->prev_proc_at = now;
}

double SystemInfo::global_cpu_usage() const { return impl_->cpu_usage; }
std::uint64_t SystemInfo::total_memory() const { return impl_->mem_total; }
std::uint64_t SystemInfo::available_memory() const { return impl_->mem_available; }

std::string SystemInfo::cpu_brand() const {
  auto info = impl_->cpuinfo_first();
  if (auto it = info.find("model name"); it != info.end()) return it->second;
  // "model name" is tried first; "Processor" is the fallback key.
  if (auto it = info.find("Processor"); it != info.end()) return it->second;
  return {};
}

std::uint32_t SystemInfo::logical_cpus() const {
  std::istringstream in(read_all(impl_->proc / "stat"));
  std::string line;
  std::uint32_t n = 0;
  while (std::getline(in, line)) {
    // Only "cpuN" lines count; the aggregate "cpu  " line fails the digit test at index 3.
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] >= '0' && line[3] <= '9') ++n;
  }
  return std::max<std::uint32_t>(1, n);
}

std::optional<double> SystemInfo::cpu_frequency_mhz() const {
  const std::string khz =
      trim(read_all(impl_->sys / "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"));
  // scaling_cur_freq is in kHz, so 2400500 gives 2400.5 MHz.
  if (!khz.empty()) return static_cast<double>(to_u64(khz)) / 1000.0;
  auto info = impl_->cpuinfo_first();
  if (auto it = info.find("cpu MHz"); it != info.end()) {
    try {
      // stod throws on text that is not a number; that case gives nullopt.
      return std::stod(it->second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

const std::vector<ProcessFigures>& SystemInfo::processes() const { return impl_->processes; }

std::vector<InterfaceCounters> SystemInfo::network_counters() const {
  std::vector<InterfaceCounters> out;
  std::istringstream in(read_all(impl_->proc / "net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // Both header lines of net/dev have no colon and are skipped.
    if (colon == std::string::npos) continue;
    InterfaceCounters c;
    c.name = trim(line.substr(0, colon));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v = 0;
    for (int i = 0; i < 9 && fields >> v; ++i) {
      if (i == 0) c.rx_bytes = v;
      // Column 0 is received bytes and column 8 transmitted bytes.
      if (i == 8) c.tx_bytes = v;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::uint64_t SystemInfo::uptime_secs() const { return to_u64(read_all(impl_->proc / "uptime")); }

std::vector<double> SystemInfo::load_average() const {
  std::istringstream in(read_all(impl_->proc / "loadavg"));
  std::vector<double> out(3, 0.0);
  for (double& v : out) {
    // A missing or unparsable value stays 0, so three numbers always come back.
    if (!(in >> v)) v = 0;
  }
  return out;
}

std::string SystemInfo::host_name() {
  char buf[256] = {};
  // Leaving the last byte out of the size keeps the zeroed buffer terminated even if the name is
  // cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::uint64_t own_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace velloquin::platform
