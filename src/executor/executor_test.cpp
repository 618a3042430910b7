/*
 * Tests for the executor's helpers and its dispatch. Each test builds a context and a manifest
 * (most start from the shared `manifest` builder) and checks one helper's pure result: the Python
 * environment, the Python confinement, the isolation refusal, thread counts, entrypoint
 * containment, task_meta.json and `classify`. The dispatch test instead runs `execute_task` on a
 * local io_context. It reads the refusal through `classify`, so it checks the whole "<code>:
 * <message>" text the coordinator would see.
 */
#include "executor/executor.hpp"

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "executor/python.hpp"

namespace velloquin::executor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::HasSubstr;

// A manifest with fixed ids, attempt 2 and a 5 s timeout. Tests change only the fields they
// examine.
protocol::TaskManifest manifest(std::string runtime) {
  protocol::TaskManifest m;
  m.job_id = "job-1";
  m.task_id = "task-1";
  m.room_id = "room-1";
  m.attempt = 2;
  m.runtime = std::move(runtime);
  m.entrypoint = "main.py";
  m.output_filename = "out.txt";
  m.timeout_sec = 5;
  // The 2.1 here is what later shows as OPENBLAS_NUM_THREADS "3" (thread_count rounds 2.1 up to
  // 3). "none" is the gpu field, which the GPU case overwrites with "required".
  m.resources = {2.1, 1024, "none"};
  return m;
}

TEST(PythonEnvironment, BuildsInOrderAndLetsTheManifestWin) {
  ExecutionContext ctx;
  ctx.task_dir = "/w/t";
  ctx.input_dir = "/w/t/inputs";
  ctx.output_path = "/w/t/outputs/out.txt";
  auto m = manifest("python");
  m.env = {{"PATH", "/custom"}, {"OMP_NUM_THREADS", "8"}};
  const std::map<std::string, std::string> host = {{"PATH", "/usr/bin"},
                                                   {"HOME", "/root"},
                                                   {"CUDA_VISIBLE_DEVICES", "0"},
                                                   {"VELLOQUIN_TOKEN", "secret"},
                                                   {"TEMP", "bad\xff"}};
  // The host environment comes through this lookup rather than the real process environment, so
  // the test alone decides what the host offers.
  EnvLookup lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = host.find(n);
    if (it == host.end()) return std::nullopt;
    return it->second;
  };
  auto env = python_environment(ctx, m, "/w/t/task_meta.json", lookup);
  std::map<std::string, std::string> got;
  // Splits at the first '=', so a value holding '=' stays whole. A name emitted twice ends with
  // its last value in `got`.
  for (const auto& e : env) got[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  EXPECT_EQ(got["PATH"], "/custom");
#if defined(_WIN32)
  EXPECT_FALSE(got.count("HOME"));  // Windows interpreters find their home from USERPROFILE
#else
  EXPECT_EQ(got["HOME"], "/root");
#endif
  EXPECT_FALSE(got.count("VELLOQUIN_TOKEN"));
  EXPECT_FALSE(got.count("TEMP"));  // not valid UTF-8
  EXPECT_EQ(got["CUDA_VISIBLE_DEVICES"], "");
  EXPECT_EQ(got["HIP_VISIBLE_DEVICES"], "");
  EXPECT_EQ(got["VELLOQUIN_GPU_ENABLED"], "0");
  // The manifest's OMP_NUM_THREADS=8 wins, while OPENBLAS_NUM_THREADS, which the manifest does not
  // set, still comes from the declared cpu: the manifest overrides only the names it gives.
  EXPECT_EQ(got["OMP_NUM_THREADS"], "8");
  EXPECT_EQ(got["OPENBLAS_NUM_THREADS"], "3");
  EXPECT_EQ(got["VELLOQUIN_TASK_META"], "/w/t/task_meta.json");
  EXPECT_EQ(got["HF_HOME"], (fs::path("/w/t") / ".ml-cache" / "huggingface").string());
  EXPECT_EQ(got["PYTHONUNBUFFERED"], "1");

  // GPU access needs both the context's permission and the manifest's request. Only then does the
  // host's CUDA_VISIBLE_DEVICES=0 pass through.
  ctx.gpu_allowed = true;
  m.resources.gpu = "required";
  auto gpu_env = python_environment(ctx, m, "/m", lookup);
  EXPECT_THAT(gpu_env, testing::Contains("CUDA_VISIBLE_DEVICES=0"));
  EXPECT_THAT(gpu_env, testing::Contains("VELLOQUIN_GPU_ENABLED=1"));
  EXPECT_THAT(gpu_env, testing::Contains("PYTORCH_ENABLE_MPS_FALLBACK=1"));
}

