/*
 * Tests the session's timing and logging helpers, the outgoing queue's ordering, lanes, pacing and
 * cancellation, and wait_until_true. The queue tests drive one io_context by hand through
 * run_until, so the state can be checked between handlers. Producers run either on another thread
 * or as coroutines on the same context, and the receiver's waiting_producers() shows which pushes
 * are parked.
 */
#include "daemon/session.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/async.hpp"
#include "daemon/outgoing_queue.hpp"

namespace velloquin::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::wait_until_true;
using namespace asio::experimental::awaitable_operators;

TEST(ReconnectDelay, StaysInsideTheBackOffTable) {
  // Each row is [half, base] in ms for one attempt. Attempts 5, 6 and 7 all use the last row, and
  // UINT32_MAX must not shift past the cap.
  const std::pair<int, int> ranges[] = {{250, 500},   {500, 1000},  {1000, 2000},
                                        {2000, 4000}, {4000, 8000}, {8000, 16000}};
  for (std::uint32_t n = 0; n < 8; ++n) {
    const auto [lo, hi] = ranges[std::min<std::uint32_t>(n, 5)];
    for (int i = 0; i < 200; ++i) {
      const auto d = reconnect_delay(n).count();
      ASSERT_GE(d, lo) << n;
      ASSERT_LE(d, hi) << n;
    }
  }
  EXPECT_LE(reconnect_delay(UINT32_MAX).count(), 16000);
}

TEST(FailureLog, IdenticalRefusalsWaitLongestAndAreLoggedOnceAMinute) {
  using namespace std::chrono_literals;
  FailureLog log;
  const auto t0 = FailureLog::Clock::time_point{} + 1000s;
  const std::string refusal = "the coordinator refused this worker (401 Unauthorized)";
  struct Step {
    std::string error;
    bool refused;
    std::chrono::seconds at;
    bool warn;
    bool longest;
    std::uint32_t skipped;
  };
  // Each row is one note() call with its expected decision. Rows depend on the state left by the
  // rows above them, so their order matters.
  const Step steps[] = {
      {refusal, true, 0s, true, false, 0},   // the first refusal: logged, normal back-off
      {refusal, true, 1s, false, true, 0},   // the same again: quiet, longest back-off
      {refusal, true, 17s, false, true, 0},  // still within the minute
      {refusal, true, 61s, true, true, 2},   // a minute on: logged, saying two were skipped
      {refusal, true, 70s, false, true, 0},  // quiet again
      {"connection refused", false, 80s, true, false, 0},  // another failure is always logged
      {"connection refused", false, 81s, true, false, 0},
      {refusal, true, 90s, true, false, 0},                // the refusal is news again after it
      {refusal + " (room b)", true, 91s, true, false, 0},  // a different refusal is news
  };
  for (const Step& s : steps) {
    const auto d = log.note(s.error, s.refused, t0 + s.at);
    EXPECT_EQ(d.warn, s.warn) << s.at.count();
    EXPECT_EQ(d.longest_delay, s.longest) << s.at.count();
    EXPECT_EQ(d.skipped, s.skipped) << s.at.count();
  }
}

TEST(NextTick, SkipsMissedTicks) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_EQ(next_tick(t0, t0, 5s, t0 + 1s), t0 + 5s);
  // A heartbeat that took 12 s: ticks at 5 and 10 are skipped, the next is at 15.
  EXPECT_EQ(next_tick(t0, t0, 5s, t0 + 12s), t0 + 15s);
  // A tick falling exactly on now counts as missed: next_tick(start + 5 s) = start + 10 s, which
  // is not after now, so (10 / 5) + 1 = 3 periods gives start + 15 s.
  EXPECT_EQ(next_tick(t0, t0 + 5s, 5s, t0 + 10s), t0 + 15s);
}

