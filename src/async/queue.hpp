// A multi-producer, single-consumer queue for coroutines. Producers never wait (push is
// unbounded; push_within lets a producer keep its own bound); the consumer awaits the next
// item and learns when every producer is gone.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/async.hpp"

namespace velloquin::async {

template <typename T>
class Queue {
  struct State {
    explicit State(boost::asio::any_io_executor ex) : wakeup(std::move(ex)) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool open = true;  // the receiver is there and has not closed
    Wakeup wakeup;
  };

 public:
  // A producer handle; copies share the queue. Safe from any thread.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        std::swap(state_, copy.state_);
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        Sender moved(std::move(other));
        std::swap(state_, moved.state_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone or closed (the item is dropped), or the handle is empty.
    bool push(T item) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->open) return false;
        state_->items.push_back(std::move(item));
      }
      state_->wakeup.fire();
      return true;
    }
    // Queues `item` unless `limit` items are already waiting (checked and queued under one
    // lock); the item is moved from only when it is queued.
    enum class Push { kQueued, kFull, kClosed };
    Push push_within(T& item, std::size_t limit) const {
      if (!state_) return Push::kClosed;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->open) return Push::kClosed;
        if (state_->items.size() >= limit) return Push::kFull;
        state_->items.push_back(std::move(item));
      }
      state_->wakeup.fire();
      return Push::kQueued;
    }
    void reset() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->wakeup.fire();
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { add(); }
    void add() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  // The consumer. Its destruction closes the queue: later pushes fail.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (state_) close();
    }

    // The next item in push order; nullopt once every sender is gone and nothing is left, or
    // after close(). One waiter at a time.
    boost::asio::awaitable<std::optional<T>> next() {
      auto state = state_;
      while (true) {
        {
          std::lock_guard lock(state->mutex);
          if (!state->open) co_return std::nullopt;
          if (!state->items.empty()) {
            T item = std::move(state->items.front());
            state->items.pop_front();
            co_return item;
          }
          if (state->senders == 0) co_return std::nullopt;
        }
        co_await state->wakeup.wait();
      }
    }
    // Drops what is queued and refuses further pushes.
    void close() {
      {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
        state_->items.clear();
      }
      state_->wakeup.fire();
    }

   private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<State>(std::move(executor));
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace velloquin::async
