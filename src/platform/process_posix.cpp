// Running a child to completion on POSIX: the shared spawn, then poll both pipes until they
// close or the limit passes, then reap (killing the whole group on timeout).
#include <cerrno>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace velloquin::platform {

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& n : names) drop = drop || n == name;
    if (!drop) out.push_back(std::move(entry));
  }
  return out;
}

base::Result<CapturedRun> run_captured(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const RunOptions& options) {
  SpawnSpec command;
  command.program = program;
  command.args = args;
  command.env = options.env ? *options.env : environment_without({});
  auto child = spawn_child(command);
  if (!child) return child.error().wrap("failed to start " + program);
  const int pid = child->pid;
  close_fd(child->pidfd);

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.stdout_text, &run.stderr_text};
  int open_streams = 2;
  char buf[65536];
  while (open_streams > 0) {
    if (left_ms() <= 0) {
      run.timed_out = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left_ms(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        const std::size_t room =
            options.max_output_bytes - std::min(options.max_output_bytes, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& p : fds) close_fd(p.fd);

  // Both streams closed: the child has exited or is about to, unless it closed them itself.
  int status = 0;
  while (!run.timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return run;
    }
    if (w < 0 && errno != EINTR) return run;
    if (left_ms() <= 0) run.timed_out = true;
    if (!run.timed_out) ::usleep(10'000);
  }
  kill_process_tree(pid);
  ::waitpid(pid, &status, 0);
  return run;
}

}  // namespace velloquin::platform
