// What the control channel answers, whatever carries it (server_unix.cpp, server_win32.cpp).
#include "control/server.hpp"

#include <nlohmann/json.hpp>

#include "control/serve.hpp"
#include "control/task_board.hpp"
#include "metrics/daemon_metrics.hpp"

namespace velloquin::control {

namespace {

nlohmann::json limits_json(const Limits& limits) {
  nlohmann::json j;
  j["cpuLimitPercent"] = limits.cpu_limit_percent ? nlohmann::json(*limits.cpu_limit_percent)
                                                  : nlohmann::json(nullptr);
  j["memoryLimitBytes"] = limits.memory_limit_bytes ? nlohmann::json(*limits.memory_limit_bytes)
                                                    : nlohmann::json(nullptr);
  j["cacheMaxBytes"] = limits.cache_max_bytes;
  j["gpu"] = limits.gpu;
  return j;
}

}  // namespace

namespace detail {

const base::Logger& control_log() { return base::logger("velloquin_daemon::control"); }

// Commands that change what the daemon does are worth a line in its log; status is not.
void log_request(const std::string& request) {
  if (request == "status") {
    VQ_DEBUG(control_log(), "Control request", {"command", request});
  } else {
    VQ_INFO(control_log(), "Control request", {"command", request});
  }
}

}  // namespace detail

std::string answer(const std::string& request, const Limits& limits) {
  using nlohmann::json;
  auto& board = task_board();
  if (request == "status") {
    const auto health = metrics::session_health().check();
    const std::string hold = board.hold_reason();
    json tasks = json::array();
    const auto now = std::chrono::steady_clock::now();
    for (const RunningTask& t : board.running()) {
      tasks.push_back({{"taskId", t.task_id},
                       {"jobId", t.job_id},
                       {"runtime", t.runtime},
                       {"elapsedSec", std::chrono::duration<double>(now - t.started).count()},
                       // While work is held back every running task is suspended.
                       {"state", !t.waiting.empty() ? "waiting " + t.waiting
                                 : hold.empty()     ? "running"
                                                    : "suspended"}});
    }
    return json{{"ok", true},
                {"connection", health.text},
                {"healthy", health.healthy},
                {"admission", board.draining() ? "draining" : "open"},
                {"pause", {{"paused", !hold.empty()}, {"reason", hold}}},
                {"limits", limits_json(limits)},
                {"tasks", tasks}}
        .dump();
  }
  if (request == "drain") {
    const auto step = board.drain();
    const auto running = board.running().size();
    return json{{"ok", true},
                {"drain", step == TaskBoard::Drain::kDraining ? "draining" : "stopping"},
                {"running", running}}
        .dump();
  }
  if (request == "pause" || request == "resume") {
    board.hold(TaskBoard::Hold::kOwner, request == "pause" ? "paused by the owner" : "");
    return json{{"ok", true}, {"pause", board.hold_reason()}}.dump();
  }
  return json{{"ok", false}, {"error", "unknown command '" + request + "'"}}.dump();
}

}  // namespace velloquin::control
