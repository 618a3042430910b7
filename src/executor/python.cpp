// Python and GPU runs: the interpreter's command line and environment, and what each ending of
// its run means.
#include "executor/python.hpp"

#include <cmath>
#include <cstdlib>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/child_run.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const base::Logger& log() { return base::logger("velloquin_daemon::executor::python"); }

// Returns nullopt only when the variable is unset; a variable set to an empty string yields an
// empty value and is still copied.
std::optional<std::string> host_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Warns only for the endings in which the process group is killed; a normal exit and a failed wait
// are reported through python_failure alone. The pid is 0 when run_python turns an exit into a
// disk-limit ending after the child is gone.
void announce(const ChildEnding& end, const std::string& task_id, int pid, std::uint64_t timeout) {
  using Kind = ChildEnding::Kind;
  switch (end.kind) {
    case Kind::kTimedOut:
      VQ_WARN(log(), "Task timed out; killing process group", {"task_id", task_id}, {"pid", pid},
              {"timeout_sec", timeout});
      break;
    case Kind::kOutOfMemory:
      VQ_WARN(log(), "Task exceeded memory limit; killing process group", {"task_id", task_id},
              {"pid", pid}, {"rss_bytes", end.bytes});
      break;
    case Kind::kDiskLimit:
      VQ_WARN(log(), "Task exceeded its disk limit; killing process group", {"task_id", task_id},
              {"pid", pid}, {"workspace_bytes", end.bytes});
      break;
    case Kind::kCancelled:
      VQ_WARN(log(), "Task cancelled; killing process group", {"task_id", task_id}, {"pid", pid});
      break;
    case Kind::kExited:
    case Kind::kWaitFailed:
      break;
  }
}

// What the coordinator is told of an ending; nullopt for a clean exit.
std::optional<base::Error> python_failure(const ChildEnding& end, std::uint64_t timeout,
                                          const ExecutionContext& ctx) {
  using Kind = ChildEnding::Kind;
  // Only exit code 0 counts as success. Timeout and memory endings carry their own RunEnding kind,
  // while nonzero exits, failed waits and disk limits are reported as plain run failures.
  switch (end.kind) {
    case Kind::kExited:
      if (end.exit_code == 0) return std::nullopt;
      return run_failed("python process exited with code " + std::to_string(end.exit_code));
    case Kind::kWaitFailed:
      return run_failed("failed waiting on process: " + end.detail);
    case Kind::kTimedOut:
      return run_error(RunEnding::kTimedOut,
                       "task exceeded timeout of " + std::to_string(timeout) + "s");
    case Kind::kOutOfMemory:
      return run_error(RunEnding::kOutOfMemory, "task exceeded configured memory limit (" +
                                                    std::to_string(end.bytes) + " bytes used)");
    case Kind::kDiskLimit:
      return run_failed(disk_limit_message(ctx.disk_limit_bytes.value_or(0)));
    case Kind::kCancelled:
      return cancellation_error("python");
  }
  // Reached only if end.kind holds a value outside the enumerators, because every case above
  // returns.
  return run_failed("unknown ending");
}

}  // namespace

namespace {

// Any isolation mode other than kOff confines the child, gives it a private temporary folder and
// moves HOME into the workspace.
bool confined(const ExecutionContext& ctx) {
  return ctx.isolation.mode != platform::IsolationMode::kOff;
}

}  // namespace

fs::path task_temp_dir(const ExecutionContext& ctx) { return ctx.task_dir / ".tmp"; }

