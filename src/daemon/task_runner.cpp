// Task runner.
#include "daemon/task_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "control/task_board.hpp"
#include "daemon/active_tasks.hpp"
#include "executor/executor.hpp"
#include "metrics/daemon_metrics.hpp"
#include "protocol/crypto.hpp"
#include "protocol/envelope.hpp"
#include "scheduler/resource_guard.hpp"

namespace velloquin::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::TaskManifest;

namespace {

constexpr std::size_t kMaxLogLineBytes = 4096;

const base::Logger& log() { return base::logger("velloquin_daemon::daemon::task_runner"); }

// What every report of one task shares.
struct Reporter {
  QueueSender queue;
  std::string worker_id;
  std::string job_id;
  std::string task_id;
  std::uint32_t attempt = 0;
  std::string runtime;  // for the metrics
  std::chrono::steady_clock::time_point assigned = std::chrono::steady_clock::now();

  template <typename Payload>
  void send(const char* type, const Payload& payload) const {
    auto frame = protocol::encode_envelope(
        protocol::new_envelope(type, worker_id, protocol::to_json(payload)));
    if (frame) queue.push(std::move(frame).value());  // a closed queue drops it silently
  }
  void failed(std::string code, std::string message, bool retryable) const {
    metrics::task_ended(runtime, code, assigned);
    send("task.failed",
         protocol::TaskFailedPayload{job_id, task_id, worker_id, attempt, std::move(code),
                                     std::move(message), retryable});
  }
};

void cleanup_task(const TaskDeps& deps, const std::string& task_id,
                  const std::optional<fs::path>& task_dir) {
  deps.guard->release(task_id);
  deps.active_tasks->remove(task_id);
  if (task_dir) {
    std::error_code ec;
    fs::remove_all(*task_dir, ec);
  }
}

asio::awaitable<void> forward_task_logs(executor::LogQueue::Receiver lines, Reporter reporter,
                                        std::shared_ptr<async::Wakeup> done) {
  while (auto item = co_await lines.next()) {
    protocol::JobLogPayload payload{reporter.job_id,
                                    reporter.task_id,
                                    reporter.worker_id,
                                    std::move(item->stream),
                                    cut_log_line(std::move(item->line)),
                                    base::unix_time_ms()};
    reporter.send("job.log", payload);
  }
  done->fire();
}

// Log calls with fields stay outside coroutine bodies (GCC 12 and initializer lists).
void log_bad_signature(const std::string& task_id) {
  VQ_ERROR(log(), "Task manifest HMAC-SHA256 verification failed!", {"task_id", task_id});
}
void log_rejected(const std::string& task_id) {
  VQ_WARN(log(), "Local resource guard rejected task (capacity full)", {"task_id", task_id});
}
void log_download_failed(const std::string& task_id, const std::string& artifact_id,
                         const base::Error& error) {
  VQ_ERROR(log(), "Artifact download failed", {"task_id", task_id}, {"artifact_id", artifact_id},
           {"error", error.chain()});
}
void log_execution_failed(const std::string& task_id, const executor::ExecutorError& error) {
  VQ_WARN(log(), "Task execution failed", {"task_id", task_id}, {"code", error.code()},
          {"error", error.text()});
}
void log_upload_failed(const std::string& task_id, const base::Error& error) {
  VQ_ERROR(log(), "Failed to upload output artifact", {"task_id", task_id},
           {"error", error.chain()});
}
void log_completed(const std::string& task_id, const protocol::TaskCompletedPayload& p) {
  VQ_INFO(log(), "Task completed successfully", {"task_id", task_id},
          {"duration_ms", p.duration_ms}, {"download_ms", p.download_ms},
          {"compute_ms", p.compute_ms}, {"upload_ms", p.upload_ms});
}

base::Result<void> create_workspace(const TaskManifest& m, const fs::path& input_dir,
                                    const fs::path& output_dir) {
  if (!is_safe_task_id(m.task_id)) {
    return base::Error("invalid task id '" + m.task_id + "': it must be usable as a folder name");
  }
  if (!networking::is_plain_file_name(m.output_filename)) {
    return base::Error("invalid output file name '" + m.output_filename +
                       "': it must be a plain file name");
  }
  std::error_code ec;
  for (const fs::path* dir : {&input_dir, &output_dir}) {
    fs::create_directories(*dir, ec);
    if (ec) return base::Error(ec.message(), ec);
  }
  return {};
}

}  // namespace

std::string cut_log_line(std::string line) {
  if (line.size() <= kMaxLogLineBytes) return line;
  std::string cut(base::utf8_prefix(line, kMaxLogLineBytes));
  cut += "...[truncated]";
  return cut;
}

bool is_safe_task_id(std::string_view task_id) {
  return !task_id.empty() && task_id != "." && task_id != ".." &&
         task_id.find_first_of("/\\") == std::string_view::npos &&
         task_id.find('\0') == std::string_view::npos;
}

