// What the control channel answers, whatever carries it (server_unix.cpp, server_win32.cpp).
#include "control/server.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/version.hpp"
#include "control/pause.hpp"
#include "control/serve.hpp"
#include "control/task_board.hpp"
#include "metrics/daemon_metrics.hpp"

namespace velloquin::control {

namespace {

// An unset cpu or memory limit is reported as JSON null rather than omitted, so the keys are
// always present.
nlohmann::json limits_json(const Limits& limits) {
  nlohmann::json j;
  j["cpuLimitPercent"] = limits.cpu_limit_percent ? nlohmann::json(*limits.cpu_limit_percent)
                                                  : nlohmann::json(nullptr);
  j["memoryLimitBytes"] = limits.memory_limit_bytes ? nlohmann::json(*limits.memory_limit_bytes)
                                                    : nlohmann::json(nullptr);
  j["cacheMaxBytes"] = limits.cache_max_bytes;
  j["gpu"] = limits.gpu;
  j["cpuCores"] = limits.cpu_cores;
  return j;
}

// Serves both as the owner's hold reason and as the text searched for in the board's combined hold
// reason to tell whether the owner's pause is among the holds.
constexpr const char* kOwnerPause = "paused by the owner";

// When the owner's pause began, for status; guarded, as requests and the start-up both set it.
struct OwnerPause {
  std::mutex mutex;
  std::string since;
};
// A function-local static is initialised once, even with concurrent first calls.
OwnerPause& owner_pause() {
  static OwnerPause* const pause = new OwnerPause();  // never destroyed, like the board
  return *pause;
}

void set_pause_since(std::string since) {
  std::lock_guard lock(owner_pause().mutex);
  owner_pause().since = std::move(since);
}
std::string pause_since() {
  std::lock_guard lock(owner_pause().mutex);
  return owner_pause().since;
}

// The owner's pause or resume, kept in the state directory so a restart keeps it. A failure
// to keep it is logged; the pause itself holds for this run all the same.
void keep_owner_pause(const Limits& limits, bool paused) {
  // An empty state directory means the pause is kept for this run only.
  if (limits.state_dir.empty()) return;
  // Saves the time that set_owner_pause has just recorded, so a repeated pause writes the first
  // pause's time again.
  auto kept = paused ? save_owner_pause(limits.state_dir, pause_since())
                     : clear_owner_pause(limits.state_dir);
  if (!kept) {
    VQ_WARN(detail::control_log(), "Could not keep the owner's pause for the next start",
            {"error", kept.error().chain()});
  }
}

nlohmann::json last_error_json() {
  const auto last = metrics::session_health().last_error();
  // Empty text means no error has been recorded, and the reply carries null.
  if (last.text.empty()) return nullptr;
  return {{"error", last.text}, {"at", base::utc_text(last.at)}, {"refused", last.refused}};
}

// What admission amounts to: open, or why not.
std::string admission_text(TaskBoard& board, const std::string& hold) {
  // Stopping outranks draining, and both outrank any hold.
  if (board.stopping()) return "stopping (requested by the owner)";
  if (board.draining()) return "draining";
  if (!hold.empty()) return "held (" + hold + ")";
  return "open";
}

IsolationStatus& isolation_status() {
  static IsolationStatus* const status = new IsolationStatus();  // never destroyed
  return *status;
}

nlohmann::json isolation_json() {
  const IsolationStatus& status = isolation_status();
  nlohmann::json layers = nlohmann::json::object();
  // nlohmann objects are keyed maps, so a repeated layer name keeps its last state, and the keys
  // come out sorted.
  for (const auto& [name, state] : status.layers) layers[name] = state;
  return {{"mode", status.mode}, {"layers", std::move(layers)}};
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

void set_isolation_status(IsolationStatus status) { isolation_status() = std::move(status); }

std::string answer(const std::string& request, const Limits& limits) {
  using nlohmann::json;
  auto& board = task_board();
  if (request == "status") {
    const auto health = metrics::session_health().check();
    // The hold reason is read once, so every task state and the pause fields reflect the same
    // snapshot.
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
    // Found by substring because the board's reason can combine several holds.
    const bool owner_paused = hold.find(kOwnerPause) != std::string::npos;
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - limits.started);
    return json{{"ok", true},
                {"version", base::kVersion},
                {"workerId", limits.worker_id},
                {"coordinator", limits.coordinator},
                {"roomId", limits.room_id},
                {"uptimeSec", std::max<std::int64_t>(up.count(), 0)},
                {"connection", health.text},
                {"healthy", health.healthy},
                {"lastError", last_error_json()},
                {"admission", admission_text(board, hold)},
                {"pause",
                 {{"paused", !hold.empty()},
                  {"reason", hold},
                  {"ownerSince", owner_paused ? json(pause_since()) : json(nullptr)}}},
                {"limits", limits_json(limits)},
                {"isolation", isolation_json()},
                {"tasks", tasks}}
        .dump();
  }
  if (request == "drain") {
    // The running count is taken after the drain call. Any step other than kDraining reads as
    // "stopping".
    const auto step = board.drain();
    const auto running = board.running().size();
    return json{{"ok", true},
                {"drain", step == TaskBoard::Drain::kDraining ? "draining" : "stopping"},
                {"running", running}}
        .dump();
  }
  if (request == "pause" || request == "resume") {
    // The reply shows the board's whole hold reason afterwards, which can include holds other than
    // the owner's.
    set_owner_pause(limits.state_dir, request == "pause");
    return json{{"ok", true}, {"pause", board.hold_reason()}}.dump();
  }
  return json{{"ok", false}, {"error", "unknown command '" + request + "'"}}.dump();
}

// `already` is tested before the hold changes, so a second pause keeps the first one's time. A
// resume leaves `since` as it was; status shows it only while the owner's pause holds, and the
// next pause overwrites it. A Limits is built only to carry the state directory to
// keep_owner_pause.
void set_owner_pause(const std::filesystem::path& state_dir, bool paused) {
  TaskBoard& board = task_board();
  // A second pause keeps the first one's time.
  const bool already = board.hold_reason().find(kOwnerPause) != std::string::npos;
  if (paused && !already) set_pause_since(base::utc_text(std::chrono::system_clock::now()));
  board.hold(TaskBoard::Hold::kOwner, paused ? kOwnerPause : "");
  Limits kept_in;
  kept_in.state_dir = state_dir;
  keep_owner_pause(kept_in, paused);
}

// An empty string from the file still counts as a pause and is held. The file itself is left as it
// is.
std::optional<std::string> restore_owner_pause(const std::filesystem::path& state_dir) {
  auto since = load_owner_pause(state_dir);
  if (!since) return std::nullopt;
  set_pause_since(*since);
  task_board().hold(TaskBoard::Hold::kOwner, kOwnerPause);
  return since;
}

}  // namespace velloquin::control
