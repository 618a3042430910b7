// The metrics endpoint's HTTP server on Beast.
#include "metrics/http_server.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "metrics/daemon_metrics.hpp"

namespace velloquin::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using base::Error;

namespace {

// Requests whose headers run past 8 KiB fail to parse, and the connection is closed without an
// answer.
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;
// Set before each read and not reset before the write, so one request and its reply share a single
// 10 s window.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// After this many requests the loop ends and the socket is shut down, even if the client asked to
// keep it alive.
constexpr int kMaxRequestsPerConnection = 100;
// Each connection costs a descriptor, and any local user may open them: past this many, the
// one that has been quiet longest is dropped for the newcomer, so neither a scraper nor the
// daemon's own tasks (which need descriptors for their files) are starved.
constexpr std::size_t kMaxConnections = 64;

const base::Logger& log() { return base::logger("velloquin_daemon::metrics"); }

void log_listening(const std::string& host, std::uint16_t port) {
  VQ_INFO(log(), "Metrics endpoint listening", {"address", host}, {"port", port},
          {"paths", "/metrics /healthz"});
}

// The open connections, each with the time it last moved. Safe from any thread.
class Connections {
 public:
  struct Entry {
    std::shared_ptr<beast::tcp_stream> stream;
    std::chrono::steady_clock::time_point active;
  };

  // Registers a stream and returns its id; when the table is full, the entry with the oldest
  // activity time is removed first, and its stream is closed only after the mutex is released.
  std::uint64_t add(std::shared_ptr<beast::tcp_stream> stream) {
    std::shared_ptr<beast::tcp_stream> dropped;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (entries_.size() >= kMaxConnections) {
        auto oldest = std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.active < b.second.active; });
        dropped = std::move(oldest->second.stream);
        entries_.erase(oldest);
      }
      // Ids start at 1 and only ever grow, so an evicted connection's later touch() or remove()
      // cannot reach its successor.
      id = ++next_;
      entries_.emplace(id, Entry{std::move(stream), std::chrono::steady_clock::now()});
    }
    if (dropped) {
      // Closed on its own strand: its coroutine may be between two operations right now.
      auto ex = dropped->get_executor();
      // The lambda holds the shared_ptr, which keeps the stream alive until the close has run on
      // its executor.
      asio::post(ex, [dropped] {
        beast::error_code ignored;
        dropped->socket().close(ignored);
      });
      VQ_DEBUG(log(), "Metrics endpoint dropped its most idle connection for a new one",
               {"limit", kMaxConnections});
    }
    return id;
  }
  // An id that has already been evicted is ignored.
  void touch(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second.active = std::chrono::steady_clock::now();
    }
  }
  // Erasing an id that was evicted earlier does nothing.
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
};

// Reads requests one at a time on a single stream, passes each method and target to the handler,
// and writes the reply, until an error, a close from either side or the request limit ends the
// loop.
asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream_ptr,
                                       std::shared_ptr<const HttpHandler> handler,
                                       std::shared_ptr<Connections> connections) {
  const std::uint64_t id = connections->add(stream_ptr);
  // The destructor runs on every way out of the coroutine, including exceptions, so the entry
  // never outlives the connection.
  struct Leave {
    Connections& connections;
    std::uint64_t id;
    ~Leave() { connections.remove(id); }
  } leave{*connections, id};
  beast::tcp_stream& stream = *stream_ptr;
  // Declared outside the loop so that bytes of a pipelined next request, read along with the
  // current one, carry over to the next parser.
  beast::flat_buffer buffer;
  for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
    // A new parser for each request, with the limits set again on each one.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // A request body of any length makes the read fail, so such a request is dropped without an
    // answer.
    parser.body_limit(0);
    stream.expires_after(kRequestTimeout);
    auto [read_ec, read_n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_n;
    if (read_ec) break;  // closed, timed out, or not HTTP: nothing to answer
    // Activity is the time of the last complete request, so eviction picks the connection idle the
    // longest since then.
    connections->touch(id);
    const auto& req = parser.get();
    const HttpReply reply =
        (*handler)(std::string_view(req.method_string()), std::string_view(req.target()));
    // The handler's status is cast directly, and the reply uses the request's HTTP version.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::server, "velloquin-daemon");
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    // A HEAD reply carries no body, so prepare_payload() would set Content-Length 0; the next line
    // restores the size a GET would have sent.
    if (req.method() != http::verb::head) res.body() = reply.body;
    res.prepare_payload();
    if (req.method() == http::verb::head) res.content_length(reply.body.size());
    auto [write_ec, write_n] =
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)write_n;
    // keep_alive() reflects the request's wish as set above, so "Connection: close" ends the loop
    // after this write.
    if (write_ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

struct HttpServer::Impl {
  // The acceptor gets its own strand, and stop() posts onto that strand to close it.
  explicit Impl(asio::io_context& context) : io(context), acceptor(asio::make_strand(context)) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<const HttpHandler> handler;
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
};

namespace {

// Accepts each socket onto a new strand and spawns its own serve_connection; holding impl keeps
// the acceptor and handler alive for as long as the loop runs.
asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
  while (true) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->io),
                                                             asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor through stop() aborts the pending accept, which ends the loop.
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      VQ_WARN(log(), "Metrics endpoint stopped accepting", {"error", ec.message()});
      // The one-second pause before the next accept keeps a persistent error such as descriptor
      // exhaustion from spinning the loop.
      asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // This is the per-connection strand that was passed to async_accept, so the connection's
    // coroutine and the handler run there.
    auto ex = socket.get_executor();
    async::spawn_logged(ex,
                        serve_connection(std::make_shared<beast::tcp_stream>(std::move(socket)),
                                         impl->handler, impl->connections),
                        log(), "Metrics connection failed");
  }
}

}  // namespace

