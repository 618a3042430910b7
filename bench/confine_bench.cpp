// What confinement adds to a task's start: a child started, run to its end and collected, with
// and without the namespaces, Landlock rules, limits and filter a Python task gets.
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/child.hpp"
#include "platform/confine.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using velloquin::platform::Child;
using velloquin::platform::Confinement;
using velloquin::platform::PathAccess;
using velloquin::platform::SpawnSpec;

// The probe runs once per process, because the function-local static is initialised on the first
// call only. Every later confined setup reuses that result, and the probing happens outside any
// timed loop.
const velloquin::platform::IsolationLayers& layers() {
  static const auto probed = velloquin::platform::probe_isolation_layers();
  return probed;
}

// The paths a Python task is given, as the executor lists them.
Confinement python_like(const fs::path& workspace) {
  using Kind = PathAccess::Kind;
  Confinement c;
  // The layers are copied from the cached probe result, so building a confinement never probes
  // again.
  c.layers = layers();
  for (const char* p : {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/bin", "/sbin",
                        "/usr/lib/python3.11", "/usr/lib/python3/dist-packages"}) {
    // System trees get read-and-execute access. The Python library directories already lie under
    // /usr but are pushed as entries of their own, since the list is appended as given with no
    // deduplication.
    c.paths.push_back({p, Kind::kReadExecute});
  }
  for (const char* p :
       {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/localtime", "/etc/passwd",
        "/etc/group", "/etc/nsswitch.conf", "/etc/python3", "/etc/python3.11", "/proc/self",
        "/proc/cpuinfo", "/proc/meminfo", "/sys/devices/system/cpu", "/dev/urandom"}) {
    // Loader configuration, identity and name-service files, Python configuration, a few /proc and
    // /sys entries and /dev/urandom are readable but not executable.
    c.paths.push_back({p, Kind::kRead});
  }
  for (const char* p : {"/dev/null", "/dev/zero", "/dev/full"})
    c.paths.push_back({p, Kind::kDevice});
  // The workspace is the only read-write entry, and it is appended last.
  c.paths.push_back({workspace, Kind::kReadWrite});
  return c;
}

// Each run builds its own single-threaded io_context, so nothing carries over from one iteration
// to the next. The child is spawned, its exit is awaited, and then it is reaped.
void run_once(const SpawnSpec& command) {
  asio::io_context io(1);
  auto child = Child::spawn(io.get_executor(), command);
  // A failed spawn ends the whole benchmark binary instead of skipping this case.
  if (!child) std::abort();
  asio::co_spawn(io, child->exited(), asio::detached);
  // run returns once the exited coroutine finishes, because nothing else is queued on this
  // context.
  io.run();
  (void)child->reap();
}

void start(benchmark::State& state, const char* program, std::vector<std::string> args) {
  // Arg(0) gives the plain case and any nonzero argument gives the confined one.
  const bool confined = state.range(0) != 0;
  const fs::path workspace = fs::temp_directory_path() / "vq-confine-bench";
  // Every benchmark uses this same directory, and create_directories does nothing if it already
  // exists.
  fs::create_directories(workspace);
  SpawnSpec command;
  command.program = program;
  command.args = std::move(args);
  command.env = {"PATH=/usr/bin:/bin"};
  command.cwd = workspace;
  // Without this line the spec has no confinement, which is the plain case.
  if (confined) command.confinement = python_like(workspace);
  // Each timed iteration covers the io_context setup, the spawn, the child's whole run and the
  // reap.
  for (auto _ : state) run_once(command);
  state.SetLabel(confined ? "confined" : "plain");
}

// Only the start: from the spawn to the program's exec (which is when spawn returns); its end
// and collection are not timed.
void BM_SpawnUntilExec(benchmark::State& state) {
  const bool confined = state.range(0) != 0;
  const fs::path workspace = fs::temp_directory_path() / "vq-confine-bench";
  fs::create_directories(workspace);
  SpawnSpec command;
  command.program = "/bin/true";
  command.env = {"PATH=/usr/bin:/bin"};
  command.cwd = workspace;
  if (confined) command.confinement = python_like(workspace);
  for (auto _ : state) {
    asio::io_context io(1);
    auto child = Child::spawn(io.get_executor(), command);
    // The timer stops as soon as spawn returns, so only construction of the io_context and the
    // spawn are counted.
    state.PauseTiming();
    if (!child) std::abort();
    asio::co_spawn(io, child->exited(), asio::detached);
    io.run();
    (void)child->reap();
    // The timer resumes after the reap, so the wait for the exit is never timed.
    state.ResumeTiming();
  }
  state.SetLabel(confined ? "confined" : "plain");
}

void BM_TrueStart(benchmark::State& state) { start(state, "/bin/true", {}); }
void BM_PythonStart(benchmark::State& state) { start(state, "/usr/bin/python3", {"-c", "pass"}); }
void BM_NumpyStart(benchmark::State& state) {
  start(state, "/usr/bin/python3", {"-c", "import numpy"});
}

// This case has no UseRealTime, so it reports CPU time, which is the library's default.
BENCHMARK(BM_SpawnUntilExec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Wall-clock time is used because most of each iteration is spent waiting for the child, which the
// parent's CPU time would not show.
BENCHMARK(BM_TrueStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NumpyStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
