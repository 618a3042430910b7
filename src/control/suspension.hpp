// Whether running tasks are suspended now: the daemon sets it while it holds back work, and
// each running task follows it through a watch of its own for as long as it runs.
//
// Thread-safe; the task board holds the daemon's one. Each task gets its own watch so that a
// wait a task abandons leaves nothing behind on a watch that lives as long as the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/watch.hpp"

namespace velloquin::control {

class Suspension {
 public:
  // Follows the state until destroyed; `watch` starts at the state now.
  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    ~Subscription();
    base::Watch<bool>::Receiver watch;

   private:
    friend class Suspension;
    Subscription(Suspension* owner, std::uint64_t id, base::Watch<bool>::Receiver r);
    Suspension* owner_;
    std::uint64_t id_;
  };

  Subscription subscribe();
  // Tells every subscriber; unchanged values are not passed on.
  void set(bool suspended);
  bool suspended() const;

 private:
  mutable std::mutex mutex_;
  bool suspended_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, base::Watch<bool>::Sender> senders_;
};

}  // namespace velloquin::control
