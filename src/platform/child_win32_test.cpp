// The Windows child seam with a program of ours standing in for an interpreter
// (child_win32_helper.cpp, built beside this test).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child.hpp"

namespace velloquin::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Finds the helper beside the running test binary: GetModuleFileNameW with no module names the
// test's own executable.
fs::path helper() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / "velloquin_child_helper.exe";
}

std::string system_root() {
  char dir[MAX_PATH] = {};
  ::GetEnvironmentVariableA("SystemRoot", dir, MAX_PATH);
  return dir;
}

// The child's environment block is built from command.env alone, so the helper sees only these
// entries plus any a test appends; PATH is absent unless added, which the first test relies on.
SpawnSpec helper_command(std::vector<std::string> args) {
  SpawnSpec command;
  command.program = helper().string();
  command.args = std::move(args);
  command.env = {"SystemRoot=" + system_root(), "ONLY=given"};
  return command;
}

// The status starts as an error so that a run whose spawn failed still reports "not reaped" rather
// than a made-up exit code.
struct Ran {
  std::string out;
  std::string err;
  base::Result<int> status = base::Error("not reaped");
};

// Drains both pipes and waits for the exit on one single-threaded io_context. run_for returns once
// all three coroutines have finished, which happens when both pipes break and the process ends, or
// after 60 seconds. reap then collects the status.
Ran run_to_end(const SpawnSpec& command) {
  asio::io_context io(1);
  auto child = Child::spawn(io.get_executor(), command);
  EXPECT_TRUE(child) << child.error().chain();
  Ran ran;
  if (!child) return ran;
  // The pipe is taken by value so it lives in the coroutine frame; read_some returns 0 on a broken
  // pipe, which ends the loop. The sink is a member of `ran`, which outlives io.
  auto read_all = [](ChildPipe pipe, std::string& sink) -> asio::awaitable<void> {
    char buf[256];
    while (const std::size_t n = co_await pipe.read_some(buf)) sink.append(buf, n);
  };
  asio::co_spawn(io, read_all(child->take_stdout(), ran.out), asio::detached);
  asio::co_spawn(io, read_all(child->take_stderr(), ran.err), asio::detached);
  asio::co_spawn(io, child->exited(), asio::detached);
  io.run_for(60s);
  ran.status = child->reap();
  return ran;
}

// The helper's stdout is in text mode, so each "\n" it prints arrives as "\r\n".
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Helper steps in order: "cwd" prints dir, "env ONLY" prints "given", "env PATH" prints "<unset>",
// "err problem" goes to stderr, "stdin" reads NUL (empty at once) then prints "<end>", and "exit
// 7" flushes and returns 7.
TEST(ChildWin32, RunsWithTheGivenArgumentsEnvironmentAndFolder) {
  const fs::path dir = fs::temp_directory_path() / "vq child folder";
  fs::create_directories(dir);
  SpawnSpec command =
      helper_command({"cwd", "env", "ONLY", "env", "PATH", "err", "problem", "stdin", "exit", "7"});
  command.cwd = dir;
  const Ran ran = run_to_end(command);
  EXPECT_EQ(without_cr(ran.out), dir.string() + "\ngiven\n<unset>\n<end>\n");
  EXPECT_EQ(without_cr(ran.err), "problem\n");
  ASSERT_TRUE(ran.status);
  EXPECT_EQ(*ran.status, 7);
  fs::remove_all(dir);
}

// Each argument exercises a quoting rule. The empty one must become "" or it would vanish.
// "trailing\" becomes "trailing\\" so its backslash does not escape the closing quote.
// back\\slashes\"quote keeps its first two backslashes and turns the \" into \\\" inside quotes.
TEST(ChildWin32, ArgumentsArriveAsTheyWereGiven) {
  const std::vector<std::string> args = {"plain",         "two words",  "",
                                         "quote\"inside", "trailing\\", "back\\\\slashes\\\"quote",
                                         "tab\there",     "caf\xc3\xa9"};
  std::vector<std::string> given = {"args"};
  given.insert(given.end(), args.begin(), args.end());
  const Ran ran = run_to_end(helper_command(given));
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  // The helper prints through the console code page; compare the ASCII ones exactly.
  const std::string out = without_cr(ran.out);
  // Cuts both texts just before "caf", the last argument, which is the only non-ASCII one.
  EXPECT_EQ(out.substr(0, out.rfind("caf")), expected.substr(0, expected.rfind("caf")));
}

// PATH points at a real folder without the program, so the search runs, finds nothing and falls
// back to the bare name for CreateProcessW.
TEST(ChildWin32, AProgramThatIsNotThereIsASpawnError) {
  asio::io_context io(1);
  SpawnSpec command = helper_command({});
  command.program = "velloquin-no-such-program";
  command.env.push_back("PATH=" + system_root());
  auto child = Child::spawn(io.get_executor(), command);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().code(), std::errc::no_such_file_or_directory) << child.error().chain();
}

