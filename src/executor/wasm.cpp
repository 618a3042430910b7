// WebAssembly runs: preparation and classification here, the run itself on a thread of its own.
#include "executor/wasm.hpp"

#include <atomic>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/child_run.hpp"
#include "executor/output_readers.hpp"
#include "executor/python.hpp"
#include "executor/suspend.hpp"
#include "executor/waits.hpp"
#include "metrics/daemon_metrics.hpp"
#include "platform/files.hpp"
#include "platform/thread_name.hpp"
#include "wasm/engine.hpp"
#include "wasm/wasi/wasi.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// The engine and the modules compiled with it, by the SHA-256 of their bytes: a module that
// many tasks use is compiled once.
class WasmRuntime {
 public:
  wasm::Engine engine;

  base::Result<std::shared_ptr<const wasm::Module>> compile(const std::string& bytes) const {
    const std::string key = base::sha256_hex(bytes);
    {
      std::lock_guard lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);  // most recently used first
        return it->second->second;
      }
    }
    auto compiled = wasm::Module::compile(
        engine, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!compiled) return compiled.error();
    auto module = std::make_shared<const wasm::Module>(std::move(compiled).value());
    std::lock_guard lock(mutex_);
    if (index_.find(key) == index_.end()) {
      lru_.emplace_front(key, module);
      index_[key] = lru_.begin();
      if (lru_.size() > kMaxCachedModules) {
        index_.erase(lru_.back().first);
        lru_.pop_back();
      }
    }
    return module;
  }

 private:
  static constexpr std::size_t kMaxCachedModules = 32;
  using Entry = std::pair<std::string, std::shared_ptr<const wasm::Module>>;
  mutable std::mutex mutex_;
  mutable std::list<Entry> lru_;
  mutable std::map<std::string, std::list<Entry>::iterator> index_;
};

