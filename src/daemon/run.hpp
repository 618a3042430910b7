// The daemon run: prepares the directories and the process-id file, then serves until a
// shutdown is requested.
#pragma once

#include <functional>

#include "base/result.hpp"
#include "daemon/config.hpp"

namespace velloquin::daemon {

// How a host other than a console (the Windows service manager) follows and steers the run.
struct RunHooks {
  // Called once, when a stop can first be taken (after discovery), with a request for the
  // orderly stop that any thread may call; a host keeps a stop asked for before then.
  std::function<void(std::function<void()> stop)> stopper_ready;
  // Called once when the daemon starts serving; `paused` when the owner's kept pause holds it.
  std::function<void(bool paused)> serving;
  // Whether the console's events (Ctrl+C, closing the window, logging off) stop the daemon
  // (Windows; a service has no console of its own and outlives the owner's log-off).
  bool console_stop = true;
};

// Blocks the calling thread until an orderly stop (SIGINT or SIGTERM). Errors are start-up
// failures: a directory or daemon.pid that cannot be written.
base::Result<void> run_daemon(const DaemonConfig& config, const RunHooks& hooks = {});

}  // namespace velloquin::daemon
