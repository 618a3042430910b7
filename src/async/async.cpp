// Wake-ups on a one-slot concurrent channel: try_send never blocks and a pending wake-up
// cannot be lost between a check and the wait.
#include "async/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"

namespace velloquin::async {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Wakeup::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  Channel channel;
};

Wakeup::Wakeup(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}
Wakeup::~Wakeup() = default;

void Wakeup::fire() { impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<void> Wakeup::wait() {
  auto impl = impl_;  // the channel must outlive a wait that is cancelled late
  co_await impl->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

namespace {

// Removes the listener when the wait ends however it ends: a wait that loses a race (`||`)
// is destroyed without its listener having run, and would otherwise leave it on the watch.
struct ListenerRegistration {
  base::Watch<bool>::Receiver& watch;
  std::uint64_t key;
  ~ListenerRegistration() { watch.remove_listener(key); }
};

}  // namespace

asio::awaitable<void> wait_changed(base::Watch<bool>::Receiver& watch) {
  auto wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  ListenerRegistration registration{watch, watch.on_change([wake] { wake->fire(); })};
  co_await wake->wait();
}

asio::awaitable<void> wait_until_true(base::Watch<bool>::Receiver flag) {
  while (true) {
    const auto look = flag.look();
    if (look.value || look.closed) co_return;
    // A set since the look is pending, so this returns at once for it.
    co_await wait_changed(flag);
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

void spawn_logged(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work,
                  const base::Logger& log, std::string message) {
  boost::asio::co_spawn(ex, std::move(work),
                        [&log, message = std::move(message)](std::exception_ptr e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& error) {
                            VQ_ERROR(log, message, {"error", error.what()});
                          } catch (...) {
                            VQ_ERROR(log, message, {"error", "an exception of unknown type"});
                          }
                        });
}

}  // namespace velloquin::async
