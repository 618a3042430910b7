// What every executor shares: the set of runtimes, the per-task context, outcomes and errors,
// the captured output lines, and the dispatch by the manifest's runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "base/result.hpp"
#include "base/watch.hpp"
#include "hardware/discovery.hpp"
#include "platform/confine.hpp"
#include "protocol/task_records.hpp"
#include "wasm/types.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velloquin::executor {

struct TaskLogLine {
  std::string stream;  // "stdout" or "stderr"
  std::string line;    // without its terminator
};

using LogQueue = async::Queue<TaskLogLine>;

// How Python and GPU tasks are confined; WebAssembly confines itself and containers have their
// runtime's own walls (ContainerHardening).
struct TaskIsolation {
  platform::IsolationMode mode = platform::IsolationMode::kOff;
  platform::IsolationLayers layers;  // what this system offers, probed at start
  bool network = false;              // the owner gives Python tasks the network back
  std::vector<std::filesystem::path> runtime_paths;  // the interpreter's prefixes and sys.path
  std::string python_version;                        // "3.11.2": its /etc folder is read
  std::vector<std::filesystem::path> devices;        // accelerator device nodes, for GPU tasks
};

// The refusal of a task of `runtime` by a strict daemon on a system missing a layer (one
// message naming what is missing); nullopt: the task may run. Pure.
std::optional<std::string> isolation_refusal(const TaskIsolation& isolation,
                                             std::string_view runtime);

// Flags every container run gets on top of its caps and mounts.
struct ContainerHardening {
  std::uint64_t pids_limit = 256;
  bool read_only_root = true;  // with a writable /tmp tmpfs
};

// A watch that always reads false, for runs no one suspends.
base::Watch<bool>::Receiver never_suspended();

struct ExecutionContext {
  std::optional<std::uint64_t> memory_limit_bytes;
  std::filesystem::path task_dir;
  std::filesystem::path input_dir;
  std::filesystem::path output_path;
  LogQueue::Sender log_tx;
  base::Watch<bool>::Receiver cancel;
  // True while the daemon holds back work: the run is suspended and its time limit stands still.
  base::Watch<bool>::Receiver suspended = never_suspended();
  bool gpu_allowed = false;
  // Filled from the executor set by execute_task.
  std::optional<std::uint64_t> disk_limit_bytes;  // largest size of task_dir
  boost::asio::thread_pool* blocking = nullptr;
  std::string worker_id;
  std::filesystem::path process_records;  // where running process groups are recorded
  std::string process_record_key;         // seals those records
  TaskIsolation isolation;
  ContainerHardening container_hardening;
};

struct ExecutionOutcome {
  std::optional<std::filesystem::path> output_path;
  std::uint64_t compute_ms = 0;
  std::int32_t exit_code = 0;
};

// How a run ended other than by success. Executors say what happened as the code of the
// base::Error they return (run_error, trap_error); `classify` alone decides what it means for
// the coordinator. The message is for people and never searched.
enum class RunEnding {
  kNotImplemented = 1,  // the runtime is not offered by this worker
  kTimedOut,            // the time limit passed and the run was ended
  kCancelled,           // the task's cancellation ended the run
  kFailed,              // anything else: bad input, a failed spawn, a non-zero exit
  kOutOfMemory,         // the run used more memory than it may
  kTrapped,             // a WebAssembly trap; the error's code says which
};

// The category of the codes run_error and trap_error give.
const std::error_category& run_ending_category();

base::Error run_error(RunEnding ending, std::string message);
// run_error(RunEnding::kFailed, message): the ending of most refusals and failures.
base::Error run_failed(std::string message);
// A trap of `kind` (unknown: nullopt).
base::Error trap_error(std::optional<wasm::TrapKind> kind, std::string message);

// What an error says of the run's ending; kFailed for an error of any other category.
struct Ending {
  RunEnding kind = RunEnding::kFailed;
  std::optional<wasm::TrapKind> trap;  // with kTrapped
};
Ending ending_of(const base::Error& error);

// The closed table of failure codes the coordinator understands, each with whether another
// worker may try the task again. The one place either is written.
enum class FailureCode {
  kInvalidSignature,
  kNoEligibleWorker,
  kArtifactCorrupt,
  kCancelled,
  kTimeout,
  kNotImplemented,
  kExecutionFailed,
};
struct FailureMeaning {
  std::string_view wire;  // the code as it goes out
  bool retryable = false;
};
FailureMeaning meaning(FailureCode code);

// The error a run ended by its task's cancellation gives, whichever step it was in.
base::Error cancellation_error(std::string_view runtime);

// What the coordinator is told about a run that did not succeed.
struct FailureReport {
  std::string_view code;  // from the closed table of failure codes
  std::string message;
  bool retryable = false;
};

// The one decision on what an executor's ending means: the code, "<code>: <message>" and whether
// another worker may try again. The ending is found anywhere in the error's chain; the message is
// the whole chain. Pure.
FailureReport classify(const base::Error& error);

using ExecutionResult = base::Result<ExecutionOutcome>;

// Opaque handle of the shared WebAssembly engine (made by the wasm executor).
class WasmRuntime;

struct ExecutorSet {
  boost::asio::thread_pool* blocking = nullptr;  // for WebAssembly runs; outlives the set
  std::optional<std::filesystem::path> python;
  std::optional<hardware::ContainerRuntime> container;
  std::shared_ptr<const WasmRuntime> wasm_engine;
  std::optional<std::uint64_t> disk_limit_bytes;  // per task workspace
  std::string worker_id;                          // part of container names
  std::filesystem::path process_records;          // empty: process groups are not recorded
  std::string process_record_key;                 // seals the records
  TaskIsolation isolation;
  ContainerHardening container_hardening;
};

// The smaller of the worker's memory limit and the task's declared memory.
std::uint64_t effective_memory_bytes(const ExecutionContext& ctx,
                                     const protocol::TaskManifest& manifest);

// Writes task_meta.json (two-space pretty print, keys in byte order) into the task directory
// and returns its path.
base::Result<std::filesystem::path> write_task_meta(const protocol::TaskManifest& manifest,
                                                    const ExecutionContext& ctx);

// What a failed write of task_meta.json means for a task of `runtime`: the task fails where its
// program is handed the file (Python and GPU); WebAssembly modules and containers never see the
// task folder, so for them it is no failure (nullopt).
std::optional<base::Error> task_meta_failure(std::string_view runtime, const base::Error& error);

// Runs the task in the runtime its manifest names. Every ending is a value; the context (and
// with it every copy of log_tx the executor made) is released before this completes.
boost::asio::awaitable<ExecutionResult> execute_task(std::shared_ptr<const ExecutorSet> set,
                                                     ExecutionContext ctx,
                                                     protocol::TaskManifest manifest);

// Whole milliseconds of `d` (truncated).
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

}  // namespace velloquin::executor
