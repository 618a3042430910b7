#include "daemon/session.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/async.hpp"
#include "daemon/outgoing_queue.hpp"

namespace velloquin::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::wait_until_true;

TEST(ReconnectDelay, StaysInsideTheBackOffTable) {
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

TEST(NextTick, SkipsMissedTicks) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_EQ(next_tick(t0, t0, 5s, t0 + 1s), t0 + 5s);
  // A heartbeat that took 12 s: ticks at 5 and 10 are skipped, the next is at 15.
  EXPECT_EQ(next_tick(t0, t0, 5s, t0 + 12s), t0 + 15s);
  EXPECT_EQ(next_tick(t0, t0 + 5s, 5s, t0 + 10s), t0 + 15s);
}

TEST(OutgoingQueue, DeliversInOrderAndEndsWhenSendersAreGone) {
  asio::io_context io;
  auto [sender, receiver] = make_outgoing_queue(io.get_executor());
  std::vector<std::string> got;
  bool finished = false;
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

TEST(WaitUntilTrue, WakesOnSetAndOnClose) {
  asio::io_context io;
  auto [tx, rx] = base::Watch<bool>::make(false);
  int woke = 0;
  auto wait = [](base::Watch<bool>::Receiver r, int& n) -> asio::awaitable<void> {
    co_await wait_until_true(r);
    ++n;
  };
  asio::co_spawn(io, wait(rx, woke), asio::detached);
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
