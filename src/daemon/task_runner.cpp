// Task runner.
#include "daemon/task_runner.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "control/schedule.hpp"
#include "control/task_board.hpp"
#include "daemon/active_tasks.hpp"
#include "daemon/report_route.hpp"
#include "daemon/task_failure.hpp"
#include "daemon/task_lease.hpp"
#include "executor/executor.hpp"
#include "metrics/daemon_metrics.hpp"
#include "protocol/bounded_text.hpp"
#include "protocol/crypto.hpp"
#include "protocol/envelope.hpp"
#include "scheduler/resource_guard.hpp"

namespace velloquin::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using protocol::TaskManifest;
using Clock = std::chrono::steady_clock;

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
  // Reports the error that ended the run, unless it is one that is never answered.
  void failed(const base::Error& error) const;
  void completed(const protocol::TaskCompletedPayload& done) const;
};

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

void log_bad_signature(const std::string& task_id) {
  VQ_ERROR(log(), "Task manifest HMAC-SHA256 verification failed!", {"task_id", task_id});
}
void log_duplicate(const std::string& task_id, std::uint32_t attempt) {
  VQ_WARN(log(), "Ignoring an assignment of a task that is already running",
          {"task_id", protocol::bounded_text(task_id, 256)}, {"attempt", attempt});
}
void log_refused(const std::string& task_id, const Error& error) {
  VQ_WARN(log(), "Local resource guard rejected task (capacity full)", {"task_id", task_id},
          {"reason", error.message()});
}
// A coordinator offers a refused task again and again while the daemon holds back: one line per
// task, not one per offer. Remembers the last kRemembered tasks.
void log_held_back(const std::string& task_id, const std::string& reason) {
  constexpr std::size_t kRemembered = 256;
  static std::mutex mutex;
  static std::deque<std::string>* const seen = new std::deque<std::string>();
  {
    std::lock_guard lock(mutex);
    if (std::find(seen->begin(), seen->end(), task_id) != seen->end()) return;
    seen->push_back(task_id);
    if (seen->size() > kRemembered) seen->pop_front();
  }
  VQ_INFO(log(), "Refused a task", {"task_id", protocol::bounded_text(task_id, 256)},
          {"reason", reason});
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

// A cancellation that ends a transfer reads as the runtime's own cancellation would.
Error cancelled_during_transfer(const std::string& runtime) {
  return executor::cancellation_error(runtime);
}

void Reporter::failed(const Error& error) const {
  const auto report = failure_report(error);
  if (!report) {
    log_duplicate(task_id, attempt);
    return;
  }
  metrics::task_ended(runtime, report->code, assigned);
  finish("task.failed",
         protocol::TaskFailedPayload{
             job_id, task_id, worker_id, attempt, std::string(report->code),
             protocol::bounded_text(report->message, kMaxFailureMessageBytes), report->retryable});
}

void Reporter::completed(const protocol::TaskCompletedPayload& done) const {
  finish("task.completed", done);
  metrics::task_ended(runtime, "success", assigned);
  log_completed(task_id, done);
}

// The checks before a run holds anything: a run already here is never answered (an answer would
// be read as the first run's report), the signature, the board; then the lease.
Result<std::unique_ptr<TaskLease>> admit(const protocol::TaskAssignPayload& assign,
                                         const TaskDeps& deps,
                                         std::optional<control::BoardEntry>& on_board) {
  const TaskManifest& m = assign.manifest;
  if (deps.guard->holds({m.task_id, m.attempt})) {
    return task_error(TaskFailure::kDuplicate, "the run is already running");
  }
  if (!protocol::verify_manifest(deps.config->token, m, assign.signature)) {
    log_bad_signature(m.task_id);
    return task_error(TaskFailure::kInvalidSignature,
                      "Task manifest HMAC signature verification failed");
  }
  if (auto refused = control::task_board().admit(m.task_id, m.job_id, m.runtime)) {
    log_held_back(m.task_id, *refused);
    return task_error(TaskFailure::kNoEligibleWorker, *refused);
  }
  if (auto refused = executor::isolation_refusal(deps.executors->isolation, m.runtime)) {
    log_refused(m.task_id, task_error(TaskFailure::kNoEligibleWorker, *refused));
    return task_error(TaskFailure::kNoEligibleWorker, *refused);
  }
  on_board.emplace(m.task_id);
  auto lease = TaskLease::take(deps, m);
  if (!lease && failure_report(lease.error())) log_refused(m.task_id, lease.error());
  return lease;
}

// Outside the transfer hours, a task that needs a download waits for them before it fetches
// anything, and says so in the status; its time limit runs only once it executes. Inputs in the
// cache need no window. False when the task was cancelled while it waited.
asio::awaitable<bool> wait_for_transfer_hours(const TaskManifest& m, const TaskDeps& deps,
                                              base::Watch<bool>::Receiver cancel) {
  if (deps.config->transfer_hours.empty()) co_return true;
  auto hours = control::parse_active_hours(deps.config->transfer_hours);
  if (!hours) co_return true;  // checked at start
  const bool needs_download =
      std::any_of(m.inputs.begin(), m.inputs.end(), [&](const protocol::ArtifactRef& input) {
        std::error_code ec;
        return !std::filesystem::exists(deps.config->cache_dir / base::ascii_lower(input.sha256),
                                        ec);
      });
  if (!needs_download) co_return true;
  bool waited = false;
  while (!hours->contains(control::local_minute_of_day())) {
    if (!waited) {
      waited = true;
      control::task_board().set_waiting(m.task_id, "for transfer hours " + hours->text());
      VQ_INFO(log(), "Waiting for the transfer hours to download inputs", {"task_id", m.task_id},
              {"transfer_hours", hours->text()});
    }
    if (cancel.get()) co_return false;
    co_await async::sleep_for(std::chrono::seconds(1));
  }
  if (waited) {
    control::task_board().set_waiting(m.task_id, "");
    VQ_INFO(log(), "Transfer hours open; downloading inputs", {"task_id", m.task_id});
  }
  co_return true;
}

// Fetches every input into the workspace; how long it took.
asio::awaitable<Result<std::uint64_t>> download_inputs(const TaskManifest& m, const Workspace& ws,
                                                       const TaskDeps& deps,
                                                       base::Watch<bool>::Receiver cancel) {
  if (!co_await wait_for_transfer_hours(m, deps, cancel)) {
    co_return cancelled_during_transfer(m.runtime);
  }
  const auto start = Clock::now();
  for (const protocol::ArtifactRef& input : m.inputs) {
    Result<void> fetched;
    if (!networking::is_plain_file_name(input.filename)) {
      fetched =
          Error("invalid input file name '" + input.filename + "': it must be a plain file name");
    } else {
      fetched =
          co_await deps.artifacts->download_artifact(input, ws.input_dir / input.filename, cancel);
    }
    if (fetched) continue;
    VQ_ERROR(log(), "Artifact download failed", {"task_id", m.task_id},
             {"artifact_id", input.artifact_id}, {"error", fetched.error().chain()});
    if (networking::is_cancelled(fetched.error())) co_return cancelled_during_transfer(m.runtime);
    co_return task_error(networking::is_corrupt_artifact(fetched.error())
                             ? TaskFailure::kArtifactCorrupt
                             : TaskFailure::kExecutionFailed,
                         "artifact download failed: " + fetched.error().message());
  }
  co_return executor::whole_ms(Clock::now() - start);
}

// Runs the task in its runtime with its lines forwarded as job.log frames. The forwarder ends
// when the last sender of the log queue is dropped, which the executor's context owns; every
// line is queued before this returns, and so before the final report.
asio::awaitable<Result<executor::ExecutionOutcome>> execute(const TaskManifest& m,
                                                            const Workspace& ws,
                                                            const TaskDeps& deps,
                                                            base::Watch<bool>::Receiver cancel,
                                                            const Reporter& reporter) {
  auto ex = co_await asio::this_coro::executor;
  auto [log_tx, log_rx] = executor::LogQueue::make(ex);
  auto forwarded = std::make_shared<async::Wakeup>(ex);
  async::spawn_logged(ex, forward_task_logs(std::move(log_rx), reporter, forwarded), log(),
                      "Task log forwarder ended with an error");
  executor::ExecutionContext ctx;
  ctx.memory_limit_bytes = deps.config->memory_limit_bytes;
  ctx.task_dir = ws.task_dir;
  ctx.input_dir = ws.input_dir;
  ctx.output_path = ws.output_path;
  ctx.log_tx = std::move(log_tx);
  ctx.cancel = std::move(cancel);
  ctx.gpu_allowed = deps.config->gpu && m.resources.gpu != "none";
  // Lives in this frame for the whole run, so the run's watch never closes under it.
  auto suspension = control::task_board().suspension().subscribe();
  ctx.suspended = suspension.watch;
  auto result = co_await executor::execute_task(deps.executors, std::move(ctx), m);
  co_await forwarded->wait();
  if (!result) {
    const executor::FailureReport failure = executor::classify(result.error());
    VQ_WARN(log(), "Task execution failed", {"task_id", m.task_id}, {"code", failure.code},
            {"error", failure.message});
  }
  co_return result;
}

// Uploads the output the run left, if any.
asio::awaitable<Result<std::optional<protocol::ArtifactRef>>> upload_output(
    const TaskManifest& m, const Workspace& ws, const executor::ExecutionOutcome& outcome,
    const TaskDeps& deps, base::Watch<bool>::Receiver cancel) {
  if (!outcome.output_path) co_return std::optional<protocol::ArtifactRef>();
  auto uploaded = co_await deps.artifacts->upload_artifact(ws.task_dir, *outcome.output_path,
                                                           m.output_filename, m.job_id, cancel);
  if (uploaded) co_return std::optional<protocol::ArtifactRef>(std::move(uploaded).value());
  VQ_ERROR(log(), "Failed to upload output artifact", {"task_id", m.task_id},
           {"error", uploaded.error().chain()});
  if (networking::is_cancelled(uploaded.error())) co_return cancelled_during_transfer(m.runtime);
  co_return task_error(TaskFailure::kExecutionFailed,
                       "output upload failed: " + uploaded.error().message());
}

// Everything an admitted run does, in order; the first step that fails ends it.
asio::awaitable<Result<protocol::TaskCompletedPayload>> run_admitted(TaskLease& lease,
                                                                     const TaskManifest& m,
                                                                     const TaskDeps& deps,
                                                                     const Reporter& reporter,
                                                                     Clock::time_point started) {
  auto ws = lease.make_workspace(m);
  if (!ws) co_return ws.error();
  auto download_ms = co_await download_inputs(m, *ws, deps, lease.cancel());
  if (!download_ms) co_return download_ms.error();
  auto outcome = co_await execute(m, *ws, deps, lease.cancel(), reporter);
  if (!outcome) co_return outcome.error();
  const auto upload_start = Clock::now();
  auto output = co_await upload_output(m, *ws, *outcome, deps, lease.cancel());
  if (!output) co_return output.error();
  const auto finished = Clock::now();
  protocol::TaskCompletedPayload done;
  done.job_id = m.job_id;
  done.task_id = m.task_id;
  done.worker_id = deps.config->worker_id;
  done.attempt = m.attempt;
  done.duration_ms = executor::whole_ms(finished - started);
  done.download_ms = *download_ms;
  done.compute_ms = outcome->compute_ms;
  done.upload_ms = executor::whole_ms(finished - upload_start);
  done.output = std::move(output).value();
  done.exit_code = outcome->exit_code;
  co_return done;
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
  const executor::FailureMeaning failed =
      executor::meaning(executor::FailureCode::kExecutionFailed);
  protocol::TaskFailedPayload minimal{
      protocol::bounded_text(job_id, kMaxFallbackIdBytes),
      protocol::bounded_text(task_id, kMaxFallbackIdBytes),
      worker_id,
      attempt,
      std::string(failed.wire),
      protocol::bounded_text(std::string("the task's ") + type +
                                 " report could not be encoded: " + frame.error().message(),
                             1024),
      failed.retryable};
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
  const TaskManifest& m = assign.manifest;
  const Reporter reporter{deps.reports, deps.config->worker_id, m.job_id, m.task_id, m.attempt,
                          m.runtime};
  // Held to the end: at shutdown the last flush waits for every runner's final report.
  const ReportRoute::Ticket ticket = deps.reports->open_ticket();
  const auto started = Clock::now();
  std::optional<control::BoardEntry> on_board;  // off the board once the runner is done
  auto lease = admit(assign, deps, on_board);
  if (!lease) {
    reporter.failed(lease.error());
    co_return;
  }
  reporter.progress("task.started",
                    protocol::TaskStartedPayload{m.job_id, m.task_id, deps.config->worker_id,
                                                 m.attempt, base::unix_time_ms()});
  metrics::task_started(m.runtime);
  auto done = co_await run_admitted(**lease, m, deps, reporter, started);
  // The one clean-up, before the final report, whatever the run came to.
  co_await (*lease)->end();
  if (done) {
    reporter.completed(*done);
  } else {
    reporter.failed(done.error());
  }
}

std::function<void(protocol::TaskAssignPayload)> task_launcher(asio::io_context& io,
                                                               TaskDeps deps) {
  return [&io, deps = std::move(deps)](protocol::TaskAssignPayload assign) {
    // Each task on a strand of its own: what it runs side by side (a run and its ticker, an
    // exit against a cancellation and a time limit) stops the other through cancellation
    // signals, which must not be emitted from one thread of the pool while the operation they
    // reach starts or finishes on another.
    async::spawn_logged(asio::make_strand(io), run_task(std::move(assign), deps), log(),
                        "Task runner ended with an error");
  };
}

}  // namespace velloquin::daemon
