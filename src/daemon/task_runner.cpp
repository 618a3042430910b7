// Task runner.
#include "daemon/task_runner.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "control/task_board.hpp"
#include "daemon/active_tasks.hpp"
#include "daemon/report_route.hpp"
#include "executor/executor.hpp"
#include "metrics/daemon_metrics.hpp"
#include "protocol/bounded_text.hpp"
#include "protocol/crypto.hpp"
#include "protocol/envelope.hpp"
#include "scheduler/resource_guard.hpp"

namespace velloquin::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::TaskManifest;
using scheduler::Admission;

namespace {

constexpr std::size_t kMaxLogLineBytes = 4096;
// Ids are echoed whole so the coordinator can match the report; only a report that cannot be
// encoded otherwise has them cut, and two of these and a message still fit a frame.
constexpr std::size_t kMaxFallbackIdBytes = 65'536;

const base::Logger& log() { return base::logger("velloquin_daemon::daemon::task_runner"); }

// What every report of one run shares.
struct Reporter {
  std::shared_ptr<ReportRoute> route;
  std::string worker_id;
  std::string job_id;
  std::string task_id;
  std::uint32_t attempt = 0;
  std::string runtime;  // for the metrics
  std::chrono::steady_clock::time_point assigned = std::chrono::steady_clock::now();

  template <typename Payload>
  void progress(const char* type, const Payload& payload) const {
    auto frame = protocol::encode_envelope(
        protocol::new_envelope(type, worker_id, protocol::to_json(payload)));
    if (frame) route->send_progress(std::move(frame).value());
  }
  template <typename Payload>
  void finish(const char* type, const Payload& payload) const {
    std::string frame =
        final_report_frame(worker_id, type, protocol::to_json(payload), job_id, task_id, attempt);
    if (!frame.empty()) route->send_final(std::move(frame));
  }
  void failed(std::string_view code, std::string_view message, bool retryable) const {
    metrics::task_ended(runtime, code, assigned);
    finish("task.failed", protocol::TaskFailedPayload{
                              job_id, task_id, worker_id, attempt, std::string(code),
                              protocol::bounded_text(message, kMaxFailureMessageBytes), retryable});
  }
};

void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// What an admitted run holds: its reservation, its registry entry and its workspace. Released
// before the final report, so a task is gone from heartbeats once its report is out; and on
// every other way out of the runner.
class TaskLease {
 public:
  TaskLease(const TaskDeps& deps, RunKey run)
      : guard_(deps.guard), tasks_(deps.active_tasks), run_(std::move(run)) {}
  TaskLease(const TaskLease&) = delete;
  TaskLease& operator=(const TaskLease&) = delete;
  [[nodiscard]] bool register_task(std::string job_id, base::Watch<bool>::Sender cancel) {
    registered_ = tasks_->insert(run_, std::move(job_id), std::move(cancel));
    return registered_;
  }
  void set_workspace(fs::path dir) { workspace_ = std::move(dir); }

  // Gives the capacity back and unregisters; returns the workspace, which the caller deletes
  // (off the I/O threads: removing folders can take milliseconds each).
  [[nodiscard]] std::optional<fs::path> release() {
    if (!guard_) return std::nullopt;
    guard_->release(run_);
    if (registered_) tasks_->remove(run_);
    guard_.reset();
    return std::exchange(workspace_, std::nullopt);
  }
  // Only when the runner is dropped without finishing (the daemon is stopping).
  ~TaskLease() {
    if (auto dir = release()) remove_quietly(*dir);
  }

 private:
  std::shared_ptr<scheduler::ResourceGuard> guard_;
  std::shared_ptr<ActiveTaskMap> tasks_;
  RunKey run_;
  bool registered_ = false;
  std::optional<fs::path> workspace_;
};

// Where finished workspaces wait for deletion. Deleting a folder can take milliseconds for each
// of its subfolders (a file system that discards freed blocks at once), which would delay every
// report; a rename takes microseconds. It lives in the cache folder, the daemon's own, on the
// same file system as the workspaces.
fs::path trash_dir(const DaemonConfig& config) { return config.cache_dir / ".trash"; }

// Deletes a trashed workspace; the first deletion of this process also deletes what an earlier
// process left there (its entries carry another prefix).
void empty_trash(const fs::path& trash, const std::string& prefix, const fs::path& entry) {
  static std::once_flag swept;
  std::call_once(swept, [&] {
    std::error_code ec;
    for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(prefix)) remove_quietly(it->path());
    }
  });
  remove_quietly(entry);
}

