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

std::string read_small(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

base::Result<CpuTimes> read_cpu_times(const fs::path& proc_root,
                                      std::optional<std::uint64_t> self) {
  CpuTimes t;
  const std::string stat = read_small(proc_root / "stat");
  std::istringstream first(stat.substr(0, stat.find('\n')));
  std::string label;
  first >> label;
  // user nice system idle iowait irq softirq steal (guest time is already in user).
  std::size_t read = 0;
  for (std::uint64_t v = 0; read < 8 && first >> v; ++read) {
    t.total_ticks += v;
    if (read != 3 && read != 4) t.busy_ticks += v;
  }
  if (label != "cpu" || read < 4) {
    return base::Error("unreadable " + (proc_root / "stat").string());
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

}  // namespace velloquin::platform
