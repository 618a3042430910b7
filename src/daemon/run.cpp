// Daemon start-up, the shared components and the orderly stop.
#include "daemon/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/schedule.hpp"
#include "control/server.hpp"
#include "control/task_board.hpp"
#include "daemon/active_tasks.hpp"
#include "daemon/identity.hpp"
#include "daemon/leftovers.hpp"
#include "daemon/report_route.hpp"
#include "daemon/session.hpp"
#include "daemon/task_runner.hpp"
#include "executor/container.hpp"
#include "executor/executor.hpp"
#include "executor/wasm.hpp"
#include "hardware/discovery.hpp"
#include "metrics/daemon_metrics.hpp"
#include "metrics/http_server.hpp"
#include "networking/artifact_transfer.hpp"
#include "networking/proxy.hpp"
#include "networking/transfer_pace.hpp"
#include "platform/child_records.hpp"
#include "platform/confine.hpp"
#include "platform/console_stop.hpp"
#include "platform/files.hpp"
#include "platform/sysinfo.hpp"
#include "scheduler/resource_guard.hpp"
#include "telemetry/sampler.hpp"

namespace velloquin::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;

const base::Logger& log() { return base::logger("velloquin_daemon::daemon"); }

// Probes the confinement layers once and says, once, which are in force and which are missing.
// A strict daemon missing one no longer offers the runtimes it would confine.
executor::TaskIsolation prepare_isolation(const DaemonConfig& config,
                                          hardware::HardwareInfo& hardware) {
  // The mode and network policy come straight from the config. Layers, runtime paths and devices
  // are filled in only when isolation is on.
  executor::TaskIsolation isolation;
  isolation.mode = config.task_isolation;
  isolation.network = config.task_network;
  const std::string mode(platform::isolation_mode_name(isolation.mode));
  // With isolation off, nothing is probed, and the metric is given an empty layer list.
  if (isolation.mode == platform::IsolationMode::kOff) {
    VQ_WARN(log(), "Task isolation is off: Python and GPU tasks run with the daemon user's rights");
    metrics::isolation_in_force(mode, {});
    return isolation;
  }
  isolation.layers = platform::probe_isolation_layers();
  // The Python runtime's library paths and version go into the isolation settings so confined
  // Python tasks can be given what they need.
  if (hardware.python_runtime) {
    isolation.runtime_paths = hardware.python_runtime->library_paths;
    isolation.python_version = hardware.python_runtime->python_version;
  }
  isolation.devices = platform::accelerator_device_nodes("/dev");
  std::vector<std::string> active;
  std::vector<std::pair<std::string, std::string>> states;
  // The per-layer reports are built once and reused for the metric states, the active list, the
  // info lines and the missing-layer warnings.
  const auto reports = platform::describe_host_layers(isolation.layers, isolation.network);
  for (const platform::LayerReport& r : reports) {
    states.emplace_back(r.name, platform::layer_state_name(r.state));
    if (r.state == platform::LayerState::kActive) active.push_back(r.name);
    // Covered and owner-disabled layers are only noted at info level. Missing layers get a warning
    // further down.
    if (r.state == platform::LayerState::kCovered || r.state == platform::LayerState::kOwnerOff) {
      VQ_INFO(log(), "Task isolation layer not in use", {"layer", r.name}, {"reason", r.note});
    }
  }
  const auto missing = platform::missing_layers(reports);
  // Two lines, so that neither runs past a screen's width.
  VQ_INFO(log(), "Task isolation", {"mode", mode}, {"missing", missing});
  VQ_INFO(log(), "Task isolation layers in force", {"active", active});
  for (const platform::LayerReport& r : reports) {
    if (r.state == platform::LayerState::kMissing) {
      VQ_WARN(log(), "Task isolation layer missing", {"layer", r.name}, {"reason", r.note});
    }
  }
  // The hardware info is changed in place, so the runtimes announced later, and the "Runtimes
  // offered" line, no longer list python or gpu once a refusal is given.
  if (auto refusal = executor::isolation_refusal(isolation, "python")) {
    VQ_WARN(log(), "Python and GPU tasks will be refused", {"reason", *refusal});
    std::erase_if(hardware.capabilities.supported_runtimes,
                  [](const std::string& r) { return r == "python" || r == "gpu"; });
  }
  metrics::isolation_in_force(mode, states);
  return isolation;
}