TEST(OutgoingQueue, DeliversInOrderAndEndsWhenSendersAreGone) {
  asio::io_context io;
  auto [sender, receiver] = make_outgoing_queue(io.get_executor());
  std::vector<std::string> got;
  bool finished = false;
  // Pushes from another thread while the coroutine receives on the context's thread; order must
  // survive the crossing.
  std::thread producer([s = sender] {
    for (int i = 0; i < 1000; ++i) s.push(std::to_string(i));
  });
  asio::co_spawn(
      io,
      [](QueueReceiver r, std::vector<std::string>& out, bool& done) -> asio::awaitable<void> {
        while (auto f = co_await r.next()) out.push_back(*f);
        done = true;
      }(std::move(receiver), got, finished),
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  producer.join();
  // The producer's copy ended with its lambda, so dropping this last sender lets next() come back
  // empty once drained, and the coroutine sets `finished`.
  sender.reset();
  io.run_for(30s);
  ASSERT_TRUE(finished);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(OutgoingQueue, PushFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [sender, receiver] = make_outgoing_queue(io.get_executor());
  EXPECT_TRUE(sender.push("a"));
  { QueueReceiver gone(std::move(receiver)); }
  EXPECT_FALSE(sender.push("b"));
}

TEST(HeartbeatPeriod, SaturatesInsteadOfOverflowing) {
  const auto century = std::chrono::seconds(100ull * 365 * 86'400);
  const std::pair<std::uint64_t, std::chrono::steady_clock::duration> cases[] = {
      {0, 1s}, {1, 1s}, {5, 5s}, {UINT64_MAX, century}, {9'300'000'000ull, century}};
  for (const auto& [secs, want] : cases) EXPECT_EQ(heartbeat_period(secs), want) << secs;
  // The next tick of the longest period still lies ahead of now.
  const auto now = std::chrono::steady_clock::now();
  const auto period = heartbeat_period(UINT64_MAX);
  EXPECT_GT(next_tick(now, now, period, now), now);
}

// Runs handlers until `done` holds (bounded): pending waits keep io.run() from returning.
template <typename Pred>
void run_until(asio::io_context& io, Pred done) {
  // Needed after an earlier run stopped the context; without it run_one_for returns at once.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  io.poll();  // and whatever is ready beyond it
}

// Takes `n` frames off the queue into `out`.
asio::awaitable<void> take(QueueReceiver& r, std::size_t n, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto f = co_await r.next();
    if (!f) co_return;
    out.push_back(std::move(*f));
  }
}

TEST(OutgoingQueue, ControlFramesGoFirstAndTheLogLaneIsBounded) {
  asio::io_context io(1);
  // A log lane of two frames: log0 and log1 fit, and the third push_log waits for room.
  auto [sender, receiver] = make_outgoing_queue(io.get_executor(), 2);
  std::vector<std::string> got;
  std::vector<bool> pushed;
  bool flushed = false;
  asio::co_spawn(
      io,
      [](QueueSender s, std::vector<bool>& p, bool& f) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) p.push_back(co_await s.push_log("log" + std::to_string(i)));
        co_await s.logs_flushed();
        f = true;
      }(sender, pushed, flushed),
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  run_until(io, [&] { return receiver.waiting_producers() == 1; });
  ASSERT_EQ(pushed.size(), 2u);  // the third waits for room
  // A control frame goes in at once even while log frames are waiting.
  EXPECT_TRUE(sender.push("heartbeat"));

  asio::co_spawn(io, take(receiver, 2, got), asio::detached);
  run_until(io, [&] { return pushed.size() == 3; });
  // The heartbeat leads although it was queued after log0 and log1; taking log0 freed the slot
  // that let log2 in.
  EXPECT_EQ(got, (std::vector<std::string>{"heartbeat", "log0"}));
  EXPECT_EQ(pushed.size(), 3u);  // one slot freed, one more log frame in
  EXPECT_FALSE(flushed);

  asio::co_spawn(io, take(receiver, 4, got), asio::detached);
  // logs_flushed completes only once every log frame has been taken, including the last two parked
  // pushes.
  run_until(io, [&] { return flushed; });
  EXPECT_EQ(got, (std::vector<std::string>{"heartbeat", "log0", "log1", "log2", "log3", "log4"}));
  EXPECT_EQ(pushed, std::vector<bool>(5, true));
  EXPECT_TRUE(flushed);
  EXPECT_EQ(receiver.waiting_producers(), 0u);
}

// Logs beyond the burst wait for the pacing (here: practically forever); a control frame queued
// meanwhile still goes out at once.
TEST(OutgoingQueue, PacesLogFramesButNeverControlFrames) {
  asio::io_context io(1);
  auto [sender, receiver] = make_outgoing_queue(io.get_executor(), 1000, 1e-6);
  const auto burst = static_cast<std::size_t>(kLogFrameBurst);
  std::size_t pushed = 0;
  asio::co_spawn(
      io,
      [](QueueSender s, std::size_t n, std::size_t& p) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < n; ++i) p += co_await s.push_log("log") ? 1 : 0;
      }(sender, burst + 1, pushed),
      asio::detached);
  std::vector<std::string> got;
  asio::co_spawn(io, take(receiver, burst + 1, got), asio::detached);
  run_until(io, [&] { return got.size() == burst; });
  // All burst + 1 pushes were accepted, but pacing holds the last one back from the receiver.
  EXPECT_EQ(pushed, burst + 1);
  EXPECT_EQ(got, std::vector<std::string>(burst, "log"));

  EXPECT_TRUE(sender.push("heartbeat"));
  run_until(io, [&] { return got.size() == burst + 1; });
  EXPECT_EQ(got.back(), "heartbeat");
}

TEST(OutgoingQueue, WaitingProducersGiveUpOnCloseAndLeaveNothingWhenCancelled) {
  asio::io_context io(1);
  // A log lane of one frame: the first frame is taken in, and the second waits for room.
  auto [sender, receiver] = make_outgoing_queue(io.get_executor(), 1);
  std::vector<bool> pushed;
  asio::co_spawn(
      io,
      [](QueueSender s, std::vector<bool>& p) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) p.push_back(co_await s.push_log("log"));
      }(sender, pushed),
      asio::detached);
  // A wait that loses a race, many times over: each must take itself off the queue.
  std::size_t lost = 0;
  asio::co_spawn(
      io,
      [](QueueSender s, std::size_t& n) -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
          // The zero sleep wins each race and cancels the parked push. That push must take itself
          // off the waiting list, or waiting_producers would grow past one.
          auto w = co_await (s.push_log("late") || async::sleep_for(0ms));
          if (w.index() == 1) ++n;
        }
      }(sender, lost),
      asio::detached);
  run_until(io, [&] { return lost == 1000; });
  EXPECT_EQ(lost, 1000u);
  EXPECT_EQ(pushed, std::vector<bool>{true});
  EXPECT_EQ(receiver.waiting_producers(), 1u);  // the first producer's second frame

  // Closing makes the parked push and the next one both return false instead of waiting.
  receiver.close();
  run_until(io, [&] { return pushed.size() == 3; });
  EXPECT_EQ(pushed, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(receiver.waiting_producers(), 0u);
}

TEST(WaitUntilTrue, WakesOnSetAndOnClose) {
  asio::io_context io;
  auto [tx, rx] = base::Watch<bool>::make(false);
  int woke = 0;
  auto wait = [](base::Watch<bool>::Receiver r, int& n) -> asio::awaitable<void> {
    co_await wait_until_true(r);
    ++n;
  };
  asio::co_spawn(io, wait(rx, woke), asio::detached);
  // Set from another thread to check the wake-up crosses threads.
  std::thread setter([&tx] { tx.set(true); });
  io.run_for(30s);
  setter.join();
  EXPECT_EQ(woke, 1);

  auto [tx2, rx2] = base::Watch<bool>::make(false);
  io.restart();
  asio::co_spawn(io, wait(rx2, woke), asio::detached);
  { auto closed = std::move(tx2); }
  io.run_for(30s);
  EXPECT_EQ(woke, 2);
}

}  // namespace
}  // namespace velloquin::daemon
