// The one way an executor runs a child process: spawned, its output forwarded, watched for its
// exit, its active time, its memory, its workspace's size and the task's cancellation, and
// ended with its whole group. Executors keep only what differs: the command, its
// environment, how a run is suspended and what is said about each ending.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "executor/executor.hpp"
#include "executor/suspend.hpp"
#include "platform/child.hpp"
#include "platform/child_records.hpp"

namespace velloquin::executor {

// How a watched child's run ended.
struct ChildEnding {
  enum class Kind {
    kExited,       // by itself; `exit_code` says how
    kTimedOut,     // its active time passed the limit
    kCancelled,    // the task's cancellation came
    kOutOfMemory,  // its resident memory passed the limit; `bytes` is what it used
    kDiskLimit,    // the workspace grew past its limit; `bytes` is its size
    kWaitFailed,   // it exited but could not be collected; `detail` says why
  };
  Kind kind = Kind::kExited;
  int exit_code = 0;  // with kExited: the code, or -1 for an end by a signal
  std::uint64_t bytes = 0;
  std::string detail;
  std::string last_stderr;                    // the child's last non-blank line on stderr
  std::chrono::steady_clock::duration ran{};  // from the start to the end of the watch
};

struct ChildWatch {
  std::string task_id;
  std::uint64_t timeout_sec = 0;              // of active time; at least one second is given
  std::optional<std::uint64_t> memory_bytes;  // resident memory of the child, when watched
  SuspendTask suspend;                        // empty: stop and continue the child's group
  // Told of an ending the watch decided (every kind but kExited and kWaitFailed) before the run
  // is ended: the executor's own log line.
  std::function<void(const ChildEnding&, int pid)> announce;
  // Awaited after such an ending and before the child's group is killed.
  std::function<boost::asio::awaitable<void>()> before_kill;
  std::chrono::milliseconds drain_grace{5'000};  // for streams a background process keeps open
};

// Starts `command` and watches it as `watch` says, with ctx's cancellation, disk limit and
// process-group records; the output goes to ctx.log_tx, which is taken (the readers hold the
// only copies, so the log ends with them). Whatever ends the run, the child's whole group is
// killed and the child collected before this completes. An error: the child could not start.
boost::asio::awaitable<base::Result<ChildEnding>> run_child(platform::SpawnSpec command,
                                                            ExecutionContext& ctx,
                                                            ChildWatch watch);

// Runs a helper program (a container client's housekeeping) to its end within `bound`, its
// output read and dropped; past the bound its group is killed. Its exit code (-1 for a signal),
// nullopt when it was cut at the bound, or the error that kept it from starting.
boost::asio::awaitable<base::Result<std::optional<int>>> run_bounded(
    platform::SpawnSpec command, std::chrono::milliseconds bound);

// Records the child's process group in ctx.process_records, so that a later start can end it if
// this daemon dies first; an empty record when recording is off or failed (logged).
platform::ProcessGroupRecord record_process_group(const ExecutionContext& ctx, int pid,
                                                  const std::string& task_id);

// Bytes of the regular files under `dir` (links not followed, vanished entries skipped).
std::uint64_t tree_bytes(const std::filesystem::path& dir);

// Completes with the disk the task takes when a periodic check, run on ctx.blocking, finds it
// over ctx.disk_limit_bytes: ctx.task_dir's allocated blocks, and the files the processes of
// `pid`'s group hold open without a name. Never completes without a limit or a pool.
boost::asio::awaitable<std::uint64_t> disk_limit_exceeded(const ExecutionContext& ctx, int pid);

// "task exceeded its disk limit of N MiB".
std::string disk_limit_message(std::uint64_t limit_bytes);

}  // namespace velloquin::executor
