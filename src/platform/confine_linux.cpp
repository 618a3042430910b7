// Task confinement on Linux, applied by the child to itself: namespaces from its clone, then
// its id maps, limits, Landlock, no capabilities and a system call filter. Also the probe that
// finds which of these the running kernel (and whatever filters the daemon itself runs under)
// allows.
#include "platform/confine_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velloquin::platform {

namespace linux_confine {
namespace {

// Landlock's interface, spelt out here: Debian 12's kernel headers stop at ABI 2.
constexpr std::uint64_t kFsExecute = 1ull << 0;
constexpr std::uint64_t kFsWriteFile = 1ull << 1;
constexpr std::uint64_t kFsReadFile = 1ull << 2;
constexpr std::uint64_t kFsReadDir = 1ull << 3;
constexpr std::uint64_t kFsMakeChar = 1ull << 6;
constexpr std::uint64_t kFsMakeBlock = 1ull << 11;
constexpr std::uint64_t kFsRefer = 1ull << 13;     // ABI 2
constexpr std::uint64_t kFsTruncate = 1ull << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ull << 15;  // ABI 5
constexpr std::uint64_t kFsAbi1 = (1ull << 13) - 1;
constexpr std::uint64_t kFileOnly =
    kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
constexpr std::uint64_t kNetBindTcp = 1ull << 0;         // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;      // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;        // ABI 6
constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no system call filter for this architecture"
#endif

// Namespace flags of clone(2); CLONE_NEWTIME shares its bit with the exit signal there.
constexpr std::uint32_t kCloneNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                           CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                           CLONE_NEWNET;

constexpr int kMinPidMax = 301;  // the kernel keeps PIDs below 300 for its first users

long landlock_create_ruleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Async-signal-safe helpers for the child.
bool write_all(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return n == static_cast<ssize_t>(text.size());
}

bool map_ids(const Prepared& p) {
  if (p.uid_map.empty()) return true;
  return write_all("/proc/self/setgroups", "deny") && write_all("/proc/self/uid_map", p.uid_map) &&
         write_all("/proc/self/gid_map", p.gid_map);
}

bool set_limit(int resource, std::uint64_t value) {
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  rlimit current{};
  if (::getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY &&
      current.rlim_max < limit.rlim_max) {
    return true;  // already tighter
  }
  return ::setrlimit(resource, &limit) == 0;
}

bool set_limits(const Prepared& p) {
  if (p.max_open_files != 0 && !set_limit(RLIMIT_NOFILE, p.max_open_files)) return false;
  if (p.max_processes != 0 && !set_limit(RLIMIT_NPROC, p.max_processes)) return false;
  if (p.max_file_bytes != 0 && !set_limit(RLIMIT_FSIZE, p.max_file_bytes)) return false;
  return set_limit(RLIMIT_CORE, 0);
}

bool restrict_landlock(const Prepared& p) {
  const RulesetAttr attr{p.handled_fs, p.handled_net, p.scoped};
  const int ruleset = static_cast<int>(landlock_create_ruleset(&attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  for (const Prepared::Rule& rule : p.rules) {
    const int fd = ::open(rule.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // not on this machine: nothing to grant
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    const PathBeneathAttr beneath{S_ISDIR(st.st_mode) ? rule.directory_rights : rule.file_rights,
                                  fd};
    const long added = beneath.allowed_access == 0 ? 0
                                                   : ::syscall(SYS_landlock_add_rule, ruleset,
                                                               kRulePathBeneath, &beneath, 0);
    const int saved = errno;
    ::close(fd);
    if (added != 0) {
      ::close(ruleset);
      errno = saved;
      return false;
    }
  }
  const long done = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
  const int saved = errno;
  ::close(ruleset);
  errno = saved;
  return done == 0;
}

// Drops every capability the child holds (all of them in a new user namespace, or those of a
// daemon running as root), for good: an exec cannot give any back.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if (data[0].effective == 0 && data[1].effective == 0 && data[0].permitted == 0 &&
      data[1].permitted == 0) {
    return true;  // nothing held, and nothing an exec of an ordinary file would grant
  }
  constexpr unsigned long kBits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                  SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                  SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, kBits, 0, 0, 0) != 0) return false;
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;  // past the kernel's last capability
      return false;
    }
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_data_struct none[2] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

bool install_filter(const Prepared& p) {
  const sock_fprog program{static_cast<unsigned short>(p.filter.size()),
                           const_cast<sock_filter*>(p.filter.data())};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
// The low half of the first argument (the flags of clone, the family of socket).
constexpr std::uint32_t kArg0Offset = offsetof(seccomp_data, args);

}  // namespace

std::uint64_t handled_fs_rights(int abi) {
  if (abi < 1) return 0;
  std::uint64_t rights = kFsAbi1;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

std::uint64_t granted_fs_rights(PathAccess::Kind kind, int abi, bool directory) {
  std::uint64_t rights = 0;
  switch (kind) {
    case PathAccess::Kind::kReadExecute:
      rights = kFsExecute | kFsReadFile | kFsReadDir;
      break;
    case PathAccess::Kind::kRead:
      rights = kFsReadFile | kFsReadDir;
      break;
    case PathAccess::Kind::kReadWrite:
      // Everything but making device nodes and device ioctls: the workspace is the task's own.
      rights = handled_fs_rights(abi) & ~(kFsMakeChar | kFsMakeBlock | kFsIoctlDev);
      break;
    case PathAccess::Kind::kDevice:
      rights = kFsReadFile | kFsWriteFile | kFsTruncate | kFsIoctlDev | kFsReadDir;
      break;
  }
  rights &= handled_fs_rights(abi);
  return directory ? rights : rights & kFileOnly;
}

std::vector<sock_filter> task_syscall_filter() {
  constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  std::vector<sock_filter> f;
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kArchOffset));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kNrOffset));
#if defined(__x86_64__)
  // The x32 numbering reaches the same calls under other numbers.
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, kDeny));
#endif
  const long denied[] = {
      SYS_ptrace,
      SYS_process_vm_readv,
      SYS_process_vm_writev,
      SYS_keyctl,
      SYS_add_key,
      SYS_request_key,
      SYS_bpf,
      SYS_perf_event_open,
      SYS_mount,
      SYS_umount2,
      SYS_pivot_root,
      SYS_kexec_load,
      SYS_kexec_file_load,
      SYS_init_module,
      SYS_finit_module,
      SYS_delete_module,
      SYS_userfaultfd,
      SYS_io_uring_setup,
      SYS_io_uring_enter,
      SYS_io_uring_register,
      SYS_unshare,
      SYS_setns,
      SYS_open_tree,
      SYS_move_mount,
      SYS_fsopen,
      SYS_fsconfig,
      SYS_fsmount,
      SYS_fspick,
      SYS_mount_setattr,
      SYS_open_by_handle_at,
      SYS_acct,
      SYS_swapon,
      SYS_swapoff,
      SYS_reboot,
      SYS_syslog,
  };
  for (long nr : denied) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(statement(BPF_RET | BPF_K, kDeny));
  }
  // clone3 keeps its flags in memory a filter cannot read: callers fall back to clone.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  // No new namespaces: inside one the task would hold every capability again.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kArg0Offset));
  f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, kCloneNamespaces, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, kDeny));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // Unix sockets by path are not covered by Landlock: the daemon's control socket is one.
  // Socket pairs stay allowed.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kArg0Offset));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

