// Shared executor waits.
#include "executor/waits.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "platform/child.hpp"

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

asio::awaitable<void> sleep_seconds(std::uint64_t secs) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::seconds(std::min<std::uint64_t>(secs, 100ull * 365 * 86400)));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> process_exited(asio::posix::stream_descriptor& pidfd) {
  co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

ChildGuard::~ChildGuard() {
  if (pid > 0 && !reaped) platform::kill_process_tree(pid);
}

asio::awaitable<void> kill_and_reap(asio::posix::stream_descriptor& pidfd, ChildGuard& guard) {
  platform::kill_process_tree(guard.pid);
  co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::as_tuple(asio::use_awaitable));
  (void)platform::reap_child(guard.pid);
  guard.reaped = true;
}

}  // namespace velloquin::executor
