// Session loop, heartbeat, sender and dispatch.
#include "daemon/session.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/task_board.hpp"
#include "daemon/active_tasks.hpp"
#include "daemon/report_route.hpp"
#include "metrics/daemon_metrics.hpp"
#include "networking/connection.hpp"
#include "platform/thread_name.hpp"
#include "protocol/envelope.hpp"
#include "telemetry/sampler.hpp"

namespace velloquin::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using async::sleep_for;
using async::wait_until_true;
using async::Wakeup;
using base::Error;
using base::Result;
using networking::CoordinatorConnection;
using networking::ReadResult;

namespace {

using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, ReadResult)>;

const base::Logger& log() { return base::logger("velloquin_daemon::daemon"); }

// Caps the exponent in reconnect_delay: from attempt 5 on the base stays at 500 ms << 5 = 16000
// ms, so the delay lies between 8000 and 16000 ms. run_session also raises attempt to this value
// when a repeated refusal asks for the longest wait.
constexpr std::uint32_t kLongestAttempt = 5;  // reconnect_delay's longest wait from here on

// How serve_connection ended: kDisconnected makes run_session back off and reconnect, while
// kStopping ends run_session with success.
enum class ConnectionEnd { kDisconnected, kStopping };

// Completion handler for spawned work: an escaped exception is a bug, except the abort that
// our own cancellation causes.
auto report_exit(const char* what) {
  // Only the pointer is captured, so `what` must outlive the task; every caller here passes a
  // string literal. A null exception_ptr is a normal finish and logs nothing.
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() == asio::error::operation_aborted) {
        VQ_DEBUG(log(), "Task stopped after cancellation", {"task", what});
        return;
      }
      VQ_ERROR(log(), "Internal task ended with an error", {"task", what}, {"error", err.what()});
    } catch (const std::exception& err) {
      VQ_ERROR(log(), "Internal task ended with an error", {"task", what}, {"error", err.what()});
    }
  };
}

// Moves frames from the outgoing queue to the socket one at a time. It stops when next() yields
// nothing, either because every sender is gone or because the queue was closed, or when a write
// fails. A failed write closes the queue so producers see the end. `done` fires on every path that
// leaves the loop, and serve_connection's bounded flush wait watches it.
asio::awaitable<void> send_frames(std::shared_ptr<CoordinatorConnection> conn,
                                  std::shared_ptr<QueueReceiver> queue,
                                  std::shared_ptr<Wakeup> done) {
  while (auto frame = co_await queue->next()) {
    const std::string error = co_await conn->write_binary(std::move(*frame));
    if (!error.empty()) {
      VQ_WARN(log(), "WebSocket send error", {"error", error});
      queue->close();
      break;
    }
    metrics::session_frame_moved();
  }
  done->fire();
}

// Hands each read to the inbox and waits in async_send until serve_connection takes it, so reading
// keeps pace with dispatch. Any kind other than binary or text (a close, the end of the stream or
// an error) is passed on as the final item and ends the reader. A send error also ends it, which
// happens when teardown closes the inbox.
asio::awaitable<void> read_frames(std::shared_ptr<CoordinatorConnection> conn,
                                  std::shared_ptr<Inbox> inbox) {
  while (true) {
    ReadResult r = co_await conn->read();
    const bool last = r.kind != ReadResult::Kind::kBinary && r.kind != ReadResult::Kind::kText;
    auto [ec] = co_await inbox->async_send(boost::system::error_code{}, std::move(r),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec || last) co_return;
    metrics::session_frame_moved();
  }
}

