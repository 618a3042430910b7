// ReportRoute.
#include "daemon/report_route.hpp"

#include "base/log.hpp"

namespace velloquin::daemon {
namespace {

const base::Logger& log() { return base::logger("velloquin_daemon::daemon"); }

}  // namespace

void ReportRoute::attach(QueueSender queue) {
  std::lock_guard lock(mutex_);
  // A new connection cancels any pending detach_when_idle, so the route stays attached even if
  // tickets run out later.
  detach_when_idle_ = false;
  // Held frames are flushed under the lock and before current_ is replaced, so a send_final from
  // another thread cannot get ahead of an older held report. A failed push returns early and
  // leaves current_ as it was.
  while (!held_.empty()) {
    if (!queue.push(held_.front())) return;  // that connection is already gone: keep holding
    held_bytes_ -= held_.front().size();
    held_.pop_front();
  }
  current_ = std::move(queue);
}

void ReportRoute::detach() {
  std::lock_guard lock(mutex_);
  current_.reset();
}

void ReportRoute::detach_when_idle() {
  std::lock_guard lock(mutex_);
  if (open_tickets_ == 0) {
    current_.reset();
  } else {
    detach_when_idle_ = true;
  }
}

void ReportRoute::send_progress(std::string frame) {
  std::lock_guard lock(mutex_);
  (void)current_.push(std::move(frame));  // nobody to tell: progress is not kept
}

boost::asio::awaitable<void> ReportRoute::send_log(std::string frame) {
  QueueSender queue;
  {
    std::lock_guard lock(mutex_);
    // The sender is copied under the lock and awaited without it, because the lock must never be
    // held across a suspension.
    queue = current_;
  }
  if (queue) co_await queue.push_log(std::move(frame));
}

boost::asio::awaitable<void> ReportRoute::logs_flushed() {
  QueueSender queue;
  {
    std::lock_guard lock(mutex_);
    queue = current_;
  }
  if (queue) co_await queue.logs_flushed();
}

void ReportRoute::send_final(std::string frame) {
  std::unique_lock lock(mutex_);
  if (current_) {
    // A failed push hands the item back only by value, so keep a copy for the rare case that
    // the connection has just ended.
    if (current_.push(frame)) return;
    // Dropping the dead sender makes later final reports go straight to hold instead of trying the
    // ended queue again.
    current_.reset();
  }
  hold(std::move(frame), lock);
}

void ReportRoute::hold(std::string frame, std::unique_lock<std::mutex>& lock) {
  if (held_.size() >= limits_.max_held_frames ||
      frame.size() > limits_.max_held_bytes - std::min(held_bytes_, limits_.max_held_bytes)) {
    const std::size_t held = held_.size();
    // The lock is released before logging, so the log call never runs under the route's mutex.
    lock.unlock();
    VQ_ERROR(log(), "Final report dropped: too many reports are waiting for a connection",
             {"held_reports", held}, {"frame_bytes", frame.size()});
    return;
  }
  held_bytes_ += frame.size();
  held_.push_back(std::move(frame));
}

ReportRoute::Ticket ReportRoute::open_ticket() {
  std::lock_guard lock(mutex_);
  ++open_tickets_;
  // shared_from_this needs the route to be owned by a shared_ptr. The ticket keeps the route alive
  // until the ticket is destroyed.
  return Ticket(shared_from_this());
}

void ReportRoute::close_ticket() {
  std::lock_guard lock(mutex_);
  // When the last ticket closes after detach_when_idle, the queue is released here rather than in
  // detach_when_idle itself.
  if (--open_tickets_ == 0 && detach_when_idle_) current_.reset();
}

std::size_t ReportRoute::held_frames() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace velloquin::daemon
