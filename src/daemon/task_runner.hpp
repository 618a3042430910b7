// The life of one assigned task: verify, admit, register, prepare, download, execute, upload,
// clean up and report exactly once.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/config.hpp"
#include "daemon/outgoing_queue.hpp"
#include "networking/artifacts.hpp"
#include "protocol/task_records.hpp"

namespace velloquin::executor {
struct ExecutorSet;
}
namespace velloquin::scheduler {
class ResourceGuard;
}

namespace velloquin::daemon {

class ActiveTaskMap;

struct TaskDeps {
  std::shared_ptr<const DaemonConfig> config;
  std::shared_ptr<const executor::ExecutorSet> executors;
  std::shared_ptr<scheduler::ResourceGuard> guard;
  std::shared_ptr<const networking::ArtifactClient> artifacts;
  std::shared_ptr<ActiveTaskMap> active_tasks;
};

// Runs one task to its single final report on `queue`. Never fails; spawn it detached.
boost::asio::awaitable<void> run_task(protocol::TaskAssignPayload assign, TaskDeps deps,
                                      QueueSender queue);

// A log line as it goes on the wire: at most 4096 bytes, cut on a character boundary, with
// "...[truncated]" appended when it was cut.
std::string cut_log_line(std::string line);

// True when `task_id` can name a directory under tasks/ (not empty, ".", ".." or a path).
bool is_safe_task_id(std::string_view task_id);

}  // namespace velloquin::daemon
