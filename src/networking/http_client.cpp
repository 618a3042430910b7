// HTTP client on Beast with a pool of idle keep-alive connections. Headers are parsed by Beast;
// a body of declared length is read straight from the socket into large blocks and handed to
// its consumer, so a download is not copied through a string or read in 64 KiB steps.
#include "networking/http_client.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "async/async.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "networking/proxy.hpp"
#include "networking/resolve.hpp"
#include "networking/server_url.hpp"
#include "networking/tls_stream.hpp"
#include "networking/transfer_pace.hpp"
#include "networking/tunnel.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Idle connections kept beyond this count are dropped when handed back.
constexpr std::size_t kMaxIdle = 8;
// Also the size of the block allocated for every body read; a paced read uses only its first
// kPacedStep bytes.
constexpr std::size_t kBodyBlock = 512 * 1024;  // one socket read of a body

// One connection, plain or TLS. Used by one request at a time.
struct Connection {
  // open sets exactly one of `plain` and `tls`.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;

  // The TCP layer under either stream, where deadlines, no-delay and a stop's close are applied.
  beast::tcp_stream& lowest() { return plain ? *plain : tls->next_layer(); }
};

// What a stop must reach while a request runs; touched only on the request's strand.
struct InFlight {
  // Set only while an operation on that connection can be waiting; a stop closes its socket to end
  // the wait.
  Connection* conn = nullptr;
  bool stopped = false;
  std::shared_ptr<StopSwitch> stop;  // wakes a transfer waiting for its cap
};

// Bytes moved in one step of a capped transfer: small enough that the pace is smooth.
constexpr std::size_t kPacedStep = 64 * 1024;

// Waits until `pace` has been paid for `n` bytes just moved; false when stopped first. The
// stream's deadline moves with the wait: under a cap, the request limit bounds the time without
// progress rather than the whole transfer, which the cap may make as long as it must.
template <typename Stream>
asio::awaitable<bool> pay(TransferPace* pace, std::size_t n, Stream& stream,
                          std::chrono::seconds limit, const InFlight& in_flight) {
  // With no cap, or nothing moved, there is no wait and the deadline stays where it was.
  if (pace == nullptr || n == 0) co_return true;
  const auto until = pace->charge(n);
  if (until > Clock::now()) {
    auto wake = std::make_shared<async::Wakeup>(co_await asio::this_coro::executor);
    std::uint64_t ticket = 0;
    // The stop listener wakes the wait early; it is dropped again once the wait ends.
    if (in_flight.stop) ticket = in_flight.stop->on_trigger([wake] { wake->fire(); });
    try {
      // Ends at whichever comes first, the wakeup or `until`. A system_error thrown by the wait is
      // ignored; the checks below decide whether to go on.
      co_await (wake->wait() || async::sleep_until(until));
    } catch (const boost::system::system_error&) {
    }
    if (in_flight.stop) in_flight.stop->forget(ticket);
  }
  if (in_flight.stopped || (in_flight.stop && in_flight.stop->triggered())) co_return false;
  beast::get_lowest_layer(stream).expires_after(limit);
  co_return true;
}

HttpFailure fail(HttpFailure::Stage stage, Error e) { return HttpFailure{stage, std::move(e)}; }

}  // namespace

// The listeners are moved out and called after the lock is released, so a listener may call
// on_trigger or forget without deadlocking. Only the first call fires them.
void StopSwitch::trigger() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> fire;
  {
    std::lock_guard lock(mutex_);
    if (triggered_) return;
    triggered_ = true;
    fire = std::move(listeners_);
    listeners_.clear();
  }
  for (auto& [ticket, fn] : fire) fn();
}

bool StopSwitch::triggered() const {
  std::lock_guard lock(mutex_);
  return triggered_;
}

// Registered after the trigger, `fn` runs at once on the caller's thread. The ticket is still
// unique, so a later forget is harmless.
std::uint64_t StopSwitch::on_trigger(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++next_ticket_;
  if (triggered_) {
    lock.unlock();
    fn();
    return ticket;
  }
  listeners_.emplace_back(ticket, std::move(fn));
  return ticket;
}