Prepared prepare(const Confinement& c) {
  Prepared p;
  const IsolationLayers& l = c.layers;
  if (l.user_namespace) {
    p.clone_flags |= CLONE_NEWUSER;
    // The task keeps the daemon's ids inside: one line mapping each to itself.
    p.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    p.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  }
  if (l.pid_namespace) p.clone_flags |= CLONE_NEWPID;
  if (l.network_namespace && !c.network) p.clone_flags |= CLONE_NEWNET;
  if (l.ipc_namespace) p.clone_flags |= CLONE_NEWIPC;
  if (l.pid_namespace && l.namespace_pid_limit) {
    const std::uint64_t wanted = c.max_processes + 1;
    p.pid_max = std::to_string(std::max<std::uint64_t>(wanted, kMinPidMax));
  }
  p.landlock_abi = l.landlock_abi;
  p.handled_fs = handled_fs_rights(l.landlock_abi);
  if (l.landlock_abi >= 4 && !c.network) p.handled_net = kNetBindTcp | kNetConnectTcp;
  if (l.landlock_abi >= 6) p.scoped = kScopeAbstractUnix | kScopeSignal;
  if (l.landlock_abi >= 1) {
    for (const PathAccess& a : c.paths) {
      p.rules.push_back({a.path.string(), granted_fs_rights(a.kind, l.landlock_abi, true),
                         granted_fs_rights(a.kind, l.landlock_abi, false)});
    }
  }
  p.seccomp = l.seccomp;
  if (p.seccomp) p.filter = task_syscall_filter();
  p.max_open_files = c.max_open_files;
  // Outside a user namespace of its own, RLIMIT_NPROC would count every process of the daemon's
  // user, the owner's own among them.
  p.max_processes = l.user_namespace ? c.max_processes : 0;
  p.max_file_bytes = c.max_file_bytes.value_or(0);
  return p;
}

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::kNone:
      return "none";
    case Stage::kIdMaps:
      return "mapping the user namespace's ids";
    case Stage::kLimits:
      return "setting resource limits";
    case Stage::kPidLimit:
      return "limiting the PID namespace";
    case Stage::kNoNewPrivs:
      return "setting no_new_privs";
    case Stage::kLandlock:
      return "restricting with Landlock";
    case Stage::kCapabilities:
      return "dropping capabilities";
    case Stage::kSeccomp:
      return "installing the system call filter";
    case Stage::kExec:
      return "executing the program";
  }
  return "confining";
}