// The name has no dot, so each PATHEXT entry is appended. C:\nowhere fails for .COM and .EXE, and
// the helper's folder fails for .COM before .EXE is found.
TEST(ChildWin32, ANameIsFoundOnTheChildsPathWithItsExtensions) {
  SpawnSpec command = helper_command({"exit", "3"});
  command.program = "velloquin_child_helper";
  command.env.push_back("PATH=C:\\nowhere;" + helper().parent_path().string());
  command.env.push_back("PATHEXT=.COM;.EXE");
  const Ran ran = run_to_end(command);
  ASSERT_TRUE(ran.status) << ran.status.error().chain();
  EXPECT_EQ(*ran.status, 3);
}

// Waits until `path` holds a process id the test can open, and opens it.
HANDLE grandchild(const fs::path& path) {
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < bound) {
    std::ifstream in(path);
    DWORD pid = 0;
    // The helper writes its id to a .tmp file and renames it, so a read sees either nothing, which
    // parses as no number, or the whole id.
    if (in >> pid && pid != 0) {
      return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    }
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// Kernel plus user time, in FILETIME's 100 ns units. The sum only grows while some thread of the
// process runs.
std::uint64_t cpu_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  const auto u64 = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return u64(kernel) + u64(user);
}

// The whole tree ends, the grandchild too, whether the run is killed or abandoned.
TEST(ChildWin32, KillingOrDroppingARunEndsItsWholeTree) {
  // When killed, kill_tree is followed by the exit wait and reap. When dropped, the error replaces
  // the Child without a reap, so its destructor's kill_tree is what must end the tree.
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "killed");
    const fs::path pid_file =
        fs::temp_directory_path() / ("vq-grandchild-" + std::to_string(drop) + ".pid");
    fs::remove(pid_file);
    asio::io_context io(1);
    auto child =
        Child::spawn(io.get_executor(), helper_command({"spawn", pid_file.string(), "spin"}));
    ASSERT_TRUE(child) << child.error().chain();
    // Opening with SYNCHRONIZE lets the test wait on the grandchild itself after its parent's tree
    // is ended.
    HANDLE grand = grandchild(pid_file);
    ASSERT_NE(grand, nullptr) << "the grandchild did not start";
    if (drop) {
      child = base::Error("dropped");
    } else {
      child->kill_tree();
      bool ended = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await child->exited();
            ended = true;
          },
          asio::detached);
      io.run_for(60s);
      EXPECT_TRUE(ended);
      ASSERT_TRUE(child->reap());
    }
    EXPECT_EQ(::WaitForSingleObject(grand, 60'000), WAIT_OBJECT_0) << "the grandchild lives on";
    ::CloseHandle(grand);
    fs::remove(pid_file);
  }
}

// A run waits for "the exit or something else" (a time limit, a cancellation); when the other
// side wins, the wait for the exit must give way at once, before the child is ended.
TEST(ChildWin32, WaitForTheExitGivesWayWhenAnotherEventWins) {
  asio::io_context io(1);
  auto child = Child::spawn(io.get_executor(), helper_command({"spin"}));
  ASSERT_TRUE(child) << child.error().chain();
  bool other_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 50ms);
        // The operator|| result is a variant whose index 1 is the timer. If exited() ignored the
        // cancellation, this would hang on the spinning child until run_for's bound.
        auto first = co_await (child->exited() || timer.async_wait(asio::use_awaitable));
        other_won = first.index() == 1;
      },
      asio::detached);
  io.run_for(30s);
  EXPECT_TRUE(other_won) << "the wait for the exit held on while the child still ran";
  // The child still spins, so it is ended before reap, which waits without limit.
  child->kill_tree();
  EXPECT_TRUE(child->reap());
}

TEST(ChildWin32, SuspendingStopsTheTreeAndResumingLetsItGoOn) {
  const fs::path pid_file = fs::temp_directory_path() / "vq-suspended.pid";
  fs::remove(pid_file);
  asio::io_context io(1);
  auto child =
      Child::spawn(io.get_executor(), helper_command({"pidfile", pid_file.string(), "spin"}));
  ASSERT_TRUE(child) << child.error().chain();
  // Here the pid file is written by the child itself, so the same helper opens the child's own
  // process.
  HANDLE process = grandchild(pid_file);  // the child itself wrote it
  ASSERT_NE(process, nullptr);
  EXPECT_GT(child->resident_bytes().value_or(0), 0u);

  child->suspend_tree(true);
  const std::uint64_t at_suspend = cpu_time(process);
  // With every thread suspended, the CPU time read before and after the sleep must be equal.
  std::this_thread::sleep_for(300ms);  // an interval to watch: nothing may run in it
  EXPECT_EQ(cpu_time(process), at_suspend);

  child->suspend_tree(false);
  const auto bound = std::chrono::steady_clock::now() + 60s;
  // Resumed threads may not be scheduled at once, so this polls until the time moves, bounded by
  // 60 seconds.
  while (cpu_time(process) == at_suspend && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(cpu_time(process), at_suspend);
  child->kill_tree();
  ::CloseHandle(process);
  fs::remove(pid_file);
}

}  // namespace
}  // namespace velloquin::platform