platform::Confinement python_confinement(const ExecutionContext& ctx, const fs::path& interpreter,
                                         bool gpu) {
  using Kind = platform::PathAccess::Kind;
  platform::Confinement c;
  c.layers = ctx.isolation.layers;
  c.network = ctx.isolation.network;
  // One byte past the disk limit: a file cut there leaves the workspace over its limit, which
  // is how the run's ending is told (see run_python).
  if (ctx.disk_limit_bytes) c.max_file_bytes = *ctx.disk_limit_bytes + 1;
  c.max_memory_bytes = ctx.memory_limit_bytes;
  // Grants are appended in call order, and nothing removes a path that is listed twice.
  auto add = [&c](fs::path path, Kind kind) { c.paths.push_back({std::move(path), kind}); };
  // The system's programs and libraries; on a merged /usr the others lead into it.
  for (const char* dir : {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/bin", "/sbin"}) {
    add(dir, Kind::kReadExecute);
  }
  // The interpreter and its folder are granted on their own because the interpreter may live
  // outside the system directories listed above.
  add(interpreter, Kind::kReadExecute);
  add(interpreter.parent_path(), Kind::kReadExecute);
  for (const fs::path& p : ctx.isolation.runtime_paths) add(p, Kind::kReadExecute);
  // What the loader, the interpreter and the C library read of /etc, and no more of it.
  for (const char* file :
       {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/localtime",
        "/etc/timezone", "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/host.conf",
        "/etc/mime.types", "/etc/os-release", "/etc/python3", "/etc/alternatives"}) {
    add(file, Kind::kRead);
  }
  // For "3.11.4" the first dot is at index 1 and the second at 4, so "/etc/python3.11" is granted.
  // "3.11" has no second dot and grants nothing extra, and neither does an empty string, since
  // both searches give npos.
  const std::string& version = ctx.isolation.python_version;
  if (const auto second_dot = version.find('.', version.find('.') + 1);
      version.starts_with("3.") && second_dot != std::string::npos) {
    add("/etc/python" + version.substr(0, second_dot), Kind::kRead);
  }
  // Name resolution and certificate files are readable only when the confinement allows network
  // access.
  if (c.network) {
    for (const char* file : {"/etc/resolv.conf", "/etc/hosts", "/etc/gai.conf", "/etc/services",
                             "/etc/protocols", "/etc/ssl", "/etc/ca-certificates"}) {
      add(file, Kind::kRead);
    }
  }
  // The processor count and memory size, as libraries read them; /proc/self is the task's own
  // process (opened by it before its exec), so no other process's files are reachable.
  for (const char* file : {"/proc/self", "/proc/cpuinfo", "/proc/meminfo",
                           "/sys/devices/system/cpu", "/dev/urandom", "/dev/random"}) {
    add(file, Kind::kRead);
  }
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/full"}) add(node, Kind::kDevice);
  // Device nodes and the driver information under /proc and /sys are added only for a GPU task.
  if (gpu) {
    for (const fs::path& node : ctx.isolation.devices) add(node, Kind::kDevice);
    // What the CUDA and ROCm runtimes read to find and describe their devices.
    for (const char* info :
         {"/proc/driver/nvidia", "/sys/bus/pci", "/sys/devices", "/sys/class/drm", "/sys/class/kfd",
          "/sys/module/nvidia", "/sys/dev/char"}) {
      add(info, Kind::kRead);
    }
  }
  // The inputs are read-only; the workspace is the only path granted for writing.
  add(ctx.input_dir, Kind::kRead);
  add(ctx.task_dir, Kind::kReadWrite);
  return c;
}

// The negated comparison sends NaN, as well as anything at or below 1, to a single thread. A value
// of 2.3 gives 3. Values at or above 4294967295 are capped before the cast, so a huge or infinite
// cpu never reaches static_cast.
std::uint64_t thread_count(double cpu) {
  if (!(cpu > 1)) return 1;
  if (cpu >= 4294967295.0) return 4294967295ull;
  return static_cast<std::uint64_t>(std::ceil(cpu));
}

// Both separators are split on, so "a\..\b" is refused just like "a/../b". Names such as "..." or
// "a..b" pass, since only a whole ".." component is refused. "c:x" is refused by the drive check.
bool is_contained_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // drive-qualified
  std::size_t start = 0;
  // The <= also checks the empty part after a trailing separator; the loop ends through the npos
  // break.
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::vector<std::string> python_environment(const ExecutionContext& ctx,
                                            const protocol::TaskManifest& manifest,
                                            const fs::path& task_meta, const EnvLookup& host) {
  // A vector of pairs keeps names in the order they were first set, and that is the order of the
  // returned environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Setting a name again overwrites its value in place, so it keeps its first position; on
  // Windows, names that differ only in case count as the same.
  auto set = [&env](const std::string& name, std::string value) {
    for (auto& [n, v] : env) {
#if defined(_WIN32)
      const bool same = base::ascii_lower(n) == base::ascii_lower(name);  // Windows ignores case
#else
      const bool same = n == name;
#endif
      if (same) {
        v = std::move(value);
        return;
      }
    }
    env.emplace_back(name, std::move(value));
  };
  auto copy = [&](const char* name) {
    // A host value that is not valid UTF-8 is left out rather than passed on.
    if (auto v = host(name); v && base::is_valid_utf8(*v)) set(name, *v);
  };
  for (const char* name :
       {"PATH", "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "COMSPEC", "PATHEXT", "TEMP", "TMP",
        "LOCALAPPDATA", "APPDATA", "USERPROFILE", "PROGRAMFILES", "PROGRAMDATA",
        "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "VIRTUAL_ENV", "CONDA_PREFIX"}) {
    copy(name);
  }
#if !defined(_WIN32)
  // What an interpreter on Linux needs to find its home, locale and scratch space.
  for (const char* name : {"HOME", "LANG", "LC_ALL", "TMPDIR"}) copy(name);
#endif
  // The model caches go inside the workspace, the one place a confined task may write.
  const fs::path cache_root = ctx.task_dir / ".ml-cache";
  set("KAGGLEHUB_CACHE", cache_root.string());
  set("HF_HOME", (cache_root / "huggingface").string());
  set("TORCH_HOME", (cache_root / "torch").string());
  // A GPU is visible only if the worker allows it and the manifest asks for one. Otherwise
  // CUDA_VISIBLE_DEVICES and HIP_VISIBLE_DEVICES are set empty, so the runtimes see no device even
  // when the host had set them.
  const bool gpu_visible = ctx.gpu_allowed && manifest.resources.gpu != "none";
  if (!gpu_visible) {
    set("VELLOQUIN_GPU_ENABLED", "0");
    set("CUDA_VISIBLE_DEVICES", "");
    set("HIP_VISIBLE_DEVICES", "");
  } else {
    set("VELLOQUIN_GPU_ENABLED", "1");
    set("PYTORCH_ENABLE_MPS_FALLBACK", "1");
    for (const char* name :
         {"CUDA_VISIBLE_DEVICES", "CUDA_PATH", "CUDA_HOME", "ROCM_PATH", "HIP_VISIBLE_DEVICES",
          "HSA_OVERRIDE_GFX_VERSION", "NVIDIA_VISIBLE_DEVICES"}) {
      copy(name);
    }
  }
  // The math libraries each get ceil(cpu) threads; a cpu of 2.5 gives "3".
  const std::string threads = std::to_string(thread_count(manifest.resources.cpu));
  for (const char* name :
       {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"}) {
    set(name, threads);
  }
  // This overrides any TMPDIR, TEMP, TMP or HOME copied from the host above.
  if (confined(ctx)) {
    // Nothing outside the workspace can be written: the task's scratch space and home are in it.
    const std::string tmp = task_temp_dir(ctx).string();
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) set(name, tmp);
    set("HOME", ctx.task_dir.string());
  }
  set("PYTHONUNBUFFERED", "1");
  set("VELLOQUIN_TASK_DIR", ctx.task_dir.string());
  set("VELLOQUIN_INPUT_DIR", ctx.input_dir.string());
  set("VELLOQUIN_OUTPUT_PATH", ctx.output_path.string());
  set("VELLOQUIN_TASK_META", task_meta.string());
  // Manifest variables come last, so they replace anything set above, including the VELLOQUIN_
  // paths and the thread counts.
  for (const auto& [name, value] : manifest.env) set(name, value);

  std::vector<std::string> out;
  for (auto& [n, v] : env) out.push_back(n + "=" + v);
  return out;
}

asio::awaitable<ExecutionResult> run_python(fs::path interpreter, ExecutionContext ctx,
                                            protocol::TaskManifest manifest) {
  const fs::path script = ctx.input_dir / manifest.entrypoint;
  std::error_code ec;
  // The containment check runs first, so an entrypoint with ".." is refused before any path
  // outside the inputs is tested for existence.
  if (!is_contained_relative_path(manifest.entrypoint) || !fs::exists(script, ec)) {
    co_return run_failed("entrypoint script '" + manifest.entrypoint +
                         "' not found in task input dir '" + ctx.input_dir.string() + "'");
  }
  std::string script_arg = script.string();
  if (auto resolved = fs::canonical(script, ec); !ec) {
    script_arg = base::utf8_lossy(resolved.string());
    if (script_arg.starts_with(R"(\\?\)")) script_arg = script_arg.substr(4);
  }
  auto meta = write_task_meta(manifest, ctx);
  if (!meta) co_return *task_meta_failure("python", meta.error());
  // Failures to create these folders are only recorded in ec; the run goes on without them.
  fs::create_directories(ctx.task_dir / ".ml-cache", ec);
  if (confined(ctx)) fs::create_directories(task_temp_dir(ctx), ec);

  platform::SpawnSpec command;
  command.program = interpreter.string();
  // -u makes Python's output unbuffered, so the log readers receive lines as they are written.
  command.args = {"-u", script_arg};
  command.args.insert(command.args.end(), manifest.args.begin(), manifest.args.end());
  command.env = python_environment(ctx, manifest, *meta, host_env);
  command.cwd = ctx.task_dir;
  if (confined(ctx)) {
    // This is the same GPU condition python_environment uses, so the device grants match the
    // variables the task sees.
    const bool gpu = ctx.gpu_allowed && manifest.resources.gpu != "none";
    command.confinement = python_confinement(ctx, interpreter, gpu);
  }

  const std::uint64_t timeout = manifest.timeout_sec;
  ChildWatch watch;
  watch.task_id = manifest.task_id;
  watch.timeout_sec = timeout;
  watch.memory_bytes = ctx.memory_limit_bytes;
  // manifest is captured by reference; it lives in this coroutine's frame, which outlasts the
  // awaited run_child.
  watch.announce = [&manifest, timeout](const ChildEnding& end, int pid) {
    announce(end, manifest.task_id, pid, timeout);
  };
  // This must be computed before command is moved into run_child.
  const bool file_size_limited = command.confinement && command.confinement->max_file_bytes;
  auto end = co_await run_child(std::move(command), ctx, std::move(watch));
  if (!end) {
    co_return run_failed("failed to spawn python '" + interpreter.string() +
                         "': " + end.error().message());
  }
  if (file_size_limited && end->kind == ChildEnding::Kind::kExited && end->exit_code != 0 &&
      ctx.blocking != nullptr) {
    // A write cut at the file size limit fails inside the task (Python ignores SIGXFSZ), which
    // may then exit before the periodic check has seen its workspace over the limit.
    const fs::path dir = ctx.task_dir;
    // The tree walk runs on the blocking pool so that it does not stall the I/O executor.
    const auto measure = [dir] { return tree_bytes(dir); };
    const std::uint64_t used = co_await async::run_blocking(*ctx.blocking, measure);
    // file_size_limited means max_file_bytes was set, which python_confinement does only when
    // disk_limit_bytes has a value, so the dereference has a value. With a 1000-byte limit, a file
    // cut at 1001 bytes leaves used at 1001 or more, which exceeds 1000.
    if (used > *ctx.disk_limit_bytes) {
      end->kind = ChildEnding::Kind::kDiskLimit;
      end->bytes = used;
      announce(*end, manifest.task_id, 0, timeout);
    }
  }
  if (auto failure = python_failure(*end, timeout, ctx)) co_return *failure;

  ExecutionOutcome outcome;
  outcome.compute_ms = whole_ms(end->ran);
  // symlink_status counts an output path that is a symlink, even a dangling one, as present.
  if (fs::exists(fs::symlink_status(ctx.output_path, ec))) outcome.output_path = ctx.output_path;
  co_return outcome;
}

asio::awaitable<ExecutionResult> run_gpu(std::optional<fs::path> interpreter, ExecutionContext ctx,
                                         protocol::TaskManifest manifest) {
  // Both preconditions are checked before anything is written to the task's log.
  if (!ctx.gpu_allowed) {
    co_return run_failed("GPU execution is disabled by worker hardware limits for task " +
                         manifest.task_id);
  }
  if (!interpreter) {
    co_return run_failed("GPU runtime requires a verified Python environment on worker (task " +
                         manifest.task_id + ")");
  }
  // The notice goes to the task's own stdout log before the script starts.
  ctx.log_tx.push(TaskLogLine{"stdout", "[velloquin-gpu] Dispatching task " + manifest.task_id +
                                            " with host GPU acceleration enabled"});
  co_return co_await run_python(*interpreter, std::move(ctx), std::move(manifest));
}

}  // namespace velloquin::executor
