// OutgoingQueue: the per-connection, unbounded, multi-producer queue of encoded frames. The
// connection's sender coroutine is its only consumer and the only writer of the WebSocket.
#pragma once

#include <string>

#include "async/queue.hpp"

namespace velloquin::daemon {

using OutgoingQueue = async::Queue<std::string>;
using QueueSender = OutgoingQueue::Sender;
using QueueReceiver = OutgoingQueue::Receiver;

inline std::pair<QueueSender, QueueReceiver> make_outgoing_queue(
    boost::asio::any_io_executor executor) {
  return OutgoingQueue::make(std::move(executor));
}

}  // namespace velloquin::daemon
