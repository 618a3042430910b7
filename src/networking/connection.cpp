// Coordinator connection on Beast: plain TCP for ws, TLS with built-in roots for wss.
#include "networking/connection.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "base/time.hpp"
#include "networking/proxy.hpp"
#include "networking/resolve.hpp"
#include "networking/server_url.hpp"
#include "networking/tls_stream.hpp"
#include "networking/tunnel.hpp"
#include "protocol/crypto.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kOpenLimit{30};  // TCP, TLS and upgrade, each

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<TlsStream>;

struct Target {
  std::string url;
  bool secure = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

Result<Target> parse_target(std::string_view coordinator) {
  auto url = build_ws_url(coordinator);
  if (!url) return url.error();
  auto server = parse_server_url(*url);
  if (!server) return server.error();
  Target t;
  t.url = *url;
  t.secure = server->secure;
  t.host = std::move(server->host);
  t.port = std::move(server->port);
  t.host_header = std::move(server->host_header);
  t.path_and_query = server->path;
  if (!server->query.empty()) t.path_and_query += "?" + server->query;
  return t;
}

Error connect_error(const Target& t, const Error& cause) {
  // The URL may carry user information; it never reaches a log line.
  return cause.wrap("failed to connect WebSocket to " + base::redact_url(t.url));
}

Error code_error(const beast::error_code& ec) {
  return Error(ec.message(), std::error_code(ec.value(), std::generic_category()));
}

// Refused upgrades carry their HTTP status as the root error's code in this category.
class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "coordinator refusal"; }
  std::string message(int status) const override {
    return "refused with HTTP status " + std::to_string(status);
  }
};

const std::error_category& refusal_category() {
  static const RefusalCategory category;
  return category;
}

constexpr std::size_t kBodyShown = 160;  // enough for a coordinator's one-line reason

// The body as one printable line: control characters become spaces, runs of spaces one.
std::string printable_excerpt(std::string_view body) {
  std::string out;
  for (char c : base::utf8_prefix(body, kBodyShown)) {
    const auto b = static_cast<unsigned char>(c);
    const bool blank = b < 0x20 || b == 0x7F || c == ' ';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (body.size() > kBodyShown) out += "...";
  return base::utf8_lossy(out);
}

// What the owner can do about a refusal with `status`.
std::string refusal_hint(unsigned status) {
  if (status == 401 || status == 403) return "check --token and --room-id";
  if (status == 404 || status == 405 || status == 426 || (status >= 300 && status < 400)) {
    return "check --coordinator: this server has no coordinator WebSocket there";
  }
  return "check --coordinator, --token and --room-id";
}

template <typename Ws>
void add_headers(Ws& ws, const ConnectRequest& request) {
  const std::uint64_t ts = protocol::unix_time_secs();
  const std::string sig = protocol::sign_request(request.token, "GET", "/ws", ts, request.room_id);
  ws.set_option(websocket::stream_base::decorator(
      [room = request.room_id, ts, sig, worker = request.worker_id](websocket::request_type& req) {
        req.set("x-velloquin-room", room);
        req.set("x-velloquin-ts", std::to_string(ts));
        req.set("x-velloquin-sig", sig);
        req.set("x-velloquin-worker-id", worker);
      }));
}

}  // namespace

Error refusal_error(unsigned status, std::string_view reason, std::string_view body) {
  std::string what = std::to_string(status);
  if (!reason.empty()) what += " " + printable_excerpt(reason);
  const std::string excerpt = printable_excerpt(body);
  if (!excerpt.empty()) what += ": " + excerpt;
  const std::error_code code(static_cast<int>(status), refusal_category());
  if (!is_lasting_refusal(status)) {
    return Error("the coordinator cannot take this worker now (" + what + "): trying again later",
                 code);
  }
  return Error("the coordinator refused this worker (" + what + "): " + refusal_hint(status), code);
}

std::optional<unsigned> refused_status(const base::Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code().category() == refusal_category()) return static_cast<unsigned>(e->code().value());
  }
  return std::nullopt;
}

bool is_lasting_refusal(unsigned status) {
  return status >= 300 && status < 500 && status != 408 && status != 429;
}

