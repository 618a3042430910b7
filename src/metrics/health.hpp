// SessionHealth: what the session loop last did, so a health check can tell a session that
// moves (connected and exchanging frames, or waiting out a normal back-off) from one that is
// stuck (a connection attempt or a write that never finishes, a back-off that never ends).
//
// Thread-safe: the session updates it on its strand, the health endpoint reads it anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace velloquin::metrics {

class SessionHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // A session is stuck once it has gone this many heartbeat intervals without progress.
  static constexpr int kStuckIntervals = 3;

  // 0 behaves as 1, as the heartbeat does.
  void set_heartbeat_interval_sec(std::uint64_t seconds);

  void connecting(Clock::time_point now = Clock::now());
  void connected(Clock::time_point now = Clock::now());
  // A frame went out or came in on the live connection.
  void progressed(Clock::time_point now = Clock::now());
  void backing_off(Clock::duration delay, Clock::time_point now = Clock::now());
  // A connection attempt failed with `error`; `refused`: the coordinator answered and refused
  // this worker, which no waiting mends (the session is unhealthy until a connection works).
  void failed(std::string error, bool refused,
              std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

  struct LastError {
    std::string text;  // empty: none since the start
    std::chrono::system_clock::time_point at{};
    bool refused = false;  // still refused: no connection has worked since
  };
  LastError last_error() const;

  enum class State { kStarting, kConnecting, kConnected, kBackingOff };
  struct Verdict {
    bool healthy = true;
    State state = State::kStarting;
    std::string text;  // one line for people: the state and, when stuck, for how long
  };
  Verdict check(Clock::time_point now = Clock::now()) const;

  std::uint64_t connections() const;

 private:
  mutable std::mutex mutex_;
  Clock::duration interval_ = std::chrono::seconds(5);
  State state_ = State::kStarting;
  Clock::time_point since_{};     // when the state began
  Clock::time_point progress_{};  // connected: the last frame in or out
  Clock::time_point until_{};     // backing off: when the wait ends
  std::uint64_t connections_ = 0;
  LastError last_error_;
};

const char* state_name(SessionHealth::State state);

}  // namespace velloquin::metrics
