// Watch<T>: a latest-value channel. One sender sets the value; any number of receivers read the
// newest value and ask to be told when it changes. Thread-safe; no Asio here (the daemon adapts
// `on_change` to coroutines).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velloquin::base {

template <typename T>
class Watch {
  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;  // the sender is gone
    std::size_t receivers = 0;
    std::uint64_t next_listener = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;

    explicit State(T initial) : value(std::move(initial)) {}
    void notify(std::unique_lock<std::mutex>& lock) {
      auto fire = std::move(listeners);
      listeners.clear();
      lock.unlock();
      for (auto& entry : fire) entry.second();
    }
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }

    // Stores `value` and wakes every waiting receiver. Returns false when nobody listens.
    bool set(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      const bool listened = state_->receivers > 0;
      state_->notify(lock);
      return listened;
    }
    bool has_receivers() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return state_->receivers > 0;
    }
    // Listeners registered and not yet called or removed (for tests of waits that give up).
    std::size_t listener_count() const {
      if (!state_) return 0;
      std::lock_guard lock(state_->mutex);
      return state_->listeners.size();
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      state_->closed = true;
      state_->notify(lock);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver& other) : Receiver(other.state_) { seen_ = other.seen_; }
    Receiver& operator=(const Receiver& other) {
      if (this != &other) {
        Receiver copy(other);
        std::swap(state_, copy.state_);
        std::swap(seen_, copy.seen_);
      }
      return *this;
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        Receiver moved(std::move(other));  // releases our old state when it goes
        std::swap(state_, moved.state_);
        std::swap(seen_, moved.seen_);
      }
      return *this;
    }
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    // The newest value; marks it as seen.
    T get() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    // The newest value and whether the sender is gone, read under one lock; marks the value as
    // seen. A set or close after this is pending for the next on_change, so a look followed
    // by a subscription cannot miss it.
    struct Look {
      T value;
      bool closed;
    };
    Look look() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return Look{state_->value, state_->closed};
    }
    // True when the value changed since it was last seen, or the sender is gone.
    bool changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_ || state_->closed;
    }
    // Calls `listener` once, on the next change or close (at once if one is pending). It may
    // run on the setter's thread; keep it short and non-blocking. Returns a key for
    // remove_listener, or 0 when the listener already ran.
    std::uint64_t on_change(std::function<void()> listener) {
      std::unique_lock lock(state_->mutex);
      if (state_->version != seen_ || state_->closed) {
        lock.unlock();
        listener();
        return 0;
      }
      const std::uint64_t key = ++state_->next_listener;
      state_->listeners.emplace_back(key, std::move(listener));
      return key;
    }
    // Drops a listener that has not run yet; a wait that gives up must leave nothing behind.
    // Unknown keys (already run or removed) are ignored.
    void remove_listener(std::uint64_t key) {
      if (key == 0 || !state_) return;
      std::lock_guard lock(state_->mutex);
      auto& ls = state_->listeners;
      for (auto it = ls.begin(); it != ls.end(); ++it) {
        if (it->first == key) {
          ls.erase(it);
          return;
        }
      }
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
      seen_ = state_->version;
    }
    // Moved-from receivers hold no state; the default move keeps the count right because
    // only the destination remains counted.
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    Receiver r(state);
    return {Sender(state), std::move(r)};
  }
};

}  // namespace velloquin::base