asio::awaitable<void> run_task(protocol::TaskAssignPayload assign, TaskDeps deps,
                               QueueSender queue) {
  using clock = std::chrono::steady_clock;
  TaskManifest& m = assign.manifest;
  const DaemonConfig& config = *deps.config;
  const Reporter reporter{queue, config.worker_id, m.job_id, m.task_id, m.attempt, m.runtime};
  const std::string task_id = m.task_id;
  const auto started = clock::now();

  if (!protocol::verify_manifest(config.token, m, assign.signature)) {
    log_bad_signature(task_id);
    reporter.failed("INVALID_SIGNATURE", "Task manifest HMAC signature verification failed", false);
    co_return;
  }
  if (auto refused = control::task_board().admit(task_id, m.job_id, m.runtime)) {
    reporter.failed("NO_ELIGIBLE_WORKER", *refused, true);
    co_return;
  }
  const control::BoardEntry on_board(task_id);  // off the board once the runner is done
  if (!deps.guard->try_reserve(task_id, m.resources.cpu, m.resources.memory_bytes)) {
    log_rejected(task_id);
    reporter.failed("NO_ELIGIBLE_WORKER", "Worker local resource limits currently full", true);
    co_return;
  }
  auto [cancel_tx, cancel_rx] = base::Watch<bool>::make(false);
  deps.active_tasks->insert(task_id, m.job_id, std::move(cancel_tx));
  reporter.send("task.started", protocol::TaskStartedPayload{m.job_id, task_id, config.worker_id,
                                                             m.attempt, base::unix_time_ms()});
  metrics::task_started(m.runtime);

  // The directory name comes from the coordinator: an unsafe one is never joined to a path,
  // so clean-up cannot reach outside tasks/.
  std::optional<fs::path> task_dir;
  if (is_safe_task_id(task_id)) {
    task_dir = config.work_dir / "tasks" / (task_id + "-attempt-" + std::to_string(m.attempt));
  }
  const fs::path input_dir = task_dir ? *task_dir / "inputs" : fs::path();
  const fs::path output_dir = task_dir ? *task_dir / "outputs" : fs::path();
  if (auto ws = create_workspace(m, input_dir, output_dir); !ws) {
    cleanup_task(deps, task_id, task_dir);
    reporter.failed("EXECUTION_FAILED", "failed to prepare task workspace: " + ws.error().message(),
                    true);
    co_return;
  }
  const fs::path output_path = output_dir / m.output_filename;

  const auto download_start = clock::now();
  for (const protocol::ArtifactRef& input : m.inputs) {
    base::Result<void> fetched;
    if (!networking::is_plain_file_name(input.filename)) {
      fetched = base::Error("invalid input file name '" + input.filename +
                            "': it must be a plain file name");
    } else {
      fetched = co_await deps.artifacts->download_artifact(input, input_dir / input.filename);
    }
    if (!fetched) {
      log_download_failed(task_id, input.artifact_id, fetched.error());
      cleanup_task(deps, task_id, task_dir);
      const std::string& text = fetched.error().message();
      reporter.failed(text.find("ARTIFACT_CORRUPT") != std::string::npos ? "ARTIFACT_CORRUPT"
                                                                         : "EXECUTION_FAILED",
                      "artifact download failed: " + text, true);
      co_return;
    }
  }
  const std::uint64_t download_ms = executor::whole_ms(clock::now() - download_start);

  auto ex = co_await asio::this_coro::executor;
  auto [log_tx, log_rx] = executor::LogQueue::make(ex);
  auto forwarded = std::make_shared<async::Wakeup>(ex);
  asio::co_spawn(ex, forward_task_logs(std::move(log_rx), reporter, forwarded),
                 [](std::exception_ptr) {});

  executor::ExecutionContext ctx;
  ctx.memory_limit_bytes = config.memory_limit_bytes;
  ctx.task_dir = *task_dir;
  ctx.input_dir = input_dir;
  ctx.output_path = output_path;
  ctx.log_tx = std::move(log_tx);
  ctx.cancel = std::move(cancel_rx);
  ctx.gpu_allowed = config.gpu && m.resources.gpu != "none";
  executor::ExecutionResult result =
      co_await executor::execute_task(deps.executors, std::move(ctx), m);
  co_await forwarded->wait();  // every line is queued before the final report

  if (auto* error = std::get_if<executor::ExecutorError>(&result)) {
    log_execution_failed(task_id, *error);
    cleanup_task(deps, task_id, task_dir);
    reporter.failed(std::string(error->code()), error->text(),
                    error->kind == executor::ErrorKind::kExecutionFailed);
    co_return;
  }
  const auto& outcome = std::get<executor::ExecutionOutcome>(result);

  const auto upload_start = clock::now();
  std::optional<protocol::ArtifactRef> output;
  if (outcome.output_path) {
    auto uploaded =
        co_await deps.artifacts->upload_artifact(*outcome.output_path, m.output_filename, m.job_id);
    if (!uploaded) {
      log_upload_failed(task_id, uploaded.error());
      cleanup_task(deps, task_id, task_dir);
      reporter.failed("EXECUTION_FAILED", "output upload failed: " + uploaded.error().message(),
                      true);
      co_return;
    }
    output = std::move(uploaded).value();
  }
  const auto finished = clock::now();
  protocol::TaskCompletedPayload done;
  done.job_id = m.job_id;
  done.task_id = task_id;
  done.worker_id = config.worker_id;
  done.attempt = m.attempt;
  done.duration_ms = executor::whole_ms(finished - started);
  done.download_ms = download_ms;
  done.compute_ms = outcome.compute_ms;
  done.upload_ms = executor::whole_ms(finished - upload_start);
  done.output = std::move(output);
  done.exit_code = outcome.exit_code;
  cleanup_task(deps, task_id, task_dir);
  reporter.send("task.completed", done);
  metrics::task_ended(m.runtime, "success", reporter.assigned);
  log_completed(task_id, done);
}

}  // namespace velloquin::daemon
