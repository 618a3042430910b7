// HTTP client on Beast with a pool of idle keep-alive connections.
#include "networking/http_client.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "networking/tls.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxIdle = 8;
constexpr std::size_t kReadBufferBytes = 256 * 1024;

Error beast_error(const beast::error_code& ec) {
  return Error(ec.message(), std::error_code(ec.value(), std::generic_category()));
}

// One connection, plain or TLS. Used by one request at a time.
struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }
};

}  // namespace

class HttpClient::Impl {
 public:
  asio::any_io_executor executor;
  std::string base_url;
  std::string base_path;  // "" or "/prefix" without a trailing slash
  bool secure = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::chrono::seconds limit{120};

  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void give_back(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }

  asio::awaitable<Result<std::unique_ptr<Connection>>> open() {
    tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kUse);
    if (rec) co_return beast_error(rec).wrap("could not resolve " + host);
    auto c = std::make_unique<Connection>();
    if (secure) {
      c->tls = std::make_unique<ssl::stream<beast::tcp_stream>>(executor, *tls_client_context());
    } else {
      c->plain = std::make_unique<beast::tcp_stream>(executor);
    }
    c->lowest().expires_after(limit);
    auto [cec, ep] = co_await c->lowest().async_connect(endpoints, kUse);
    if (cec) co_return beast_error(cec).wrap("failed to connect to " + host_header);
    beast::error_code nodelay_ec;  // small requests must not wait for a delayed ACK
    c->lowest().socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (c->tls) {
      if (auto named = expect_server(c->tls->native_handle(), host); !named) {
        co_return named.error();
      }
      auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, kUse);
      if (hec) co_return beast_error(hec).wrap("TLS handshake with " + host_header + " failed");
    }
    co_return c;
  }

  template <typename Stream>
  static asio::awaitable<HttpResult> exchange(Stream& stream, beast::flat_buffer& buffer,
                                              http::request<http::string_body>& req,
                                              const BodyLimit& body_limit, bool* keep_alive) {
    auto [wec, wn] = co_await http::async_write(stream, req, kUse);
    if (wec) co_return HttpFailure{HttpFailure::Stage::kBeforeResponse, beast_error(wec)};
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kUse);
    if (hec) co_return HttpFailure{HttpFailure::Stage::kBeforeResponse, beast_error(hec)};
    const unsigned status = parser.get().result_int();
    const std::uint64_t allowed = body_limit ? body_limit(status) : UINT64_MAX;
    if (auto declared = parser.content_length(); declared && *declared > allowed) {
      co_return HttpFailure{
          HttpFailure::Stage::kReadingBody,
          Error("response body of " + std::to_string(*declared) + " bytes is longer than the " +
                std::to_string(allowed) + " bytes asked for")};
    }
    parser.body_limit(allowed);
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kUse);
    if (bec) {
      Error e = beast_error(bec);
      if (bec == http::error::body_limit) {
        e = Error("response body is longer than the " + std::to_string(allowed) +
                  " bytes asked for");
      }
      co_return HttpFailure{HttpFailure::Stage::kReadingBody, e};
    }
    *keep_alive = parser.get().keep_alive();
    HttpResponse r;
    r.status = status;
    r.reason = std::string(parser.get().reason());
    r.body = std::move(parser.get().body());
    co_return r;
  }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::string base_url,
                                                       asio::any_io_executor executor,
                                                       std::chrono::seconds request_limit) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return Error(parsed.error().message()).wrap("invalid coordinator URL");
  auto impl = std::make_shared<Impl>();
  const std::string scheme = base::ascii_lower(parsed->scheme());
  if (scheme == "https" || scheme == "wss") {
    impl->secure = true;
  } else if (scheme != "http" && scheme != "ws") {
    return Error("unsupported coordinator URL scheme: " + scheme);
  }
  impl->executor = std::move(executor);
  impl->host = std::string(parsed->encoded_host());
  if (impl->host.size() >= 2 && impl->host.front() == '[') {
    impl->host = impl->host.substr(1, impl->host.size() - 2);
  }
  if (impl->host.empty()) return Error("the coordinator URL has no host");
  impl->port = parsed->has_port() ? std::string(parsed->port()) : (impl->secure ? "443" : "80");
  impl->host_header = std::string(parsed->encoded_host_and_port());
  impl->base_path = std::string(parsed->encoded_path());
  while (!impl->base_path.empty() && impl->base_path.back() == '/') impl->base_path.pop_back();
  impl->base_url = std::move(base_url);
  impl->limit = request_limit;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const std::string& HttpClient::base_url() const { return impl_->base_url; }
const std::string& HttpClient::base_path() const { return impl_->base_path; }

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request, BodyLimit body_limit) {
  auto impl = impl_;
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(impl->base_path + request.target);
  req.version(11);
  req.set(http::field::host, impl->host_header);
  req.set(http::field::user_agent, "velloquin-daemon/0.1.0");
  for (auto& [name, value] : request.headers) req.set(name, value);
  req.body() = std::move(request.body);
  req.prepare_payload();
  req.keep_alive(true);

  // A pooled connection may have been closed by the server while idle; one such failure
  // before any response byte is retried on a fresh connection.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Connection> conn = round == 0 ? impl->take_idle() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = co_await impl->open();
      if (!opened) co_return HttpFailure{HttpFailure::Stage::kBeforeResponse, opened.error()};
      conn = std::move(opened).value();
    }
    conn->lowest().expires_after(impl->limit);
    conn->buffer.clear();
    // Beast sizes each read by the buffer's free capacity (at least 512 bytes): a roomy buffer
    // lets a 2 MiB range arrive in few large reads instead of thousands of small ones.
    conn->buffer.reserve(kReadBufferBytes);
    bool keep_alive = false;
    HttpResult result;
    if (conn->plain) {
      result = co_await Impl::exchange(*conn->plain, conn->buffer, req, body_limit, &keep_alive);
    } else {
      result = co_await Impl::exchange(*conn->tls, conn->buffer, req, body_limit, &keep_alive);
    }
    if (auto* failure = std::get_if<HttpFailure>(&result)) {
      if (reused && failure->stage == HttpFailure::Stage::kBeforeResponse) continue;
      co_return result;
    }
    if (keep_alive) {
      conn->lowest().expires_never();
      impl->give_back(std::move(conn));
    }
    co_return result;
  }
  co_return HttpFailure{HttpFailure::Stage::kBeforeResponse, Error("request could not be sent")};
}

std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string out = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") {
    out += ' ';
    out += std::string(reason);
  }
  return out;
}

}  // namespace velloquin::networking