// The timer first expires at `start` itself, so the first heartbeat goes out at once and later
// ones follow the schedule from next_tick. The loop ends when the teardown's terminal cancellation
// reaches it or when a push fails.
asio::awaitable<void> heartbeat_loop(SessionDeps deps, QueueSender queue) {
  using clock = std::chrono::steady_clock;
  const auto period = heartbeat_period(deps.config->heartbeat_interval_sec);
  const auto start = clock::now();
  auto scheduled = start;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_at(scheduled);
    // Under the teardown's cancellation this wait throws operation_aborted, which report_exit logs
    // only at DEBUG.
    co_await timer.async_wait(asio::use_awaitable);

    // These ids are taken before sampling. Their count goes to the sampler, and an empty list
    // reports the worker as online rather than busy.
    std::vector<std::string> ids =
        deps.reserved_task_ids ? deps.reserved_task_ids() : std::vector<std::string>{};
    std::optional<telemetry::TelemetrySample> sample;
    try {
      auto sampler = deps.sampler;
      const std::size_t n = ids.size();
      // Named, not a temporary: GCC 12 destroys temporaries in a co_await expression twice.
      const auto take_sample = [sampler, n] {
        platform::name_this_thread("telemetry");
        return sampler->sample(n);
      };
      // A thread of its own, not the blocking pool: a heartbeat never waits behind hashing or
      // copying there.
      sample = co_await async::run_on_own_thread(take_sample);
    } catch (const std::exception& e) {
      // A failed sample drops only this heartbeat. The schedule still advances below, so the
      // cadence is kept.
      VQ_DEBUG(log(), "Telemetry sample failed; skipping this heartbeat", {"error", e.what()});
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;  // aborted while the sample ran: its result is discarded
    }
    if (sample) {
      protocol::WorkerHeartbeatPayload hb;
      hb.worker_id = deps.config->worker_id;
      hb.room_id = deps.config->room_id;
      hb.status = ids.empty() ? "online" : "busy";
      hb.cpu_utilization = sample->cpu_utilization;
      hb.memory_available = sample->memory_available;
      hb.memory_utilization = sample->memory_utilization;
      hb.gpu_utilizations = std::move(sample->gpu_utilizations);
      hb.active_task_ids = std::move(ids);
      hb.system_telemetry = std::move(sample->system_telemetry);
      auto frame = protocol::encode_envelope(protocol::new_envelope(
          "worker.heartbeat", deps.config->worker_id, protocol::to_json(hb)));
      // A frame that fails to encode is skipped without a log line. A failed push means the
      // queue's receiver is gone, so the loop ends.
      if (frame && !queue.push(std::move(frame).value())) co_return;
      metrics::heartbeat_sent(scheduled);
    }
    // A tick that came late is not repeated. next_tick jumps to the next whole period after now.
    scheduled = next_tick(start, scheduled, period, clock::now());
  }
}

// Runs inside serve_connection's loop for each decoded envelope. The reader stays parked until
// this returns, so every handler must return promptly. An unparsable task.assign is logged and
// dropped, and an unparsable job.cancel is dropped without a log line. ack and error are only
// logged.
void dispatch_message(const protocol::MessageEnvelope& envelope, const SessionDeps& deps) {
  const std::string& type = envelope.type;
  if (type == "task.assign") {
    auto assign = protocol::read_task_assign(envelope.payload);
    if (!assign) {
      VQ_ERROR(log(), "Failed to parse task.assign payload", {"error", assign.error().chain()});
      return;
    }
    // With no launcher set, assignments are parsed and then ignored.
    if (deps.launch_task) deps.launch_task(std::move(assign).value());
  } else if (type == "job.cancel") {
    auto cancel = protocol::read_job_cancel(envelope.payload);
    if (!cancel) return;
    VQ_INFO(log(), "Received job.cancel", {"job_id", cancel->job_id}, {"task_id", cancel->task_id});
    deps.active_tasks->cancel_matching(cancel->job_id, cancel->task_id);
  } else if (type == "ack") {
    VQ_INFO(log(), "Received coordinator ack", {"msg_id", envelope.id});
  } else if (type == "error") {
    VQ_WARN(log(), "Received coordinator error", {"payload", envelope.payload.dump()});
  } else {
    VQ_WARN(log(), "Unhandled message type from coordinator", {"msg_type", type});
  }
}

// Only the owner stops the daemon (a signal, Ctrl+C, a drain): each task cut short says so in
// the log and the metrics, beside the cancellation its report carries.
void note_owner_stops() {
  // serve_connection calls this just before cancel_all, so it logs and counts the tasks on the
  // board at the moment the stop is taken.
  for (const control::RunningTask& t : control::task_board().running()) {
    VQ_INFO(log(), "Cancelling a running task: stopped by the worker's owner",
            {"task_id", t.task_id}, {"job_id", t.job_id}, {"runtime", t.runtime});
    metrics::daemon_metrics().owner_stops.with({metrics::runtime_label(t.runtime)}).add();
  }
}

