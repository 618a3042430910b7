// Child processes for executors on Linux: fork/exec, pidfd for the exit, group kill.
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child.hpp"

namespace velloquin::platform {
namespace {

using base::Error;
using base::Result;

Error errno_error(const std::string& what, int err = errno) {
  const std::error_code ec(err, std::generic_category());
  return Error(ec.message(), ec).wrap(what);
}

}  // namespace

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

Result<SpawnedChild> spawn_child(const SpawnSpec& command) {
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno_error("failed to create pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return errno_error("failed to create pipe", e);
  }
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close_fd(fd);
    return errno_error("failed to create pipe", e);
  }

  std::vector<std::string> argv_store{command.program};
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = command.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();
  // execvpe searches the PATH of the daemon, not the child's: look the program up in the
  // child's own PATH first.
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    std::string path_var;
    for (const auto& e : command.env) {
      if (e.rfind("PATH=", 0) == 0) path_var = e.substr(5);
    }
    std::istringstream dirs(path_var);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd :
         {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]}) {
      close_fd(fd);
    }
    return errno_error("failed to start " + command.program, e);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Signals the daemon ignores or blocks must not leak into the task.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      const int err = errno;
      (void)!::write(exec_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  int exec_errno = 0;
  const ssize_t got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  close_fd(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    const std::error_code ec(exec_errno, std::generic_category());
    return Error(ec.message(), ec);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    kill_process_tree(pid);
    ::waitpid(pid, nullptr, 0);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return errno_error("failed to watch the child process", e);
  }
  return SpawnedChild{pid, pidfd, out_pipe[0], err_pipe[0]};
}

void kill_process_tree(int pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void suspend_process_tree(int pid, bool suspend) {
  if (pid <= 0) return;
  ::kill(-pid, suspend ? SIGSTOP : SIGCONT);
}

Result<int> reap_child(int pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return errno_error("failed waiting on process");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::optional<std::uint64_t> resident_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return std::nullopt;  // a zombie has no VmRSS line
}

}  // namespace velloquin::platform
