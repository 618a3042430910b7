// Processor time of the machine and of the daemon's process tree, from /proc.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "platform/cpu_share.hpp"

namespace velloquin::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string read_small(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<StatFigures> parse_process_stat(std::string_view line) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses; it ends at the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto rest = fields(line.substr(close + 1));
  // After comm: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
  if (rest.size() < 15) return std::nullopt;
  StatFigures f;
  const auto open = line.find('(');
  if (open != std::string_view::npos && open < close)
    f.comm = line.substr(open + 1, close - open - 1);
  const auto ppid = number(rest[1]);
  if (!ppid) return std::nullopt;
  f.ppid = *ppid;
  for (std::size_t i = 11; i <= 14; ++i) {
    const auto v = number(rest[i]);
    if (!v) return std::nullopt;
    f.ticks += *v;
  }
  return f;
}

base::Result<CpuTimes> read_cpu_times(const fs::path& proc_root,
                                      std::optional<std::uint64_t> self) {
  CpuTimes t;
  const std::string stat = read_small(proc_root / "stat");
  const auto line_end = stat.find('\n');
  const auto cpu = fields(std::string_view(stat).substr(0, line_end));
  if (cpu.size() < 5 || cpu[0] != "cpu") {
    return base::Error("unreadable " + (proc_root / "stat").string());
  }
  // user nice system idle iowait irq softirq steal (guest time is already in user).
  for (std::size_t i = 1; i < cpu.size() && i <= 8; ++i) {
    const auto v = number(cpu[i]);
    if (!v) return base::Error("unreadable " + (proc_root / "stat").string());
    t.total_ticks += *v;
    if (i != 4 && i != 5) t.busy_ticks += *v;
  }

  const std::uint64_t me = self.value_or(static_cast<std::uint64_t>(::getpid()));
  std::map<std::uint64_t, StatFigures> processes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_root, ec)) {
    const auto pid = number(entry.path().filename().string());
    if (!pid) continue;
    const auto figures = parse_process_stat(read_small(entry.path() / "stat"));
    if (figures) processes[*pid] = *figures;  // gone meanwhile: skipped
  }
  if (ec) return base::Error(ec.message(), ec).wrap("failed to list " + proc_root.string());
  // Our containers run under their own monitor (conmon), which leaves our tree when it
  // detaches; it names the container on its command line, so it counts as one of ours.
  std::map<std::uint64_t, bool> roots{{me, true}};
  for (const auto& [pid, figures] : processes) {
    if (figures.comm != "conmon") continue;
    const std::string args = read_small(proc_root / std::to_string(pid) / "cmdline");
    using namespace std::string_view_literals;
    if (args.find("-n\0velloquin-"sv) != std::string::npos ||
        args.find("--name\0velloquin-"sv) != std::string::npos) {
      roots[pid] = true;
    }
  }
  // Membership of the tree: walk each process's parents up to a root or to the top.
  for (const auto& [pid, figures] : processes) {
    std::uint64_t at = pid;
    for (int depth = 0; depth < 64 && at != 0 && !roots.contains(at); ++depth) {
      const auto up = processes.find(at);
      at = up == processes.end() ? 0 : up->second.ppid;
    }
    if (roots.contains(at)) t.own_ticks += figures.ticks;
  }
  return t;
}

double others_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total_ticks <= before.total_ticks) return 0;
  const double total = static_cast<double>(after.total_ticks - before.total_ticks);
  const double busy =
      static_cast<double>(after.busy_ticks - std::min(after.busy_ticks, before.busy_ticks));
  const double own =
      static_cast<double>(after.own_ticks - std::min(after.own_ticks, before.own_ticks));
  return std::clamp((busy - own) / total * 100.0, 0.0, 100.0);
}

}  // namespace velloquin::platform
