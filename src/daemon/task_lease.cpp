// Admission, the workspace and the release of everything a run held.
#include "daemon/task_lease.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/async.hpp"
#include "base/uuid.hpp"
#include "daemon/active_tasks.hpp"
#include "daemon/leftovers.hpp"
#include "daemon/task_failure.hpp"
#include "daemon/trash.hpp"
#include "executor/executor.hpp"
#include "networking/artifact_transfer.hpp"
#include "platform/files.hpp"

namespace velloquin::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using scheduler::Admission;

namespace {

// A task may leave links and read-only entries behind: neither may stop or redirect the removal.
void remove_quietly(const fs::path& dir) { (void)platform::remove_tree(dir); }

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
  static Trash bin([](const fs::path& path) { return platform::remove_tree(path).has_value(); });
  bin.empty(entry);
}

Result<void> create_workspace(const protocol::TaskManifest& m, const Workspace& ws) {
  if (!is_safe_task_id(m.task_id)) {
    return Error("invalid task id '" + m.task_id + "': it must be usable as a folder name");
  }
  if (!networking::is_plain_file_name(m.output_filename)) {
    return Error("invalid output file name '" + m.output_filename +
                 "': it must be a plain file name");
  }
  std::error_code ec;
  fs::create_directories(ws.task_dir.parent_path(), ec);
  if (ec) return Error(ec.message(), ec);
  if (!fs::create_directory(ws.task_dir, ec)) {
    if (ec) return Error(ec.message(), ec);
    return Error("the folder " + ws.task_dir.string() + " already exists");
  }
  for (const fs::path& dir : {ws.input_dir, ws.output_path.parent_path()}) {
    fs::create_directory(dir, ec);
    if (ec) {
      remove_quietly(ws.task_dir);  // ours: made just above
      return Error(ec.message(), ec);
    }
  }
  return {};
}

}  // namespace

TaskLease::TaskLease(const TaskDeps& deps, scheduler::RunKey run)
    : deps_(deps), run_(std::move(run)) {}

Result<std::unique_ptr<TaskLease>> TaskLease::take(const TaskDeps& deps,
                                                   const protocol::TaskManifest& m) {
  std::unique_ptr<TaskLease> lease(new TaskLease(deps, {m.task_id, m.attempt}));
  switch (deps.guard->try_reserve(lease->run_, m.resources.cpu, m.resources.memory_bytes)) {
    case Admission::kAdmitted:
      lease->reserved_ = true;
      break;
    case Admission::kFull:
      return task_error(TaskFailure::kNoEligibleWorker,
                        "Worker local resource limits currently full");
    case Admission::kAlreadyReserved:  // the same run admitted meanwhile
      return task_error(TaskFailure::kDuplicate, "the run is already reserved");
  }
  auto [cancel_tx, cancel_rx] = base::Watch<bool>::make(false);
  lease->cancel_ = std::move(cancel_rx);
  lease->registered_ = deps.active_tasks->insert(lease->run_, m.job_id, std::move(cancel_tx));
  if (!lease->registered_) {  // the guard admitted it, so this cannot happen
    return task_error(TaskFailure::kDuplicate, "the run is already registered");
  }
  return lease;
}

Result<Workspace> TaskLease::make_workspace(const protocol::TaskManifest& m) {
  // The folder's name comes from the coordinator: an unsafe one is never joined to a path, so
  // clean-up cannot reach outside tasks/.
  Workspace ws;
  if (is_safe_task_id(m.task_id)) {
    ws.task_dir =
        deps_.config->work_dir / "tasks" / (m.task_id + "-attempt-" + std::to_string(m.attempt));
    ws.input_dir = ws.task_dir / "inputs";
    ws.output_path = ws.task_dir / "outputs" / m.output_filename;
  }
  if (auto made = create_workspace(m, ws); !made) {
    return task_error(TaskFailure::kExecutionFailed,
                      "failed to prepare task workspace: " + made.error().message());
  }
  workspace_ = ws.task_dir;
  return ws;
}

std::optional<fs::path> TaskLease::release() {
  if (reserved_) deps_.guard->release(run_);
  if (registered_) deps_.active_tasks->remove(run_);
  reserved_ = registered_ = false;
  return std::exchange(workspace_, std::nullopt);
}

TaskLease::~TaskLease() {
  if (auto dir = release()) remove_quietly(*dir);
}

asio::awaitable<void> TaskLease::end() {
  std::optional<fs::path> dir = release();
  if (!dir) co_return;
  asio::thread_pool* blocking = deps_.executors->blocking;
  if (blocking == nullptr) {
    remove_quietly(*dir);
    co_return;
  }
  static const std::string prefix = base::new_uuid_v4() + "-";
  static std::atomic<std::uint64_t> counter{0};
  const fs::path trash = trash_dir(*deps_.config);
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

}  // namespace velloquin::daemon
