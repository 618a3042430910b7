// A small HTTP/1.1 server for the metrics and health endpoints, on the daemon's io_context.
//
// Each connection is served on its own strand; the handler runs there, so it must be quick and
// must not block (rendering the registry is). A request is bounded in size and in time: a slow
// or hostile client loses its connection, never the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace velloquin::metrics {

struct ListenAddress {
  std::string host;  // an IP literal
  std::uint16_t port = 0;
};

// "ADDR:PORT" with ADDR an IPv4 literal, a bracketed IPv6 literal or "localhost" (which is
// 127.0.0.1); PORT 0 asks for any free port. Host names are refused: the owner should see
// which interface the endpoint binds.
base::Result<ListenAddress> parse_listen_address(std::string_view text);

// A 127.0.0.0/8 or ::1 address. The daemon refuses to listen elsewhere unless told to.
bool is_loopback(const ListenAddress& address);

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};
using HttpHandler = std::function<HttpReply(std::string_view method, std::string_view target)>;

class HttpServer {
 public:
  // Binds and starts accepting at once; fails when the address cannot be bound.
  static base::Result<std::shared_ptr<HttpServer>> start(boost::asio::io_context& io,
                                                         const ListenAddress& address,
                                                         HttpHandler handler);
  ~HttpServer();
  std::uint16_t port() const;  // the bound port (useful with port 0)
  void stop();                 // closes the listener; open connections finish their request

  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the daemon's endpoint on `listen` (ADDR:PORT, already checked by the command line)
// and logs where it listens.
base::Result<std::shared_ptr<HttpServer>> start_daemon_endpoint(boost::asio::io_context& io,
                                                                std::string_view listen);

// The daemon's endpoints: GET /metrics (Prometheus text), GET /healthz (200 or 503 from the
// session health), 404 for other paths, 405 for other methods.
HttpReply serve_daemon_endpoint(std::string_view method, std::string_view target);

}  // namespace velloquin::metrics