Failure apply_in_child(const Prepared& p) {
  const auto fail = [](Stage stage) { return Failure{stage, errno}; };
  if (!map_ids(p)) return fail(Stage::kIdMaps);
  if (!set_limits(p)) return fail(Stage::kLimits);
  if (!p.pid_max.empty() && !write_all("/proc/sys/kernel/pid_max", p.pid_max)) {
    return fail(Stage::kPidLimit);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(Stage::kNoNewPrivs);
  if (p.landlock_abi >= 1 && !restrict_landlock(p)) return fail(Stage::kLandlock);
  if (!drop_capabilities()) return fail(Stage::kCapabilities);
  if (p.seccomp && !install_filter(p)) return fail(Stage::kSeccomp);
  return {};
}

namespace {

// A fork into new namespaces: the child returns 0 here, like fork's. Only async-signal-safe
// calls may follow in it.
pid_t clone_into(unsigned long flags) {
  if (flags == 0) return ::fork();
  return static_cast<pid_t>(
      ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Exit code bits of the probe child.
constexpr int kProbeRan = 0x40;
constexpr int kProbeIds = 0x01;
constexpr int kProbePidLimit = 0x02;
constexpr int kProbeSeccomp = 0x04;
constexpr int kProbeLandlock = 0x08;

// Tries each layer in a child cloned with `flags`: its bits, or nullopt when the clone itself
// was refused.
std::optional<int> probe_child(unsigned long flags, const Prepared& p) {
  const pid_t pid = clone_into(flags);
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int bits = kProbeRan;
    if ((flags & CLONE_NEWUSER) != 0) {
      if (!map_ids(p)) ::_exit(bits);
      bits |= kProbeIds;
    }
    if ((flags & CLONE_NEWPID) != 0 && write_all("/proc/sys/kernel/pid_max", p.pid_max)) {
      bits |= kProbePidLimit;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      if (install_filter(p)) bits |= kProbeSeccomp;
      if (p.landlock_abi >= 1 && restrict_landlock(p)) bits |= kProbeLandlock;
    }
    ::_exit(bits);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || (WEXITSTATUS(status) & kProbeRan) == 0) return 0;
  return WEXITSTATUS(status);
}

}  // namespace
}  // namespace linux_confine

IsolationLayers probe_isolation_layers() {
  using namespace linux_confine;
  IsolationLayers found;
  found.process_rlimit = ::geteuid() != 0;
  const long abi = landlock_create_ruleset(nullptr, 0, kCreateRulesetVersion);
  found.landlock_abi = abi > 0 ? static_cast<int>(abi) : 0;

  Confinement trial;
  trial.layers.user_namespace = true;
  trial.layers.pid_namespace = true;
  trial.layers.namespace_pid_limit = true;
  trial.layers.landlock_abi = found.landlock_abi;
  trial.layers.seccomp = true;
  const Prepared p = prepare(trial);
  // Without a user namespace only a daemon running as root may make the others.
  constexpr unsigned long kCandidates[] = {
      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC,
      CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC,
      0,
  };
  for (unsigned long flags : kCandidates) {
    const std::optional<int> bits = probe_child(flags, p);
    if (!bits || *bits == 0) continue;
    if ((flags & CLONE_NEWUSER) != 0 && (*bits & kProbeIds) == 0) continue;
    found.user_namespace = (flags & CLONE_NEWUSER) != 0;
    found.pid_namespace = (flags & CLONE_NEWPID) != 0;
    found.network_namespace = (flags & CLONE_NEWNET) != 0;
    found.ipc_namespace = (flags & CLONE_NEWIPC) != 0;
    found.namespace_pid_limit = (*bits & kProbePidLimit) != 0;
    found.seccomp = (*bits & kProbeSeccomp) != 0;
    if ((*bits & kProbeLandlock) == 0) found.landlock_abi = 0;
    return found;
  }
  found.landlock_abi = 0;
  return found;
}

}  // namespace velloquin::platform
