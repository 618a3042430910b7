// The active-hours timer.
#include "control/schedule.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "control/serve.hpp"
#include "control/task_board.hpp"
#include "metrics/daemon_metrics.hpp"
#include "platform/cpu_share.hpp"
#include "platform/power.hpp"
#include "platform/user_input.hpp"

namespace velloquin::control {

namespace asio = boost::asio;

namespace {

// Often enough that a window opens or closes within seconds of its minute.
constexpr auto kCheckEvery = std::chrono::seconds(5);

// An empty reason releases the schedule hold and any other text holds new work back, so inside the
// window the hold is cleared. For example, with 09:00-17:30, minute 600 (10:00) clears it, while
// minute 1080 (18:00) holds with "outside active hours 09:00-17:30".
void check(const ActiveHours& hours) {
  task_board().hold(TaskBoard::Hold::kSchedule, hours.contains(local_minute_of_day())
                                                    ? std::string()
                                                    : "outside active hours " + hours.text());
}

// Waits before each check, so the first check falls to keep_active_hours. The window is taken by
// value so the coroutine keeps its own copy. Any timer error, such as a cancelled wait, ends the
// loop for good.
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
  VQ_DEBUG(detail::control_log(), "Processor sample failed", {"error", error});
}

asio::awaitable<void> watch_busy(asio::thread_pool* blocking, double percent,
                                 std::filesystem::path proc_root) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  BusyHysteresis busy(percent);
  // The cast truncates the threshold, so 75.9 shows as "75 % CPU".
  const std::string reason =
      "the machine is busy: others above " + std::to_string(static_cast<int>(percent)) + " % CPU";
  std::optional<platform::CpuTimes> last;
  // The share of the others comes from the difference between two readings, so the first good
  // reading only fills `last` and no hold is set until the second.
  while (true) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto read = [proc_root] { return platform::read_cpu_times(proc_root); };
    auto now = co_await async::run_blocking(*blocking, read);
    // A failed reading is logged and skipped without touching `last` or the hold, so the next
    // difference spans the gap and the busy state stays as it was.
    if (!now) {
      log_sample_failed(now.error().chain());
      continue;
    }
    if (last) {
      const double others = platform::others_percent(*last, *now);
      // The hysteresis is timed by the steady clock when the reading comes back from the pool, not
      // when the read began.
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

// Unlike the other watchers, this one asks before its first wait, so the hold reflects use of the
// machine from the start.
asio::awaitable<void> watch_user(asio::thread_pool* blocking, unsigned minutes) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string reason = "the machine was used less than " + std::to_string(minutes) +
                             (minutes == 1 ? " minute ago" : " minutes ago");
  bool warned = false;
  while (true) {
    auto age = co_await async::run_blocking(*blocking, [] { return platform::time_since_input(); });
    if (age) {
      // The comparison is strict. With 5 minutes, an age of 4 min 59 s holds and exactly 5 min
      // releases; with 0 minutes it never holds.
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

void log_power_reading_unavailable(const char* option, const std::string& error) {
  VQ_WARN(base::logger("velloquin_daemon::control"),
          std::string("Cannot read the machine's power state; ") + option + " has no effect",
          {"error", error});
}

// Formats to one decimal for the heat reason, so 72 becomes "72.0".
std::string degrees(double c) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", c);
  return text;
}

// Both readings are taken every round even when neither option is set, because the metrics record
// them regardless. Each kind of reading warns once, on its own flag.
asio::awaitable<void> watch_power(asio::thread_pool* blocking, PowerWatch watch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<HeatHysteresis> heat;
  // The hysteresis uses its default release of 5 degrees.
  if (watch.hot_celsius) heat.emplace(*watch.hot_celsius);
  bool battery_warned = false;
  bool heat_warned = false;
  auto& metrics = metrics::daemon_metrics();
  while (true) {
    struct Reading {
      base::Result<bool> battery;
      base::Result<double> hottest;
    };
    const auto read = [root = watch.sys_root] {
      return Reading{platform::on_battery(root), platform::hottest_celsius(root)};
    };
    Reading now = co_await async::run_blocking(*blocking, read);
    if (watch.on_battery) {
      if (now.battery) {
        task_board().hold(TaskBoard::Hold::kBattery, *now.battery ? "running on battery" : "");
      } else if (!battery_warned) {
        battery_warned = true;
        log_power_reading_unavailable("--pause-on-battery", now.battery.error().chain());
      }
    }
    if (heat) {
      if (now.hottest) {
        // With a limit of 90, a reading of 92.3 holds with "the processor is hot: 92.3 C (limit
        // 90.0 C)". A later 86 still holds, because it is above 85, and the reason then shows
        // 86.0; 85 releases the hold.
        const bool hot = heat->update(*now.hottest);
        task_board().hold(TaskBoard::Hold::kHeat,
                          hot ? "the processor is hot: " + degrees(*now.hottest) + " C (limit " +
                                    degrees(*watch.hot_celsius) + " C)"
                              : "");
      } else if (!heat_warned) {
        heat_warned = true;
        log_power_reading_unavailable("--pause-when-hot", now.hottest.error().chain());
      }
    }
    // After the holds: a reading seen in the metrics has been acted on.
    if (now.battery) metrics.on_battery.set(*now.battery ? 1 : 0);
    if (now.hottest) metrics.hottest_celsius.set(*now.hottest);
    timer.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

// Each keep_* function starts its watcher on a new strand of `io`, and spawn_logged logs a watcher
// that fails with the given message. A watcher runs until a timer wait reports an error.
void keep_power_watch(asio::io_context& io, asio::thread_pool& blocking, PowerWatch watch) {
  async::spawn_logged(asio::make_strand(io), watch_power(&blocking, std::move(watch)),
                      detail::control_log(), "A pause watcher failed");
}

void keep_user_watch(asio::io_context& io, asio::thread_pool& blocking, unsigned minutes) {
  async::spawn_logged(asio::make_strand(io), watch_user(&blocking, minutes), detail::control_log(),
                      "A pause watcher failed");
}

void keep_busy_watch(asio::io_context& io, asio::thread_pool& blocking, double percent,
                     std::filesystem::path proc_root) {
  async::spawn_logged(asio::make_strand(io), watch_busy(&blocking, percent, std::move(proc_root)),
                      detail::control_log(), "A pause watcher failed");
}

namespace {

// Guards only the path. use_test_clock may set it while watchers on other threads read the clock.
std::mutex test_clock_mutex;
std::optional<std::filesystem::path> test_clock;

// The tests' clock: a few bytes of a file in the test's own folder.
std::optional<int> test_minute_of_day() {
  // The path is copied under the lock and the file is read outside it, so a slow read never blocks
  // use_test_clock.
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(test_clock_mutex);
    file = test_clock;
  }
  // No path set means the real clock is used.
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  std::string text;
  std::getline(in, text);
  // Drops a trailing carriage return so a file saved with CRLF line ends still parses.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // A missing, empty or malformed file still yields a value (midnight), so once a test clock is
  // set the real clock is never consulted again.
  return parse_time_of_day(text).value_or(0);
}

}  // namespace

void use_test_clock(std::filesystem::path file) {
  std::lock_guard lock(test_clock_mutex);
  test_clock = std::move(file);
}

// The test clock wins when it is set. Otherwise, 14:37 local time gives 14 * 60 + 37 = 877, and a
// failed conversion gives 0.
int local_minute_of_day() {
  if (auto minute = test_minute_of_day()) return *minute;
  static std::mutex mutex;  // std::localtime shares one buffer
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(mutex);
  const std::tm* local = std::localtime(&now);
  return local ? local->tm_hour * 60 + local->tm_min : 0;
}

// The immediate check covers the first five seconds, because follow only checks after its first
// wait.
void keep_active_hours(asio::io_context& io, ActiveHours hours) {
  check(hours);  // before the first assignment can arrive
  async::spawn_logged(asio::make_strand(io), follow(hours), detail::control_log(),
                      "A pause watcher failed");
}

}  // namespace velloquin::control
