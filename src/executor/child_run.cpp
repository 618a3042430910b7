// Running a watched child: the race of its exit against every limit, then one way of ending it.
#include "executor/child_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "executor/output_readers.hpp"
#include "executor/waits.hpp"
#include "platform/files.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kMemoryPoll{500};
constexpr std::chrono::milliseconds kDiskPoll{1'000};

const base::Logger& log() { return base::logger("velloquin_daemon::executor"); }

asio::awaitable<std::uint64_t> memory_exceeded(const platform::Child& child,
                                               std::optional<std::uint64_t> limit) {
  if (!limit) {
    co_await forever();
    co_return 0;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    if (auto rss = child.resident_bytes(); rss && *rss > *limit) co_return *rss;
    t.expires_after(kMemoryPoll);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> suspend_group(platform::Child& child, bool suspend) {
  child.suspend_tree(suspend);
  co_return;
}

// Waits for a killed child to exit; a wait that fails leaves the reap below to block briefly.
asio::awaitable<void> exit_after_kill(platform::Child& child) {
  try {
    co_await child.exited();
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace

platform::ProcessGroupRecord record_process_group(const ExecutionContext& ctx, int pid,
                                                  const std::string& task_id) {
  if (ctx.process_records.empty()) return {};
  auto made = platform::ProcessGroupRecord::create(ctx.process_records, pid, ctx.process_record_key,
                                                   ctx.task_dir);
  if (!made) {
    VQ_WARN(log(), "Could not record the task's process group", {"task_id", task_id},
            {"error", made.error().chain()});
    return {};
  }
  return std::move(made).value();
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

asio::awaitable<std::uint64_t> disk_limit_exceeded(const ExecutionContext& ctx, int pid) {
  if (!ctx.disk_limit_bytes || ctx.blocking == nullptr) {
    co_await forever();
    co_return 0;
  }
  const std::uint64_t limit = *ctx.disk_limit_bytes;
  const fs::path dir = ctx.task_dir;
  asio::thread_pool& pool = *ctx.blocking;
  // Named before the co_await: GCC 12 destroys a temporary closure there twice.
  // What the disk gives the task: its workspace's blocks (folders, preallocations, and what
  // it hid in folders it made unreadable included) and the files it still holds open after
  // removing their names.
  const auto measure = [dir, pid] {
    return platform::allocated_bytes(dir) +
           platform::unlinked_open_bytes(platform::processes_of_group(pid));
  };
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    t.expires_after(kDiskPoll);
    co_await t.async_wait(asio::use_awaitable);
    const std::uint64_t used = co_await async::run_blocking(pool, measure);
    if (used > limit) co_return used;
  }
}

std::string disk_limit_message(std::uint64_t limit_bytes) {
  return "task exceeded its disk limit of " + std::to_string(limit_bytes / 1'048'576) + " MiB";
}

asio::awaitable<base::Result<std::optional<int>>> run_bounded(platform::SpawnSpec command,
                                                              std::chrono::milliseconds bound) {
  auto ex = co_await asio::this_coro::executor;
  auto spawned = platform::Child::spawn(ex, command);
  if (!spawned) co_return spawned.error();
  platform::Child child = std::move(spawned).value();
  OutputReaders output(ex, child.take_stdout(), child.take_stderr(), LogQueue::Sender());
  auto ended = co_await (child.exited() || async::sleep_for(bound));
  if (ended.index() != 0) {
    child.kill_tree();
    co_await exit_after_kill(child);
  }
  auto status = child.reap();
  co_await output.drain(std::chrono::milliseconds(500));
  if (ended.index() != 0) co_return std::optional<int>();
  if (!status) co_return status.error();
  co_return std::optional<int>(*status);
}

asio::awaitable<base::Result<ChildEnding>> run_child(platform::SpawnSpec command,
                                                     ExecutionContext& ctx, ChildWatch watch) {
  auto ex = co_await asio::this_coro::executor;
  const auto started = Clock::now();
  auto spawned = platform::Child::spawn(ex, command);
  if (!spawned) co_return spawned.error();
  platform::Child child = std::move(spawned).value();
  const int pid = child.id();
  VQ_DEBUG(log(), "Spawned task process", {"pid", pid}, {"task_id", watch.task_id});
  // Kept until the group has been ended below; a daemon that dies first leaves it for the next
  // start to end the group with.
  const platform::ProcessGroupRecord record = record_process_group(ctx, pid, watch.task_id);
  OutputReaders readers(ex, child.take_stdout(), child.take_stderr(), std::move(ctx.log_tx));

  SuspendTask suspend = watch.suspend;
  if (!suspend) suspend = [&child](bool s) { return suspend_group(child, s); };
  auto event = co_await (child.exited() ||
                         active_time_limit(std::max<std::uint64_t>(watch.timeout_sec, 1),
                                           ctx.suspended, suspend, watch.task_id) ||
                         memory_exceeded(child, watch.memory_bytes) ||
                         disk_limit_exceeded(ctx, pid) || wait_cancelled(ctx.cancel));

  ChildEnding end;
  if (event.index() == 0) {
    // The child has exited but stays unreaped (its id, and so its group's, cannot be reused)
    // while the readers catch what its background processes still write. Then whatever is left
    // of its group is ended with it.
    co_await readers.drain(watch.drain_grace);
    child.kill_tree();
    if (auto status = child.reap()) {
      end.exit_code = *status;
    } else {
      end.kind = ChildEnding::Kind::kWaitFailed;
      end.detail = status.error().message();
    }
  } else {
    using Kind = ChildEnding::Kind;
    constexpr Kind kinds[] = {Kind::kExited, Kind::kTimedOut, Kind::kOutOfMemory, Kind::kDiskLimit,
                              Kind::kCancelled};
    end.kind = kinds[event.index()];
    if (event.index() == 2) end.bytes = std::get<2>(event);
    if (event.index() == 3) end.bytes = std::get<3>(event);
    if (watch.announce) watch.announce(end, pid);
    if (watch.before_kill) co_await watch.before_kill();
    child.kill_tree();
    co_await exit_after_kill(child);
    (void)child.reap();
    co_await readers.drain(watch.drain_grace);
  }
  end.last_stderr = readers.last_stderr_line();
  end.ran = Clock::now() - started;
  co_return end;
}

}  // namespace velloquin::executor