namespace {

constexpr std::uint64_t kMinCeiling = 16'777'216;
constexpr std::uint64_t kMaxCeiling = 2'147'483'648;
constexpr std::uint64_t kCancelJump = 10'000;
constexpr std::chrono::milliseconds kTick{100};

const base::Logger& log() { return base::logger("velloquin_daemon::executor::wasm"); }

// How a blocking run ended: a WASI exit status, or a failure with the trap behind it if it was
// one (the text is for people and names what the task chose, so it is never searched).
struct RunEnd {
  std::optional<std::int32_t> exit_status;
  std::optional<wasm::TrapKind> trap;
  std::string failure;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct RunInput {
  std::shared_ptr<const WasmRuntime> runtime;
  std::shared_ptr<wasm::Store> store;
  fs::path module_path;
  std::string entrypoint;
  std::vector<std::string> args;
  std::vector<std::string> env;
  fs::path input_dir;
  fs::path output_dir;
  std::uint64_t fuel = 0;
  std::uint64_t time_limit = 1;
  fs::path task_dir;
  std::optional<std::uint64_t> disk_limit;  // bytes the whole workspace may hold
};

// The module is usually a link to the cache's copy, which another task's clean-up may be
// deleting through its own link at this moment: on Windows only an open that shares deletion
// is not refused then (a plain stream's open is), as both names are one file.
base::Result<std::string> read_module(const fs::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return file.error();
  std::string bytes(file->size, '\0');
  auto got = platform::read_at(file->fd.get(), 0, bytes.data(), bytes.size());
  if (!got) return got.error();
  bytes.resize(*got);
  return bytes;
}

RunEnd run_module(const RunInput& in) {
  RunEnd end;
  auto bytes = read_module(in.module_path);
  if (!bytes) {
    end.failure = "failed to compile WASM module '" + in.entrypoint + "': " + bytes.error().chain();
    return end;
  }
  auto module = in.runtime->compile(*bytes);
  if (!module) {
    end.failure =
        "failed to compile WASM module '" + in.entrypoint + "': " + module.error().chain();
    return end;
  }
  wasm::wasi::WasiConfig config;
  config.args = in.args;
  config.env = in.env;
  if (in.disk_limit) {
    // Measured here, on the run's own thread: the workspace already holds the inputs.
    const std::uint64_t used = tree_bytes(in.task_dir);
    config.disk_quota_bytes = *in.disk_limit > used ? *in.disk_limit - used : 0;
  }
  wasm::wasi::WasiContext wasi(config);
  if (auto opened = wasi.preopen({"/input", in.input_dir.string(), true}); !opened) {
    end.failure = "failed to preopen /input: " + opened.error().chain();
    return end;
  }
  if (auto opened = wasi.preopen({"/output", in.output_dir.string(), false}); !opened) {
    end.failure = "failed to preopen /output: " + opened.error().chain();
    return end;
  }
  wasm::Store& store = *in.store;
  store.set_fuel(in.fuel);
  wasm::Linker linker;
  wasm::wasi::add_to_linker(linker, wasi);
  auto instance = linker.instantiate(store, **module);
  if (!instance) {
    // A start function can trap (and use up the budgets) before `_start` is ever called.
    end.trap = wasm::trap_kind(instance.error());
    end.failure = "WASM instantiate error: " + instance.error().chain();
  } else if (auto start = (*instance)->get_export("_start");
             !start || start->kind != wasm::ExternKind::kFunc || !store.function_type(*start) ||
             !store.function_type(*start)->params.empty() ||
             !store.function_type(*start)->results.empty()) {
    end.failure = "WASM module missing WASI '_start' entrypoint: " +
                  std::string(!start ? "failed to find function export `_start`"
                                     : "export `_start` is not a function of type [] -> []");
  } else {
    auto status = wasm::wasi::run_command(store, **instance);
    if (status) {
      end.exit_status = static_cast<std::int32_t>(*status);
    } else {
      end.trap = wasm::trap_kind(status.error());
      end.failure = "WASM trap: " + (end.trap ? status.error().message() : status.error().chain());
    }
  }
  if (auto left = store.fuel_remaining(); left && *left <= in.fuel) {
    metrics::daemon_metrics().wasm_fuel.add(in.fuel - *left);
  }
  end.stdout_bytes = wasi.stdout_pipe().contents();
  end.stderr_bytes = wasi.stderr_pipe().contents();
  return end;
}

// Advances this run's own epoch clock every 100 ms; on cancellation jumps it far past the
// deadline so the run traps at its next check. Other runs' clocks are never touched.
// While the daemon holds back work the store is paused and the clock stands still, so the
// time suspended does not count against the limit.
asio::awaitable<void> tick(std::shared_ptr<wasm::Store> store,
                           std::shared_ptr<std::atomic<bool>> cancelled,
                           base::Watch<bool>::Receiver cancel,
                           base::Watch<bool>::Receiver suspended, std::string task_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  bool can_cancel = true;
  while (true) {
    if (const bool hold = suspended.get(); hold != store->paused()) {
      hold ? store->pause() : store->resume();
      log_suspension(task_id, hold);
    }
    next += kTick;
    timer.expires_at(next);
    if (can_cancel) {
      auto which = co_await (timer.async_wait(asio::use_awaitable) || wait_cancelled(cancel));
      if (which.index() == 1) {
        cancelled->store(true);
        for (std::uint64_t i = 0; i < kCancelJump; ++i) store->increment_epoch();
        co_return;
      }
    } else {
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The clock advances at the end of each tick: a limit of N seconds is N whole seconds.
    if (!store->paused()) store->increment_epoch();
  }
}

// The captured output goes through the same bound as a child's pipes: what does not fit in the
// task's log queue is counted and dropped.
void forward(const LogQueue::Sender& tx, const char* stream, const std::string& bytes) {
  const std::string text = base::utf8_lossy(bytes);
  LineSink sink(tx, stream);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    sink.line(line);
    start = nl + 1;
  }
  sink.finish();
}

// Says what happened to a run that did not exit: cancelled (it ends on an epoch trap too, so
// the flag is looked at first), or the trap, or a failure before the module could run.
base::Error wasm_failure(const RunEnd& end, bool cancelled, std::uint64_t time_limit,
                         std::uint64_t fuel) {
  if (cancelled) return cancellation_error("wasm");
  if (!end.trap) return run_failed(end.failure);
  switch (*end.trap) {
    case wasm::TrapKind::kEpochDeadline:
      return trap_error(end.trap,
                        "WASM task exceeded timeout of " + std::to_string(time_limit) + "s");
    case wasm::TrapKind::kOutOfFuel:
      return trap_error(end.trap, "WASM task exhausted CPU fuel budget (" + std::to_string(fuel) +
                                      " instructions)");
    default:
      return trap_error(end.trap, end.failure);
  }
}

}  // namespace

std::uint64_t wasm_fuel_budget(const protocol::TaskManifest& manifest) {
  if (manifest.metadata && manifest.metadata->is_object()) {
    auto it = manifest.metadata->find("wasmFuel");
    if (it != manifest.metadata->end() && it->is_number_unsigned()) {
      return it->get<std::uint64_t>();
    }
  }
  return kDefaultWasmFuel;
}

std::uint64_t wasm_memory_ceiling(const ExecutionContext& ctx,
                                  const protocol::TaskManifest& manifest) {
  return std::clamp(effective_memory_bytes(ctx, manifest), kMinCeiling, kMaxCeiling);
}

std::shared_ptr<const WasmRuntime> init_wasm_engine() {
  try {
    auto runtime = std::make_shared<WasmRuntime>();
    // Start-up makes an engine twice (a probe, then the executors' own): one line says it.
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) {
      VQ_INFO(log(), "Sandboxed WASI executor initialized with fuel, epoch and memory limits");
    }
    return runtime;
  } catch (const std::exception& e) {
    VQ_WARN(log(), "WebAssembly engine failed to initialize; wasm tasks are not offered",
            {"error", e.what()});
    return nullptr;
  }
}

