// The waits every executor races: cancellation, a time limit, a child's exit, and a guard that
// ends a child whose run is abandoned.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/watch.hpp"

namespace velloquin::executor {

// Never completes unless cancelled.
boost::asio::awaitable<void> forever();

// Completes when `cancel` reads true. A sender that goes away can no longer cancel: the wait
// then lasts until it is itself cancelled. `after_look` runs between each look at the value
// and the subscription to its next change; tests use it to cancel inside that window.
boost::asio::awaitable<void> wait_cancelled(base::Watch<bool>::Receiver cancel,
                                            std::function<void()> after_look = {});

// Sleeps `secs` seconds (capped far in the future).
boost::asio::awaitable<void> sleep_seconds(std::uint64_t secs);

// Completes when the process behind `pidfd` has exited (it is not reaped here).
boost::asio::awaitable<void> process_exited(boost::asio::posix::stream_descriptor& pidfd);

// Kills the child's process group if the run is abandoned before the child was reaped (the
// daemon is stopping while the task runs).
struct ChildGuard {
  int pid = -1;
  bool reaped = false;
  ~ChildGuard();
};

// Kills the child's whole group, waits for the child to exit and reaps it.
boost::asio::awaitable<void> kill_and_reap(boost::asio::posix::stream_descriptor& pidfd,
                                           ChildGuard& guard);

}  // namespace velloquin::executor
