// A TCP connection to the coordinator through an HTTP proxy: the proxy is resolved and
// connected, and asked with CONNECT for a tunnel to the destination; TLS, when the destination
// wants it, then runs inside the tunnel, end to end with the coordinator. (Included by
// networking's own sources only: it pulls in Beast.)
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.hpp"
#include "networking/proxy.hpp"

namespace velloquin::networking {

class StopSwitch;

// Leaves `stream` connected through the tunnel, or says why not: the proxy could not be
// reached, wants credentials it was not given or refused them (407), or refused the tunnel.
// Every step ends by `deadline`; `stop` abandons the proxy's name look-up (closing `stream`
// ends the rest).
boost::asio::awaitable<base::Result<void>> open_tunnel(
    boost::beast::tcp_stream& stream, const ProxyServer& proxy, std::string host, std::string port,
    std::chrono::steady_clock::time_point deadline, std::shared_ptr<StopSwitch> stop = nullptr);

}  // namespace velloquin::networking
