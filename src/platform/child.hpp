// Starting a long-running child with piped output, for executors that watch it asynchronously.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velloquin::platform {

struct SpawnSpec {
  std::string program;  // a path, or a name looked up on the PATH of `env`
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE, the child's whole environment
  std::optional<std::filesystem::path> cwd;
};

// A started child. The descriptors belong to the caller (close them, or hand them to Asio).
struct SpawnedChild {
  int pid = -1;
  int pidfd = -1;  // readable once the child has exited
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the child in its own process group with stdin on /dev/null; it is killed if the daemon
// dies. Fails when the program cannot be executed (the exec error is reported, not a status).
base::Result<SpawnedChild> spawn_child(const SpawnSpec& command);

// Kills the child's whole process group, then the child itself. Never fails.
void kill_process_tree(int pid);

// Stops (SIGSTOP) or continues (SIGCONT) the child's whole process group. Never fails.
void suspend_process_tree(int pid, bool suspend);

// Reaps an exited child: its exit code, -1 when it ended by a signal, or an error.
base::Result<int> reap_child(int pid);

// Resident memory of a process in bytes; nullopt when it is gone.
std::optional<std::uint64_t> resident_bytes(int pid);

void close_fd(int fd);

}  // namespace velloquin::platform
