// OutgoingQueue: the per-connection, multi-producer queue of encoded frames. The connection's
// sender coroutine is its only consumer and the only writer of the WebSocket.
//
// Two lanes: control frames (registration, heartbeats, task reports) and task log lines. The
// consumer always takes a control frame first, so a heartbeat or a final report never waits
// behind a task's output. The control lane is unbounded (a few frames per task and per
// heartbeat); the log lane holds at most `log_capacity` frames and its producers wait for room,
// so a task that prints faster than the connection sends cannot fill the daemon's memory: its
// lines back up into its own bounded buffer, where they are counted and dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/async.hpp"

namespace velloquin::daemon {

inline constexpr std::size_t kDefaultLogLaneFrames = 64;
inline constexpr double kLogFramesPerSecond = 500;
inline constexpr double kLogFrameBurst = 200;

namespace detail {

struct OutgoingState {
  OutgoingState(boost::asio::any_io_executor ex, std::size_t capacity)
      : log_capacity(capacity == 0 ? 1 : capacity), consumer_wake(std::move(ex)) {}

  // Wakes every producer waiting for room or for the lane to drain (they check again).
  void wake_producers() {
    for (auto& w : producer_waits) w->fire();
  }

  std::mutex mutex;
  std::deque<std::string> control;
  std::deque<std::string> logs;
  const std::size_t log_capacity;
  std::uint64_t logs_pushed = 0;  // log frames ever queued
  std::uint64_t logs_taken = 0;   // log frames ever handed to the consumer
  std::size_t senders = 0;
  bool open = true;  // the receiver is there and has not closed
  async::Wakeup consumer_wake;
  std::list<std::shared_ptr<async::Wakeup>> producer_waits;
  // Pacing of the log lane (a token bucket); only the consumer touches these.
  double log_rate = kLogFramesPerSecond;
  double log_burst = kLogFrameBurst;
  double log_tokens = kLogFrameBurst;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
};

// One producer's wait, registered under the state's lock and removed when the wait ends
// however it ends (a cancelled wait leaves nothing behind).
class ProducerWait {
 public:
  ProducerWait(std::shared_ptr<OutgoingState> state, std::shared_ptr<async::Wakeup> wake)
      : state_(std::move(state)) {
    it_ = state_->producer_waits.insert(state_->producer_waits.end(), std::move(wake));
  }
  ~ProducerWait() {
    std::lock_guard lock(state_->mutex);
    state_->producer_waits.erase(it_);
  }
  ProducerWait(const ProducerWait&) = delete;
  ProducerWait& operator=(const ProducerWait&) = delete;

 private:
  std::shared_ptr<OutgoingState> state_;
  std::list<std::shared_ptr<async::Wakeup>>::iterator it_;
};

}  // namespace detail

class QueueSender;
class QueueReceiver;

inline std::pair<QueueSender, QueueReceiver> make_outgoing_queue(
    boost::asio::any_io_executor executor, std::size_t log_capacity = kDefaultLogLaneFrames,
    double log_rate = kLogFramesPerSecond);

// A producer handle; copies share the queue. Safe from any thread.
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) { add(); }
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      QueueSender moved(std::move(other));
      std::swap(state_, moved.state_);
    }
    return *this;
  }
  ~QueueSender() { reset(); }

  // Queues a control frame. False when the receiver is gone or closed (the frame is dropped),
  // or the handle is empty.
  bool push(std::string frame) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->open) return false;
      state_->control.push_back(std::move(frame));
    }
    state_->consumer_wake.fire();
    return true;
  }

  // Queues a log frame, waiting while the log lane is full. False when the queue is closed
  // (before or during the wait) or the handle is empty. Cancellable.
  boost::asio::awaitable<bool> push_log(std::string frame) const {
    auto state = state_;
    if (!state) co_return false;
    while (true) {
      auto wake = std::make_shared<async::Wakeup>(co_await boost::asio::this_coro::executor);
      std::optional<detail::ProducerWait> waiting;
      {
        std::lock_guard lock(state->mutex);
        if (!state->open) co_return false;
        if (state->logs.size() < state->log_capacity) {
          state->logs.push_back(std::move(frame));
          ++state->logs_pushed;
          state->consumer_wake.fire();
          co_return true;
        }
        waiting.emplace(state, wake);
      }
      co_await wake->wait();
    }
  }

  // Completes once the consumer has taken every log frame queued before this call, or the
  // queue is closed: a control frame queued afterwards then cannot overtake them.
  // Cancellable.
  boost::asio::awaitable<void> logs_flushed() const {
    auto state = state_;
    if (!state) co_return;
    std::uint64_t target = 0;
    {
      std::lock_guard lock(state->mutex);
      target = state->logs_pushed;
    }
    while (true) {
      auto wake = std::make_shared<async::Wakeup>(co_await boost::asio::this_coro::executor);
      std::optional<detail::ProducerWait> waiting;
      {
        std::lock_guard lock(state->mutex);
        if (!state->open || state->logs_taken >= target) co_return;
        waiting.emplace(state, wake);
      }
      co_await wake->wait();
    }
  }

  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->consumer_wake.fire();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<QueueSender, QueueReceiver> make_outgoing_queue(boost::asio::any_io_executor,
                                                                   std::size_t, double);
  explicit QueueSender(std::shared_ptr<detail::OutgoingState> s) : state_(std::move(s)) { add(); }
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::OutgoingState> state_;
};

// The consumer. Its destruction closes the queue: later pushes fail.
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (state_) close();
  }

  // The next frame, control frames first; each lane in push order. Log frames are paced to
  // `log_rate` a second (with a burst of `log_burst`): what the coordinator has not read yet
  // waits in socket buffers, where no priority applies, so only a trickle of logs may be in
  // flight ahead of a heartbeat. nullopt once every sender is gone and nothing is left, or
  // after close(). One waiter at a time.
  boost::asio::awaitable<std::optional<std::string>> next();

  // Drops what is queued and refuses further pushes; producers waiting for room give up.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = false;
      state_->control.clear();
      state_->logs.clear();
      state_->wake_producers();
    }
    state_->consumer_wake.fire();
  }

  // Producers waiting for room or for the lane to drain (for tests of waits that give up).
  std::size_t waiting_producers() const {
    std::lock_guard lock(state_->mutex);
    return state_->producer_waits.size();
  }

 private:
  friend std::pair<QueueSender, QueueReceiver> make_outgoing_queue(boost::asio::any_io_executor,
                                                                   std::size_t, double);
  explicit QueueReceiver(std::shared_ptr<detail::OutgoingState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OutgoingState> state_;
};

inline std::pair<QueueSender, QueueReceiver> make_outgoing_queue(
    boost::asio::any_io_executor executor, std::size_t log_capacity, double log_rate) {
  auto state = std::make_shared<detail::OutgoingState>(std::move(executor), log_capacity);
  state->log_rate = log_rate;
  return {QueueSender(state), QueueReceiver(state)};
}

}  // namespace velloquin::daemon
