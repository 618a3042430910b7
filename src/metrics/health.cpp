// The session's health verdict.
#include "metrics/health.hpp"

#include <algorithm>

namespace velloquin::metrics {

// A value of 0 is clamped to 1 s, and the upper clamp keeps kStuckIntervals * interval_ from
// overflowing the clock's duration.
void SessionHealth::set_heartbeat_interval_sec(std::uint64_t seconds) {
  constexpr std::uint64_t kYear = 365ull * 24 * 3600;  // keeps three intervals in range
  std::lock_guard lock(mutex_);
  interval_ = std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, kYear));
}

void SessionHealth::connecting(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_ = State::kConnecting;
  since_ = now;
}

// Resetting progress_ gives each new connection a full three intervals before it counts as quiet,
// and clearing refused ends a refusal verdict while leaving its text on show.
void SessionHealth::connected(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_ = State::kConnected;
  since_ = progress_ = now;
  ++connections_;
  last_error_.refused = false;
}

// Only the error is recorded here and the state is left as it is; the wall-clock time is kept for
// display, apart from the steady clock that check() uses.
void SessionHealth::failed(std::string error, bool refused,
                           std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  last_error_ = {std::move(error), at, refused};
}

SessionHealth::LastError SessionHealth::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void SessionHealth::progressed(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Frames reported outside kConnected are dropped, and max() keeps an out-of-order earlier
  // timestamp from moving progress back.
  if (state_ == State::kConnected) progress_ = std::max(progress_, now);
}

void SessionHealth::backing_off(Clock::duration delay, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_ = State::kBackingOff;
  since_ = now;
  // Lateness is measured from until_, so the wait itself never counts: with a 16 s delay and a 2 s
  // heartbeat, the session turns unhealthy only more than 22 s after the back-off began.
  until_ = now + delay;
}

SessionHealth::Verdict SessionHealth::check(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  Verdict v;
  v.state = state_;
  // What the state is waiting on, and since when it counts as overdue.
  Clock::time_point mark = since_;
  // Starting returns early, so the empty string here is never appended.
  const char* waiting = "";
  switch (state_) {
    case State::kStarting:
      v.text = "starting";
      return v;
    case State::kConnecting:
      waiting = "connection attempt pending";
      break;
    case State::kConnected:
      mark = progress_;
      waiting = "no frame exchanged";
      break;
    case State::kBackingOff:
      mark = until_;
      waiting = "reconnect overdue";
      break;
  }
  // Before a back-off ends this is negative, which always counts as healthy.
  const auto late = now - mark;
  v.healthy = late <= kStuckIntervals * interval_;
  v.text = state_name(state_);
  // A refusal outranks timing in every state except kConnected, so retries that look on schedule
  // still report unhealthy and return without the stuck suffix.
  if (last_error_.refused && state_ != State::kConnected) {
    // Retrying goes on, but only the owner can mend this: a health check must say so.
    v.healthy = false;
    v.text += ", refused by the coordinator";
    return v;
  }
  if (!v.healthy) {
    v.text += std::string(", stuck: ") + waiting + " for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(late).count()) + " s";
  }
  return v;
}

std::uint64_t SessionHealth::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

const char* state_name(SessionHealth::State state) {
  switch (state) {
    case SessionHealth::State::kStarting:
      return "starting";
    case SessionHealth::State::kConnecting:
      return "connecting";
    case SessionHealth::State::kConnected:
      return "connected";
    case SessionHealth::State::kBackingOff:
      return "backing off";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

}  // namespace velloquin::metrics
