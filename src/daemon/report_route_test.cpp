#include "daemon/report_route.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace velloquin::daemon {
namespace {

namespace asio = boost::asio;
using testing::ElementsAre;

// Everything the connection's queue received, once every sender is gone.
std::vector<std::string> drain(asio::io_context& io, QueueReceiver& rx) {
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto frame = co_await rx.next()) got.push_back(std::move(*frame));
      },
      asio::detached);
  io.run();
  io.restart();
  return got;
}

TEST(ReportRoute, FinalReportsWaitForTheNextConnectionAndProgressDoesNot) {
  asio::io_context io;
  auto route = std::make_shared<ReportRoute>();
  route->send_progress("started-1");
  route->send_final("final-1");

  auto [first_tx, first_rx] = make_outgoing_queue(io.get_executor());
  first_tx.push("register-1");
  route->attach(std::move(first_tx));
  route->send_progress("log-2");
  route->send_final("final-2");
  route->detach();
  route->send_progress("log-3");  // no connection: dropped
  route->send_final("final-3");   // no connection: held
  EXPECT_THAT(drain(io, first_rx), ElementsAre("register-1", "final-1", "log-2", "final-2"));
  EXPECT_EQ(route->held_frames(), 1u);

  auto [second_tx, second_rx] = make_outgoing_queue(io.get_executor());
  second_tx.push("register-2");
  route->attach(std::move(second_tx));
  route->send_final("final-4");
  route->detach();
  EXPECT_THAT(drain(io, second_rx), ElementsAre("register-2", "final-3", "final-4"));
  EXPECT_EQ(route->held_frames(), 0u);
}

TEST(ReportRoute, AConnectionThatHasEndedDoesNotSwallowReports) {
  asio::io_context io;
  auto route = std::make_shared<ReportRoute>();
  auto [dead_tx, dead_rx] = make_outgoing_queue(io.get_executor());
  route->attach(std::move(dead_tx));
  dead_rx.close();  // the sender hit a write error
  route->send_final("final-1");
  EXPECT_EQ(route->held_frames(), 1u);

  auto [closed_tx, closed_rx] = make_outgoing_queue(io.get_executor());
  closed_rx.close();
  route->attach(std::move(closed_tx));  // gone before the flush: keeps holding
  EXPECT_EQ(route->held_frames(), 1u);

  auto [live_tx, live_rx] = make_outgoing_queue(io.get_executor());
  route->attach(std::move(live_tx));
  route->detach();
  EXPECT_THAT(drain(io, live_rx), ElementsAre("final-1"));
}

TEST(ReportRoute, HoldsWithinItsBounds) {
  auto route = std::make_shared<ReportRoute>(ReportRoute::Limits{2, 10});
  route->send_final("12345");
  route->send_final("123456");  // 11 bytes in all: over the byte bound
  route->send_final("1234");
  route->send_final("1");  // over the frame bound
  EXPECT_EQ(route->held_frames(), 2u);

  asio::io_context io;
  auto [tx, rx] = make_outgoing_queue(io.get_executor());
  route->attach(std::move(tx));
  route->detach();
  EXPECT_THAT(drain(io, rx), ElementsAre("12345", "1234"));
}

// At shutdown the connection stays attached until the last running task has reported, and
// no longer: the sender's end (and with it the daemon's exit) waits for nothing else.
TEST(ReportRoute, DetachWhenIdleWaitsForTheLastTicket) {
  asio::io_context io;
  auto route = std::make_shared<ReportRoute>();
  auto [tx, rx] = make_outgoing_queue(io.get_executor());
  route->attach(std::move(tx));
  {
    auto a = route->open_ticket();
    auto b = route->open_ticket();
    route->detach_when_idle();
    route->send_final("a-final");
    { auto gone = std::move(a); }
    route->send_final("b-final");
  }
  route->send_final("late");  // after the last ticket: held, not sent
  EXPECT_THAT(drain(io, rx), ElementsAre("a-final", "b-final"));
  EXPECT_EQ(route->held_frames(), 1u);

  auto idle = std::make_shared<ReportRoute>();
  auto [tx2, rx2] = make_outgoing_queue(io.get_executor());
  idle->attach(std::move(tx2));
  idle->detach_when_idle();  // nothing running: lets go at once
  EXPECT_TRUE(drain(io, rx2).empty());
}

}  // namespace
}  // namespace velloquin::daemon
