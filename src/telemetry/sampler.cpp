// Telemetry sampling: fast figures on every call, the machine probe every 30 seconds.
#include "telemetry/sampler.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/sysinfo.hpp"

namespace velloquin::telemetry {
namespace {

const base::Logger& log() { return base::logger("velloquin_daemon::telemetry"); }

using namespace std::chrono_literals;
using protocol::HostProcessInfo;
using protocol::HostServiceInfo;

// sample() runs the probe on its first call, then again once this much time has passed since the
// last run ended.
constexpr auto kSlowProbeEvery = 30s;
// Bytes per MiB, used to turn resident bytes into whole megabytes.
constexpr double kMiB = 1'048'576.0;

// Rounds to 1/scale: scale 100 keeps two decimals, e.g. 1.006 becomes 1.01; scale 10 keeps one.
double round_to(double x, double scale) { return std::round(x * scale) / scale; }

// Values above 100 become exactly 100, and others keep two decimals. Negative input passes
// through, so callers clamp at 0 first.
double finish_percent(double x) { return x > 100 ? 100 : round_to(x, 100); }

// Checks a > MAX - b rather than a + b > MAX, which would itself wrap; the sum sticks at
// UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Kilobits per second with one decimal: bytes × 8 / 1,000 / seconds, e.g. 1,000 bytes over 0.5 s
// is 16.0. A counter below its previous value counts as 0 bytes.
double rate_kbps(std::uint64_t now, std::uint64_t prev, double elapsed) {
  const double diff = now >= prev ? static_cast<double>(now - prev) : 0.0;
  return round_to(diff * 8.0 / 1000.0 / elapsed, 10);
}

}  // namespace

// Lower-cases the name and checks substrings in a fixed order, so the first match wins:
// "nodepython" is python-runtime.
std::string process_role(std::string_view name) {
  const std::string n = base::ascii_lower(name);
  auto has = [&](const char* s) { return n.find(s) != std::string::npos; };
  if (has("python")) return "python-runtime";
  if (has("velloquin") || has("node")) return "mesh-daemon";
  if (has("docker") || has("wsl") || has("vmmem")) return "container";
  if (has("chrome") || has("edge") || has("msedge")) return "browser";
  return "host-process";
}

// A null SystemInfo falls back to a default one, and an empty Clock falls back to
// steady_clock::now.
TelemetrySampler::TelemetrySampler(bool gpu_enabled, std::string coordinator_text,
                                   std::string work_dir_text, SlowProbe probe,
                                   std::unique_ptr<platform::SystemInfo> system, Clock clock)
    : system_(system ? std::move(system) : std::make_unique<platform::SystemInfo>()),
      gpu_enabled_(gpu_enabled),
      coordinator_text_(std::move(coordinator_text)),
      work_dir_text_(std::move(work_dir_text)),
      probe_(std::move(probe)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  system_->refresh_processes();
  system_->refresh_cpu();
  system_->refresh_memory();
}

TelemetrySampler::~TelemetrySampler() = default;

TelemetrySample TelemetrySampler::sample(std::size_t active_task_count) {
  // Holds mutex_ for the whole call because the call reads and rewrites the counters, timestamps
  // and cache kept between samples.
  std::lock_guard lock(mutex_);
  platform::SystemInfo& sys = *system_;
  sys.refresh_cpu();
  sys.refresh_memory();

  // Due on the first call or once 30 s have passed since the last probe run: with a run at 1,000
  // s, a sample at 1,029 s skips and one at 1,030 s runs.
  const bool slow_due = !last_slow_run_ || clock_() - *last_slow_run_ >= kSlowProbeEvery;
  // The process list is refreshed only on probe rounds, so samples in between report the processes
  // seen at the last one.
  if (slow_due) sys.refresh_processes();

  const double cpu = std::max(0.0, sys.global_cpu_usage());
  // total is at least 1 so the division below cannot be by zero, and available is capped at total
  // so the subtraction cannot wrap. 1,000 total with 250 available gives 75 %.
  const std::uint64_t total = std::max<std::uint64_t>(1, sys.total_memory());
  const std::uint64_t available = std::min(sys.available_memory(), total);
  const double mem =
      std::max(0.0, static_cast<double>(total - available) / static_cast<double>(total) * 100.0);

  std::uint64_t rx_total = 0;
  std::uint64_t tx_total = 0;
  std::optional<std::string> busiest;
  std::uint64_t busiest_sum = 0;
  // Skips "lo" and any name containing "loopback" in any case. The busiest of the rest by rx + tx
  // wins, and because of >= a tie goes to the later one.
  for (const auto& nic : sys.network_counters()) {
    if (base::ascii_lower(nic.name).find("loopback") != std::string::npos || nic.name == "lo") {
      continue;
    }
    rx_total = saturating_add(rx_total, nic.rx_bytes);
    tx_total = saturating_add(tx_total, nic.tx_bytes);
    const std::uint64_t sum = saturating_add(nic.rx_bytes, nic.tx_bytes);
    if (!busiest || sum >= busiest_sum) {
      busiest = nic.name;
      busiest_sum = sum;
    }
  }

  const auto now = clock_();
  double rx_rate = 0;
  double tx_rate = 0;
  // The first sample has no previous totals and reports 0. The gap is floored at 0.5 s, so two
  // samples 200 ms apart divide by 0.5, not 0.2.
  if (prev_sample_at_) {
    const double elapsed =
        std::max(0.5, std::chrono::duration<double>(now - *prev_sample_at_).count());
    rx_rate = rate_kbps(rx_total, prev_rx_total_, elapsed);
    tx_rate = rate_kbps(tx_total, prev_tx_total_, elapsed);
  }
  // Totals are stored even on the first sample, so the next one has a baseline.
  prev_rx_total_ = rx_total;
  prev_tx_total_ = tx_total;
  prev_sample_at_ = now;

  if (slow_due) {
    auto probed = probe_();
    // On success the cache is replaced. On failure the previous cache stays in use, so the last
    // good figures keep being reported.
    if (probed) {
      slow_cache_ = std::move(probed).value();
      probe_failing_ = false;
    } else if (!probe_failing_) {
      // Said once per spell, not every 30 s: a machine without the probe's tool stays so.
      VQ_WARN(log(), "Machine probe failed; heartbeats go without its figures",
              {"error", probed.error().chain()});
      probe_failing_ = true;
    }
    // Read after the probe returns, so the 30 s interval counts from the end of the run.
    last_slow_run_ = clock_();
  }

  protocol::SystemTelemetry t;
  t.uptime_sec = sys.uptime_secs();
  std::vector<double> load = sys.load_average();
  for (double& v : load) v = round_to(v, 100);
  t.load_avg = std::move(load);

  std::vector<HostProcessInfo> processes;
  // Sorted by memory_mb, largest first. stable_sort keeps the SystemInfo order among equal values,
  // and only the first 12 are kept.
  for (const auto& p : sys.processes()) {
    HostProcessInfo info;
    info.pid = p.pid;
    info.name = base::utf8_lossy(p.name);
    info.role = process_role(info.name);
    info.cpu_pct = round_to(p.cpu_pct, 10);
    info.memory_mb = std::round(static_cast<double>(p.resident_bytes) / kMiB);
    processes.push_back(std::move(info));
  }
  std::stable_sort(processes.begin(), processes.end(),
                   [](const HostProcessInfo& a, const HostProcessInfo& b) {
                     return a.memory_mb.value_or(0) > b.memory_mb.value_or(0);
                   });
  if (processes.size() > 12) processes.resize(12);
  t.processes = std::move(processes);

  std::vector<HostServiceInfo> services;
  // The daemon entry is always present; the coordinator and cache entries appear only when their
  // text is non-empty.
  services.push_back({"velloquin-daemon", "running",
                      "PID " + std::to_string(platform::own_process_id()) + " \u00b7 " +
                          std::to_string(active_task_count) + " active task(s)"});
  if (!coordinator_text_.empty()) {
    services.push_back({"coordinator-ws-channel", "running", coordinator_text_});
  }
  if (!work_dir_text_.empty()) {
    services.push_back({"artifact-cas-cache", "ready", work_dir_text_});
  }
  t.services = std::move(services);

  // Before any successful probe, network, disk, GPU adapters and the cached task manager stay
  // unset. With a cache, a network record is built even if the probe gave none; it is filled with
  // the live rates and totals and named after the busiest adapter when the probe named none.
  if (slow_cache_) {
    if (!slow_cache_->gpu_adapters.empty()) t.gpu_adapters = slow_cache_->gpu_adapters;
    protocol::NetworkTelemetry net = slow_cache_->network.value_or(protocol::NetworkTelemetry{});
    net.rx_kbps = rx_rate;
    net.tx_kbps = tx_rate;
    net.total_rx_bytes = rx_total;
    net.total_tx_bytes = tx_total;
    if (!net.adapter_name) net.adapter_name = busiest;
    t.network = std::move(net);
    t.disk = slow_cache_->disk;
    t.task_manager = slow_cache_->task_manager;
  }
  // Without a cached task manager, the figures come from SystemInfo. The current CPU frequency
  // serves as both clock and maximum, committed bytes are total minus available memory, and the
  // commit limit is the total.
  if (!t.task_manager) {
    protocol::TaskManagerDetails tm;
    if (auto mhz = sys.cpu_frequency_mhz()) {
      tm.cpu_clock_mhz = *mhz;
      tm.cpu_max_clock_mhz = *mhz;
    }
    tm.process_count = sys.processes().size();
    tm.committed_bytes = sys.total_memory() - std::min(sys.available_memory(), sys.total_memory());
    tm.commit_limit_bytes = total;
    t.task_manager = tm;
  }

  TelemetrySample out;
  // Only with GPU reporting enabled. Adapters without a utilisation figure add nothing, so three
  // adapters can give two values.
  if (gpu_enabled_ && t.gpu_adapters) {
    for (const auto& a : *t.gpu_adapters) {
      if (a.utilization_pct) out.gpu_utilizations.push_back(*a.utilization_pct);
    }
  }
  out.cpu_utilization = finish_percent(cpu);
  out.memory_utilization = finish_percent(mem);
  out.memory_available = available;
  out.system_telemetry = std::move(t);
  return out;
}

}  // namespace velloquin::telemetry
