// Child processes on Linux: fork/exec into a new process group (and, confined, into namespaces
// of its own), a pidfd for the exit, pipes read through Asio, and signals to the whole group.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child.hpp"
#include "platform/confine_linux.hpp"
#include "platform/files.hpp"

namespace velloquin::platform {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

// The program as the child's own PATH finds it: execve does not search, and execvpe would search
// the daemon's PATH rather than the child's.
std::string resolve_program(const SpawnSpec& command) {
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string path_var;
  for (const auto& e : command.env) {
    if (e.starts_with("PATH=")) path_var = e.substr(5);
  }
  std::istringstream dirs(path_var);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + command.program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return command.program;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::errno_error("failed to create pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child reports when it cannot get to its program: the step that failed and errno.
struct ExecReport {
  int stage = 0;
  int error = 0;
};

// Runs in the forked child: only async-signal-safe calls from here on. `parent` is a pidfd of
// the daemon when the child is in a PID namespace of its own (where getppid() says 0).
[[noreturn]] void exec_child(const Pipe& out, const Pipe& err, const Pipe& report, pid_t parent,
                             int parent_fd, const linux_confine::Prepared* confine,
                             const std::string& program, const std::string& cwd,
                             const std::vector<char*>& argv, const std::vector<char*>& envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent_fd >= 0) {
    pollfd gone{parent_fd, POLLIN, 0};
    if (::poll(&gone, 1, 0) != 0) ::_exit(127);
  } else if (::getppid() != parent) {
    ::_exit(127);
  }
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::dup2(out.write.get(), 1);
  ::dup2(err.write.get(), 2);
  // Signals the daemon ignores or blocks must not leak into the task.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ExecReport failure;
  if (confine != nullptr) {
    const linux_confine::Failure confined = linux_confine::apply_in_child(*confine);
    failure = {static_cast<int>(confined.stage), confined.error};
  }
  if (failure.stage == 0) {
    if (cwd.empty() || ::chdir(cwd.c_str()) == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
    }
    failure = {static_cast<int>(linux_confine::Stage::kExec), errno};
  }
  (void)!::write(report.write.get(), &failure, sizeof failure);
  ::_exit(127);
}

// Sends `sig` to every process of the PID namespace `ns` (by its inode), repeating until a pass
// finds no process it has not signalled: one forked between the passes is caught by the next.
void signal_namespace(dev_t dev, ino_t ns, int sig) {
  std::set<pid_t> signalled;
  for (int pass = 0; pass < 16; ++pass) {
    bool found_new = false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
      if (pid <= 0 || signalled.contains(pid)) continue;
      struct stat st {};
      const std::string link = std::string("/proc/") + entry->d_name + "/ns/pid";
      if (::stat(link.c_str(), &st) != 0 || st.st_ino != ns || st.st_dev != dev) continue;
      ::kill(pid, sig);
      signalled.insert(pid);
      found_new = true;
    }
    ::closedir(proc);
    if (!found_new) return;
  }
}

}  // namespace

struct ChildPipe::Impl {
  asio::posix::stream_descriptor stream;
};

ChildPipe::ChildPipe() = default;
ChildPipe::ChildPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildPipe::ChildPipe(ChildPipe&&) noexcept = default;
ChildPipe& ChildPipe::operator=(ChildPipe&&) noexcept = default;
ChildPipe::~ChildPipe() = default;

asio::awaitable<std::size_t> ChildPipe::read_some(std::span<char> buf) {
  if (!impl_ || !impl_->stream.is_open()) co_return 0;
  auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : n;
}

void ChildPipe::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->stream.close(ignored);
}

struct Child::Impl {
  Impl(asio::any_io_executor ex, pid_t p, int pidfd, int out, int err)
      : pid(p), exit_fd(ex, pidfd), stdout_pipe(ex, out), stderr_pipe(ex, err) {}
  pid_t pid;
  // The child's own PID namespace, when it has one: its processes may leave its group.
  bool own_namespace = false;
  dev_t namespace_dev = 0;
  ino_t namespace_ino = 0;
  asio::posix::stream_descriptor exit_fd;  // a pidfd: readable once the child has exited
  asio::posix::stream_descriptor stdout_pipe;
  asio::posix::stream_descriptor stderr_pipe;
  bool reaped = false;
};