// Rebuilds the per-layer states from the stored isolation settings for the control channel. An off
// mode reports no layers.
control::IsolationStatus isolation_status(const executor::TaskIsolation& isolation) {
  control::IsolationStatus status;
  status.mode = platform::isolation_mode_name(isolation.mode);
  if (isolation.mode != platform::IsolationMode::kOff) {
    for (const auto& r : platform::describe_host_layers(isolation.layers, isolation.network)) {
      status.layers.emplace_back(r.name, platform::layer_state_name(r.state));
    }
  }
  return status;
}

// The name of the folder under work_dir that holds the task process records given to the
// executors.
constexpr const char* kProcessRecords = "processes";

// The folders must be the daemon's own before anything is read from or written to them: another
// user who owns or can write one could plant a link, a socket or records there.
Result<void> prepare_directories(const DaemonConfig& config) {
  // Each folder is checked in turn, and the first one that cannot be made private stops start-up
  // with its error.
  for (const fs::path* dir : {&config.state_dir, &config.work_dir, &config.cache_dir}) {
    if (auto own = platform::ensure_private_dir(*dir); !own) return own;
  }
  // Two daemons on one work directory would delete each other's workspaces at their starts.
  const fs::path lock = config.work_dir / "daemon.lock";
  // The result has two failure forms. An error means the lock could not be tried at all, while
  // false means another process holds it.
  auto locked = platform::lock_for_process_life(lock);
  if (!locked) return locked.error().wrap("could not lock the work directory");
  if (!*locked) {
    const auto holder = platform::lock_holder(lock);
    return Error("another daemon (pid " + (holder ? std::to_string(*holder) : "unknown") +
                 ") uses this work directory " + config.work_dir.string());
  }
  // The pid file is written only once the work-directory lock is held.
  const std::string pid = std::to_string(platform::own_process_id());
  if (auto w = write_file_atomically(config.state_dir / "daemon.pid", pid); !w) return w;
  return {};
}

// The default per-task disk limit: the smaller of 10 GiB and half of the free space, in whole
// MiB and at least one.
std::uint64_t default_task_disk_limit(const fs::path& work_dir) {
  constexpr std::uint64_t kMiB = 1'048'576;
  constexpr std::uint64_t kCeiling = 10'240 * kMiB;
  std::error_code ec;
  const fs::space_info space = fs::space(work_dir, ec);
  // If the free space cannot be read, the limit falls back to the 10 GiB ceiling.
  if (ec) return kCeiling;
  const std::uint64_t half = std::min<std::uint64_t>(space.available / 2, kCeiling);
  // With 30 GiB free, half is 15 GiB, capped to 10 GiB. With 3 GiB free, it is 1536 MiB. With
  // under 2 MiB free, the whole-MiB count is 0, raised to 1 MiB.
  return std::max(half / kMiB, std::uint64_t{1}) * kMiB;
}

// Up to three significant digits, no trailing zeros: 50, 12.5, 0.25.
std::string number(double value) {
  char out[32];
  // %.3g switches to exponent form at 1000 and above, so 1234 prints as 1.23e+03.
  std::snprintf(out, sizeof out, "%.3g", value);
  return out;
}

// Integer division drops any part below one MiB: 1.5 MiB shows as "1 MiB".
std::string mib_text(std::uint64_t bytes) { return std::to_string(bytes / 1'048'576) + " MiB"; }

// The first screen: what this daemon is, where it keeps its files and what it will do.
void log_identity(const DaemonConfig& config) {
  VQ_INFO(log(), "Starting velloquin-daemon", {"version", kDaemonVersion},
          {"worker_id", config.worker_id});
  VQ_INFO(log(), "Coordinator and room", {"coordinator", base::redact_url(config.coordinator)},
          {"room_id", config.room_id});
  VQ_INFO(log(), "Folders", {"state_dir", config.state_dir.string()},
          {"work_dir", config.work_dir.string()});
}

