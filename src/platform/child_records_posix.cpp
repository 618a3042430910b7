// Process-group records on Linux: /proc/<pid>/stat for identity, pidfds for race-free kills.
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/child_records.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSuffix = ".group";

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

struct Recorded {
  std::string boot;
  int pgid = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<Recorded> read_record(const fs::path& path) {
  std::ifstream in(path);
  Recorded r;
  if (!(in >> r.boot >> r.pgid >> r.start_ticks) || r.pgid <= 1) return std::nullopt;
  return r;
}

// Every pid in /proc.
std::vector<int> all_pids() {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// SIGKILL through a pidfd, after checking again that the pid still names the process seen.
bool kill_if_same(int pid, const ProcessStat& seen) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool killed = false;
  if (auto now = process_stat(pid);
      now && now->pgrp == seen.pgrp && now->start_ticks == seen.start_ticks) {
    killed = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  }
  ::close(fd);
  return killed;
}

}  // namespace

std::optional<ProcessStat> process_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  long ppid = 0;
  ProcessStat stat;
  fields >> stat.state >> ppid >> stat.pgrp;
  std::string skip;
  for (int field = 6; field < 22 && fields; ++field) fields >> skip;  // session .. itrealvalue
  fields >> stat.start_ticks;
  if (!fields) return std::nullopt;
  return stat;
}

base::Result<ProcessGroupRecord> ProcessGroupRecord::create(const fs::path& dir, int pid) {
  auto stat = process_stat(pid);
  if (!stat) return base::Error("process " + std::to_string(pid) + " is gone");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error(ec.message(), ec).wrap("failed to create " + dir.string());
  const fs::path path = dir / (std::to_string(pid) + kSuffix);
  const fs::path temp = dir / (std::to_string(pid) + kSuffix + ".part");
  {
    std::ofstream out(temp, std::ios::trunc);
    out << boot_id() << ' ' << pid << ' ' << stat->start_ticks << '\n';
    out.close();
    if (!out) {
      const std::error_code err(errno, std::generic_category());
      fs::remove(temp, ec);
      return base::Error(err.message(), err).wrap("failed to write " + temp.string());
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return base::Error(ec.message(), ec).wrap("failed to write " + path.string());
  }
  ProcessGroupRecord record;
  record.path_ = path;
  return record;
}

LeftoverGroups end_recorded_groups(const fs::path& dir) {
  LeftoverGroups out;
  std::vector<Recorded> groups;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  const std::string boot = boot_id();
  for (const fs::path& file : files) {
    if (file.extension() == kSuffix) {
      ++out.records;
      if (auto r = read_record(file); r && r->boot == boot) groups.push_back(*r);
    }
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  if (groups.empty()) return out;

  // A group whose leader's pid now names another process was not ours to begin with.
  std::vector<Recorded> live;
  for (const Recorded& g : groups) {
    auto leader = process_stat(g.pgid);
    if (!leader || leader->start_ticks == g.start_ticks) live.push_back(g);
  }
  // Killing is repeated while members remain: a member may fork between the scan and the kill.
  std::set<int> killed;
  for (int round = 0; round < 5; ++round) {
    std::size_t found = 0;
    for (int pid : all_pids()) {
      if (pid == ::getpid()) continue;
      auto stat = process_stat(pid);
      if (!stat || stat->state == 'Z') continue;
      for (const Recorded& g : live) {
        if (stat->pgrp != g.pgid || stat->start_ticks < g.start_ticks) continue;
        ++found;
        if (kill_if_same(pid, *stat)) killed.insert(pid);
      }
    }
    if (found == 0) break;
  }
  out.killed = killed.size();
  return out;
}

base::Result<bool> lock_for_process_life(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    return base::Error(ec.message(), ec).wrap("failed to open " + file.string());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // the descriptor stays open
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return false;
  const std::error_code ec(err, std::generic_category());
  return base::Error(ec.message(), ec).wrap("failed to lock " + file.string());
}

}  // namespace velloquin::platform
