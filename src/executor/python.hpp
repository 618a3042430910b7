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

// An entrypoint that stays inside the input directory: relative, no ".." component.
bool is_contained_relative_path(std::string_view path);

}  // namespace velloquin::executor
