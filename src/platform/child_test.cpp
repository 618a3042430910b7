/*
 * Tests Child against real processes: arguments, environment and folder, exit status and spawn
 * errors, signals that reach a whole group, and confinement. run_to_end drives one spawn on a
 * single-threaded io_context. It drains stdout and stderr in coroutines and awaits the exit, then
 * reaps. Confined tests build their SpawnSpec through ConfinedChild::python, which allows read
 * access to system libraries and read-write access only to the workspace. They skip themselves
 * when probe_isolation_layers reports that the kernel lacks a needed layer, and the same script
 * run unconfined shows that each denial comes from the confinement.
 */
#include "platform/child.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/child_records.hpp"
#include "platform/confine.hpp"
#include "platform/process.hpp"

namespace velloquin::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The given environment replaces the test's own, so the child sees only PATH and ONLY; HOME is
// unset.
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
  // Starts as an error, so a Ran whose child never got reaped reads as a failure.
  base::Result<int> status = base::Error("not reaped");
};

// Starts `command`, reads both streams to their end, waits for the exit and reaps.
Ran run_to_end(const SpawnSpec& command) {
  asio::io_context io(1);
  auto child = Child::spawn(io.get_executor(), command);
  EXPECT_TRUE(child) << child.error().chain();
  Ran ran;
  // read_some returns 0 at end of stream, which ends the loop once the child closes that pipe.
  auto read_all = [](ChildPipe pipe, std::string& sink) -> asio::awaitable<void> {
    char buf[256];
    while (const std::size_t n = co_await pipe.read_some(buf)) sink.append(buf, n);
  };
  asio::co_spawn(io, read_all(child->take_stdout(), ran.out), asio::detached);
  asio::co_spawn(io, read_all(child->take_stderr(), ran.err), asio::detached);
  // run_for stops after 60 s, so a child that hangs fails the test instead of stalling it.
  asio::co_spawn(io, child->exited(), asio::detached);
  io.run_for(std::chrono::seconds(60));
  ran.status = child->reap();
  return ran;
}

TEST(Child, RunsWithTheGivenArgumentsEnvironmentAndFolder) {
  const fs::path dir = fs::temp_directory_path() / ("vq-child-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // read gets end-of-file at once, which shows stdin is empty, and exit 7 gives a known status.
  SpawnSpec command = shell("pwd; echo \"$ONLY $HOME\"; echo problem >&2; read x; exit 7");
  command.cwd = dir;
  const Ran ran = run_to_end(command);
  // pwd reports the resolved folder, so the expected text uses the canonical path; HOME is unset,
  // which leaves a trailing space after "given".
  EXPECT_EQ(ran.out, fs::canonical(dir).string() + "\ngiven \n");  // stdin is empty
  EXPECT_EQ(ran.err, "problem\n");
  EXPECT_EQ(ran.status.value(), 7);
  fs::remove_all(dir);
}

TEST(Child, ASignalledEndIsMinusOne) {
  // The shell kills itself with SIGKILL, and an end by signal is reported as -1 rather than as a
  // status.
  EXPECT_EQ(run_to_end(shell("kill -9 $$")).status.value(), -1);
}

TEST(Child, AProgramThatCannotRunIsASpawnErrorWithItsCode) {
  asio::io_context io(1);
  struct Case {
    const char* name;
    SpawnSpec command;
    std::errc code;
  };
  // The program name is replaced, so spawn fails before any shell runs.
  SpawnSpec missing = shell("");
  missing.program = "velloquin-no-such-program";
  SpawnSpec bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent/velloquin";
  // Both failures report the same code, no_such_file_or_directory.
  const Case cases[] = {{"missing program", missing, std::errc::no_such_file_or_directory},
                        {"missing folder", bad_dir, std::errc::no_such_file_or_directory}};
  for (const Case& c : cases) {
    auto child = Child::spawn(io.get_executor(), c.command);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().code(), std::make_error_code(c.code)) << c.name;
  }
}