void log_limits(const DaemonConfig& config, unsigned cores, std::uint64_t memory_total) {
  const std::string all = std::to_string(cores) + (cores == 1 ? " core" : " cores");
  std::string cpu = "all " + all + " (no cap)";
  if (config.cpu_limit) {
    // A 50 % cap on 4 cores prints "50 % of 4 cores (2 cores)". A 12.5 % cap on 8 cores gives a
    // share of exactly 1.0, so it prints "(1 core)".
    const double share = *config.cpu_limit * cores / 100.0;
    cpu = number(*config.cpu_limit) + " % of " + all + " (" + number(share) +
          (share == 1.0 ? " core)" : " cores)");
  }
  std::string memory = "no cap (" + mib_text(memory_total) + " in the machine)";
  if (config.memory_limit_bytes) {
    memory = mib_text(*config.memory_limit_bytes) + " of " + mib_text(memory_total);
  }
  VQ_INFO(log(), "Limits in force", {"cpu", cpu}, {"memory", memory},
          {"cache", mib_text(config.cache_max_bytes)},
          {"disk_per_task", mib_text(config.task_disk_limit_bytes.value_or(0))});
}

void log_runtimes(const hardware::HardwareInfo& hardware) {
  VQ_INFO(
      log(), "Runtimes offered", {"runtimes", hardware.capabilities.supported_runtimes},
      {"python_path", hardware.python_runtime ? hardware.python_runtime->executable.string() : ""},
      {"python_version", hardware.python_runtime ? hardware.python_runtime->python_version : ""},
      {"numpy_version", hardware.python_runtime ? hardware.python_runtime->numpy_version : ""},
      {"container_runtime", hardware.container_runtime ? hardware.container_runtime->binary : ""});
  for (const auto& [runtime, why] : hardware.missing) {
    VQ_INFO(log(), "Runtime not offered", {"runtime", runtime}, {"why", why});
  }
}

void log_status_hint(const DaemonConfig& config) {
  VQ_INFO(log(), "Ask the running daemon what it does with: velloquin-daemon status",
          {"state_dir", config.state_dir.string()});
}

void log_kept_pause(const std::string& since) {
  VQ_INFO(log(), "Paused by the owner since " +
                     (since.empty() ? std::string("an earlier run") : since) +
                     "; `velloquin-daemon resume` to take work again");
}

// Who stopped the daemon, in words: the owner, whichever way the request came.
void log_owner_stop(const char* how) {
  // Every owner stop path (signals, console, drain, service manager) marks the task board before
  // logging and raising the shutdown flag.
  control::task_board().stopping_by_owner();
  VQ_INFO(log(), "Shutdown requested by the owner", {"by", how});
}

#if !defined(_WIN32)
// Turns SIGINT and SIGTERM into the shutdown flag. Later signals change nothing.
asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<base::Watch<bool>::Sender> shutdown) {
  // Only one wait is issued, so this coroutine ends after the first signal. It also ends, with an
  // error, when the set is cancelled at the stop.
  const int received = co_await signals->async_wait(asio::use_awaitable);
  log_owner_stop(received == SIGINT ? "SIGINT (Ctrl+C)" : "SIGTERM (service stop)");
  shutdown->set(true);
}
#endif

// The owner's stop: SIGINT or SIGTERM, or the console's events on Windows (Ctrl+C, Ctrl+Break,
// closing the window), which the C runtime's signals do not all cover.
std::shared_ptr<asio::signal_set> watch_stop_requests(
    asio::io_context& io, std::shared_ptr<base::Watch<bool>::Sender> shutdown,
    [[maybe_unused]] bool console_stop) {
#if defined(_WIN32)
  // On Windows, the console handler raises the flag directly. The returned set holds no signals,
  // so the caller can still cancel it the same way on both platforms.
  if (console_stop) {
    platform::on_console_stop([shutdown] {
      log_owner_stop("Ctrl+C or closing the console");
      shutdown->set(true);
    });
  }
  return std::make_shared<asio::signal_set>(io);
#else
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  // The set is returned to the caller so the session's completion can cancel it and end this
  // pending wait.
  async::spawn_logged(io.get_executor(), watch_signals(signals, std::move(shutdown)), log(),
                      "Watching for stop signals failed");
  return signals;
#endif
}