// An unknown ticket, or one already fired, changes nothing.
void StopSwitch::forget(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [ticket](const auto& l) { return l.first == ticket; });
}

Error stopped_error() {
  return Error("transfer stopped", std::make_error_code(std::errc::operation_canceled));
}

// Closing a socket to stop a request makes its pending operation fail with the system's
// operation_canceled, so both categories have to be searched.
bool is_stopped(const Error& error) {
  // The stop's own error is generic; a socket's aborted operation reports the system's code.
  for (const std::error_category* category : {&std::generic_category(), &std::system_category()}) {
    const Error* e = error.find(*category);
    if (e != nullptr && e->code() == std::errc::operation_canceled) return true;
  }
  return false;
}

// Shared through a shared_ptr between the client and every request in progress. Requests run on
// separate strands, so the idle pool is guarded by the mutex.
class HttpClient::Impl {
 public:
  asio::any_io_executor executor;
  bool secure = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string base_path;  // "" or "/prefix" without a trailing slash
  std::chrono::seconds limit{120};

  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;

  // Last in, first out: the connection most recently returned is tried first.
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

  // A failed operation's error: the stop or the deadline when either caused it.
  Error op_error(const beast::error_code& ec, const std::string& what,
                 const InFlight& in_flight) const {
    // The stop wins because closing the socket surfaces as an unrelated socket error. A timeout
    // reads, for example, "failed to read the response: no complete answer within the request
    // limit of 120 s".
    if (in_flight.stopped) return stopped_error();
    if (ec == beast::error::timeout) {
      return Error(what + ": no complete answer within the request limit of " +
                       std::to_string(limit.count()) + " s",
                   std::make_error_code(std::errc::timed_out));
    }
    return Error(what + ": " + ec.message(), std::error_code(ec.value(), std::generic_category()));
  }

  // The single `deadline` bounds name lookup, connecting and the tunnel. While the socket exists,
  // `in_flight.conn` points at it so a stop can close it, and it is reset on every exit before `c`
  // can be freed, so the stop handler never reaches a destroyed Connection.
  asio::awaitable<Result<std::unique_ptr<Connection>>> open(Clock::time_point deadline,
                                                            std::shared_ptr<StopSwitch> stop,
                                                            InFlight& in_flight) {
    // Through a proxy only the proxy's name is looked up here; the server's is its work.
    const ProxyServer* proxy = proxy_settings().route(secure, host, port);
    Resolved resolved;
    if (!proxy) {
      resolved = co_await resolve_abandonable(host, port, deadline, stop);
      // A stop is checked before the lookup result, so a stopped lookup is reported as a stop.
      if (in_flight.stopped || (stop && stop->triggered())) co_return stopped_error();
      // A lookup that ran out of time is reported in the same words as any other deadline.
      if (resolved.error == asio::error::timed_out) {
        co_return op_error(beast::error::timeout, "could not resolve " + host, in_flight);
      }
      if (resolved.error)
        co_return op_error(resolved.error, "could not resolve " + host, in_flight);
    }
    auto c = std::make_unique<Connection>();
    if (secure) {
      c->tls = std::make_unique<TlsStream>(executor, tls_settings());
    } else {
      c->plain = std::make_unique<beast::tcp_stream>(executor);
    }
    in_flight.conn = c.get();
    if (proxy) {
      auto tunnel = co_await open_tunnel(c->lowest(), *proxy, host, port, deadline, stop);
      if (!tunnel) {
        in_flight.conn = nullptr;
        if (in_flight.stopped) co_return stopped_error();
        co_return tunnel.error();
      }
    } else {
      c->lowest().expires_at(deadline);
      auto [cec, ep] = co_await c->lowest().async_connect(resolved.endpoints, kUse);
      if (cec) {
        in_flight.conn = nullptr;
        co_return op_error(cec, "failed to connect to " + host_header, in_flight);
      }
    }
    beast::error_code nodelay_ec;  // small requests must not wait for a delayed ACK
    c->lowest().socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (c->tls) {
      if (auto named = name_server(*c->tls, host); !named) {
        in_flight.conn = nullptr;
        co_return named.error();
      }
      auto [hec] = co_await c->tls->async_handshake(TlsStream::client, kUse);
      if (hec) {
        in_flight.conn = nullptr;
        co_return op_error(hec, "TLS handshake with " + host_header + " failed", in_flight);
      }
    }
    in_flight.conn = nullptr;
    co_return c;
  }

