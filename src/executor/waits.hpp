// The waits every executor races: cancellation, and a wait that never ends for a limit that is
// not set.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/watch.hpp"

namespace velloquin::executor {

// Never completes unless cancelled.
boost::asio::awaitable<void> forever();

// Completes when `cancel` reads true. A sender that goes away can no longer cancel: the wait
// then lasts until it is itself cancelled. `after_look` runs between each look at the value
// and the subscription to its next change; tests use it to cancel inside that window.
boost::asio::awaitable<void> wait_cancelled(base::Watch<bool>::Receiver cancel,
                                            std::function<void()> after_look = {});

}  // namespace velloquin::executor