// Ends the lease before the final report: the reservation, the registry entry, then the
// workspace, which leaves tasks/ at once and is deleted on the blocking pool.
asio::awaitable<void> end_lease(TaskLease& lease, const TaskDeps& deps) {
  std::optional<fs::path> dir = lease.release();
  if (!dir) co_return;
  asio::thread_pool* blocking = deps.executors->blocking;
  if (blocking == nullptr) {
    remove_quietly(*dir);
    co_return;
  }
  static const std::string prefix = base::new_uuid_v4() + "-";
  static std::atomic<std::uint64_t> counter{0};
  const fs::path trash = trash_dir(*deps.config);
  const fs::path entry = trash / (prefix + std::to_string(counter++));
  std::error_code ec;
  fs::create_directories(trash, ec);
  fs::rename(*dir, entry, ec);
  if (!ec) {
    asio::post(*blocking, [trash, entry] { empty_trash(trash, prefix, entry); });
    co_return;
  }
  // Named, not a temporary: GCC 12 destroys temporaries in a co_await expression twice.
  const auto remove = [dir = std::move(*dir)] { remove_quietly(dir); };
  co_await async::run_blocking(*blocking, remove);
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
    // Waits while the connection's log lane is full: a task that prints faster than the
    // connection sends has its lines dropped by its readers rather than piled up here.
    auto frame = protocol::encode_envelope(
        protocol::new_envelope("job.log", reporter.worker_id, protocol::to_json(payload)));
    if (frame) co_await reporter.route->send_log(std::move(frame).value());
  }
  // Reports go by the control lane, ahead of logs: this task's lines must be out of the log
  // lane before its final report is queued.
  co_await reporter.route->logs_flushed();
  done->fire();
}

// Log calls with fields stay outside coroutine bodies (GCC 12 and initializer lists).
void log_bad_signature(const std::string& task_id) {
  VQ_ERROR(log(), "Task manifest HMAC-SHA256 verification failed!", {"task_id", task_id});
}
void log_rejected(const std::string& task_id) {
  VQ_WARN(log(), "Local resource guard rejected task (capacity full)", {"task_id", task_id});
}
void log_duplicate(const std::string& task_id, std::uint32_t attempt) {
  VQ_WARN(log(), "Ignoring an assignment of a task that is already running",
          {"task_id", protocol::bounded_text(task_id, 256)}, {"attempt", attempt});
}
void log_download_failed(const std::string& task_id, const std::string& artifact_id,
                         const base::Error& error) {
  VQ_ERROR(log(), "Artifact download failed", {"task_id", task_id}, {"artifact_id", artifact_id},
           {"error", error.chain()});
}
void log_execution_failed(const std::string& task_id, const executor::FailureReport& failure) {
  VQ_WARN(log(), "Task execution failed", {"task_id", task_id}, {"code", failure.code},
          {"error", failure.message});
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
void log_unencodable(const char* type, const std::string& task_id, const base::Error& error) {
  VQ_ERROR(log(), "Task report could not be encoded; sending a minimal failure instead",
           {"msg_type", type}, {"task_id", protocol::bounded_text(task_id, 256)},
           {"error", error.chain()});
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
  // A folder that is already there belongs to another run (or to one that died): sharing it
  // would mix that run's files into this one's.
  const fs::path task_dir = input_dir.parent_path();
  std::error_code ec;
  fs::create_directories(task_dir.parent_path(), ec);
  if (ec) return base::Error(ec.message(), ec);
  if (!fs::create_directory(task_dir, ec)) {
    if (ec) return base::Error(ec.message(), ec);
    return base::Error("the folder " + task_dir.string() + " already exists");
  }
  for (const fs::path* dir : {&input_dir, &output_dir}) {
    fs::create_directory(*dir, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(task_dir, ignored);  // ours: made just above
      return base::Error(ec.message(), ec);
    }
  }
  return {};
}

// A cancellation that ends a transfer reads as the runtime's own cancellation would.
std::string cancelled_during_transfer(const std::string& runtime) {
  return runtime == "wasm" ? "CANCELLED: WASM task was cancelled by coordinator"
                           : "CANCELLED: task was cancelled by coordinator";
}

}  // namespace

std::string cut_log_line(std::string line) {
  if (line.size() <= kMaxLogLineBytes && base::is_valid_utf8(line)) return line;
  return protocol::bounded_text(line, kMaxLogLineBytes);
}

std::string final_report_frame(const std::string& worker_id, const char* type,
                               protocol::JsonValue payload, const std::string& job_id,
                               const std::string& task_id, std::uint32_t attempt) {
  auto frame =
      protocol::encode_envelope(protocol::new_envelope(type, worker_id, std::move(payload)));
  if (frame) return std::move(frame).value();
  log_unencodable(type, task_id, frame.error());
  protocol::TaskFailedPayload minimal{
      protocol::bounded_text(job_id, kMaxFallbackIdBytes),
      protocol::bounded_text(task_id, kMaxFallbackIdBytes),
      worker_id,
      attempt,
      "EXECUTION_FAILED",
      protocol::bounded_text(std::string("the task's ") + type +
                                 " report could not be encoded: " + frame.error().message(),
                             1024),
      true};
  auto fallback = protocol::encode_envelope(
      protocol::new_envelope("task.failed", worker_id, protocol::to_json(minimal)));
  return fallback ? std::move(fallback).value() : std::string();
}