class CoordinatorConnection::Impl {
 public:
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  beast::flat_buffer buffer;
  bool close_received = false;
  std::unique_ptr<asio::steady_timer> close_timer;

  // The coordinator's close frame ends the session at once. The WebSocket layer would answer
  // it and then wait, without a limit of its own, for the peer to end the TCP connection; we
  // never send a close message and drop the connection instead, so a peer that keeps its
  // socket open cannot hold the session. The drop is posted so it happens outside the read
  // operation that delivered the frame; both run on the connection's strand.
  template <typename Ws>
  void watch_for_close(Ws& stream) {
    close_timer = std::make_unique<asio::steady_timer>(stream.get_executor());
    stream.control_callback([this, &stream](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || close_received) return;
      close_received = true;
      close_timer->expires_after(std::chrono::milliseconds(0));
      close_timer->async_wait([&stream](const beast::error_code& ec) {
        if (ec) return;  // cancelled: the connection object is going away
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
      });
    });
  }

  template <typename Ws>
  static asio::awaitable<ReadResult> read_on(Ws& ws, beast::flat_buffer& buffer,
                                             const bool& close_received) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kUse);
    ReadResult r;
    if (!ec) {
      r.kind = ws.got_binary() ? ReadResult::Kind::kBinary : ReadResult::Kind::kText;
      r.data = beast::buffers_to_string(buffer.data());
      co_return r;
    }
    // A peer that drops TCP right after its close frame turns the closing handshake into a
    // reset or an EOF; the close frame is still what ended the session.
    if (ec == websocket::error::closed || close_received) {
      r.kind = ReadResult::Kind::kClosed;
      const websocket::close_reason& reason = ws.reason();
      r.data = reason.code == websocket::close_code::none
                   ? std::string("none")
                   : std::to_string(reason.code) + " " + std::string(reason.reason.c_str());
    } else if (ec == asio::error::eof || is_truncation(ec) || ec == beast::error::timeout) {
      r.kind = ReadResult::Kind::kEnded;
      r.data = ec.message();
    } else {
      r.kind = ReadResult::Kind::kError;
      r.data = ec.message();
    }
    co_return r;
  }

  template <typename Ws>
  static asio::awaitable<std::string> write_on(Ws& ws, std::string frame) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame), kUse);
    co_return ec ? ec.message() : std::string();
  }
};

CoordinatorConnection::CoordinatorConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CoordinatorConnection::~CoordinatorConnection() { close(); }

asio::awaitable<ReadResult> CoordinatorConnection::read() {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    co_return co_await Impl::read_on(**plain, impl_->buffer, impl_->close_received);
  }
  co_return co_await Impl::read_on(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), impl_->buffer,
                                   impl_->close_received);
}

asio::awaitable<std::string> CoordinatorConnection::write_binary(std::string frame) {
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) {
    co_return co_await Impl::write_on(**plain, std::move(frame));
  }
  co_return co_await Impl::write_on(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), std::move(frame));
}

void CoordinatorConnection::close() {
  beast::error_code ec;
  std::visit([&](auto& ws) { beast::get_lowest_layer(*ws).socket().close(ec); }, impl_->ws);
}

Result<std::string> build_ws_url(std::string_view coordinator) {
  auto parsed = boost::urls::parse_uri(coordinator);
  if (!parsed) {
    return Error(parsed.error().message()).wrap("invalid coordinator URL");
  }
  boost::urls::url url(*parsed);
  const std::string scheme = base::ascii_lower(url.scheme());
  std::string mapped;
  if (scheme == "http" || scheme == "ws") {
    mapped = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    mapped = "wss";
  } else {
    return Error("unsupported coordinator URL scheme: " + scheme);
  }
  try {
    url.set_scheme(mapped);
  } catch (const std::exception&) {
    return Error("scheme switch failed");
  }
  if (url.has_port() && url.port() == (mapped == "wss" ? "443" : "80")) url.remove_port();
  url.set_path("/ws");
  return std::string(url.buffer());
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7F) return false;
  }
  return true;
}