  template <typename Stream>
  asio::awaitable<HttpResult> exchange(Stream& stream, beast::flat_buffer& buffer,
                                       http::request<http::string_body>& req,
                                       const BodyTarget& target, const InFlight& in_flight,
                                       bool* keep_alive) const {
    *keep_alive = false;
    // Only a capped upload with a body is sent in steps: the serializer writes at most kPacedStep
    // bytes per call, and each step is paid for before the next one goes out.
    if (TransferPace* pace = upload_pace(); pace != nullptr && !req.body().empty()) {
      // A capped body goes out in steps, each paid for before the next.
      http::request_serializer<http::string_body> serializer(req);
      serializer.limit(kPacedStep);
      while (!serializer.is_done()) {
        auto [wec, wn] = co_await http::async_write_some(stream, serializer, kUse);
        if (wec) {
          co_return fail(HttpFailure::Stage::kBeforeResponse,
                         op_error(wec, "failed to send the request", in_flight));
        }
        if (!co_await pay(pace, wn, stream, limit, in_flight)) {
          co_return fail(HttpFailure::Stage::kBeforeResponse, stopped_error());
        }
      }
    } else {
      auto [wec, wn] = co_await http::async_write(stream, req, kUse);
      if (wec) {
        co_return fail(HttpFailure::Stage::kBeforeResponse,
                       op_error(wec, "failed to send the request", in_flight));
      }
    }
    // buffer_body lets each read land in a block the code supplies. Removing Beast's default body
    // limit leaves the size rules below as the only ones.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kUse);
    if (hec) {
      co_return fail(HttpFailure::Stage::kBeforeResponse,
                     op_error(hec, "failed to read the response", in_flight));
    }
    HttpResponse r;
    r.status = parser.get().result_int();
    r.reason = std::string(parser.get().reason());
    const auto declared_opt = parser.content_length();
    const std::optional<std::uint64_t> declared =
        declared_opt ? std::optional<std::uint64_t>(*declared_opt) : std::nullopt;
    // No `accept` means any length is taken. A nullopt from `accept` declines the body: it is kept
    // as text cut at kErrorBodyCap rather than handed to the consumer.
    const std::optional<std::uint64_t> accepted = target.accept
                                                      ? target.accept(r.status, declared)
                                                      : std::optional<std::uint64_t>(UINT64_MAX);
    // A declared length over the accepted one fails before any body byte is read; keep_alive stays
    // false, so that connection is not pooled.
    if (accepted && declared && *declared > *accepted) {
      co_return fail(
          HttpFailure::Stage::kReadingBody,
          Error("response body of " + std::to_string(*declared) + " bytes is longer than the " +
                std::to_string(*accepted) + " bytes asked for"));
    }

    // Hands on a piece of the body; false when reading must stop (an error body at its cap).
    std::optional<HttpFailure> failed;
    auto deliver = [&](const char* data, std::size_t n) -> bool {
      if (!accepted) {
        // Stops once the cap is filled: with 100 bytes of room and n = 100, all 100 bytes are kept
        // and reading ends.
        const std::size_t room = kErrorBodyCap - r.body.size();
        r.body.append(data, std::min(room, n));
        return n < room;
      }
      // Written as a subtraction so it cannot overflow. body_bytes only grows when n fits, so it
      // never exceeds *accepted.
      if (n > *accepted - r.body_bytes) {
        failed = fail(HttpFailure::Stage::kReadingBody,
                      Error("response body is longer than the " + std::to_string(*accepted) +
                            " bytes asked for"));
        return false;
      }
      r.body_bytes += n;
      if (target.consume) {
        if (auto taken = target.consume(std::span<const char>(data, n)); !taken) {
          failed = fail(HttpFailure::Stage::kConsumer, taken.error());
          return false;
        }
      } else {
        r.body.append(data, n);
      }
      return true;
    };

    bool complete = parser.is_done();
    TransferPace* const pace = download_pace();
    // Under a cap, reads are small enough that one read is never a burst of its own.
    const std::size_t block_size = pace != nullptr ? kPacedStep : kBodyBlock;
    // Not zero-filled, since every byte used is written by a read first.
    auto block = std::make_unique_for_overwrite<char[]>(kBodyBlock);
    if (!complete && declared && !parser.chunked()) {
      // The declared length is read straight from the socket; what Beast already buffered
      // behind the header comes first.
      std::uint64_t left = *declared;
      const auto buffered = buffer.data();
      const std::size_t first = static_cast<std::size_t>(
          std::min<std::uint64_t>(left, static_cast<std::uint64_t>(buffered.size())));
      // With 1000 bytes declared and 300 already buffered, the 300 go first and 700 remain to
      // read. With nothing buffered, no deliver call is made.
      bool more = first == 0 || deliver(static_cast<const char*>(buffered.data()), first);
      buffer.consume(first);
      left -= first;
      if (more && !co_await pay(pace, first, stream, limit, in_flight)) {
        co_return fail(HttpFailure::Stage::kReadingBody, stopped_error());
      }
      while (more && !failed && left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, block_size));
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(block.get(), want), kUse);
        if (rec) {
          co_return fail(HttpFailure::Stage::kReadingBody,
                         op_error(rec, "failed to read the response body", in_flight));
        }
        left -= n;
        more = deliver(block.get(), n);
        if (more && !co_await pay(pace, n, stream, limit, in_flight)) {
          co_return fail(HttpFailure::Stage::kReadingBody, stopped_error());
        }
      }
      // A body cut short by deliver leaves bytes unread, so the connection is not reused.
      complete = left == 0;
    } else {
      // Chunked bodies and bodies without a declared length go through the parser. A read that
      // fills the block returns need_buffer, and what it holds is the block size minus the room
      // left.
      bool more = true;
      while (more && !failed && !parser.is_done()) {
        parser.get().body().data = block.get();
        parser.get().body().size = block_size;
        parser.get().body().more = true;
        auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUse);
        if (rec && rec != http::error::need_buffer) {
          co_return fail(HttpFailure::Stage::kReadingBody,
                         op_error(rec, "failed to read the response body", in_flight));
        }
        const std::size_t got = block_size - parser.get().body().size;
        if (got > 0) more = deliver(block.get(), got);
        if (more && !co_await pay(pace, got, stream, limit, in_flight)) {
          co_return fail(HttpFailure::Stage::kReadingBody, stopped_error());
        }
      }
      complete = parser.is_done();
    }
    if (failed) co_return *failed;
    *keep_alive = complete && parser.get().keep_alive();
    co_return r;
  }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::string base_url,
                                                       asio::any_io_executor executor,
                                                       std::chrono::seconds request_limit) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  auto server = parse_server_url(base_url);
  if (!server) return server.error();
  auto impl = std::make_shared<Impl>();
  impl->secure = server->secure;
  impl->executor = std::move(executor);
  impl->host = std::move(server->host);
  impl->port = std::move(server->port);
  impl->host_header = std::move(server->host_header);
  impl->base_path = std::move(server->path);
  while (!impl->base_path.empty() && impl->base_path.back() == '/') impl->base_path.pop_back();
  impl->limit = request_limit;
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

