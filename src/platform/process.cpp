// Running a child to completion: its two streams and its exit awaited on a private event loop,
// bounded by one deadline.
#include "platform/process.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "platform/child.hpp"

namespace velloquin::platform {

namespace asio = boost::asio;

namespace {

// What is still open of the run: both streams and the exit. Reaching zero ends the deadline.
struct Pending {
  int left = 3;
  asio::steady_timer* deadline;
  void done() {
    if (--left == 0) deadline->cancel();
  }
};

asio::awaitable<void> collect(ChildPipe& pipe, std::string& sink, std::size_t max_bytes,
                              Pending& pending) {
  char buf[65536];
  while (const std::size_t n = co_await pipe.read_some(buf)) {
    const std::size_t room = max_bytes - std::min(max_bytes, sink.size());
    sink.append(buf, std::min(room, n));
  }
  pending.done();
}

asio::awaitable<void> await_exit(Child& child, Pending& pending) {
  co_await child.exited();
  pending.done();
}

}  // namespace

base::Result<CapturedRun> run_captured(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const RunOptions& options) {
  asio::io_context io(1);
  SpawnSpec command;
  command.program = program;
  command.args = args;
  command.env = options.env ? *options.env : environment_without({});
  auto child = Child::spawn(io.get_executor(), command);
  if (!child) return child.error().wrap("failed to start " + program);

  CapturedRun run;
  ChildPipe out = child->take_stdout();
  ChildPipe err = child->take_stderr();
  asio::steady_timer deadline(io, options.time_limit);
  Pending pending{3, &deadline};
  const base::Logger& log = base::logger("velloquin_daemon::platform");
  async::spawn_logged(io.get_executor(),
                      collect(out, run.stdout_text, options.max_output_bytes, pending), log,
                      "Reading a helper's output failed");
  async::spawn_logged(io.get_executor(),
                      collect(err, run.stderr_text, options.max_output_bytes, pending), log,
                      "Reading a helper's output failed");
  async::spawn_logged(io.get_executor(), await_exit(*child, pending), log,
                      "Waiting for a helper failed");
  // A background process that keeps the streams open counts as running on: at the deadline the
  // whole group goes, and the streams are closed on this side.
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    run.timed_out = true;
    child->kill_tree();
    out.close();
    err.close();
  });
  io.run();
  auto status = child->reap();
  if (status && !run.timed_out) run.exit_code = *status;
  return run;
}

}  // namespace velloquin::platform
