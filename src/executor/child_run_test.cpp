// The typed ending of a watched child for each way a run can end, and the group gone after it.
#include "executor/child_run.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/child_records.hpp"

namespace velloquin::executor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = ChildEnding::Kind;

struct Case {
  const char* name;
  const char* script;  // run by sh in the task folder
  bool cancel;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> disk_bytes;
  Kind kind;
  int exit_code;
};

// A group member is killed along with the child but may take a moment to exit.
bool gone_within(int pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    const auto stat = platform::process_stat(pid);
    if (!stat || stat->state == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs the child, then takes every line it logged until the log ends.
asio::awaitable<void> run_and_collect(const platform::SpawnSpec& command, ExecutionContext& ctx,
                                      ChildWatch watch, LogQueue::Receiver& log_rx,
                                      std::optional<base::Result<ChildEnding>>& got,
                                      std::vector<std::string>& lines) {
  got = co_await run_child(command, ctx, std::move(watch));
  ctx.log_tx.reset();  // kept only when the child could not start
  while (auto line = co_await log_rx.next()) lines.push_back(line->line);
}

TEST(RunChild, EndsWithTheKindThatEndedTheRun) {
  const Case cases[] = {
      {"exit code", "echo hello; exit 3", false, {}, {}, Kind::kExited, 3},
      {"time limit", "sleep 300", false, {}, {}, Kind::kTimedOut, 0},
      {"cancelled", "sleep 300", true, {}, {}, Kind::kCancelled, 0},
      {"memory", "sleep 300", false, 1, {}, Kind::kOutOfMemory, 0},
      {"disk", "head -c 100000 /dev/zero > big; sleep 300", false, {}, 1000, Kind::kDiskLimit, 0},
  };
  asio::thread_pool pool(1);
  for (const Case& c : cases) {
    const fs::path dir = fs::temp_directory_path() / ("vq-run-child-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    asio::io_context io(1);
    auto [log_tx, log_rx] = LogQueue::make(io.get_executor());
    auto [cancel_tx, cancel_rx] = base::Watch<bool>::make(c.cancel);
    ExecutionContext ctx;
    ctx.task_dir = dir;
    ctx.log_tx = std::move(log_tx);
    ctx.cancel = cancel_rx;
    ctx.disk_limit_bytes = c.disk_bytes;
    ctx.blocking = &pool;
    platform::SpawnSpec command;
    command.program = "/bin/sh";
    command.args = {"-c", "(" + std::string(c.script) + ") & echo $! > grandchild; wait $!"};
    command.cwd = dir;
    ChildWatch watch;
    watch.task_id = c.name;
    watch.timeout_sec = c.kind == Kind::kTimedOut ? 1 : 120;
    watch.memory_bytes = c.memory_bytes;
    int announced = 0;
    watch.announce = [&announced](const ChildEnding&, int) { ++announced; };
    std::optional<base::Result<ChildEnding>> got;
    std::vector<std::string> lines;
    asio::co_spawn(io, run_and_collect(command, ctx, std::move(watch), log_rx, got, lines),
                   [](std::exception_ptr e) { ASSERT_FALSE(e); });
    io.run_for(std::chrono::seconds(120));
    ASSERT_TRUE(got && *got) << c.name;
    const ChildEnding& end = **got;
    EXPECT_EQ(end.kind, c.kind) << c.name;
    EXPECT_EQ(end.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(announced, c.kind == Kind::kExited ? 0 : 1) << c.name;
    if (c.kind == Kind::kExited) {
      EXPECT_EQ(lines, std::vector<std::string>{"hello"}) << c.name;
    }
    if (c.kind == Kind::kOutOfMemory || c.kind == Kind::kDiskLimit) {
      EXPECT_GT(end.bytes, 0u) << c.name;
    }
    // The log ended with the readers, and nothing of the group is left.
    std::ifstream in(dir / "grandchild");
    int grandchild = 0;
    in >> grandchild;
    // A run ended at its first look (cancelled, over memory) may end before the file is written.
    EXPECT_TRUE(c.cancel || c.memory_bytes || grandchild > 0) << c.name;
    EXPECT_TRUE(grandchild <= 0 || gone_within(grandchild, std::chrono::seconds(30))) << c.name;
    fs::remove_all(dir);
  }
}

TEST(RunChild, AProgramThatCannotStartIsAnError) {
  asio::io_context io(1);
  ExecutionContext ctx;
  platform::SpawnSpec command;
  command.program = "/nonexistent/velloquin-program";
  std::optional<base::Result<ChildEnding>> got;
  std::vector<std::string> lines;
  auto [log_tx, log_rx] = LogQueue::make(io.get_executor());
  ctx.log_tx = std::move(log_tx);
  asio::co_spawn(io, run_and_collect(command, ctx, ChildWatch{}, log_rx, got, lines),
                 [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace velloquin::executor
