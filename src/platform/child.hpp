// Child processes: started from an argument vector, a whole environment and a working folder,
// with stdin empty and stdout/stderr piped, in a group of their own (no console window) that is
// stopped, continued and killed as a whole. The exit is awaited without blocking a thread.
//
// Nothing here names an OS type: the POSIX implementation is child_posix.cpp (a process group,
// a pidfd for the exit, pipes); a Windows twin (a job object, the process handle, pipes) goes in
// child_win32.cpp behind this same header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/confine.hpp"

namespace velloquin::platform {

struct SpawnSpec {
  std::string program;  // a path, or a name looked up on the PATH of `env`
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE, the child's whole environment
  std::optional<std::filesystem::path> cwd;
  // Confines the child to what it may reach; nullopt: the daemon's own rights.
  std::optional<Confinement> confinement;
};

// One output stream of a child. Reads and close() must come from one strand (or thread).
class ChildPipe {
 public:
  struct Impl;
  ChildPipe();
  explicit ChildPipe(std::unique_ptr<Impl> impl);
  ChildPipe(ChildPipe&&) noexcept;
  ChildPipe& operator=(ChildPipe&&) noexcept;
  ~ChildPipe();

  // Some bytes into `buf`; 0 once the stream has ended, failed or been closed.
  boost::asio::awaitable<std::size_t> read_some(std::span<char> buf);
  // Ends the stream on this side: a pending read completes with 0.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// A started child. Dropping one that was not reaped kills its whole group (the daemon is
// stopping while it runs). Move-only.
class Child {
 public:
  struct Impl;
  // Starts the child on `ex`, which its exit wait and pipes use. The child dies with the daemon.
  // Fails when the program cannot be executed (the OS's reason is the error, not a status).
  static base::Result<Child> spawn(boost::asio::any_io_executor ex, const SpawnSpec& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The process id, which is also its group's: for logs and process-group records. A confined
  // child is also the first process of its own PID namespace: ending it ends all of the task.
  int id() const;

  // The output streams, each handed over once (an empty pipe after that).
  ChildPipe take_stdout();
  ChildPipe take_stderr();

  // Completes once the child has exited. It stays unreaped, so neither its id nor its group's
  // can be reused by another process while what is left of the group is ended. Cancellable.
  boost::asio::awaitable<void> exited();

  // Kills the whole group, then the child itself. Never fails.
  void kill_tree();
  // Stops (true) or continues (false) the whole group. Never fails.
  void suspend_tree(bool suspend);

  // Waits for the child's end (at once after exited()) and collects it: the exit code, or -1
  // when it ended by a signal.
  base::Result<int> reap();

  // Resident memory of the child in bytes; nullopt once it is gone.
  std::optional<std::uint64_t> resident_bytes() const;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloquin::platform
