// The session loop: connect, register, heartbeat, read and dispatch, tear down, reconnect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/watch.hpp"
#include "daemon/config.hpp"
#include "daemon/outgoing_queue.hpp"
#include "protocol/task_records.hpp"
#include "protocol/worker_records.hpp"

namespace velloquin::telemetry {
class TelemetrySampler;
}

namespace velloquin::daemon {

class ActiveTaskMap;
class ReportRoute;

// Starts the runner of one assigned task; it must not block (it spawns and returns). The task
// reports through the ReportRoute, never through the connection it came on.
using TaskLauncher = std::function<void(protocol::TaskAssignPayload)>;

struct SessionDeps {
  std::shared_ptr<const DaemonConfig> config;
  std::shared_ptr<const protocol::WorkerCapabilities> capabilities;
  std::shared_ptr<telemetry::TelemetrySampler> sampler;
  std::shared_ptr<ActiveTaskMap> active_tasks;
  std::function<std::vector<std::string>()> reserved_task_ids;
  base::Watch<bool>::Receiver shutdown;  // true (or closed) requests the stop
  TaskLauncher launch_task;
  // Attached to each connection once it is registered, detached at its teardown.
  std::shared_ptr<ReportRoute> reports;
  // How long a teardown waits for the sender to flush before dropping what is left: short
  // before a reconnect, longer at shutdown so cancelled tasks can still report.
  std::chrono::milliseconds reconnect_flush_limit{3'000};
  std::chrono::milliseconds shutdown_flush_limit{10'000};
};

// Runs until a shutdown is observed. Must be spawned on a strand: the connection's reader,
// sender and heartbeat all run there. Fails only when the registration cannot be built.
boost::asio::awaitable<base::Result<void>> run_session(SessionDeps deps);

// How the session reports failed connection attempts. A refusal repeated word for word (the
// coordinator will not take this worker until the owner mends its settings) waits the longest
// back-off and is logged once a minute, not at every attempt; any other failure is logged each
// time. Not thread-safe: the session's own.
class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRepeatEvery{60};

  struct Decision {
    bool warn = true;            // log it at WARN (else at DEBUG)
    bool longest_delay = false;  // wait the longest back-off
    std::uint32_t skipped = 0;   // identical refusals not logged since the last WARN
  };
  Decision note(const std::string& error, bool refused, Clock::time_point now);

 private:
  std::string last_refusal_;
  Clock::time_point logged_{};
  std::uint32_t skipped_ = 0;
};

// Back-off before attempt `attempt` (0 after a successful connection): half of
// 500 ms * 2^min(n, 5) plus a random share of the same size.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt);

// The time between heartbeats for an interval of `interval_sec` seconds: at least one second,
// and an interval longer than the clock can add is a century (practically never).
std::chrono::steady_clock::duration heartbeat_period(std::uint64_t interval_sec);

// The heartbeat after one sent at `now`: the next whole period counted from `start`, so ticks
// missed while a heartbeat ran are skipped rather than bunched.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::time_point scheduled,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::time_point now);

}  // namespace velloquin::daemon
