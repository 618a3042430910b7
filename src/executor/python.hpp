// The Python executor (and the GPU dispatcher on top of it): a script from the task's inputs
// run by the verified interpreter, watched for exit, time, memory and cancellation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "executor/executor.hpp"
#include "platform/child_records.hpp"

namespace velloquin::executor {

boost::asio::awaitable<ExecutionResult> run_python(std::filesystem::path interpreter,
                                                   ExecutionContext ctx,
                                                   protocol::TaskManifest manifest);

boost::asio::awaitable<ExecutionResult> run_gpu(std::optional<std::filesystem::path> interpreter,
                                                ExecutionContext ctx,
                                                protocol::TaskManifest manifest);

// Reads `name` from the daemon's environment; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The child's whole environment as NAME=VALUE, in the order it is built (later entries of the
// same name replace earlier ones).
std::vector<std::string> python_environment(const ExecutionContext& ctx,
                                            const protocol::TaskManifest& manifest,
                                            const std::filesystem::path& task_meta,
                                            const EnvLookup& host_env);

// ceil(cpu), at least 1 (also for NaN), at most 4294967295.
std::uint64_t thread_count(double cpu);

// Records the child's process group in ctx.process_records, so that a later start can end it if
// this daemon dies first; an empty record when recording is off or failed (logged).
platform::ProcessGroupRecord record_process_group(const ExecutionContext& ctx, int pid,
                                                  const std::string& task_id);

// Bytes of the regular files under `dir` (links not followed, vanished entries skipped).
std::uint64_t tree_bytes(const std::filesystem::path& dir);

// Completes with the workspace's size when a periodic check, run on ctx.blocking, finds
// ctx.task_dir over ctx.disk_limit_bytes; never completes without a limit or a pool.
boost::asio::awaitable<std::uint64_t> disk_limit_exceeded(const ExecutionContext& ctx);

// "task exceeded its disk limit of N MiB".
std::string disk_limit_message(std::uint64_t limit_bytes);

// An entrypoint that stays inside the input directory: relative, no ".." component.
bool is_contained_relative_path(std::string_view path);

}  // namespace velloquin::executor
