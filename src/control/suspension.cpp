// The process-wide suspension state and its per-task watches.
#include "control/suspension.hpp"

namespace velloquin::control {

Suspension::Subscription::Subscription(Suspension* owner, std::uint64_t id,
                                       base::Watch<bool>::Receiver r)
    : watch(std::move(r)), owner_(owner), id_(id) {}

Suspension::Subscription::Subscription(Subscription&& other) noexcept
    : watch(std::move(other.watch)), owner_(other.owner_), id_(other.id_) {
  other.owner_ = nullptr;
}

Suspension::Subscription::~Subscription() {
  if (owner_ == nullptr) return;
  base::Watch<bool>::Sender gone;
  {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->senders_.find(id_);
    if (it == owner_->senders_.end()) return;
    gone = std::move(it->second);
    owner_->senders_.erase(it);
  }
  // `gone` closes here, outside the lock: closing runs the watch's listeners.
}

Suspension::Subscription Suspension::subscribe() {
  std::lock_guard lock(mutex_);
  auto [tx, rx] = base::Watch<bool>::make(suspended_);
  const std::uint64_t id = next_id_++;
  senders_.emplace(id, std::move(tx));
  return Subscription(this, id, std::move(rx));
}

void Suspension::set(bool suspended) {
  // Under the lock, so that two quick changes reach every task in the order they were made.
  // The listeners only post wake-ups; none of them calls back in here.
  std::lock_guard lock(mutex_);
  if (suspended == suspended_) return;
  suspended_ = suspended;
  for (auto& [id, tx] : senders_) tx.set(suspended);
}

bool Suspension::suspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

}  // namespace velloquin::control
