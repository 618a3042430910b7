// Small coroutine helpers over Asio: waiting for a Watch, a wake-up signal, blocking work.
#pragma once

#include <chrono>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/watch.hpp"

namespace velloquin::async {

// A level-triggered wake-up that any thread may fire and one coroutine at a time may await.
// A fire with no waiter is remembered until the next wait.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor);
  ~Wakeup();
  void fire();                          // any thread
  boost::asio::awaitable<void> wait();  // cancellable
 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Completes when `watch`'s value changes or its sender goes away (at once if that already
// happened since the receiver last looked). Cancellable.
boost::asio::awaitable<void> wait_changed(base::Watch<bool>::Receiver& watch);

// Completes when `flag` reads true or its sender is gone. Cancellable.
boost::asio::awaitable<void> wait_until_true(base::Watch<bool>::Receiver flag);

// Sleeps; cancellable.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Runs `fn` on `pool` and resumes on the caller's executor. Exceptions from `fn` propagate.
// Cancelling the caller does not stop `fn`; its result is then discarded.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(pool.get_executor(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_await boost::asio::post(home, boost::asio::use_awaitable);
  } else {
    auto result = fn();
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace velloquin::async