bool is_safe_task_id(std::string_view task_id) {
  return !task_id.empty() && task_id != "." && task_id != ".." &&
         task_id.find_first_of("/\\") == std::string_view::npos &&
         task_id.find('\0') == std::string_view::npos;
}

asio::awaitable<void> run_task(protocol::TaskAssignPayload assign, TaskDeps deps) {
  using clock = std::chrono::steady_clock;
  TaskManifest& m = assign.manifest;
  const DaemonConfig& config = *deps.config;
  const Reporter reporter{deps.reports, config.worker_id, m.job_id,
                          m.task_id,    m.attempt,        m.runtime};
  // Held to the end: at shutdown the last flush waits for every runner's final report.
  const ReportRoute::Ticket ticket = deps.reports->open_ticket();
  const std::string task_id = m.task_id;
  const RunKey run{task_id, m.attempt};
  const auto started = clock::now();

  // A second assignment of a running run is a coordinator retry or a replay; answering it
  // (even with a failure) would be read as the first run's report.
  if (deps.guard->holds(run)) {
    log_duplicate(task_id, m.attempt);
    co_return;
  }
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
  switch (deps.guard->try_reserve(run, m.resources.cpu, m.resources.memory_bytes)) {
    case Admission::kAdmitted:
      break;
    case Admission::kFull:
      log_rejected(task_id);
      reporter.failed("NO_ELIGIBLE_WORKER", "Worker local resource limits currently full", true);
      co_return;
    case Admission::kAlreadyReserved:  // the same run admitted meanwhile
      log_duplicate(task_id, m.attempt);
      co_return;
  }
  TaskLease lease(deps, run);
  auto [cancel_tx, cancel_rx] = base::Watch<bool>::make(false);
  if (!lease.register_task(m.job_id, std::move(cancel_tx))) {
    log_duplicate(task_id, m.attempt);  // the guard admitted it, so this cannot happen
    co_return;
  }
  const base::Watch<bool>::Receiver transfer_cancel = cancel_rx;  // downloads and the upload
  reporter.progress("task.started",
                    protocol::TaskStartedPayload{m.job_id, task_id, config.worker_id, m.attempt,
                                                 base::unix_time_ms()});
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
    co_await end_lease(lease, deps);
    reporter.failed("EXECUTION_FAILED", "failed to prepare task workspace: " + ws.error().message(),
                    true);
    co_return;
  }
  // Only a folder this run made is this run's to remove: one that was already there is not.
  lease.set_workspace(*task_dir);
  const fs::path output_path = output_dir / m.output_filename;

  const auto download_start = clock::now();
  for (const protocol::ArtifactRef& input : m.inputs) {
    base::Result<void> fetched;
    if (!networking::is_plain_file_name(input.filename)) {
      fetched = base::Error("invalid input file name '" + input.filename +
                            "': it must be a plain file name");
    } else {
      fetched = co_await deps.artifacts->download_artifact(input, input_dir / input.filename,
                                                           transfer_cancel);
    }
    if (!fetched) {
      log_download_failed(task_id, input.artifact_id, fetched.error());
      co_await end_lease(lease, deps);
      if (networking::is_cancelled(fetched.error())) {
        reporter.failed("CANCELLED", cancelled_during_transfer(m.runtime), false);
        co_return;
      }
      reporter.failed(networking::is_corrupt_artifact(fetched.error()) ? "ARTIFACT_CORRUPT"
                                                                       : "EXECUTION_FAILED",
                      "artifact download failed: " + fetched.error().message(), true);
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

  if (!result) {
    const executor::FailureReport failure = executor::classify(result.error());
    log_execution_failed(task_id, failure);
    co_await end_lease(lease, deps);
    reporter.failed(failure.code, failure.message, failure.retryable);
    co_return;
  }
  const auto& outcome = result.value();

  const auto upload_start = clock::now();
  std::optional<protocol::ArtifactRef> output;
  if (outcome.output_path) {
    auto uploaded = co_await deps.artifacts->upload_artifact(
        *task_dir, *outcome.output_path, m.output_filename, m.job_id, transfer_cancel);
    if (!uploaded) {
      log_upload_failed(task_id, uploaded.error());
      co_await end_lease(lease, deps);
      if (networking::is_cancelled(uploaded.error())) {
        reporter.failed("CANCELLED", cancelled_during_transfer(m.runtime), false);
        co_return;
      }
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
  co_await end_lease(lease, deps);
  reporter.finish("task.completed", done);
  metrics::task_ended(m.runtime, "success", reporter.assigned);
  log_completed(task_id, done);
}

}  // namespace velloquin::daemon
