// The Linux half of task confinement, shared by the child start and its tests: the Landlock
// rights per ABI, the system call filter, and what a child applies to itself between its clone
// and its exec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <linux/filter.h>

#include "platform/confine.hpp"

namespace velloquin::platform::linux_confine {

// Landlock's file-system rights this ABI knows (all of them handled, so none is left open).
std::uint64_t handled_fs_rights(int abi);
// The rights granted on a path of `kind` under `abi`; a file (not a directory) takes only the
// rights that apply to files, as the kernel requires.
std::uint64_t granted_fs_rights(PathAccess::Kind kind, int abi, bool directory);

// The filter every confined task runs under: system calls no numerical task needs are refused
// with EPERM (sockets of the Unix family with EACCES, clone3 with ENOSYS so that callers fall
// back to clone, whose namespace flags can be checked); a foreign architecture ends the process.
std::vector<sock_filter> task_syscall_filter();

// Everything a child needs to confine itself, prepared before the fork: after it the child
// may only make async-signal-safe calls, so no allocation happens there.
struct Prepared {
  unsigned long clone_flags = 0;  // the namespaces, given to the clone
  std::string uid_map;            // written into the new user namespace; empty: none
  std::string gid_map;
  std::string pid_max;  // written as the PID namespace's pid_max; empty: not limited
  int landlock_abi = 0;
  std::uint64_t handled_fs = 0;
  std::uint64_t handled_net = 0;
  std::uint64_t scoped = 0;
  struct Rule {
    std::string path;
    std::uint64_t directory_rights = 0;
    std::uint64_t file_rights = 0;
  };
  std::vector<Rule> rules;
  bool seccomp = false;
  std::vector<sock_filter> filter;
  std::uint64_t max_open_files = 0;
  std::uint64_t max_processes = 0;
  std::uint64_t max_file_bytes = 0;  // 0: unlimited
};

Prepared prepare(const Confinement& confinement);

// The step of the confinement that failed in a child.
enum class Stage : int {
  kNone = 0,
  kIdMaps,
  kLimits,
  kPidLimit,
  kNoNewPrivs,
  kLandlock,
  kCapabilities,
  kSeccomp,
  kExec
};
const char* stage_name(Stage stage);

struct Failure {
  Stage stage = Stage::kNone;
  int error = 0;
};

// Runs in the cloned child, in its new namespaces: maps its ids, sets its limits, restricts
// itself with Landlock, drops every capability and installs the filter. Async-signal-safe.
Failure apply_in_child(const Prepared& prepared);

}  // namespace velloquin::platform::linux_confine
