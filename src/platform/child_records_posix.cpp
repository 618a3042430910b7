// Process-group records on Linux: /proc/<pid>/stat for identity, pidfds for race-free kills.
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/child_records.hpp"
#include "platform/files.hpp"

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
  fs::path workspace;
};

// "boot pgid start hex(workspace) hex(seal)": the seal is an HMAC of everything before it.
std::string record_body(const std::string& boot, int pgid, std::uint64_t start_ticks,
                        const fs::path& workspace) {
  return boot + ' ' + std::to_string(pgid) + ' ' + std::to_string(start_ticks) + ' ' +
         base::to_hex(workspace.string());
}

std::string seal(std::string_view key, std::string_view body) {
  return base::to_hex(base::hmac_sha256(key, body));
}

std::optional<Recorded> read_record(const fs::path& path, std::string_view key) {
  // Opened without following a link, and small: a record is one short line.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 8192) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (auto got = read_at(fd.get(), 0, text.data(), text.size()); !got || *got != text.size()) {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto last = text.rfind(' ');
  if (key.empty() || last == std::string::npos) return std::nullopt;
  const std::string body = text.substr(0, last);
  const std::string mac = text.substr(last + 1);
  const std::string expected = seal(key, body);
  // Compared in full whatever differs first: the seal is a secret's fingerprint.
  unsigned char diff = mac.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < std::min(mac.size(), expected.size()); ++i) {
    diff |= static_cast<unsigned char>(mac[i] ^ expected[i]);
  }
  if (diff != 0) return std::nullopt;
  std::istringstream in(body);
  Recorded r;
  std::string workspace_hex;
  if (!(in >> r.boot >> r.pgid >> r.start_ticks >> workspace_hex) || r.pgid <= 1) {
    return std::nullopt;
  }
  auto workspace = base::from_hex(workspace_hex);
  if (!workspace || workspace->empty()) return std::nullopt;
  r.workspace = fs::path(std::string(workspace->begin(), workspace->end()));
  return r;
}

// Whether the process works in `workspace` or below it, as its cwd link says.
bool works_in(int pid, const fs::path& workspace) {
  std::error_code ec;
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return false;
  const fs::path relative = cwd.lexically_relative(workspace);
  return !relative.empty() && *relative.begin() != "..";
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

base::Result<ProcessGroupRecord> ProcessGroupRecord::create(const fs::path& dir, int pid,
                                                            std::string_view key,
                                                            const fs::path& workspace) {
  if (key.empty()) return base::Error("no key to seal the record with");
  auto stat = process_stat(pid);
  if (!stat) return base::Error("process " + std::to_string(pid) + " is gone");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error(ec.message(), ec).wrap("failed to create " + dir.string());
  const fs::path path = dir / (std::to_string(pid) + kSuffix);
  const fs::path temp = dir / (std::to_string(pid) + kSuffix + ".part");
  {
    std::ofstream out(temp, std::ios::trunc);
    const std::string body = record_body(boot_id(), pid, stat->start_ticks, workspace);
    out << body << ' ' << seal(key, body) << '\n';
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

LeftoverGroups end_recorded_groups(const fs::path& dir, std::string_view key) {
  LeftoverGroups out;
  std::vector<Recorded> groups;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_record_name(it->path().filename().string())) files.push_back(it->path());
  }
  const std::string boot = boot_id();
  for (const fs::path& file : files) {
    if (file.extension() == kSuffix) {
      ++out.records;
      if (auto r = read_record(file, key); r && r->boot == boot) groups.push_back(*r);
    }
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  if (groups.empty()) return out;

  // A group whose leader's pid now names another process was not ours to begin with.
  struct Live {
    Recorded group;
    bool leader_alive = false;
  };
  std::vector<Live> live;
  for (const Recorded& g : groups) {
    auto leader = process_stat(g.pgid);
    if (!leader) {
      live.push_back({g, false});
    } else if (leader->start_ticks == g.start_ticks) {
      // The recorded leader itself (a zombie too: its pid, and so the group's id, is still
      // held), which proves the group is the one recorded.
      live.push_back({g, true});
    }
  }
  // Killing is repeated while members remain: a member may fork between the scan and the kill.
  std::set<int> killed;
  for (int round = 0; round < 5; ++round) {
    std::size_t found = 0;
    for (int pid : all_pids()) {
      if (pid == ::getpid()) continue;
      auto stat = process_stat(pid);
      if (!stat || stat->state == 'Z') continue;
      for (const Live& l : live) {
        const Recorded& g = l.group;
        if (stat->pgrp != g.pgid || stat->start_ticks < g.start_ticks) continue;
        // Without its leader, the group id alone does not prove a process is the task's.
        if (!l.leader_alive && !works_in(pid, g.workspace)) continue;
        ++found;
        if (kill_if_same(pid, *stat)) killed.insert(pid);
      }
    }
    if (found == 0) break;
  }
  out.killed = killed.size();
  return out;
}

std::vector<int> processes_of_group(int leader) {
  std::error_code ec;
  const auto ns_of = [](int pid) {
    std::error_code link_ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", link_ec).string();
  };
  const std::string own_ns = ns_of(::getpid());
  const std::string leader_ns = ns_of(leader);
  const bool own_namespace = !leader_ns.empty() && leader_ns != own_ns;
  std::vector<int> members;
  for (int pid : all_pids()) {
    if (pid == ::getpid()) continue;
    auto stat = process_stat(pid);
    if (!stat || stat->state == 'Z') continue;
    if (stat->pgrp == leader || (own_namespace && ns_of(pid) == leader_ns)) members.push_back(pid);
  }
  return members;
}

base::Result<bool> lock_for_process_life(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    return base::Error(ec.message(), ec).wrap("failed to open " + file.string());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The descriptor stays open. The id is for the message of a daemon refused the directory.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      // The lock holds without it; only the refusal's message loses the id.
    }
    return true;
  }
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return false;
  const std::error_code ec(err, std::generic_category());
  return base::Error(ec.message(), ec).wrap("failed to lock " + file.string());
}

}  // namespace velloquin::platform
