// How an owner stops the daemon from its console on Windows: Ctrl+C, Ctrl+Break, closing the
// console window, logging off or shutting down. (POSIX builds take SIGINT and SIGTERM instead.)
#pragma once

#include <functional>

namespace velloquin::platform {

// Calls `request` (from a thread of the system's) on each of those events; the daemon then
// stops in order. For a closing window, a log-off or a shutdown the system ends the process
// once the handler returns, so the handler waits (at most `close_grace_ms`) for
// `console_stop_finished()`. Installs once; a second call replaces `request`.
void on_console_stop(std::function<void()> request, unsigned close_grace_ms = 4'500);

// Says the orderly stop has finished; a handler waiting for it returns.
void console_stop_finished();

}  // namespace velloquin::platform
