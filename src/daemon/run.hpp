// The daemon run: prepares the directories and the process-id file, then serves until a
// shutdown is requested.
#pragma once

#include "base/result.hpp"
#include "daemon/config.hpp"

namespace velloquin::daemon {

// Blocks the calling thread until an orderly stop (SIGINT or SIGTERM). Errors are start-up
// failures: a directory or daemon.pid that cannot be written.
base::Result<void> run_daemon(const DaemonConfig& config);

}  // namespace velloquin::daemon
