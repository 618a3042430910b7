#include "platform/child.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/child_records.hpp"
#include "platform/process.hpp"

namespace velloquin::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

SpawnSpec shell(std::string script) {
  SpawnSpec command;
  command.program = "sh";  // found on the child's PATH below, not the test's
  command.args = {"-c", std::move(script)};
  command.env = {"PATH=/usr/bin:/bin", "ONLY=given"};
  return command;
}

struct Ran {
  std::string out;
  std::string err;
  base::Result<int> status = base::Error("not reaped");
};

// Starts `command`, reads both streams to their end, waits for the exit and reaps.
Ran run_to_end(const SpawnSpec& command) {
  asio::io_context io(1);
  auto child = Child::spawn(io.get_executor(), command);
  EXPECT_TRUE(child) << child.error().chain();
  Ran ran;
  auto read_all = [](ChildPipe pipe, std::string& sink) -> asio::awaitable<void> {
    char buf[256];
    while (const std::size_t n = co_await pipe.read_some(buf)) sink.append(buf, n);
  };
  asio::co_spawn(io, read_all(child->take_stdout(), ran.out), asio::detached);
  asio::co_spawn(io, read_all(child->take_stderr(), ran.err), asio::detached);
  asio::co_spawn(io, child->exited(), asio::detached);
  io.run_for(std::chrono::seconds(60));
  ran.status = child->reap();
  return ran;
}

TEST(Child, RunsWithTheGivenArgumentsEnvironmentAndFolder) {
  const fs::path dir = fs::temp_directory_path() / ("vq-child-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  SpawnSpec command = shell("pwd; echo \"$ONLY $HOME\"; echo problem >&2; read x; exit 7");
  command.cwd = dir;
  const Ran ran = run_to_end(command);
  EXPECT_EQ(ran.out, fs::canonical(dir).string() + "\ngiven \n");  // stdin is empty
  EXPECT_EQ(ran.err, "problem\n");
  EXPECT_EQ(ran.status.value(), 7);
  fs::remove_all(dir);
}

TEST(Child, ASignalledEndIsMinusOne) {
  EXPECT_EQ(run_to_end(shell("kill -9 $$")).status.value(), -1);
}

TEST(Child, AProgramThatCannotRunIsASpawnErrorWithItsCode) {
  asio::io_context io(1);
  struct Case {
    const char* name;
    SpawnSpec command;
    std::errc code;
  };
  SpawnSpec missing = shell("");
  missing.program = "velloquin-no-such-program";
  SpawnSpec bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent/velloquin";
  const Case cases[] = {{"missing program", missing, std::errc::no_such_file_or_directory},
                        {"missing folder", bad_dir, std::errc::no_such_file_or_directory}};
  for (const Case& c : cases) {
    auto child = Child::spawn(io.get_executor(), c.command);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().code(), std::make_error_code(c.code)) << c.name;
  }
}

bool gone_within(int pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    auto stat = process_stat(pid);
    if (!stat || stat->state == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Stopping, continuing and killing reach a grandchild too; dropping the Child kills the group.
TEST(Child, SignalsReachTheWholeGroup) {
  for (const bool by_drop : {false, true}) {
    asio::io_context io(1);
    auto child = Child::spawn(io.get_executor(), shell("sleep 300 & echo $!; wait"));
    ASSERT_TRUE(child);
    std::string line;
    asio::co_spawn(
        io,
        [](ChildPipe out, std::string& got) -> asio::awaitable<void> {
          char c = 0;
          while (co_await out.read_some({&c, 1}) == 1 && c != '\n') got.push_back(c);
        }(child->take_stdout(), line),
        asio::detached);
    io.run_for(std::chrono::seconds(60));
    const int grandchild = std::stoi(line);
    child->suspend_tree(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_stat(grandchild)->state != 'T' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(process_stat(grandchild)->state, 'T');
    child->suspend_tree(false);
    EXPECT_TRUE(child->resident_bytes().value_or(0) > 0);
    if (by_drop) {
      auto dropped = std::move(child);
    } else {
      child->kill_tree();
      EXPECT_EQ(child->reap().value(), -1);
    }
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(30))) << by_drop;
    ::kill(grandchild, SIGKILL);
  }
}

}  // namespace
}  // namespace velloquin::platform
