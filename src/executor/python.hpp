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

// What a confined Python or GPU task may reach: the interpreter and its libraries read and
// executed, the system files an interpreter reads, its inputs read, its workspace (with its
// private temporary folder) read and written, /dev/null and its like, and for a GPU task the
// accelerator nodes. Nothing else of the machine. Pure.
platform::Confinement python_confinement(const ExecutionContext& ctx,
                                         const std::filesystem::path& interpreter, bool gpu);

// The task's private temporary folder (TMPDIR of a confined task), inside its workspace.
std::filesystem::path task_temp_dir(const ExecutionContext& ctx);

// ceil(cpu), at least 1 (also for NaN), at most 4294967295.
std::uint64_t thread_count(double cpu);

// An entrypoint that stays inside the input directory: relative, no ".." component.
bool is_contained_relative_path(std::string_view path);

}  // namespace velloquin::executor