Result<std::string> registration_frame(const SessionDeps& deps) {
  protocol::WorkerRegisterPayload reg;
  reg.room_id = deps.config->room_id;
  reg.capabilities = *deps.capabilities;
  reg.daemon_version = kDaemonVersion;
  auto frame = protocol::encode_envelope(
      protocol::new_envelope("worker.register", deps.config->worker_id, protocol::to_json(reg)));
  // An encode failure here ends the whole session, not just this connection: run_session returns
  // it unchanged.
  if (!frame) return frame.error().wrap("failed to build the registration message");
  return frame;
}

asio::awaitable<Result<ConnectionEnd>> serve_connection(std::shared_ptr<CoordinatorConnection> conn,
                                                        const SessionDeps& deps) {
  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_outgoing_queue(ex);
  // Shared so that send_frames and the forced-flush path below can both reach the same receiver.
  auto queue_in = std::make_shared<QueueReceiver>(std::move(receiver));

  auto registration = registration_frame(deps);
  if (!registration) co_return registration.error();
  // Queued before reports are attached and before the sender starts, so the registration is the
  // first frame the queue holds.
  sender.push(std::move(registration).value());
  // Reports held while no connection was registered follow the registration at once.
  if (deps.reports) deps.reports->attach(sender);

  auto sender_done = std::make_shared<Wakeup>(ex);
  asio::co_spawn(ex, send_frames(conn, queue_in, sender_done), report_exit("sender"));
  auto heartbeat_stop = std::make_shared<asio::cancellation_signal>();
  // The completion handler owns the signal: the heartbeat may outlive this frame briefly
  // (a sample finishing on the blocking pool) and its slot must stay valid until it ends.
  asio::co_spawn(ex, heartbeat_loop(deps, sender),
                 asio::bind_cancellation_slot(heartbeat_stop->slot(),
                                              [heartbeat_stop, report = report_exit("heartbeat")](
                                                  std::exception_ptr e) { report(e); }));
  // Capacity 0: a result passes only when the loop below takes it, so the reader never runs ahead
  // of dispatch.
  auto inbox = std::make_shared<Inbox>(ex, 0);
  asio::co_spawn(ex, read_frames(conn, inbox), report_exit("reader"));

  bool stopping = false;
  while (true) {
    // The first of the two to finish wins and the other is cancelled. At shutdown the pending
    // receive is abandoned, and the reader stays parked in its send until inbox->close() at the
    // end.
    auto next =
        co_await (inbox->async_receive(asio::use_awaitable) || wait_until_true(deps.shutdown));
    if (next.index() == 1) {
      VQ_INFO(log(), "Shutdown signal received; terminating active tasks and exiting");
      note_owner_stops();
      deps.active_tasks->cancel_all();
      stopping = true;
      break;
    }
    ReadResult r = std::get<0>(std::move(next));
    if (r.kind == ReadResult::Kind::kBinary) {
      auto envelope = protocol::decode_envelope(r.data);
      if (!envelope) {
        VQ_WARN(log(), "Failed to decode incoming envelope", {"error", envelope.error().chain()});
      } else {
        dispatch_message(*envelope, deps);
      }
      continue;
    }
    // Text frames carry nothing this worker handles and are ignored.
    if (r.kind == ReadResult::Kind::kText) continue;
    if (r.kind == ReadResult::Kind::kClosed) {
      VQ_WARN(log(), "Coordinator closed WebSocket connection", {"frame", r.data});
    } else if (r.kind == ReadResult::Kind::kEnded) {
      VQ_WARN(log(), "WebSocket stream ended");
    } else {
      VQ_WARN(log(), "WebSocket read error", {"error", r.data});
    }
    // Any close, end or read error ends this connection as kDisconnected.
    break;
  }

  // Teardown: the heartbeat stops at once; the sender gets a bounded time to flush what the
  // queue holds (at shutdown, also the reports of the tasks still running).
  heartbeat_stop->emit(asio::cancellation_type::terminal);
  // At shutdown the cancelled tasks' final reports still go out on this connection; otherwise
  // reports made from now on wait for the next registration.
  if (deps.reports && stopping) {
    deps.reports->detach_when_idle();
  } else if (deps.reports) {
    deps.reports->detach();
  }
  // Releases this frame's sender. The queue ends only after every sender is gone and what it holds
  // is drained. That makes send_frames return and fire sender_done.
  sender.reset();
  const auto limit = stopping ? deps.shutdown_flush_limit : deps.reconnect_flush_limit;
  // Races the sender's natural finish against the flush limit: 3 s before a reconnect and 10 s at
  // shutdown by default.
  auto flushed = co_await (sender_done->wait() || sleep_for(limit));
  if (flushed.index() == 1) {
    VQ_DEBUG(log(), "Outgoing queue not drained in time; dropping the rest",
             {"limit_ms", static_cast<std::int64_t>(limit.count())});
    if (deps.reports) deps.reports->detach();
    queue_in->close();
    conn->close();  // also ends a write stuck on a dead peer
    // Still waits for send_frames after the forced close, so the sender has stopped before the
    // connection and inbox are closed below.
    co_await sender_done->wait();
  }
  conn->close();
  // Closing the inbox fails the reader's pending send, which ends read_frames.
  inbox->close();
  co_return stopping ? ConnectionEnd::kStopping : ConnectionEnd::kDisconnected;
}

}  // namespace

