// The CONNECT exchange, written and read by Beast.
#include "networking/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/version.hpp"
#include "networking/http_client.hpp"
#include "networking/resolve.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::Error;
using base::Result;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kAnswerHeaderLimit = 16 * 1024;

Error step_error(const ProxyServer& proxy, const std::string& what,
                 const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return Error("proxy " + proxy.shown + ": " + what + ": no answer in time",
                 std::make_error_code(std::errc::timed_out));
  }
  return Error("proxy " + proxy.shown + ": " + what + ": " + ec.message(),
               std::error_code(ec.value(), std::generic_category()));
}

std::string authority(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

asio::awaitable<Result<void>> open_tunnel(beast::tcp_stream& stream, const ProxyServer& proxy,
                                          std::string host, std::string port,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::shared_ptr<StopSwitch> stop) {
  Resolved resolved = co_await resolve_abandonable(proxy.host, proxy.port, deadline, stop);
  if (stop && stop->triggered()) co_return stopped_error();
  if (resolved.error) co_return step_error(proxy, "could not resolve its host", resolved.error);
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(resolved.endpoints, kUse);
  if (cec) co_return step_error(proxy, "failed to connect", cec);
  beast::error_code nodelay_ec;  // the tunnel carries the coordinator's small frames
  stream.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);

  const std::string target = authority(host, port);
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  req.set(http::field::user_agent, std::string("velloquin-daemon/") + base::kVersion);
  if (proxy.has_credentials) {
    req.set(http::field::proxy_authorization, "Basic " + base64(proxy.user + ":" + proxy.password));
  }
  auto [wec, wn] = co_await http::async_write(stream, req, kUse);
  if (wec) co_return step_error(proxy, "failed to send CONNECT", wec);

  // An answer to CONNECT has no body whatever its headers say; what follows a 2xx header is the
  // tunnel, and nothing may come before the daemon speaks.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  parser.header_limit(kAnswerHeaderLimit);
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kUse);
  if (rec) co_return step_error(proxy, "failed to read its answer to CONNECT " + target, rec);
  const unsigned status = parser.get().result_int();
  if (status == 407) {
    co_return Error("proxy " + proxy.shown + " requires authentication (HTTP 407): " +
                    (proxy.has_credentials ? "it refused the credentials in the proxy URL"
                                           : "give credentials as http://user:password@host:port"));
  }
  if (status < 200 || status >= 300) {
    co_return Error("proxy " + proxy.shown + " refused the tunnel to " + target + ": HTTP " +
                    status_text(status));
  }
  if (buffer.size() != 0) {
    co_return Error("proxy " + proxy.shown + " sent data before the tunnel to " + target +
                    " was used");
  }
  co_return Result<void>();
}

}  // namespace velloquin::networking