base::Result<ListenAddress> parse_listen_address(std::string_view text) {
  // Splitting at the last colon keeps a bracketed IPv6 host whole: "[::1]:9100" gives host "[::1]"
  // and port "9100".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("expected ADDR:PORT, got '" + std::string(text) + "'");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  // Parsing into an unsigned value rejects "-1"; the checks that follow reject an empty port,
  // trailing characters such as "80x" and values above 65535.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return Error("invalid port '" + std::string(port_text) + "' in '" + std::string(text) + "'");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("an IPv6 address needs brackets: [ADDR]:PORT, got '" + std::string(text) + "'");
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code parse_ec;
  const auto ip = asio::ip::make_address(std::string(host), parse_ec);
  if (parse_ec) {
    return Error("'" + std::string(host) + "' is not an IP address (host names are not accepted)");
  }
  // The host comes back as the address's own text form, so equal addresses always yield the same
  // string.
  return ListenAddress{ip.to_string(), static_cast<std::uint16_t>(port)};
}

// A host that does not parse counts as not loopback.
bool is_loopback(const ListenAddress& address) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  return !ec && ip.is_loopback();
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() only posts the close, and the lambda keeps its own reference to impl, so the acceptor
// outlives this object until the close has run.
HttpServer::~HttpServer() { stop(); }

base::Result<std::shared_ptr<HttpServer>> HttpServer::start(asio::io_context& io,
                                                            const ListenAddress& address,
                                                            HttpHandler handler) {
  auto impl = std::make_shared<Impl>(io);
  impl->handler = std::make_shared<const HttpHandler>(std::move(handler));
  boost::system::error_code ec;
  // The endpoint is built even on a parse error, but ec is checked before it is used.
  const tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
  const std::string where = address.host + ":" + std::to_string(address.port);
  if (ec) return Error(ec.message(), ec).wrap("invalid metrics address " + where);
  auto& acceptor = impl->acceptor;
  // Each step runs only if the one before it succeeded, so ec holds the first failure among open,
  // reuse_address, bind and listen.
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Error(ec.message(), ec).wrap("failed to listen for metrics on " + where);
  // The loop is spawned only once listening has succeeded, so a failed start leaves nothing
  // running.
  async::spawn_logged(acceptor.get_executor(), accept_loop(impl), log(),
                      "Metrics endpoint stopped accepting");
  return std::make_shared<HttpServer>(std::move(impl));
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  // Returns 0 when the local endpoint cannot be read, for example after the acceptor is closed.
  return ec ? 0 : endpoint.port();
}

void HttpServer::stop() {
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

base::Result<std::shared_ptr<HttpServer>> start_daemon_endpoint(asio::io_context& io,
                                                                std::string_view listen) {
  auto address = parse_listen_address(listen);
  if (!address) return address.error().wrap("invalid --metrics-listen");
  auto server = HttpServer::start(io, *address, serve_daemon_endpoint);
  if (!server) return server.error();
  // Logging the bound port rather than the requested one shows the actual port when port 0 was
  // asked for.
  log_listening(address->host, (*server)->port());
  return server;
}

HttpReply serve_daemon_endpoint(std::string_view method, std::string_view target) {
  // Any query string is ignored, so "/metrics?x=1" is served like "/metrics".
  const std::string_view path = target.substr(0, target.find('?'));
  // The path is checked before the method, so POST to an unknown path gets 404 and not 405.
  if (path != "/metrics" && path != "/healthz") {
    return {404, "text/plain; charset=utf-8", "not found\n"};
  }
  if (method != "GET" && method != "HEAD") {
    return {405, "text/plain; charset=utf-8", "only GET and HEAD\n"};
  }
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8", daemon_metrics().registry.render()};
  }
  const auto verdict = session_health().check();
  // The verdict text becomes the body, so a failing probe shows the state and why, for example
  // "backing off, refused by the coordinator".
  return {verdict.healthy ? 200u : 503u, "text/plain; charset=utf-8", verdict.text + "\n"};
}

}  // namespace velloquin::metrics
