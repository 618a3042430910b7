// The life of one assigned task: verify, admit, register, prepare, download, execute, upload,
// clean up and report exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/config.hpp"
#include "networking/artifact_transfer.hpp"
#include "protocol/json_value.hpp"
#include "protocol/task_records.hpp"

namespace boost::asio {
class io_context;
}
namespace velloquin::executor {
struct ExecutorSet;
}
namespace velloquin::scheduler {
class ResourceGuard;
}

namespace velloquin::daemon {

class ActiveTaskMap;
class ReportRoute;

struct TaskDeps {
  std::shared_ptr<const DaemonConfig> config;
  std::shared_ptr<const executor::ExecutorSet> executors;
  std::shared_ptr<scheduler::ResourceGuard> guard;
  std::shared_ptr<const networking::ArtifactClient> artifacts;
  std::shared_ptr<ActiveTaskMap> active_tasks;
  std::shared_ptr<ReportRoute> reports;
};

// Runs one task to its single final report through `deps.reports`. An assignment of a run
// (task id and attempt) that is already running is ignored: it is logged and reports nothing.
// Never fails; spawn it detached.
boost::asio::awaitable<void> run_task(protocol::TaskAssignPayload assign, TaskDeps deps);

// What the session calls with each assignment: spawns run_task on `io` and returns at once; an
// exception that escapes a runner is logged.
std::function<void(protocol::TaskAssignPayload)> task_launcher(boost::asio::io_context& io,
                                                               TaskDeps deps);

// A log line as it goes on the wire: valid UTF-8 (ill-formed bytes replaced), at most 4096
// bytes cut on a character boundary, with "...[truncated]" appended when it was cut.
std::string cut_log_line(std::string line);

// Failure messages carry outside text (server answers, names from the manifest); they are cut
// to this many bytes so that a report always fits a frame.
inline constexpr std::size_t kMaxFailureMessageBytes = 8192;

// The encoded frame of a final report of the run (job_id, task_id, attempt). A report that
// cannot be encoded (its frame would be over the frame cap) becomes a minimal task.failed of
// the same run, with over-long ids cut, and is logged; empty only if even that fails.
std::string final_report_frame(const std::string& worker_id, const char* type,
                               protocol::JsonValue payload, const std::string& job_id,
                               const std::string& task_id, std::uint32_t attempt);

// True when `task_id` can name a directory under tasks/ (not empty, ".", ".." or a path).
bool is_safe_task_id(std::string_view task_id);

}  // namespace velloquin::daemon