asio::awaitable<ExecutionResult> run_wasm(std::shared_ptr<const WasmRuntime> runtime,
                                          ExecutionContext ctx, protocol::TaskManifest manifest) {
  const fs::path module_path = ctx.input_dir / manifest.entrypoint;
  std::error_code ec;
  if (!is_contained_relative_path(manifest.entrypoint) || !fs::exists(module_path, ec)) {
    co_return run_failed("WASM module '" + manifest.entrypoint + "' not found in task input dir '" +
                         ctx.input_dir.string() + "'");
  }
  if (auto written = write_task_meta(manifest, ctx); !written) {
    if (auto failure = task_meta_failure("wasm", written.error())) co_return *std::move(failure);
  }
  const fs::path output_dir = ctx.output_path.parent_path();
  if (output_dir.empty()) co_return run_failed("invalid output path");
  fs::create_directories(output_dir, ec);
  if (ec) co_return run_failed("failed to prepare output dir: " + ec.message());

  RunInput in;
  in.runtime = runtime;
  in.module_path = module_path;
  in.entrypoint = manifest.entrypoint;
  in.args.push_back(manifest.entrypoint);
  in.args.insert(in.args.end(), manifest.args.begin(), manifest.args.end());
  in.env = {"VELLOQUIN_INPUT_DIR=/input", "VELLOQUIN_OUTPUT_DIR=/output",
            "VELLOQUIN_OUTPUT_PATH=/output/" + manifest.output_filename};
  for (const auto& [name, value] : manifest.env) in.env.push_back(name + "=" + value);
  in.input_dir = ctx.input_dir;
  in.output_dir = output_dir;
  in.fuel = wasm_fuel_budget(manifest);
  in.time_limit = std::max<std::uint64_t>(manifest.timeout_sec, 1);
  in.task_dir = ctx.task_dir;
  in.disk_limit = ctx.disk_limit_bytes;
  wasm::StoreLimits limits;
  limits.max_memory_bytes = wasm_memory_ceiling(ctx, manifest);
  // Tables take memory as much as linear memories do: both count against the one ceiling.
  limits.memory_budget_bytes = limits.max_memory_bytes;
  limits.max_instances = 16;
  limits.max_tables = 16;
  limits.max_memories = 4;
  in.store = std::make_shared<wasm::Store>(runtime->engine, limits);
  // The deadline is set before the ticker starts: a cancellation that comes before the run
  // begins then jumps past it, instead of being overtaken by a deadline set afterwards.
  in.store->set_epoch_deadline(in.time_limit > UINT64_MAX / 10 ? UINT64_MAX : in.time_limit * 10);

  const auto started = std::chrono::steady_clock::now();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The ticker and its stop share a strand: this coroutine may resume on any thread of the
  // pool, and a cancellation signal must not be emitted while the operation it reaches is
  // being started or finished on another thread (its handler would be called after it is gone).
  auto ticker_strand = asio::make_strand(co_await asio::this_coro::executor);
  auto stop_ticker = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ticker_strand, tick(in.store, cancelled, ctx.cancel, ctx.suspended, manifest.task_id),
      // The handler keeps the signal alive until the ticker has finished with it.
      asio::bind_cancellation_slot(stop_ticker->slot(), [stop_ticker](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& error) {
          VQ_ERROR(log(), "WASM ticker failed", {"error", error.what()});
        } catch (...) {
          VQ_ERROR(log(), "WASM ticker failed", {"error", "an exception of unknown type"});
        }
      }));

  std::optional<RunEnd> end;
  std::string panic;
  try {
    const auto run = [in] {
      platform::name_this_thread("wasm-run");
      return run_module(in);
    };
    // A thread of its own: a run never waits for another to free a pool thread, which would
    // use up its time limit before it starts.
    end = co_await async::run_on_own_thread(run);
  } catch (const std::exception& e) {
    panic = e.what();
  }
  asio::post(ticker_strand,
             [stop_ticker] { stop_ticker->emit(asio::cancellation_type::terminal); });
  const std::uint64_t compute_ms = whole_ms(std::chrono::steady_clock::now() - started);

  if (end) {
    forward(ctx.log_tx, "stdout", end->stdout_bytes);
    forward(ctx.log_tx, "stderr", end->stderr_bytes);
  }
  if (!end) co_return run_failed("WASM worker task panic: " + panic);
  if (end->exit_status) {
    if (*end->exit_status != 0) {
      co_return run_failed("WASM module exited with non-zero WASI status " +
                           std::to_string(*end->exit_status));
    }
    VQ_DEBUG(log(), "Sandboxed WASM task completed", {"task_id", manifest.task_id},
             {"compute_ms", compute_ms});
    ExecutionOutcome outcome;
    outcome.compute_ms = compute_ms;
    if (fs::exists(fs::symlink_status(ctx.output_path, ec))) outcome.output_path = ctx.output_path;
    co_return outcome;
  }
  co_return wasm_failure(*end, cancelled->load(), in.time_limit, in.fuel);
}

}  // namespace velloquin::executor