// The kind each path of a confined Python task gets; absent: the task cannot reach it.
std::map<std::string, platform::PathAccess::Kind> reach(const platform::Confinement& c) {
  std::map<std::string, platform::PathAccess::Kind> out;
  // Keyed by path string. A path listed twice keeps the kind of its last entry.
  for (const auto& p : c.paths) out[p.path.string()] = p.kind;
  return out;
}

// Access is granted to exact paths. Neither ancestors ("/", "/w", "/w/tasks") nor siblings of the
// granted paths appear, so the check for a missing key is what shows a path is unreachable.
TEST(PythonConfinement, ReachesTheRuntimeAndTheWorkspaceOnly) {
  using Kind = platform::PathAccess::Kind;
  ExecutionContext ctx;
  ctx.task_dir = "/w/tasks/t-1";
  ctx.input_dir = "/w/tasks/t-1/inputs";
  ctx.disk_limit_bytes = 1'000'000;
  ctx.memory_limit_bytes = 2'000'000;
  ctx.isolation.mode = platform::IsolationMode::kBestEffort;
  ctx.isolation.runtime_paths = {"/opt/venv", "/opt/venv/lib/python3.11/site-packages"};
  ctx.isolation.python_version = "3.11.2";
  ctx.isolation.devices = {"/dev/dri", "/dev/nvidia0"};
  // The last argument, false, leaves the accelerator device nodes and their driver folder out.
  const auto plain = python_confinement(ctx, "/opt/venv/bin/python3", false);
  const auto paths = reach(plain);
  EXPECT_EQ(paths.at("/w/tasks/t-1"), Kind::kReadWrite);
  EXPECT_EQ(paths.at("/w/tasks/t-1/inputs"), Kind::kRead);
  EXPECT_EQ(paths.at("/opt/venv/bin/python3"), Kind::kReadExecute);
  EXPECT_EQ(paths.at("/opt/venv/lib/python3.11/site-packages"), Kind::kReadExecute);
  EXPECT_EQ(paths.at("/usr"), Kind::kReadExecute);
  EXPECT_EQ(paths.at("/etc/python3.11"), Kind::kRead);
  EXPECT_EQ(paths.at("/dev/null"), Kind::kDevice);
  for (const char* unreachable : {"/", "/etc", "/home", "/root", "/tmp", "/w", "/w/tasks", "/dev",
                                  "/proc", "/dev/nvidia0", "/etc/resolv.conf"}) {
    EXPECT_EQ(paths.count(unreachable), 0u) << unreachable;
  }
  EXPECT_EQ(plain.max_file_bytes, 1'000'001u);  // a file cut there is over the limit
  // The memory limit passes through unchanged, unlike the file limit, which gets one extra byte.
  EXPECT_EQ(plain.max_memory_bytes, 2'000'000u);
  EXPECT_FALSE(plain.network);

  // With GPU, the device nodes from isolation.devices become reachable as devices, and
  // /proc/driver/nvidia becomes readable.
  const auto gpu = reach(python_confinement(ctx, "/opt/venv/bin/python3", true));
  EXPECT_EQ(gpu.at("/dev/nvidia0"), Kind::kDevice);
  EXPECT_EQ(gpu.at("/dev/dri"), Kind::kDevice);
  EXPECT_EQ(gpu.at("/proc/driver/nvidia"), Kind::kRead);
  EXPECT_EQ(paths.count("/proc/driver/nvidia"), 0u);

  // Giving the network back also opens /etc/resolv.conf for reading, so name lookups can work.
  ctx.isolation.network = true;
  const auto networked = python_confinement(ctx, "/opt/venv/bin/python3", false);
  EXPECT_TRUE(networked.network);
  EXPECT_EQ(reach(networked).at("/etc/resolv.conf"), Kind::kRead);
}

