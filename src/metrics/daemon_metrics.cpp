// The daemon's metric families and their hooks.
#include "metrics/daemon_metrics.hpp"

#include <algorithm>
#include <array>

namespace velloquin::metrics {

using std::chrono::duration;

// Registers every family once in the shared registry. Families without labels are bound to their
// single series here with with({}), so callers update them directly; labelled families keep their
// label names and pick a series per label values at each update. Task duration buckets run from
// 0.1 s to one hour.
DaemonMetrics::DaemonMetrics()
    : tasks_started(registry.counter("velloquin_tasks_started_total",
                                     "Tasks admitted and started, by runtime", {"runtime"})),
      tasks_ended(registry.counter(
          "velloquin_tasks_total",
          "Tasks ended, by runtime and outcome (success or the failure code reported)",
          {"runtime", "outcome"})),
      task_duration(registry.histogram(
          "velloquin_task_duration_seconds", "Time from assignment to the final report, by runtime",
          {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}, {"runtime"})),
      downloaded_bytes(registry
                           .counter("velloquin_artifact_downloaded_bytes_total",
                                    "Artifact bytes fetched from the coordinator")
                           .with({})),
      uploaded_bytes(registry
                         .counter("velloquin_artifact_uploaded_bytes_total",
                                  "Artifact bytes uploaded to the coordinator")
                         .with({})),
      cache_hits(
          registry
              .counter("velloquin_cache_hits_total", "Task inputs served from the artifact cache")
              .with({})),
      cache_misses(registry
                       .counter("velloquin_cache_misses_total",
                                "Task inputs not in the artifact cache, fetched instead")
                       .with({})),
      cache_evictions(registry
                          .counter("velloquin_cache_evictions_total",
                                   "Artifacts evicted from the cache to keep it under its cap")
                          .with({})),
      cache_size(
          registry
              .gauge("velloquin_cache_size_bytes", "Size of the artifact cache after its last trim")
              .with({})),
      reconnects(
          registry.counter("velloquin_reconnects_total", "Connection attempts after the first")
              .with({})),
      connected(registry
                    .gauge("velloquin_connected",
                           "1 while the WebSocket to the coordinator is up, else 0")
                    .with({})),
      heartbeat_lag(registry
                        .gauge("velloquin_heartbeat_lag_seconds",
                               "How late the last heartbeat was queued after its tick")
                        .with({})),
      wasm_fuel(registry
                    .counter("velloquin_wasm_fuel_consumed_total",
                             "WebAssembly fuel (instructions) consumed by finished runs")
                    .with({})),
      paused(registry
                 .gauge("velloquin_paused",
                        "1 while new work is held back (by the owner or the active hours)")
                 .with({})),
      on_battery(registry
                     .gauge("velloquin_on_battery",
                            "1 while the machine runs on battery (read with --pause-on-battery "
                            "or --pause-when-hot)")
                     .with({})),
      hottest_celsius(registry
                          .gauge("velloquin_hottest_celsius",
                                 "The hottest processor sensor or thermal zone at the last reading")
                          .with({})),
      refused_status(registry
                         .gauge("velloquin_connection_refused_status",
                                "HTTP status with which the coordinator refuses this worker "
                                "(401: check the token and room id), 0 when it does not")
                         .with({})),
      last_error_time(registry
                          .gauge("velloquin_last_connection_error_timestamp_seconds",
                                 "Unix time of the last failed connection attempt, 0 if none")
                          .with({})),
      owner_stops(registry.counter("velloquin_tasks_stopped_by_owner_total",
                                   "Running tasks cancelled because the owner stopped the daemon",
                                   {"runtime"})),
      isolation_mode(registry.gauge("velloquin_task_isolation_mode",
                                    "1 for the task isolation mode the owner chose", {"mode"})),
      isolation_layers(registry.gauge(
          "velloquin_task_isolation_layer",
          "1 for each confinement layer of Python and GPU tasks, labelled with its state",
          {"layer", "state"})) {}

// Sets the chosen mode's series and one series per layer-and-state pair to 1; series set by
// earlier calls are not cleared here.
void isolation_in_force(std::string_view mode,
                        const std::vector<std::pair<std::string, std::string>>& layers) {
  DaemonMetrics& m = daemon_metrics();
  m.isolation_mode.with({mode}).set(1);
  for (const auto& [layer, state] : layers) m.isolation_layers.with({layer, state}).set(1);
}

DaemonMetrics& daemon_metrics() {
  // Never destroyed: work abandoned at exit may still update it.
  static DaemonMetrics* const metrics = new DaemonMetrics();
  return *metrics;
}

SessionHealth& session_health() {
  // Same leaked function-local static as daemon_metrics: created on first call, its initialisation
  // made thread-safe by the language, and never destroyed at exit.
  static SessionHealth* const health = new SessionHealth();
  return *health;
}

// Any runtime name outside the four known ones becomes "other", so this label takes at most five
// values; the returned view points to static storage, never at the caller's text.
std::string_view runtime_label(std::string_view runtime) {
  static constexpr std::array<std::string_view, 4> kKnown{"wasm", "python", "container", "gpu"};
  for (std::string_view known : kKnown) {
    if (runtime == known) return known;
  }
  return "other";
}

std::string_view outcome_label(std::string_view code) {
  // Outcome codes must be 1 to 40 characters of A to Z, 0 to 9 or '_'; anything else, lowercase
  // included, becomes "other". Unlike runtime_label, an accepted code is returned as a view of the
  // caller's own text.
  if (code.empty() || code.size() > 40) return "other";
  const bool ours = std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  return ours ? code : "other";
}

void task_started(std::string_view runtime) {
  daemon_metrics().tasks_started.with({runtime_label(runtime)}).add();
}

void task_ended(std::string_view runtime, std::string_view outcome,
                std::chrono::steady_clock::time_point started) {
  auto& m = daemon_metrics();
  const std::string_view label = runtime_label(runtime);
  // "success" is let through by name, since the code check would turn it into "other".
  m.tasks_ended.with({label, outcome == "success" ? outcome : outcome_label(outcome)}).add();
  // Measured on the steady clock from started, so wall-clock changes do not skew the observed
  // seconds.
  m.task_duration.with({label}).observe(
      duration<double>(std::chrono::steady_clock::now() - started).count());
}

void session_connecting() {
  auto& health = session_health();
  // The state is read before connecting() changes it: only attempts made once the session has left
  // its starting state count as reconnects, so the first attempt is not counted.
  if (health.check().state != SessionHealth::State::kStarting) daemon_metrics().reconnects.add();
  health.connecting();
}

void session_connected() {
  session_health().connected();
  daemon_metrics().connected.set(1);
  // A successful connection clears any refusal status reported earlier.
  daemon_metrics().refused_status.set(0);
}

void session_backing_off(std::chrono::steady_clock::duration delay) {
  session_health().backing_off(delay);
  // Only connected drops to 0 while backing off; the refusal status and the error time stay as
  // last set.
  daemon_metrics().connected.set(0);
}

void session_failed(std::string error, unsigned refused_status) {
  // Wall-clock time, since the gauge exports a Unix timestamp; session health gets a nonzero
  // status as a refusal flag, and the gauge gets the status itself.
  const auto now = std::chrono::system_clock::now();
  session_health().failed(std::move(error), refused_status != 0, now);
  auto& m = daemon_metrics();
  m.refused_status.set(refused_status);
  m.last_error_time.set(duration<double>(now.time_since_epoch()).count());
}

// Records progress with session health only; no metric changes here.
void session_frame_moved() { session_health().progressed(); }

void heartbeat_sent(std::chrono::steady_clock::time_point scheduled) {
  const auto lag = std::chrono::steady_clock::now() - scheduled;
  // Clamped at zero, so a send made before its scheduled tick reports 0 rather than a negative
  // lag.
  daemon_metrics().heartbeat_lag.set(std::max(0.0, duration<double>(lag).count()));
}

}  // namespace velloquin::metrics