Result<Child> Child::spawn(asio::any_io_executor ex, const SpawnSpec& command) {
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  auto report = make_pipe();  // the exec's errno; closed by a successful exec
  if (!report) return report.error();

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
  const std::string program = resolve_program(command);
  const pid_t parent = ::getpid();
  std::optional<linux_confine::Prepared> confine;
  if (command.confinement) confine = linux_confine::prepare(*command.confinement);
  const unsigned long flags = confine ? confine->clone_flags : 0;
  UniqueFd parent_fd;
  if ((flags & CLONE_NEWPID) != 0) {
    parent_fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)));
    if (!parent_fd) return base::errno_error("failed to watch the daemon for the child");
  }

  pid_t pid = 0;
  if (flags == 0) {
    pid = ::fork();
  } else {
    // A raw clone, as bubblewrap makes one: glibc has no fork into new namespaces.
    pid = static_cast<pid_t>(
        ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  }
  if (pid < 0) return base::errno_error("failed to start " + command.program);
  if (pid == 0) {
    exec_child(*out, *err, *report, parent, parent_fd.get(), confine ? &*confine : nullptr, program,
               cwd, argv, envp);
  }
  ::setpgid(pid, pid);
  out->write = UniqueFd();
  err->write = UniqueFd();
  report->write = UniqueFd();
  ExecReport failure;
  const ssize_t got = ::read(report->read.get(), &failure, sizeof failure);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    const std::error_code ec(failure.error, std::generic_category());
    if (failure.stage == static_cast<int>(linux_confine::Stage::kExec)) {
      return Error(ec.message(), ec);
    }
    return Error(ec.message(), ec)
        .wrap(std::string("failed confining the child: ") +
              linux_confine::stage_name(static_cast<linux_confine::Stage>(failure.stage)));
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::errno_error("failed to watch the child process", e);
  }
  auto impl =
      std::make_unique<Impl>(ex, pid, pidfd.release(), out->read.release(), err->read.release());
  if ((flags & CLONE_NEWPID) != 0) {
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
    if (::stat(link.c_str(), &st) == 0) {
      impl->own_namespace = true;
      impl->namespace_dev = st.st_dev;
      impl->namespace_ino = st.st_ino;
    }
  }
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (impl_ && !impl_->reaped) kill_tree();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (impl_ && !impl_->reaped) kill_tree();
}

int Child::id() const { return impl_->pid; }

ChildPipe Child::take_stdout() {
  if (!impl_->stdout_pipe.is_open()) return ChildPipe();
  return ChildPipe(std::make_unique<ChildPipe::Impl>(std::move(impl_->stdout_pipe)));
}

ChildPipe Child::take_stderr() {
  if (!impl_->stderr_pipe.is_open()) return ChildPipe();
  return ChildPipe(std::make_unique<ChildPipe::Impl>(std::move(impl_->stderr_pipe)));
}

asio::awaitable<void> Child::exited() {
  co_await impl_->exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

void Child::kill_tree() {
  if (impl_->reaped) return;  // the id may belong to someone else by now
  // In a PID namespace of its own the child is its first process: the kernel ends every other
  // process of the namespace with it, wherever they moved (setsid, double forks).
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
}

void Child::suspend_tree(bool suspend) {
  if (impl_->reaped) return;
  const int sig = suspend ? SIGSTOP : SIGCONT;
  ::kill(-impl_->pid, sig);
  if (impl_->own_namespace) signal_namespace(impl_->namespace_dev, impl_->namespace_ino, sig);
}

Result<int> Child::reap() {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(impl_->pid, &status, 0);
    if (r == impl_->pid) break;
    if (r < 0 && errno == EINTR) continue;
    return base::errno_error("failed waiting on process");
  }
  impl_->reaped = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::optional<std::uint64_t> Child::resident_bytes() const {
  if (impl_->reaped) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(impl_->pid) + "/status");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return std::nullopt;  // a zombie has no VmRSS line
}

}  // namespace velloquin::platform