// A pid with no process, or a zombie, counts as gone; otherwise this polls every 20 ms until the
// bound passes.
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
    // wait keeps the shell alive as the group leader while the background sleep runs.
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
    // run_for returns once the pid line is read, or after 60 s.
    io.run_for(std::chrono::seconds(60));
    const int grandchild = std::stoi(line);
    // Stopping is asynchronous, so the loop polls for up to 30 s until /proc reports the
    // grandchild as stopped ('T').
    child->suspend_tree(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_stat(grandchild)->state != 'T' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(process_stat(grandchild)->state, 'T');
    child->suspend_tree(false);
    // Resident memory is measured while the tree runs; value_or(0) makes the check fail when no
    // figure is available.
    EXPECT_TRUE(child->resident_bytes().value_or(0) > 0);
    if (by_drop) {
      // Moving into a local that is destroyed at the end of the block drops the Child, which has
      // to kill the group without kill_tree being called.
      auto dropped = std::move(child);
    } else {
      child->kill_tree();
      EXPECT_EQ(child->reap().value(), -1);
    }
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(30))) << by_drop;
    ::kill(grandchild, SIGKILL);
  }
}

// ----- confined children

// The layers of this machine, probed once for every test below.
const IsolationLayers& machine_layers() {
  // A function-local static probes the layers once and hands the same result to every test.
  static const IsolationLayers layers = probe_isolation_layers();
  return layers;
}

// A scratch tree: the workspace a confined child may use, and a folder beside it holding a
// secret only the daemon's user may read.
class ConfinedChild : public testing::Test {
 protected:
  // The secret is readable only by its owner, so only confinement can stop a process of the same
  // user from reading it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vq-confined-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "workspace");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret") << "secret";
    fs::permissions(root_ / "outside" / "secret", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(root_); }

  SpawnSpec python(std::string script) const {
    SpawnSpec command;
    command.program = "/usr/bin/python3";
    command.args = {"-c", std::move(script)};
    command.env = {"PATH=/usr/bin:/bin", "ROOT=" + root_.string()};
    command.cwd = root_ / "workspace";
    Confinement c;
    c.layers = machine_layers();
    using Kind = PathAccess::Kind;
    // System folders are readable and executable so the interpreter and its libraries can load.
    for (const char* dir : {"/usr", "/lib", "/lib64", "/bin"})
      c.paths.push_back({dir, Kind::kReadExecute});
    c.paths.push_back({"/etc/ld.so.cache", Kind::kRead});
    // Only /proc/self is granted, so listing /proc or reading another process's entries is denied.
    c.paths.push_back({"/proc/self", Kind::kRead});
    c.paths.push_back({"/dev/null", Kind::kDevice});
    // The workspace is the only writable path in the confinement.
    c.paths.push_back({root_ / "workspace", Kind::kReadWrite});
    command.confinement = c;
    return command;
  }

  fs::path root_;
};

// Each attempt prints "name=ok" or "name=denied"; the confined child must be denied all but
// its workspace, and the same script unconfined shows that each attempt can succeed.
constexpr const char* kAttempts = R"(
import ctypes, os, socket, sys
root = os.environ["ROOT"]
port = int(sys.argv[1])
def attempt(name, action):
    try:
        action()
        print(name + "=ok")
    except OSError:
        print(name + "=denied")
def read(path):
    with open(path, "rb") as f:
        f.read(1)
def write(path):
    with open(path, "w") as f:
        f.write("x")
def connect():
    s = socket.socket()
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
def unix_socket():
    socket.socket(socket.AF_UNIX).close()
def ptrace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ptrace(0, 0, 0, 0) != 0:  # PTRACE_TRACEME
        raise OSError(ctypes.get_errno(), "ptrace")
attempt("workspace", lambda: write(os.path.join(root, "workspace", "out")))
attempt("secret", lambda: read(os.path.join(root, "outside", "secret")))
attempt("write_outside", lambda: write(os.path.join(root, "outside", "new")))
attempt("tmp", lambda: write("/tmp/" + os.path.basename(root) + "-tmp"))
attempt("proc_list", lambda: os.listdir("/proc"))
attempt("proc1_environ", lambda: read("/proc/1/environ"))
attempt("connect", connect)
attempt("unix_socket", unix_socket)
attempt("ptrace", ptrace)
print("first_process=" + ("yes" if os.getpid() == 1 else "no"))
)";

// Splits each line at its first '=' into name and value, skips lines without one, and lets a later
// line overwrite an earlier one with the same name.
std::map<std::string, std::string> attempts(const std::string& out) {
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return got;
}

