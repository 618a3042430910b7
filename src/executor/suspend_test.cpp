// Time limits that stop counting while the task is suspended: they end only after the task was
// let go on again, and each change of the state reaches the task once.
#include "executor/suspend.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velloquin::executor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records what the task was told: each suspend or resume passed to apply, and whether the limit
// ended only after the resume fired.
struct Record {
  std::vector<bool> applied;
  bool resumed = false;
  bool done = false;
  bool done_after_resume = false;
};

asio::awaitable<void> apply_into(Record* r, bool suspend) {
  r->applied.push_back(suspend);
  co_return;
}

asio::awaitable<void> limit(std::chrono::milliseconds length, base::Watch<bool>::Receiver rx,
                            Record* r) {
  co_await active_time_limit(
      length, std::move(rx), [r](bool s) { return apply_into(r, s); }, "task-1");
  r->done = true;
  // This is read at completion, so a limit that ended while the task was still suspended leaves it
  // false.
  r->done_after_resume = r->resumed;
}

struct Case {
  const char* name;
  bool suspended_at_start;
  std::chrono::milliseconds suspend_after;  // when not suspended at start
  std::chrono::milliseconds resume_after;   // longer than the limit
};

TEST(ActiveTimeLimit, EndsOnlyAfterTheTaskWentOnAgain) {
  // Both cases resume at 2000 ms against a 1000 ms limit. The second ran 100 ms before its
  // suspension, so it should end near 2900 ms; the first has all 1000 ms left and should end near
  // 3000 ms. Either way, completion comes after the resume.
  const Case cases[] = {
      {"suspended from the start", true, 0ms, 2'000ms},
      {"suspended part way", false, 100ms, 2'000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = base::Watch<bool>::make(c.suspended_at_start);
    Record r;
    asio::co_spawn(io, limit(1'000ms, std::move(rx), &r), asio::detached);
    asio::steady_timer suspend(io, c.suspend_after);
    if (!c.suspended_at_start) suspend.async_wait([&tx = tx](auto) { tx.set(true); });
    asio::steady_timer resume(io, c.resume_after);
    resume.async_wait([&](auto) {
      r.resumed = true;
      tx.set(false);
    });
    io.run();
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.done_after_resume);
    // Exactly one suspend and one resume reach the task; an unchanged state is never applied
    // twice.
    EXPECT_EQ(r.applied, (std::vector<bool>{true, false}));
  }
}

TEST(ActiveTimeLimit, NeverSuspendedEndsAtTheLimitWithoutTouchingTheTask) {
  asio::io_context io;
  auto [tx, rx] = base::Watch<bool>::make(false);
  Record r;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, limit(200ms, std::move(rx), &r), asio::detached);
  io.run();
  EXPECT_TRUE(r.done);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // apply is called only when the watch differs from the last state applied, which starts false,
  // so a task that is never suspended is never touched.
  EXPECT_TRUE(r.applied.empty());
}

}  // namespace
}  // namespace velloquin::executor