asio::awaitable<Result<std::shared_ptr<CoordinatorConnection>>> connect_coordinator(
    asio::any_io_executor executor, ConnectRequest request) {
  auto target = parse_target(request.coordinator);
  if (!target) co_return target.error();
  if (!is_valid_header_value(request.room_id) || !is_valid_header_value(request.worker_id)) {
    co_return Error("failed to parse header value");
  }
  if (target->host.empty()) co_return Error("empty host in " + target->url);

  // Through a proxy only the proxy's name is looked up here; the coordinator's is its work.
  const ProxyServer* proxy = proxy_settings().route(target->secure, target->host, target->port);
  Resolved resolved;
  if (!proxy) {
    // getaddrinfo cannot be interrupted: a stop while it hangs must not wait for it.
    resolved = co_await resolve_abandonable(target->host, target->port,
                                            std::chrono::steady_clock::now() + kOpenLimit);
    if (resolved.error || resolved.endpoints.empty()) {
      Error cause("could not resolve to any address");
      if (resolved.error)
        cause = code_error(resolved.error).wrap("could not resolve to any address");
      co_return connect_error(*target, cause);
    }
  }
  const auto& endpoints = resolved.endpoints;

  auto impl = std::make_unique<CoordinatorConnection::Impl>();
  beast::tcp_stream* tcp_layer = nullptr;
  if (target->secure) {
    auto ws = std::make_unique<TlsWs>(executor, tls_settings());
    tcp_layer = &beast::get_lowest_layer(*ws);
    impl->ws = std::move(ws);
  } else {
    auto ws = std::make_unique<PlainWs>(executor);
    tcp_layer = &beast::get_lowest_layer(*ws);
    impl->ws = std::move(ws);
  }

  if (proxy) {
    auto tunnel = co_await open_tunnel(*tcp_layer, *proxy, target->host, target->port,
                                       std::chrono::steady_clock::now() + kOpenLimit);
    if (!tunnel) co_return connect_error(*target, tunnel.error());
  } else {
    tcp_layer->expires_after(kOpenLimit);
    auto [cec, endpoint] = co_await tcp_layer->async_connect(endpoints, kUse);
    if (cec) co_return connect_error(*target, code_error(cec));
  }
  // Frames are small and answered by the peer; Nagle's wait for a delayed ACK would hold each
  // report back by tens of milliseconds.
  beast::error_code nodelay_ec;
  tcp_layer->socket().set_option(tcp::no_delay(true), nodelay_ec);

  if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&impl->ws)) {
    auto& stream = (*tls)->next_layer();
    if (auto named = name_server(stream, target->host); !named) {
      co_return connect_error(*target, named.error());
    }
    tcp_layer->expires_after(kOpenLimit);
    auto [hec] = co_await stream.async_handshake(TlsStream::client, kUse);
    if (hec && is_plain_text_reply(hec)) {
      const std::string plain = "http://" + target->host_header;
      co_return connect_error(
          *target, code_error(hec).wrap("the server did not speak TLS: is the URL " + plain + "?"));
    }
    if (hec) co_return connect_error(*target, code_error(hec));
  }

  tcp_layer->expires_never();  // the WebSocket layer keeps its own timeouts from here
  // The response is kept: a refused upgrade's status and body say why.
  websocket::response_type response;
  auto upgrade = [&](auto& ws) -> asio::awaitable<beast::error_code> {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    add_headers(ws, request);
    auto [ec] =
        co_await ws.async_handshake(response, target->host_header, target->path_and_query, kUse);
    co_return ec;
  };
  beast::error_code wec;
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl->ws)) {
    wec = co_await upgrade(**plain);
  } else {
    wec = co_await upgrade(*std::get<std::unique_ptr<TlsWs>>(impl->ws));
  }
  if (wec == websocket::error::upgrade_declined && response.result_int() != 0) {
    co_return connect_error(
        *target, refusal_error(response.result_int(), response.reason(), response.body()));
  }
  if (wec) co_return connect_error(*target, code_error(wec));
  std::visit([&impl](auto& ws) { impl->watch_for_close(*ws); }, impl->ws);
  co_return std::make_shared<CoordinatorConnection>(std::move(impl));
}

}  // namespace velloquin::networking