void log_no_control(const Error& error) {
  VQ_WARN(log(), "Running without the control channel", {"error", error.chain()});
}

}  // namespace

namespace {

// The coordinator's connections go through the chosen proxy from here on. The line names the
// proxy with its password masked.
Result<void> use_proxy(const DaemonConfig& config) {
  // The proxy choice reads from the config and, through this callback, from the process
  // environment. A variable that is not set becomes nullopt.
  auto settings = networking::choose_proxy_settings(
      config.proxy, [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
      });
  if (!settings) return settings.error().wrap("invalid proxy setting");
  // The line is logged only when one of the two proxies is in use. The settings are installed even
  // when both are direct.
  if (settings->for_secure || settings->for_plain) {
    VQ_INFO(log(), "Connecting to the coordinator through a proxy", {"source", settings->source},
            {"wss_https", settings->for_secure ? settings->for_secure->shown : "direct"},
            {"ws_http", settings->for_plain ? settings->for_plain->shown : "direct"});
  }
  networking::use_proxy_settings(std::move(settings).value());
  return {};
}

}  // namespace

Result<void> run_daemon(const DaemonConfig& config_in, const RunHooks& hooks) {
  log_identity(config_in);
  if (const auto descriptors = platform::raise_descriptor_limit(); descriptors) {
    VQ_DEBUG(log(), "Open descriptor limit", {"limit", *descriptors});
  }
  DaemonConfig resolved = config_in;
  // The folders are made private and locked before the disk limit, the record key, leftovers or
  // any server touch them.
  if (auto prepared = prepare_directories(resolved); !prepared) return prepared;
  if (!resolved.task_disk_limit_bytes) {
    // The default uses the free space on the now-prepared work directory and is computed once at
    // start.
    resolved.task_disk_limit_bytes = default_task_disk_limit(resolved.work_dir);
  }
  // From here on the config is a shared, immutable object handed to the session, task runners and
  // executors.
  auto config = std::make_shared<const DaemonConfig>(std::move(resolved));
  auto record_key = load_or_create_record_key(config->state_dir);
  if (!record_key) return record_key.error().wrap("failed to prepare the process records' key");

  if (config->coordinator.starts_with("http://") || config->coordinator.starts_with("ws://")) {
    VQ_WARN(log(),
            "Connecting over unencrypted HTTP/WS. Use HTTPS/WSS with TLS in production "
            "deployments.",
            {"coordinator", base::redact_url(config->coordinator)});
  }

  // The probe's engine is dropped at once; the executor set makes its own.
  const bool wasm_available = executor::init_wasm_engine() != nullptr;
  protocol::WorkerLimits limits;
  limits.cpu_limit_percent = config->cpu_limit;
  limits.memory_limit_bytes = config->memory_limit_bytes;
  limits.gpu_enabled = config->gpu;
  hardware::HardwareInfo hardware =
      hardware::discover_hardware(config->worker_id, limits, "online", wasm_available);

  auto sampler = std::make_shared<telemetry::TelemetrySampler>(config->gpu, config->coordinator,
                                                               config->work_dir.string());
  // At least two threads are used, also when hardware_concurrency reports 0 or 1.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  // Never destroyed: a WebAssembly run or a sample still on it when the daemon stops is
  // abandoned, not waited for (joining would hold the exit until the run's own time limit).
  asio::thread_pool& blocking = *new asio::thread_pool(threads);
  try {
    // The first telemetry sample runs on the blocking pool while start-up waits on its future. A
    // throw inside sample reaches get(), is only debug-logged, and leaves system_telemetry
    // untouched.
    std::packaged_task<telemetry::TelemetrySample()> job([sampler] { return sampler->sample(0); });
    auto first = job.get_future();
    asio::post(blocking, std::move(job));
    hardware.capabilities.system_telemetry = first.get().system_telemetry;
  } catch (const std::exception& e) {
    VQ_DEBUG(log(), "Start-up telemetry sample failed", {"error", e.what()});
  }

  // Isolation is prepared before the runtimes are logged and the capabilities are copied into the
  // session, because it may remove python and gpu.
  const executor::TaskIsolation isolation = prepare_isolation(*config, hardware);
  const auto& caps = hardware.capabilities;
  // The runtimes follow on a line of their own, so neither line runs past a screen's width.
  VQ_INFO(log(), "Hardware discovery completed", {"worker_id", caps.worker_id},
          {"hostname", caps.hostname}, {"os", caps.operating_system}, {"arch", caps.architecture},
          {"cpu_model", caps.cpu.model}, {"cpu_cores", caps.cpu.cores},
          {"mem_total_mb", caps.memory.total / 1'048'576}, {"gpus", caps.gpus.size()});
  log_runtimes(hardware);
  log_limits(*config, caps.cpu.cores, caps.memory.total);
  // Leftovers from an earlier run are cleared before any new task can use the work directory. They
  // need the container runtime and the record key to be found.
  if (auto cleaned = clean_leftovers(*config, hardware.container_runtime, *record_key); !cleaned) {
    return cleaned.error().wrap("failed to clear what an earlier run left");
  }

  auto executors = std::make_shared<executor::ExecutorSet>();
  executors->blocking = &blocking;
  // The executor set gets its own WebAssembly engine. A null engine here is passed on as it is.
  executors->wasm_engine = executor::init_wasm_engine();
  if (hardware.python_runtime) executors->python = hardware.python_runtime->executable;
  executors->container = hardware.container_runtime;
  executors->disk_limit_bytes = config->task_disk_limit_bytes;
  executors->worker_id = config->worker_id;
  executors->isolation = isolation;
  executors->container_hardening = {config->container_pids_limit, config->container_read_only_root};
  executors->process_records = config->work_dir / kProcessRecords;
  executors->process_record_key = *record_key;
  // The guard budgets from the discovered cores and memory, narrowed by the configured CPU and
  // memory caps.
  auto guard = std::make_shared<scheduler::ResourceGuard>(
      caps.cpu.cores, caps.memory.total, config->cpu_limit, config->memory_limit_bytes);

  // Never destroyed either: destroying it would tear down the frames of tasks abandoned at the
  // stop (and the pipes and queues they hold) while nothing can run their completions anymore.
  asio::io_context& io = *new asio::io_context(static_cast<int>(threads));
  // The proxy settings are installed before the artifact client and the session make any
  // connection.
  if (auto routed = use_proxy(*config); !routed) return routed.error();
  networking::set_transfer_caps(config->max_download_kbps, config->max_upload_kbps);
  if (config->max_download_kbps > 0 || config->max_upload_kbps > 0 ||
      !config->transfer_hours.empty()) {
    VQ_INFO(log(), "Artifact transfers are capped", {"download_kbps", config->max_download_kbps},
            {"upload_kbps", config->max_upload_kbps},
            {"transfer_hours", config->transfer_hours.empty() ? "always" : config->transfer_hours});
  }
  networking::ArtifactClientOptions artifact_options{config->coordinator, config->room_id,
                                                     config->token, config->cache_dir,
                                                     config->cache_max_bytes};
  auto artifacts =
      networking::ArtifactClient::create(artifact_options, io.get_executor(), blocking);
  if (!artifacts) return artifacts.error();
  auto artifact_client =
      std::make_shared<const networking::ArtifactClient>(std::move(artifacts).value());
  // The shutdown flag starts false. Its sender is shared by the signal, console, drain and
  // service-manager stoppers, and the receiver goes to the session.
  auto [shutdown_tx, shutdown_rx] = base::Watch<bool>::make(false);
  auto shutdown = std::make_shared<base::Watch<bool>::Sender>(std::move(shutdown_tx));
  auto signals = watch_stop_requests(io, shutdown, hooks.console_stop);

  std::shared_ptr<metrics::HttpServer> metrics_server;
  // The metrics endpoint is optional, but a configured one that fails to start stops the daemon.
  if (!config->metrics_listen.empty()) {
    auto started = metrics::start_daemon_endpoint(io, config->metrics_listen);
    if (!started) return started.error();
    metrics_server = std::move(started).value();
  }

  control::set_isolation_status(isolation_status(isolation));
  // A drain ends with the same orderly stop as SIGTERM.
  control::task_board().set_stopper([shutdown] {
    log_owner_stop("drain");
    shutdown->set(true);
  });
  control::Limits shown{config->cpu_limit,
                        config->memory_limit_bytes,
                        config->cache_max_bytes,
                        config->gpu,
                        caps.cpu.cores,
                        config->worker_id,
                        base::redact_url(config->coordinator),
                        config->room_id,
                        std::chrono::system_clock::now(),
                        config->state_dir};
  if (hooks.stopper_ready) {
    hooks.stopper_ready([shutdown] {
      log_owner_stop("the service manager");
      shutdown->set(true);
    });
  }
  // A pause kept from an earlier run is restored before the control server starts, and is passed
  // on to the serving hook.
  const auto kept_pause = control::restore_owner_pause(config->state_dir);
  if (kept_pause) log_kept_pause(*kept_pause);
  auto control_server = control::ControlServer::start(io, config->state_dir, std::move(shown));
  // The control channel is optional: a failure to start it is only warned about.
  if (!control_server) log_no_control(control_server.error());
  log_status_hint(*config);
  // The active-hours keeper runs only when the setting parses.
  if (auto hours = control::parse_active_hours(config->active_hours); hours) {
    control::keep_active_hours(io, *hours);
  }
  if (config->pause_when_busy) {
    control::keep_busy_watch(io, blocking, *config->pause_when_busy, config->proc_root);
  }
  if (config->pause_when_user_active_min) {
    control::keep_user_watch(io, blocking, *config->pause_when_user_active_min);
  }
  if (config->pause_on_battery || config->pause_when_hot) {
    control::keep_power_watch(io, blocking,
                              {config->pause_on_battery, config->pause_when_hot, config->sys_root});
  }

  auto active_tasks = std::make_shared<ActiveTaskMap>();
  SessionDeps deps;
  deps.config = config;
  deps.capabilities = std::make_shared<const protocol::WorkerCapabilities>(caps);
  deps.sampler = sampler;
  deps.active_tasks = active_tasks;
  // The session learns which task ids the guard still holds through this callback, which reads the
  // guard at call time.
  deps.reserved_task_ids = [guard] { return guard->active_task_ids(); };
  deps.shutdown = shutdown_rx;
  // The session and every task runner share this one route, so final reports follow whichever
  // connection the session has attached.
  deps.reports = std::make_shared<ReportRoute>();
  TaskDeps task_deps{config, executors, guard, artifact_client, active_tasks, deps.reports};
  deps.launch_task = task_launcher(io, task_deps);

  Result<void> outcome;
  if (hooks.serving) hooks.serving(kept_pause.has_value());
  // The session runs on its own strand. Its completion handler records the outcome, cancels the
  // stop watch and stops the io_context, which makes every io.run call return.
  asio::co_spawn(asio::make_strand(io), run_session(std::move(deps)),
                 [&](std::exception_ptr e, Result<void> r) {
                   // An exception escaping the session becomes a wrapped error. A non-std
                   // exception is not caught here.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       outcome = Error(ex.what()).wrap("the session loop failed");
                     }
                   } else {
                     outcome = std::move(r);
                   }
                   signals->cancel();
                   io.stop();  // detached task runners are dropped where they are
                 });

  std::vector<std::thread> pool;
  // threads - 1 extra threads plus the calling thread run the io_context. The outcome is read only
  // after all of them have returned.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // The blocking pool is stopped but not joined, so work still queued or running on it is left
  // behind.
  blocking.stop();
#if defined(_WIN32)
  platform::console_stop_finished();
#endif
  return outcome;
}

}  // namespace velloquin::daemon
