// The daemon's own metrics and its session health: one process-wide set, updated from the
// session, the task runners, the artifact client and the executors, served by the metrics
// endpoint. Updating them costs an atomic add; nothing here blocks or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/health.hpp"
#include "metrics/registry.hpp"

namespace velloquin::metrics {

struct DaemonMetrics {
  DaemonMetrics();

  Registry registry;
  Family<Counter>& tasks_started;
  Family<Counter>& tasks_ended;
  Family<Histogram>& task_duration;
  Counter& downloaded_bytes;
  Counter& uploaded_bytes;
  Counter& cache_hits;
  Counter& cache_misses;
  Counter& cache_evictions;
  Gauge& cache_size;
  Counter& reconnects;
  Gauge& connected;
  Gauge& heartbeat_lag;
  Counter& wasm_fuel;
  Gauge& paused;
  Gauge& on_battery;
  Gauge& hottest_celsius;
  Gauge& refused_status;
  Gauge& last_error_time;
  Family<Counter>& owner_stops;
  Family<Gauge>& isolation_mode;
  Family<Gauge>& isolation_layers;
};

DaemonMetrics& daemon_metrics();
SessionHealth& session_health();

// The runtime label of a manifest's runtime name: the names the daemon runs, or "other", so a
// coordinator cannot grow the label set without bound.
std::string_view runtime_label(std::string_view runtime);

// The outcome label of a task's ending: "success", or its failure code when that is one of
// ours (upper snake case, at most 40 characters), else "other".
std::string_view outcome_label(std::string_view failure_code);

// The task isolation in force, set once at start: 1 for the owner's mode, and 1 for each layer
// with its state ("active", "missing", "covered", "off").
void isolation_in_force(std::string_view mode,
                        const std::vector<std::pair<std::string, std::string>>& layers);

void task_started(std::string_view runtime);
void task_ended(std::string_view runtime, std::string_view outcome,
                std::chrono::steady_clock::time_point started);

// The session's hooks: they keep the health verdict and the connection metrics together.
void session_connecting();
void session_connected();
void session_backing_off(std::chrono::steady_clock::duration delay);
// A connection attempt failed; `refused_status`: the HTTP status of a refused upgrade, 0 else.
void session_failed(std::string error, unsigned refused_status);
void session_frame_moved();
void heartbeat_sent(std::chrono::steady_clock::time_point scheduled);

}  // namespace velloquin::metrics
