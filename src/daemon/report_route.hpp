// ReportRoute: where a task's messages go. Tasks outlive connections, so a message goes to the
// connection that is registered when it is made, not to the one the task came on. A final
// report made while no connection is registered is held (within a bound) and sent right after
// the next registration; progress (task.started, job.log) made meanwhile is dropped. Safe from
// any thread; its lock is held only for single operations, never across a suspension.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "daemon/outgoing_queue.hpp"

namespace velloquin::daemon {

class ReportRoute : public std::enable_shared_from_this<ReportRoute> {
 public:
  struct Limits {
    std::size_t max_held_frames = 1024;
    std::size_t max_held_bytes = 8u << 20;
  };

  ReportRoute() : ReportRoute(Limits{}) {}
  explicit ReportRoute(Limits limits) : limits_(limits) {}

  // The session calls this once the registration is queued on a new connection: the held
  // reports go out first, in the order they were made.
  void attach(QueueSender queue);
  // The session calls this when its connection ends; from then on final reports are held.
  void detach();
  // For the last flush at shutdown: lets go of the connection's queue as soon as no task may
  // still report (at once when none is running), so the sender ends after the last report.
  void detach_when_idle();

  // task.started and job.log: to the current connection, or dropped.
  void send_progress(std::string frame);
  // task.completed and task.failed: to the current connection, or held.
  void send_final(std::string frame);
  // job.log: to the current connection's log lane, waiting while that lane is full; dropped
  // when no connection is registered. Cancellable.
  boost::asio::awaitable<void> send_log(std::string frame);
  // Completes once every log frame queued so far on the current connection has been taken by
  // its sender, so a final report queued after it cannot overtake the task's last lines.
  boost::asio::awaitable<void> logs_flushed();

  // Held by each task runner from its start to its final report.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (route_) route_->close_ticket();
    }

   private:
    friend class ReportRoute;
    explicit Ticket(std::shared_ptr<ReportRoute> route) : route_(std::move(route)) {}
    std::shared_ptr<ReportRoute> route_;
  };
  // The route must be owned by a shared_ptr.
  Ticket open_ticket();

  std::size_t held_frames() const;

 private:
  void close_ticket();
  void hold(std::string frame, std::unique_lock<std::mutex>& lock);

  const Limits limits_;
  mutable std::mutex mutex_;
  QueueSender current_;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  std::size_t open_tickets_ = 0;
  bool detach_when_idle_ = false;
};

}  // namespace velloquin::daemon
