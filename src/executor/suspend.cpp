// Time limits that pause with the task.
#include "executor/suspend.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/log.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

const base::Logger& log() { return base::logger("velloquin_daemon::executor"); }

}  // namespace

void log_suspension(const std::string& task_id, bool suspended) {
  if (suspended) {
    VQ_INFO(log(), "Task suspended while the daemon holds back work", {"task_id", task_id});
  } else {
    VQ_INFO(log(), "Task resumed", {"task_id", task_id});
  }
}

// Each pass first brings the task in line with the watch, then either waits for a change while
// suspended or races the timer against a change for the time still left. Running time is
// subtracted only when a change wins the race, so suspended spans never count. With a 1000 ms
// limit and a suspension after 100 ms, left becomes 900 ms, and after the task resumes the timer
// runs for 900 ms.
asio::awaitable<void> active_time_limit(Clock::duration limit,
                                        base::Watch<bool>::Receiver suspended, SuspendTask apply,
                                        std::string task_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::duration left = limit;
  bool applied = false;
  while (true) {
    const bool now = suspended.get();
    if (now != applied) {
      co_await apply(now);
      applied = now;
      log_suspension(task_id, now);
      continue;  // the state may have changed again meanwhile
    }
    if (now) {
      co_await async::wait_changed(suspended);
      continue;
    }
    const auto start = Clock::now();
    timer.expires_after(left);
    auto which = co_await (timer.async_wait(asio::use_awaitable) || async::wait_changed(suspended));
    // The timer won, so the whole remaining time passed without interruption.
    if (which.index() == 0) co_return;
    left -= Clock::now() - start;
    if (left <= Clock::duration::zero()) co_return;
  }
}

asio::awaitable<void> active_time_limit(std::uint64_t secs, base::Watch<bool>::Receiver suspended,
                                        SuspendTask apply, std::string task_id) {
  // The cap of about a century keeps a huge value such as UINT64_MAX from overflowing the
  // conversion to a steady_clock duration.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(secs, 100ull * 365 * 86400));
  co_await active_time_limit(limit, std::move(suspended), std::move(apply), std::move(task_id));
}

}  // namespace velloquin::executor