// A non-refusal, or a refusal whose text differs from the last one, resets the state and returns
// the default decision: warn, normal back-off. A non-refusal also clears last_refusal_, so the
// next refusal counts as new. A repeat within kRepeatEvery of the last logged one is quiet and
// counted. The first repeat after that warns with the count and restarts the minute. For example,
// refusals at 0, 1, 17 and 61 s give warn, quiet, quiet, then warn with skipped 2.
FailureLog::Decision FailureLog::note(const std::string& error, bool refused,
                                      Clock::time_point now) {
  Decision d;
  if (!refused || error != last_refusal_) {
    last_refusal_ = refused ? error : std::string();
    logged_ = now;
    skipped_ = 0;
    return d;
  }
  d.longest_delay = true;
  if (now - logged_ < kRepeatEvery) {
    d.warn = false;
    ++skipped_;
    return d;
  }
  d.skipped = skipped_;
  skipped_ = 0;
  logged_ = now;
  return d;
}

// The engine is per thread and seeded once. The result lies in [half, base] because the jitter
// bound is inclusive. For attempt 2 the base is 2000, half is 1000, and the delay is 1000–2000 ms.
// Any attempt of 5 or more, UINT32_MAX included, gives 8000–16000 ms.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t base = 500ull << std::min<std::uint32_t>(attempt, kLongestAttempt);
  const std::uint64_t half = base / 2;
  std::uniform_int_distribution<std::uint64_t> jitter(0, std::max<std::uint64_t>(half, 1));
  return std::chrono::milliseconds(half + jitter(rng));
}

std::chrono::steady_clock::duration heartbeat_period(std::uint64_t interval_sec) {
  // A century is "never" for a daemon and leaves the clock arithmetic (now + period, counted
  // in nanoseconds) far from overflowing.
  constexpr std::uint64_t kLongest = 100ull * 365 * 86'400;
  // An interval of 0 becomes 1 s, and anything past the century, up to UINT64_MAX, becomes exactly
  // the century.
  return std::chrono::seconds(std::clamp<std::uint64_t>(interval_sec, 1, kLongest));
}

// On time, the next tick is scheduled + period. When that is not after now, the tick moves to the
// first whole period from start that lies strictly after now. For example, with a 5 s period and
// now at start + 12 s, (12 / 5) + 1 = 3 periods gives start + 15 s. A tick landing exactly on now
// also counts as late. Needs now ≥ start.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::time_point scheduled,
                                                std::chrono::steady_clock::duration period,
                                                std::chrono::steady_clock::time_point now) {
  auto next = scheduled + period;
  if (next <= now) {
    const auto periods = (now - start) / period + 1;
    next = start + periods * period;
  }
  return next;
}

