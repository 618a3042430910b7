// Looking a host name up in the system's resolver (getaddrinfo on both systems). Blocks for as
// long as the resolver takes and cannot be interrupted: callers run it on a thread of its own.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace velloquin::platform {

struct HostAddresses {
  boost::system::error_code error;  // Asio's codes for the resolver's failures
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// The stream addresses of `host`:`port`, in the resolver's order. Blocks.
HostAddresses lookup_host(const std::string& host, const std::string& port);

}  // namespace velloquin::platform
