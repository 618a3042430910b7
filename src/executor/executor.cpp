// Dispatch by runtime, task_meta.json and the shared helpers.
#include "executor/executor.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "executor/container.hpp"
#include "executor/python.hpp"
#include "executor/wasm.hpp"

namespace velloquin::executor {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// Maps a run's ending to the failure code sent out. A trap is a timeout only when it is the epoch
// deadline; other traps, memory kills and plain failures all become an execution failure.
FailureCode verdict(const Ending& ending) {
  switch (ending.kind) {
    case RunEnding::kNotImplemented:
      return FailureCode::kNotImplemented;
    case RunEnding::kTimedOut:
      return FailureCode::kTimeout;
    case RunEnding::kCancelled:
      return FailureCode::kCancelled;
    case RunEnding::kTrapped:
      // The epoch deadline is the WebAssembly run's time limit.
      if (ending.trap == wasm::TrapKind::kEpochDeadline) return FailureCode::kTimeout;
      break;
    case RunEnding::kOutOfMemory:
    case RunEnding::kFailed:
      break;
  }
  return FailureCode::kExecutionFailed;
}

// A trap's code: past every RunEnding, one value per trap kind (0: a trap of unknown kind).
constexpr int kTrapBase = 256;

// Error category for run endings: values below kTrapBase are RunEnding values, values from
// kTrapBase up are traps.
class RunEndingCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "run ending"; }
  std::string message(int value) const override {
    // Exactly kTrapBase reads "trapped"; above it the trap kind is value minus kTrapBase.
    if (value >= kTrapBase) {
      return value == kTrapBase ? "trapped"
                                : wasm::describe(static_cast<wasm::TrapKind>(value - kTrapBase));
    }
    switch (static_cast<RunEnding>(value)) {
      case RunEnding::kNotImplemented:
        return "not implemented";
      case RunEnding::kTimedOut:
        return "timed out";
      case RunEnding::kCancelled:
        return "cancelled";
      case RunEnding::kOutOfMemory:
        return "out of memory";
      case RunEnding::kTrapped:
        return "trapped";
      case RunEnding::kFailed:
        break;
    }
    return "failed";
  }
};

}  // namespace

// The pair is deliberately never freed, so the sender is never destroyed and the receiver never
// closes; returns a copy of the receiver, whose value stays false.
base::Watch<bool>::Receiver never_suspended() {
  // Never destroyed and never set: copies made at exit still find it, and it never closes.
  static auto* const watch = new std::pair<base::Watch<bool>::Sender, base::Watch<bool>::Receiver>(
      base::Watch<bool>::make(false));
  return watch->second;
}

// The wire name and whether the coordinator may retry: only NO_ELIGIBLE_WORKER, ARTIFACT_CORRUPT
// and EXECUTION_FAILED are retryable.
FailureMeaning meaning(FailureCode code) {
  switch (code) {
    case FailureCode::kInvalidSignature:
      return {"INVALID_SIGNATURE", false};
    case FailureCode::kNoEligibleWorker:
      return {"NO_ELIGIBLE_WORKER", true};
    case FailureCode::kArtifactCorrupt:
      return {"ARTIFACT_CORRUPT", true};
    case FailureCode::kCancelled:
      return {"CANCELLED", false};
    case FailureCode::kTimeout:
      return {"TIMEOUT", false};
    case FailureCode::kNotImplemented:
      return {"NOT_IMPLEMENTED", false};
    case FailureCode::kExecutionFailed:
      break;
  }
  return {"EXECUTION_FAILED", true};
}

// Cancellation code with a runtime-specific message; any runtime other than "wasm" and "container"
// gets the generic one.
Error cancellation_error(std::string_view runtime) {
  if (runtime == "wasm")
    return run_error(RunEnding::kCancelled, "WASM task was cancelled by coordinator");
  if (runtime == "container") return run_error(RunEnding::kCancelled, "container task cancelled");
  return run_error(RunEnding::kCancelled, "task was cancelled by coordinator");
}

// A single static instance, since error codes compare categories by identity.
const std::error_category& run_ending_category() {
  static const RunEndingCategory category;
  return category;
}

Error run_error(RunEnding ending, std::string message) {
  // A trap without a kind is encoded as kTrapBase, so ending_of still reads it back as kTrapped.
  if (ending == RunEnding::kTrapped) return trap_error(std::nullopt, std::move(message));
  return Error(std::move(message),
               std::error_code(static_cast<int>(ending), run_ending_category()));
}

Error run_failed(std::string message) { return run_error(RunEnding::kFailed, std::move(message)); }

Error trap_error(std::optional<wasm::TrapKind> kind, std::string message) {
  // A known trap kind k gets kTrapBase plus k; an absent kind gets kTrapBase itself.
  const int value = kTrapBase + (kind ? static_cast<int>(*kind) : 0);
  return Error(std::move(message), std::error_code(value, run_ending_category()));
}

Ending ending_of(const Error& error) {
  // Searches the error's chain for the first error of this category; an error from elsewhere gives
  // a default Ending.
  const Error* found = error.find(run_ending_category());
  if (found == nullptr) return {};
  const std::error_code code = found->code();
  // Decodes in the same way trap_error encodes: above kTrapBase a trap with its kind, kTrapBase a
  // trap of unknown kind, anything lower a RunEnding.
  if (code.value() > kTrapBase) {
    return {RunEnding::kTrapped, static_cast<wasm::TrapKind>(code.value() - kTrapBase)};
  }
  if (code.value() == kTrapBase) return {RunEnding::kTrapped, std::nullopt};
  return {static_cast<RunEnding>(code.value()), std::nullopt};
}