asio::awaitable<Result<void>> run_session(SessionDeps deps) {
  auto ex = co_await asio::this_coro::executor;
  const DaemonConfig& config = *deps.config;
  // Counts consecutive back-offs since the last successful connection and selects the delay's
  // step.
  std::uint32_t attempt = 0;
  FailureLog failures;
  // Takes the delay for the current count and then advances it, stopping at UINT32_MAX so the
  // count never wraps back to the shortest delay.
  auto back_off = [&attempt] {
    const auto delay = reconnect_delay(attempt);
    if (attempt != UINT32_MAX) ++attempt;
    return delay;
  };

  metrics::session_health().set_heartbeat_interval_sec(config.heartbeat_interval_sec);
  while (true) {
    metrics::session_connecting();
    VQ_INFO(log(), "Connecting to coordinator...",
            {"coordinator", base::redact_url(config.coordinator)}, {"room_id", config.room_id},
            {"worker_id", config.worker_id});
    networking::ConnectRequest request{config.coordinator, config.room_id, config.token,
                                       config.worker_id};
    // Connecting races the shutdown watch, so a stop never waits for a slow handshake to finish.
    auto connected =
        co_await (networking::connect_coordinator(ex, request) || wait_until_true(deps.shutdown));
    if (connected.index() == 1) {
      VQ_INFO(log(), "Shutdown signal received before connection; exiting cleanly");
      co_return Result<void>();
    }
    auto conn = std::get<0>(std::move(connected));
    if (!conn) {
      const std::string error = conn.error().chain();
      const auto status = networking::refused_status(conn.error());
      // A busy or failing coordinator (429, 5xx) keeps the usual back-off and health.
      const bool refused = status && networking::is_lasting_refusal(*status);
      metrics::session_failed(error, refused ? *status : 0);
      const auto noted = failures.note(error, refused, FailureLog::Clock::now());
      // Jumping to attempt 5 gives the 8–16 s delay at once. back_off then counts past 5, and
      // reconnect_delay caps that anyway.
      if (noted.longest_delay) attempt = std::max<std::uint32_t>(attempt, kLongestAttempt);
      const auto delay = back_off();
      metrics::session_backing_off(delay);
      const auto delay_ms = static_cast<std::int64_t>(delay.count());
      if (!noted.warn) {
        VQ_DEBUG(log(), "Connection refused again; backing off", {"delay_ms", delay_ms});
      } else if (noted.skipped > 0) {
        VQ_WARN(log(), "Connection failed; backing off", {"error", error}, {"delay_ms", delay_ms},
                {"repeated", noted.skipped});
      } else {
        VQ_WARN(log(), "Connection failed; backing off", {"error", error}, {"delay_ms", delay_ms});
      }
      auto slept = co_await (sleep_for(delay) || wait_until_true(deps.shutdown));
      if (slept.index() == 1) {
        VQ_INFO(log(), "Shutdown signal received during backoff; exiting");
        co_return Result<void>();
      }
      continue;
    }

    // The count restarts only on success, so the back-off after this connection drops uses attempt
    // 0, which gives 250–500 ms.
    attempt = 0;
    metrics::session_connected();
    VQ_INFO(log(), "Connected to coordinator WebSocket");
    auto end = co_await serve_connection(std::move(conn).value(), deps);
    // serve_connection fails only when the registration cannot be built, and that ends the
    // session.
    if (!end) co_return end.error();
    if (*end == ConnectionEnd::kStopping) co_return Result<void>();

    const auto delay = back_off();
    metrics::session_backing_off(delay);
    VQ_WARN(log(), "Disconnected; scheduling reconnect",
            {"delay_ms", static_cast<std::int64_t>(delay.count())});
    auto slept = co_await (sleep_for(delay) || wait_until_true(deps.shutdown));
    if (slept.index() == 1) {
      VQ_INFO(log(), "Shutdown signal received during reconnect wait; exiting");
      co_return Result<void>();
    }
  }
}

}  // namespace velloquin::daemon
