// Name resolution that can be abandoned. getaddrinfo cannot be interrupted, and Asio's resolver
// completes a cancelled lookup only when the call returns; here the call runs on a detached
// thread of its own and the waiting coroutine leaves as soon as it is cancelled, stopped or out
// of time. A late answer is dropped. (Included by networking's own sources only.)
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace velloquin::networking {

class StopSwitch;

struct Resolved {
  boost::system::error_code error;  // operation_aborted when stopped, timed_out at the deadline
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// Completes with the addresses of `host`:`port`, or the error. Cancellable (per operation).
boost::asio::awaitable<Resolved> resolve_abandonable(std::string host, std::string port,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::shared_ptr<StopSwitch> stop = nullptr);

}  // namespace velloquin::networking
