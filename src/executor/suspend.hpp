// Suspending running tasks while the daemon holds back work, and time limits that do not
// count the time a task spent suspended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/watch.hpp"

namespace velloquin::executor {

// Stops the task (true) or lets it go on (false).
using SuspendTask = std::function<boost::asio::awaitable<void>(bool)>;

// Completes once the task has had `limit` of time while not suspended. Meanwhile it follows
// `suspended` (at once if it already reads true), calling `apply` on each change and logging
// it. Cancelled while the task is suspended, it leaves the task stopped: every caller then
// ends the task for good.
boost::asio::awaitable<void> active_time_limit(std::chrono::steady_clock::duration limit,
                                               base::Watch<bool>::Receiver suspended,
                                               SuspendTask apply, std::string task_id);

// The same in whole seconds (capped far in the future).
boost::asio::awaitable<void> active_time_limit(std::uint64_t secs,
                                               base::Watch<bool>::Receiver suspended,
                                               SuspendTask apply, std::string task_id);

// Logs a task's suspension or resumption once, at INFO.
void log_suspension(const std::string& task_id, bool suspended);

}  // namespace velloquin::executor
