// A small HTTP/1.1 client for the coordinator's artifact service: keep-alive connections
// reused across requests and tasks, TLS against the built-in roots, one deadline per request
// (resolution, connect, TLS, sending and the whole response), and a stop switch that ends a
// request in flight at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace velloquin::networking {

// Error bodies (any status the body target does not accept) are kept up to this many bytes;
// the rest is not read and the connection is not reused.
inline constexpr std::size_t kErrorBodyCap = 65'536;

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST"
  std::string target;  // path (and query) below the base URL's path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;            // the standard phrase of the status
  std::string body;              // an error body (capped), or an accepted body without a consumer
  std::uint64_t body_bytes = 0;  // accepted bytes, including those handed to a consumer
};

struct HttpFailure {
  // kConsumer: the body's consumer refused the bytes (a local error, e.g. a full disk).
  enum class Stage { kBeforeResponse, kReadingBody, kConsumer };
  Stage stage;
  base::Error error;
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

// Where a response body goes.
struct BodyTarget {
  // Given the status and the declared length (if any): the most body bytes to accept, or
  // nullopt to treat the body as an error text (kept up to kErrorBodyCap). A declared or
  // received body longer than the limit fails the request before the excess is handed on.
  std::function<std::optional<std::uint64_t>(unsigned status,
                                             std::optional<std::uint64_t> declared)>
      accept;
  // Receives an accepted body in order as it arrives; null collects it in `body`. An error
  // fails the request (stage kConsumer) at once.
  std::function<base::Result<void>(std::span<const char>)> consume;
};

// A switch that stops transfers: `trigger` may come from any thread; requests and waits that
// watch it end promptly (their errors carry std::errc::operation_canceled).
class StopSwitch {
 public:
  void trigger();
  bool triggered() const;
  // Calls `fn` on the trigger, or at once (on this thread) when it has already happened.
  // `fn` runs on the triggering thread, so it must only post work. Returns a ticket for
  // `forget`, which must be called before anything `fn` refers to goes away.
  std::uint64_t on_trigger(std::function<void()> fn);
  void forget(std::uint64_t ticket);

 private:
  mutable std::mutex mutex_;
  bool triggered_ = false;
  std::uint64_t next_ticket_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

// The error of a stopped transfer.
base::Error stopped_error();
bool is_stopped(const base::Error& error);

class HttpClient {
 public:
  // `base_url` is http(s)://host[:port][/prefix]; trailing slashes are dropped.
  static base::Result<std::shared_ptr<HttpClient>> create(std::string base_url,
                                                          boost::asio::any_io_executor executor,
                                                          std::chrono::seconds request_limit);
  ~HttpClient();

  // Sends one request (connecting, or reusing an idle connection) within one deadline. A GET
  // that fails on a reused connection before any response byte is sent once more on a new
  // connection, within the same deadline; other methods are never sent twice. Safe to call
  // from many coroutines at once; each request runs on a strand of its own.
  boost::asio::awaitable<HttpResult> send(HttpRequest request, BodyTarget target,
                                          std::shared_ptr<StopSwitch> stop = nullptr);

  class Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "404 Not Found" for 404.
std::string status_text(unsigned status);

}  // namespace velloquin::networking
