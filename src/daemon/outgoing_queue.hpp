// OutgoingQueue: the per-connection, unbounded, multi-producer queue of encoded frames. The
// connection's sender coroutine is its only consumer and the only writer of the WebSocket.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velloquin::daemon {

namespace detail {
struct QueueState;
}

// A producer handle. Copies share the queue; the queue is closed for reading once every
// handle is gone and it is empty. Safe from any thread.
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other);
  QueueSender& operator=(const QueueSender& other);
  QueueSender(QueueSender&& other) noexcept;
  QueueSender& operator=(QueueSender&& other) noexcept;
  ~QueueSender();

  // False when the consumer is gone (the frame is dropped) or the handle is empty.
  bool push(std::string frame) const;
  void reset();

 private:
  friend struct QueueFactory;
  explicit QueueSender(std::shared_ptr<detail::QueueState> state);
  std::shared_ptr<detail::QueueState> state_;
};

// The consumer handle. Its destruction closes the queue: later pushes fail.
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  ~QueueReceiver();

  // The next frame in push order; nullopt once every sender is gone and nothing is left, or
  // after close(). Must be awaited on the executor the queue was made with.
  boost::asio::awaitable<std::optional<std::string>> next();
  // Drops what is queued and refuses further pushes.
  void close();

 private:
  friend struct QueueFactory;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState> state);
  std::shared_ptr<detail::QueueState> state_;
};

struct QueueFactory {
  static std::pair<QueueSender, QueueReceiver> make(boost::asio::any_io_executor executor);
};

inline std::pair<QueueSender, QueueReceiver> make_outgoing_queue(
    boost::asio::any_io_executor executor) {
  return QueueFactory::make(std::move(executor));
}

}  // namespace velloquin::daemon