// Under the default isolation mode, HOME and TMPDIR come from the host. Under strict mode they are
// moved into the task directory, with TMP set alongside TMPDIR.
TEST(PythonEnvironment, AConfinedTaskKeepsItsHomeAndScratchInItsWorkspace) {
  ExecutionContext ctx;
  ctx.task_dir = "/w/t";
  protocol::TaskManifest manifest;
  const auto host = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/owner";
    if (name == "TMPDIR") return "/tmp";
    return std::nullopt;
  };
  auto value = [](const std::vector<std::string>& env, const std::string& name) {
    std::string found;
    for (const auto& e : env) {
      // Keeps the last match, so if a name appeared twice the later value is the one checked.
      if (e.starts_with(name + "=")) found = e.substr(name.size() + 1);
    }
    return found;
  };
  const auto open = python_environment(ctx, manifest, "/w/t/task_meta.json", host);
  EXPECT_EQ(value(open, "HOME"), "/home/owner");
  EXPECT_EQ(value(open, "TMPDIR"), "/tmp");
  ctx.isolation.mode = platform::IsolationMode::kStrict;
  const auto confined = python_environment(ctx, manifest, "/w/t/task_meta.json", host);
  EXPECT_EQ(value(confined, "HOME"), "/w/t");
  EXPECT_EQ(value(confined, "TMPDIR"), "/w/t/.tmp");
  EXPECT_EQ(value(confined, "TMP"), "/w/t/.tmp");
}

// A strict daemon with no layers probed refuses Python and GPU tasks, with a message naming what
// is missing (for example landlock-files). WebAssembly and container tasks are never refused, and
// best-effort mode refuses nothing.
TEST(IsolationRefusal, OnlyAStrictDaemonMissingALayerRefusesPythonAndGpu) {
  TaskIsolation isolation;
  isolation.mode = platform::IsolationMode::kStrict;
  EXPECT_THAT(isolation_refusal(isolation, "python").value_or(""),
              testing::AllOf(testing::HasSubstr("task isolation is strict"),
                             testing::HasSubstr("landlock-files")));
  EXPECT_TRUE(isolation_refusal(isolation, "gpu"));
  EXPECT_FALSE(isolation_refusal(isolation, "wasm"));
  EXPECT_FALSE(isolation_refusal(isolation, "container"));
  isolation.mode = platform::IsolationMode::kBestEffort;
  EXPECT_FALSE(isolation_refusal(isolation, "python"));
  isolation.mode = platform::IsolationMode::kStrict;
  auto& l = isolation.layers;
  // Together with landlock_abi 3, these layers are enough for strict mode to let a Python task
  // run.
  l.user_namespace = l.pid_namespace = l.network_namespace = l.ipc_namespace = true;
  l.seccomp = l.namespace_pid_limit = true;
  l.landlock_abi = 3;  // network rules and scoping covered by the namespaces
  EXPECT_FALSE(isolation_refusal(isolation, "python"));
}

// Rounds the cpu count up and never returns less than 1. Negatives and NaN give 1, and 1e20 is
// capped at 4294967295, the largest 32-bit unsigned value.
TEST(ThreadCount, RoundsUpWithinBounds) {
  EXPECT_EQ(thread_count(0.5), 1u);
  EXPECT_EQ(thread_count(2.1), 3u);
  EXPECT_EQ(thread_count(4), 4u);
  EXPECT_EQ(thread_count(-3), 1u);
  EXPECT_EQ(thread_count(std::nan("")), 1u);
  EXPECT_EQ(thread_count(1e20), 4294967295u);
}