FailureReport classify(const Error& error) {
  const FailureMeaning m = meaning(verdict(ending_of(error)));
  // The message is the wire name, ": " and the whole error chain; exit status 3 gives
  // "EXECUTION_FAILED: container exited with status 3", retryable.
  return FailureReport{m.wire, std::string(m.wire) + ": " + error.chain(), m.retryable};
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Truncates to whole milliseconds and clamps a negative duration to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t effective_memory_bytes(const ExecutionContext& ctx,
                                     const protocol::TaskManifest& manifest) {
  const std::uint64_t declared = manifest.resources.memory_bytes;
  // The smaller of the worker's limit and the declared memory; without a limit the declared value
  // is used as it stands.
  return ctx.memory_limit_bytes ? std::min(*ctx.memory_limit_bytes, declared) : declared;
}

Result<fs::path> write_task_meta(const protocol::TaskManifest& manifest,
                                 const ExecutionContext& ctx) {
  const fs::path path = ctx.task_dir / "task_meta.json";
  const std::string input_dir = ctx.input_dir.string();
  const std::string output_path = ctx.output_path.string();
  // Both paths are checked for valid UTF-8 before anything is written, so no partial file results
  // from a bad path.
  if (!base::is_valid_utf8(input_dir) || !base::is_valid_utf8(output_path)) {
    return Error("path contains invalid UTF-8 characters");
  }
  nlohmann::json meta = nlohmann::json::object();
  meta["args"] = manifest.args;
  meta["attempt"] = manifest.attempt;
  meta["entrypoint"] = manifest.entrypoint;
  meta["inputDir"] = input_dir;
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& ref : manifest.inputs) inputs.push_back(protocol::to_json(ref));
  meta["inputs"] = std::move(inputs);
  meta["jobId"] = manifest.job_id;
  meta["metadata"] = manifest.metadata ? *manifest.metadata : nlohmann::json(nullptr);
  meta["outputPath"] = output_path;
  meta["roomId"] = manifest.room_id;
  meta["taskId"] = manifest.task_id;
  const std::string text = meta.dump(2);
  // Truncates any earlier file of the same name; the stream state is read after close so a failure
  // while flushing is also caught.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    const std::error_code ec(errno, std::generic_category());
    return Error(ec.message(), ec);
  }
  return path;
}

std::optional<Error> task_meta_failure(std::string_view runtime, const Error& error) {
  // Only python and gpu tasks fail on a meta write error; for every other runtime the error is
  // dropped and the task goes on.
  if (runtime != "python" && runtime != "gpu") return std::nullopt;
  return run_failed("failed to write task meta: " + error.message());
}

std::optional<std::string> isolation_refusal(const TaskIsolation& isolation,
                                             std::string_view runtime) {
  // Refuses only in strict mode and only for python and gpu tasks; otherwise, or when no layer is
  // missing, nullopt lets the task run.
  if (isolation.mode != platform::IsolationMode::kStrict) return std::nullopt;
  if (runtime != "python" && runtime != "gpu") return std::nullopt;
  const auto missing =
      platform::missing_layers(platform::describe_host_layers(isolation.layers, isolation.network));
  if (missing.empty()) return std::nullopt;
  std::string text = "task isolation is strict and this system lacks ";
  // Missing layers are joined with ", ", for instance "lacks a, b; python tasks are not run here".
  for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
  return text + "; " + std::string(runtime) + " tasks are not run here";
}

boost::asio::awaitable<ExecutionResult> execute_task(std::shared_ptr<const ExecutorSet> set,
                                                     ExecutionContext ctx,
                                                     protocol::TaskManifest manifest) {
  // Set-wide settings overwrite whatever the caller put in these fields, so every executor sees
  // the worker's own limits, id and hardening.
  ctx.disk_limit_bytes = set->disk_limit_bytes;
  ctx.blocking = set->blocking;
  ctx.worker_id = set->worker_id;
  ctx.process_records = set->process_records;
  ctx.process_record_key = set->process_record_key;
  ctx.isolation = set->isolation;
  ctx.container_hardening = set->container_hardening;
  const std::string runtime = manifest.runtime;
  if (runtime == "python") {
    if (!set->python) {
      // A missing Python runtime is a plain, retryable failure, so another worker may take the
      // task.
      co_return run_error(RunEnding::kFailed,
                          "Python + NumPy runtime is not available on this worker");
    }
    co_return co_await run_python(*set->python, std::move(ctx), std::move(manifest));
  }
  if (runtime == "gpu") {
    // The gpu runtime is called even when no Python runtime exists; run_gpu receives set->python
    // as it is.
    co_return co_await run_gpu(set->python, std::move(ctx), std::move(manifest));
  }
  if (runtime == "wasm") {
    if (!set->wasm_engine) {
      co_return run_error(RunEnding::kFailed,
                          "the WebAssembly engine is not initialized on this worker");
    }
    co_return co_await run_wasm(set->wasm_engine, std::move(ctx), std::move(manifest));
  }
  if (runtime == "container") {
    if (!set->container) {
      // A missing container daemon is NOT_IMPLEMENTED, which is not retryable, and names the task.
      co_return run_error(RunEnding::kNotImplemented,
                          "No running OCI container daemon (docker/podman) detected on this "
                          "worker for task " +
                              manifest.task_id);
    }
    co_return co_await run_container(*set->container, std::move(ctx), std::move(manifest));
  }
  // Any other runtime name also ends as NOT_IMPLEMENTED, quoting the name.
  co_return run_error(RunEnding::kNotImplemented,
                      "runtime '" + runtime + "' is not implemented yet");
}

}  // namespace velloquin::executor
