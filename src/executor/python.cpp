// Python and GPU runs: spawn, watch four events, kill the tree, drain the readers.
#include "executor/python.hpp"

#include <cmath>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/output_readers.hpp"
#include "executor/suspend.hpp"
#include "executor/waits.hpp"
#include "platform/child.hpp"
#include "platform/child_records.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds kMemoryPoll{500};
constexpr std::chrono::milliseconds kDiskPoll{1'000};
// Output streams a background grandchild keeps open are given this long after the watch ends.
constexpr std::chrono::milliseconds kDrainGrace{5'000};

const base::Logger& log() { return base::logger("velloquin_daemon::executor::python"); }

ExecutorError failed(std::string message) {
  return ExecutorError{ErrorKind::kExecutionFailed, std::move(message)};
}

std::optional<std::string> host_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

asio::awaitable<std::uint64_t> memory_exceeded(int pid, std::uint64_t limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    if (auto rss = platform::resident_bytes(pid); rss && *rss > limit) co_return *rss;
    t.expires_after(kMemoryPoll);
    co_await t.async_wait(asio::use_awaitable);
  }
}

void log_spawned(int pid, const std::string& task_id) {
  VQ_DEBUG(log(), "Spawned Python task process", {"pid", pid}, {"task_id", task_id});
}
void log_timeout(const std::string& task_id, int pid, std::uint64_t timeout) {
  VQ_WARN(log(), "Task timed out; killing process group", {"task_id", task_id}, {"pid", pid},
          {"timeout_sec", timeout});
}
void log_memory(const std::string& task_id, int pid, std::uint64_t rss) {
  VQ_WARN(log(), "Task exceeded memory limit; killing process group", {"task_id", task_id},
          {"pid", pid}, {"rss_bytes", rss});
}
void log_disk(const std::string& task_id, int pid, std::uint64_t used) {
  VQ_WARN(log(), "Task exceeded its disk limit; killing process group", {"task_id", task_id},
          {"pid", pid}, {"workspace_bytes", used});
}
void log_record_failed(const std::string& task_id, const base::Error& error) {
  VQ_WARN(log(), "Could not record the task's process group", {"task_id", task_id},
          {"error", error.chain()});
}
void log_cancelled(const std::string& task_id, int pid) {
  VQ_WARN(log(), "Task cancelled; killing process group", {"task_id", task_id}, {"pid", pid});
}

}  // namespace

platform::ProcessGroupRecord record_process_group(const ExecutionContext& ctx, int pid,
                                                  const std::string& task_id) {
  if (ctx.process_records.empty()) return {};
  auto made = platform::ProcessGroupRecord::create(ctx.process_records, pid);
  if (!made) {
    log_record_failed(task_id, made.error());
    return {};
  }
  return std::move(made).value();
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

asio::awaitable<std::uint64_t> disk_limit_exceeded(const ExecutionContext& ctx) {
  if (!ctx.disk_limit_bytes || ctx.blocking == nullptr) {
    co_await forever();
    co_return 0;
  }
  const std::uint64_t limit = *ctx.disk_limit_bytes;
  const fs::path dir = ctx.task_dir;
  asio::thread_pool& pool = *ctx.blocking;
  // Named before the co_await: GCC 12 destroys a temporary closure there twice.
  const auto measure = [dir] { return tree_bytes(dir); };
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    t.expires_after(kDiskPoll);
    co_await t.async_wait(asio::use_awaitable);
    const std::uint64_t used = co_await async::run_blocking(pool, measure);
    if (used > limit) co_return used;
  }
}

std::string disk_limit_message(std::uint64_t limit_bytes) {
  return "task exceeded its disk limit of " + std::to_string(limit_bytes / 1'048'576) + " MiB";
}

std::uint64_t thread_count(double cpu) {
  if (!(cpu > 1)) return 1;
  if (cpu >= 4294967295.0) return 4294967295ull;
  return static_cast<std::uint64_t>(std::ceil(cpu));
}

bool is_contained_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // drive-qualified
  std::size_t start = 0;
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
  std::vector<std::pair<std::string, std::string>> env;
  auto set = [&env](const std::string& name, std::string value) {
    for (auto& [n, v] : env) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    env.emplace_back(name, std::move(value));
  };
  auto copy = [&](const char* name) {
    if (auto v = host(name); v && base::is_valid_utf8(*v)) set(name, *v);
  };
  for (const char* name :
       {"PATH", "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "COMSPEC", "PATHEXT", "TEMP", "TMP",
        "LOCALAPPDATA", "APPDATA", "USERPROFILE", "PROGRAMFILES", "PROGRAMDATA",
        "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "VIRTUAL_ENV", "CONDA_PREFIX",
        // what an interpreter on Linux needs to find its home, locale and scratch space
        "HOME", "LANG", "LC_ALL", "TMPDIR"}) {
    copy(name);
  }
  const fs::path cache_root = ctx.task_dir / ".ml-cache";
  set("KAGGLEHUB_CACHE", cache_root.string());
  set("HF_HOME", (cache_root / "huggingface").string());
  set("TORCH_HOME", (cache_root / "torch").string());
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
  const std::string threads = std::to_string(thread_count(manifest.resources.cpu));
  for (const char* name :
       {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"}) {
    set(name, threads);
  }
  set("PYTHONUNBUFFERED", "1");
  set("VELLOQUIN_TASK_DIR", ctx.task_dir.string());
  set("VELLOQUIN_INPUT_DIR", ctx.input_dir.string());
  set("VELLOQUIN_OUTPUT_PATH", ctx.output_path.string());
  set("VELLOQUIN_TASK_META", task_meta.string());
  for (const auto& [name, value] : manifest.env) set(name, value);

  std::vector<std::string> out;
  for (auto& [n, v] : env) out.push_back(n + "=" + v);
  return out;
}

