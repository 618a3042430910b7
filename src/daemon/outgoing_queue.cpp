// OutgoingQueue on a mutex-guarded deque and a wake-up for the single consumer.
#include "daemon/outgoing_queue.hpp"

#include <deque>
#include <mutex>

#include "daemon/async.hpp"

namespace velloquin::daemon {

namespace asio = boost::asio;

namespace detail {
struct QueueState {
  explicit QueueState(asio::any_io_executor ex) : wakeup(std::move(ex)) {}
  std::mutex mutex;
  std::deque<std::string> frames;
  std::size_t senders = 0;
  bool open = true;  // the consumer is there and has not closed
  Wakeup wakeup;
};
}  // namespace detail

namespace {
void add_sender(detail::QueueState* s) {
  if (s == nullptr) return;
  std::lock_guard lock(s->mutex);
  ++s->senders;
}
}  // namespace

QueueSender::QueueSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {
  add_sender(state_.get());
}
QueueSender::QueueSender(const QueueSender& other) : state_(other.state_) {
  add_sender(state_.get());
}
QueueSender& QueueSender::operator=(const QueueSender& other) {
  if (this != &other) {
    QueueSender copy(other);
    std::swap(state_, copy.state_);
  }
  return *this;
}
QueueSender::QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
QueueSender& QueueSender::operator=(QueueSender&& other) noexcept {
  if (this != &other) {
    QueueSender moved(std::move(other));
    std::swap(state_, moved.state_);
  }
  return *this;
}
QueueSender::~QueueSender() { reset(); }

void QueueSender::reset() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->wakeup.fire();
  state_.reset();
}

bool QueueSender::push(std::string frame) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return false;
    state_->frames.push_back(std::move(frame));
  }
  state_->wakeup.fire();
  return true;
}

QueueReceiver::QueueReceiver(std::shared_ptr<detail::QueueState> state)
    : state_(std::move(state)) {}
QueueReceiver::~QueueReceiver() {
  if (state_) close();
}

void QueueReceiver::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    state_->frames.clear();
  }
  state_->wakeup.fire();
}

asio::awaitable<std::optional<std::string>> QueueReceiver::next() {
  auto state = state_;
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->open) co_return std::nullopt;
      if (!state->frames.empty()) {
        std::string frame = std::move(state->frames.front());
        state->frames.pop_front();
        co_return frame;
      }
      if (state->senders == 0) co_return std::nullopt;
    }
    co_await state->wakeup.wait();
  }
}

std::pair<QueueSender, QueueReceiver> QueueFactory::make(asio::any_io_executor executor) {
  auto state = std::make_shared<detail::QueueState>(std::move(executor));
  return {QueueSender(state), QueueReceiver(state)};
}

}  // namespace velloquin::daemon
