// The active-hours timer.
#include "control/schedule.hpp"

#include <ctime>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "control/task_board.hpp"
#include "platform/cpu_share.hpp"
#include "platform/user_input.hpp"

namespace velloquin::control {

namespace asio = boost::asio;

namespace {

// Often enough that a window opens or closes within seconds of its minute.
constexpr auto kCheckEvery = std::chrono::seconds(5);

void check(const ActiveHours& hours) {
  task_board().hold(TaskBoard::Hold::kSchedule, hours.contains(local_minute_of_day())
                                                    ? std::string()
                                                    : "outside active hours " + hours.text());
}

asio::awaitable<void> follow(ActiveHours hours) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(kCheckEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    check(hours);
  }
}

void log_sample_failed(const std::string& error) {
  VQ_DEBUG(base::logger("velloquin_daemon::control"), "Processor sample failed", {"error", error});
}

asio::awaitable<void> watch_busy(asio::thread_pool* blocking, double percent,
                                 std::filesystem::path proc_root) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  BusyHysteresis busy(percent);
  const std::string reason =
      "the machine is busy: others above " + std::to_string(static_cast<int>(percent)) + " % CPU";
  std::optional<platform::CpuTimes> last;
  while (true) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto read = [proc_root] { return platform::read_cpu_times(proc_root); };
    auto now = co_await async::run_blocking(*blocking, read);
    if (!now) {
      log_sample_failed(now.error().chain());
      continue;
    }
    if (last) {
      const double others = platform::others_percent(*last, *now);
      task_board().hold(TaskBoard::Hold::kBusy,
                        busy.update(others, std::chrono::steady_clock::now()) ? reason : "");
    }
    last = *now;
  }
}

void log_user_watch_unavailable(const std::string& error) {
  VQ_WARN(base::logger("velloquin_daemon::control"),
          "Cannot tell when the machine was last used; --pause-when-user-active has no effect",
          {"error", error});
}

asio::awaitable<void> watch_user(asio::thread_pool* blocking, unsigned minutes) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string reason = "the machine was used less than " + std::to_string(minutes) +
                             (minutes == 1 ? " minute ago" : " minutes ago");
  bool warned = false;
  while (true) {
    auto age = co_await async::run_blocking(*blocking, [] { return platform::time_since_input(); });
    if (age) {
      const bool active = *age < std::chrono::minutes(minutes);
      task_board().hold(TaskBoard::Hold::kUser, active ? reason : "");
    } else if (!warned) {
      warned = true;  // said once; input seen later is followed all the same
      log_user_watch_unavailable(age.error().chain());
    }
    timer.expires_after(std::chrono::seconds(10));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

void keep_user_watch(asio::io_context& io, asio::thread_pool& blocking, unsigned minutes) {
  asio::co_spawn(asio::make_strand(io), watch_user(&blocking, minutes), asio::detached);
}

void keep_busy_watch(asio::io_context& io, asio::thread_pool& blocking, double percent,
                     std::filesystem::path proc_root) {
  asio::co_spawn(asio::make_strand(io), watch_busy(&blocking, percent, std::move(proc_root)),
                 asio::detached);
}

int local_minute_of_day() {
  static std::mutex mutex;  // std::localtime shares one buffer
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(mutex);
  const std::tm* local = std::localtime(&now);
  return local ? local->tm_hour * 60 + local->tm_min : 0;
}

void keep_active_hours(asio::io_context& io, ActiveHours hours) {
  check(hours);  // before the first assignment can arrive
  asio::co_spawn(asio::make_strand(io), follow(hours), asio::detached);
}

}  // namespace velloquin::control