asio::awaitable<ExecutionResult> run_python(fs::path interpreter, ExecutionContext ctx,
                                            protocol::TaskManifest manifest) {
  const fs::path script = ctx.input_dir / manifest.entrypoint;
  std::error_code ec;
  if (!is_contained_relative_path(manifest.entrypoint) || !fs::exists(script, ec)) {
    co_return failed("entrypoint script '" + manifest.entrypoint +
                     "' not found in task input dir '" + ctx.input_dir.string() + "'");
  }
  std::string script_arg = script.string();
  if (auto resolved = fs::canonical(script, ec); !ec) {
    script_arg = base::utf8_lossy(resolved.string());
    if (script_arg.starts_with(R"(\\?\)")) script_arg = script_arg.substr(4);
  }
  auto meta = write_task_meta(manifest, ctx);
  if (!meta) co_return failed("failed to write task meta: " + meta.error().message());
  fs::create_directories(ctx.task_dir / ".ml-cache", ec);

  platform::SpawnSpec command;
  command.program = interpreter.string();
  command.args = {"-u", script_arg};
  command.args.insert(command.args.end(), manifest.args.begin(), manifest.args.end());
  command.env = python_environment(ctx, manifest, *meta, host_env);
  command.cwd = ctx.task_dir;

  const auto started = std::chrono::steady_clock::now();
  auto child = platform::spawn_child(command);
  if (!child) {
    co_return failed("failed to spawn python '" + interpreter.string() +
                     "': " + child.error().message());
  }
  ChildGuard guard{child->pid};
  const int pid = child->pid;
  log_spawned(pid, manifest.task_id);
  // Kept until the group has been ended below; a daemon that dies first leaves it for the next
  // start to end the group with.
  platform::ProcessGroupRecord record = record_process_group(ctx, pid, manifest.task_id);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pidfd(ex, child->pidfd);
  OutputReaders readers(ex, child->stdout_fd, child->stderr_fd, ctx.log_tx);
  ctx.log_tx.reset();  // the readers hold the only copies now

  const std::uint64_t timeout = manifest.timeout_sec;
  auto memory_watch = ctx.memory_limit_bytes ? memory_exceeded(pid, *ctx.memory_limit_bytes)
                                             : [](auto) -> asio::awaitable<std::uint64_t> {
    co_await forever();
    co_return 0;
  }(0);
  auto event = co_await (process_exited(pidfd) ||
                         active_time_limit(std::max<std::uint64_t>(timeout, 1),
                                           suspend_process_group(pid), manifest.task_id) ||
                         std::move(memory_watch) || disk_limit_exceeded(ctx) || wait_cancelled(ctx.cancel));

  std::optional<ExecutionResult> result;
  if (event.index() == 0) {
    // The interpreter has exited but stays unreaped (a zombie keeps its pid, and so its process
    // group id, from being reused) while the readers catch what background processes of the
    // script still write. Then whatever is left of the task's group is ended with it.
    co_await readers.drain(kDrainGrace);
    platform::kill_process_tree(pid);
    auto status = platform::reap_child(pid);
    guard.reaped = true;
    if (!status) {
      result = failed("failed waiting on process: " + status.error().message());
    } else if (*status != 0) {
      result = failed("python process exited with code " + std::to_string(*status));
    }
  } else {
    if (event.index() == 1) {
      log_timeout(manifest.task_id, pid, timeout);
      result = ExecutorError{ErrorKind::kTimeout,
                             "task exceeded timeout of " + std::to_string(timeout) + "s"};
    } else if (event.index() == 2) {
      const std::uint64_t rss = std::get<2>(event);
      log_memory(manifest.task_id, pid, rss);
      result = ExecutorError{ErrorKind::kOutOfMemory, "task exceeded configured memory limit (" +
                                                          std::to_string(rss) + " bytes used)"};
    } else if (event.index() == 3) {
      log_disk(manifest.task_id, pid, std::get<3>(event));
      result = failed(disk_limit_message(*ctx.disk_limit_bytes));
    } else {
      log_cancelled(manifest.task_id, pid);
      result = ExecutorError{ErrorKind::kCancelled, "task was cancelled by coordinator"};
    }
    co_await kill_and_reap(pidfd, guard);
    co_await readers.drain(kDrainGrace);
  }
  if (result) co_return *result;

  ExecutionOutcome outcome;
  outcome.compute_ms = whole_ms(std::chrono::steady_clock::now() - started);
  if (fs::exists(fs::symlink_status(ctx.output_path, ec))) outcome.output_path = ctx.output_path;
  co_return outcome;
}

asio::awaitable<ExecutionResult> run_gpu(std::optional<fs::path> interpreter, ExecutionContext ctx,
                                         protocol::TaskManifest manifest) {
  if (!ctx.gpu_allowed) {
    co_return failed("GPU execution is disabled by worker hardware limits for task " +
                     manifest.task_id);
  }
  if (!interpreter) {
    co_return failed("GPU runtime requires a verified Python environment on worker (task " +
                     manifest.task_id + ")");
  }
  ctx.log_tx.push(TaskLogLine{"stdout", "[velloquin-gpu] Dispatching task " + manifest.task_id +
                                            " with host GPU acceleration enabled"});
  co_return co_await run_python(*interpreter, std::move(ctx), std::move(manifest));
}

}  // namespace velloquin::executor