asio::awaitable<HttpResult> send_on_strand(std::shared_ptr<HttpClient::Impl> impl,
                                           http::request<http::string_body> req, BodyTarget target,
                                           std::shared_ptr<StopSwitch> stop) {
  // One deadline covers the whole call, a second round included.
  const auto deadline = Clock::now() + impl->limit;
  auto in_flight = std::make_shared<InFlight>();
  in_flight->stop = stop;
  std::uint64_t ticket = 0;
  if (stop) {
    auto strand = co_await asio::this_coro::executor;
    // The trigger may come from any thread, so the flag and the close are posted to this strand,
    // where InFlight is touched. The listener holds its own reference, so InFlight outlives this
    // coroutine.
    ticket = stop->on_trigger([strand, in_flight] {
      asio::post(strand, [in_flight] {
        in_flight->stopped = true;
        if (in_flight->conn != nullptr) in_flight->conn->lowest().close();
      });
    });
  }
  // Removes the listener on every way out, an exception included.
  struct Forget {
    std::shared_ptr<StopSwitch> stop;
    std::uint64_t ticket;
    ~Forget() {
      if (stop) stop->forget(ticket);
    }
  } forget{stop, ticket};

  // A pooled connection may have been closed by the server while idle: a GET that fails on
  // one before any response byte is sent once more on a fresh connection. Anything else could
  // have been acted on by the server already, and is never sent twice.
  const bool resendable = req.method() == http::verb::get;
  for (int round = 0; round < 2; ++round) {
    if (in_flight->stopped || (stop && stop->triggered())) {
      co_return fail(HttpFailure::Stage::kBeforeResponse, stopped_error());
    }
    // The second round never takes a pooled connection, so a resent GET always goes out on a fresh
    // one.
    std::unique_ptr<Connection> conn = round == 0 ? impl->take_idle() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opened = co_await impl->open(deadline, stop, *in_flight);
      if (!opened) co_return fail(HttpFailure::Stage::kBeforeResponse, opened.error());
      conn = std::move(opened).value();
    }
    // The posted stop can land while open is finishing.
    if (in_flight->stopped) co_return fail(HttpFailure::Stage::kBeforeResponse, stopped_error());
    // Pooled connections are kept with no deadline; the request's deadline is set again here.
    conn->lowest().expires_at(deadline);
    // Leftover bytes from an earlier exchange must not be parsed as this response.
    conn->buffer.clear();
    in_flight->conn = conn.get();
    bool keep_alive = false;
    HttpResult result;
    if (conn->plain) {
      result =
          co_await impl->exchange(*conn->plain, conn->buffer, req, target, *in_flight, &keep_alive);
    } else {
      result =
          co_await impl->exchange(*conn->tls, conn->buffer, req, target, *in_flight, &keep_alive);
    }
    in_flight->conn = nullptr;
    if (auto* failure = std::get_if<HttpFailure>(&result)) {
      // Once stopped, whatever the closed socket reported gives way to the stop's own error.
      if (in_flight->stopped) failure->error = stopped_error();
      if (reused && resendable && !in_flight->stopped &&
          failure->stage == HttpFailure::Stage::kBeforeResponse && !is_stopped(failure->error) &&
          Clock::now() < deadline) {
        continue;
      }
      co_return result;
    }
    if (keep_alive && !in_flight->stopped) {
      // An idle pooled socket must not expire with the old deadline still set.
      conn->lowest().expires_never();
      impl->give_back(std::move(conn));
    }
    co_return result;
  }
  co_return fail(HttpFailure::Stage::kBeforeResponse, Error("request could not be sent"));
}

}  // namespace

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request, BodyTarget target,
                                             std::shared_ptr<StopSwitch> stop) {
  // The copy keeps Impl alive while the spawned coroutine runs, even if the client goes away.
  auto impl = impl_;
  http::request<http::string_body> req;
  req.method_string(request.method);
  // `request.target` should begin with "/" because base_path has no trailing slash.
  req.target(impl->base_path + request.target);
  req.version(11);
  req.set(http::field::host, impl->host_header);
  req.set(http::field::user_agent, std::string("velloquin-daemon/") + base::kVersion);
  // These come after Host and User-Agent, and set replaces a field, so a caller's header overrides
  // either one.
  for (auto& [name, value] : request.headers) req.set(name, value);
  req.body() = std::move(request.body);
  // Sets the Content-Length for the body.
  req.prepare_payload();
  req.keep_alive(true);
  // Each request runs on a strand of its own, where a stop can close its socket safely.
  co_return co_await asio::co_spawn(
      asio::make_strand(impl->executor),
      send_on_strand(impl, std::move(req), std::move(target), std::move(stop)),
      asio::use_awaitable);
}

std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string out = std::to_string(status);
  // Beast gives "<unknown-status>" for a code it does not know, so 404 becomes "404 Not Found" and
  // 799 stays "799".
  if (!reason.empty() && reason != "<unknown-status>") {
    out += ' ';
    out += std::string(reason);
  }
  return out;
}

}  // namespace velloquin::networking
