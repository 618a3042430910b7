// Shared executor waits.
#include "executor/waits.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;

asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_cancelled(base::Watch<bool>::Receiver cancel,
                                     std::function<void()> after_look) {
  while (true) {
    // The value and the sender's state come from one look: a cancel that arrives after it is
    // pending for wait_changed, which then returns at once.
    const auto look = cancel.look();
    if (look.value) co_return;
    if (look.closed) co_await forever();  // gone without a cancel
    if (after_look) after_look();
    co_await async::wait_changed(cancel);
  }
}

}  // namespace velloquin::executor