TEST(ContainedPath, RefusesEscapes) {
  // "..hidden.py" is accepted: only a whole ".." component counts as an escape.
  for (const char* ok : {"main.py", "src/main.py", "a/./b.py", "..hidden.py"}) {
    EXPECT_TRUE(is_contained_relative_path(ok)) << ok;
  }
  // Also refused: an empty path, absolute paths, ".." reached through either separator, and a
  // drive-relative Windows path.
  for (const char* bad : {"", "/etc/passwd", "../x.py", "a/../../x", "a\\..\\x", "C:x.py"}) {
    EXPECT_FALSE(is_contained_relative_path(bad)) << bad;
  }
}

TEST(TaskMeta, PrettyPrintsSortedKeys) {
  // The folder is named after the process id, so runs of the test in parallel processes do not
  // share it.
  const fs::path dir = fs::temp_directory_path() / ("vq-meta-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ExecutionContext ctx;
  ctx.task_dir = dir;
  ctx.input_dir = dir / "inputs";
  ctx.output_path = dir / "outputs" / "out.txt";
  auto m = manifest("python");
  // The input's last field is empty, and the expected JSON has no key for it. The manifest's
  // metadata, by contrast, is written as null.
  m.inputs = {{"a1", "in.bin", "ab", 3, std::nullopt}};
  auto path = write_task_meta(m, ctx);
  ASSERT_TRUE(path) << path.error().chain();
  std::string text;
  {
    std::ifstream in(*path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Paths as JSON strings (a Windows path's backslashes come escaped).
  auto quoted = [](const fs::path& p) { return nlohmann::json(p.string()).dump(); };
  // Keys are sorted by byte: "inputDir" comes before "inputs" because 'D' (0x44) sorts below 's'
  // (0x73). The text has no trailing newline, and the runtime and timeout are not part of the
  // file.
  const std::string expected =
      "{\n  \"args\": [],\n  \"attempt\": 2,\n  \"entrypoint\": \"main.py\",\n"
      "  \"inputDir\": " +
      quoted(ctx.input_dir) +
      ",\n"
      "  \"inputs\": [\n    {\n      \"artifactId\": \"a1\",\n      \"filename\": \"in.bin\",\n"
      "      \"sha256\": \"ab\",\n      \"sizeBytes\": 3\n    }\n  ],\n"
      "  \"jobId\": \"job-1\",\n  \"metadata\": null,\n"
      "  \"outputPath\": " +
      quoted(ctx.output_path) +
      ",\n"
      "  \"roomId\": \"room-1\",\n  \"taskId\": \"task-1\"\n}";
  EXPECT_EQ(text, expected);
  fs::remove_all(dir);
}

// The one place that decides what an ending means: the kind (and the trap behind a WebAssembly
// failure) decides, never the words of the message, which may hold names the task chose.
TEST(Classify, DecidesFromTheKindNeverFromTheText) {
  using wasm::TrapKind;
  // Each case pairs an error with the code and retryability `classify` must give it.
  struct Case {
    const char* name;
    base::Error error;
    std::string_view code;
    bool retryable;
  } cases[] = {
      {"NotImplemented", run_error(RunEnding::kNotImplemented, "runtime 'x'"), "NOT_IMPLEMENTED",
       false},
      {"TimedOut", run_error(RunEnding::kTimedOut, "task exceeded timeout of 1s"), "TIMEOUT",
       false},
      {"Cancelled", run_error(RunEnding::kCancelled, "task was cancelled"), "CANCELLED", false},
      {"OutOfMemory", run_error(RunEnding::kOutOfMemory, "memory limit"), "EXECUTION_FAILED", true},
      {"Failed", run_error(RunEnding::kFailed, "exited with code 2"), "EXECUTION_FAILED", true},
      {"EpochDeadline", trap_error(TrapKind::kEpochDeadline, "exceeded"), "TIMEOUT", false},
      {"OutOfFuel", trap_error(TrapKind::kOutOfFuel, "exhausted"), "EXECUTION_FAILED", true},
      {"Unreachable", trap_error(TrapKind::kUnreachable, "unreachable"), "EXECUTION_FAILED", true},
      {"TrapOfUnknownKind", trap_error(std::nullopt, "trap"), "EXECUTION_FAILED", true},
      // Words that once decided the code, now only words.
      {"FailureNamingEpoch",
       run_error(RunEnding::kFailed, "failed to compile WASM module 'epoch-sim.wasm': bad magic"),
       "EXECUTION_FAILED", true},
      {"FailureNamingFuel",
       run_error(RunEnding::kFailed, "WASM instantiate error: unknown import env.refuel"),
       "EXECUTION_FAILED", true},
      {"TimeoutNamingNothing", run_error(RunEnding::kTimedOut, "ARTIFACT_CORRUPT"), "TIMEOUT",
       false},
      // An error of another category (an I/O failure passed up as it was) is a plain failure.
      {"OtherCategory",
       base::Error("No space left on device", std::make_error_code(std::errc::no_space_on_device)),
       "EXECUTION_FAILED", true},
  };
  // Besides the code and retryability, the message must be exactly the code, ": " and the error's
  // own message. This shows `classify` adds only that prefix.
  for (const auto& c : cases) {
    const FailureReport report = classify(c.error);
    EXPECT_EQ(report.code, c.code) << c.name;
    EXPECT_EQ(report.retryable, c.retryable) << c.name;
    EXPECT_EQ(report.message, std::string(c.code) + ": " + c.error.message()) << c.name;
  }
}

struct DispatchCase {
  std::string_view name;
  std::string runtime;
  bool with_python;
  std::string_view text;
};

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// Runtime names match by case ("Python" is unknown). A missing interpreter is a failure, while a
// missing container daemon is NOT_IMPLEMENTED. GPU is refused because the context leaves
// gpu_allowed false.
const DispatchCase kDispatchCases[] = {
    {"UpperCasePython", "Python", true, "NOT_IMPLEMENTED: runtime 'Python' is not implemented yet"},
    {"Empty", "", true, "NOT_IMPLEMENTED: runtime '' is not implemented yet"},
    {"NoInterpreter", "python", false,
     "EXECUTION_FAILED: Python + NumPy runtime is not available on this worker"},
    {"NoContainerRuntime", "container", true,
     "NOT_IMPLEMENTED: No running OCI container daemon (docker/podman) detected on this worker "
     "for task task-1"},
    {"GpuNotAllowed", "gpu", true,
     "EXECUTION_FAILED: GPU execution is disabled by worker hardware limits for task task-1"},
};

class DispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, RefusesBeforeRunningAnything) {
  const DispatchCase& c = GetParam();
  auto set = std::make_shared<ExecutorSet>();
  if (c.with_python) set->python = "/usr/bin/python3";
  asio::io_context io;
  std::optional<ExecutionResult> got;
  // The queue is made so that the context carries a working log sender, as a real run would.
  auto [tx, rx] = LogQueue::make(io.get_executor());
  ExecutionContext ctx;
  ctx.log_tx = tx;
  // The coroutine stores the result through a reference. The completion handler asserts that
  // nothing was thrown, because execute_task gives every ending as a value.
  asio::co_spawn(
      io,
      [](asio::awaitable<ExecutionResult> run,
         std::optional<ExecutionResult>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(run));
      }(execute_task(set, ctx, manifest(c.runtime)), got),
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  // The 30-second bound turns a hang into a failed ASSERT_TRUE(got) instead of a blocked test.
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(classify(got->error()).message, c.text);
}

// Each instance is named after its case, so a failure shows which refusal broke.
INSTANTIATE_TEST_SUITE_P(Executor, DispatchTest, testing::ValuesIn(kDispatchCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velloquin::executor