TEST_F(ConfinedChild, ReachesOnlyItsWorkspace) {
  const IsolationLayers& l = machine_layers();
  // The attempts need Landlock ABI 1 or later, network and PID namespaces, and seccomp, so the
  // test is skipped unless all four are present.
  if (l.landlock_abi < 1 || !l.network_namespace || !l.pid_namespace || !l.seccomp) {
    GTEST_SKIP() << "this kernel lacks a layer these attempts need";
  }
  // A listener the child would reach without its network namespace.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free loopback port, and getsockname reads that port
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  SpawnSpec confined = python(kAttempts);
  confined.args.push_back(port);
  const Ran ran = run_to_end(confined);
  // Each attempt catches OSError, so the script should exit 0 even when every attempt is denied.
  EXPECT_EQ(ran.status.value(), 0) << ran.err;
  const std::map<std::string, std::string> denied_all_but_workspace = {
      {"workspace", "ok"},     {"secret", "denied"},      {"write_outside", "denied"},
      {"tmp", "denied"},       {"proc_list", "denied"},   {"proc1_environ", "denied"},
      {"connect", "denied"},   {"unix_socket", "denied"}, {"ptrace", "denied"},
      {"first_process", "yes"}};
  EXPECT_EQ(attempts(ran.out), denied_all_but_workspace) << ran.err;

  // Only the confinement is removed, so arguments, environment and folder stay the same for the
  // comparison.
  SpawnSpec open = confined;
  open.confinement.reset();
  const Ran free = run_to_end(open);
  const auto got = attempts(free.out);
  // proc1_environ and first_process are left out of the unconfined checks.
  for (const char* name : {"workspace", "secret", "write_outside", "tmp", "proc_list", "connect",
                           "unix_socket", "ptrace"}) {
    EXPECT_EQ(got.at(name), "ok") << name << free.err;
  }
  ::close(listener);
  // The unconfined run could write this file in /tmp, so it is removed here.
  fs::remove(fs::path("/tmp") / (root_.filename().string() + "-tmp"));
}

// A grandchild that left the group (setsid) is still stopped, continued and ended with the
// namespace's first process.
TEST_F(ConfinedChild, PauseAndEndReachAGrandchildOutsideTheGroup) {
  if (!machine_layers().pid_namespace) GTEST_SKIP() << "no PID namespaces here";
  asio::io_context io(1);
  // The middle process calls setsid and exits, so the grandchild leaves the group and session and
  // is re-parented inside the namespace; only ending the namespace's first process reaches it.
  auto child = Child::spawn(io.get_executor(), python(R"(
import os, sys, time
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        print(os.readlink("/proc/self"), flush=True)  # its id outside the namespace
        time.sleep(300)
    os._exit(0)
time.sleep(300)
)"));
  ASSERT_TRUE(child) << child.error().chain();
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
  // As in the group test, the wait allows up to 30 s for the stop to show in /proc, but here the
  // signal has to reach a process outside the group.
  child->suspend_tree(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (process_stat(grandchild)->state != 'T' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(process_stat(grandchild)->state, 'T');
  child->suspend_tree(false);
  child->kill_tree();
  EXPECT_EQ(child->reap().value(), -1);
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(30)));
  ::kill(grandchild, SIGKILL);
}

TEST_F(ConfinedChild, AForkBombEndsAtTheProcessLimit) {
  const IsolationLayers& l = machine_layers();
  // A limit binds only through the PID namespace or through a process rlimit inside a user
  // namespace, so the test is skipped without either.
  if (!l.namespace_pid_limit && !(l.process_rlimit && l.user_namespace)) {
    GTEST_SKIP() << "no process limit binds here";
  }
  SpawnSpec bomb = python("import os\nwhile True: os.fork()\n");
  // The confinement from python is always set, so max_processes can be changed directly.
  bomb.confinement->max_processes = 64;
  const Ran ran = run_to_end(bomb);
  EXPECT_NE(ran.status.value(), 0);
  // Once the limit is hit, fork fails and Python raises BlockingIOError, which is uncaught and
  // makes the exit status nonzero.
  EXPECT_THAT(ran.err, testing::HasSubstr("BlockingIOError"));
}

}  // namespace
}  // namespace velloquin::platform
