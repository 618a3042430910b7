// A small HTTP/1.1 client for the coordinator's artifact service: keep-alive connections
// reused across requests and tasks, TLS against the built-in roots, one deadline per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace velloquin::networking {

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST"
  std::string target;  // path (and query) below the base URL's path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the standard phrase of the status
  std::string body;
};

struct HttpFailure {
  enum class Stage { kBeforeResponse, kReadingBody };
  Stage stage;
  base::Error error;
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

// Given the status, how many body bytes to accept at most; a longer body fails the request
// while reading it, before the excess is stored anywhere.
using BodyLimit = std::function<std::uint64_t(unsigned status)>;

class HttpClient {
 public:
  // `base_url` is http(s)://host[:port][/prefix]; trailing slashes are dropped.
  static base::Result<std::shared_ptr<HttpClient>> create(std::string base_url,
                                                          boost::asio::any_io_executor executor,
                                                          std::chrono::seconds request_limit);
  ~HttpClient();

  // Sends one request (connecting, or reusing an idle connection) under the request limit.
  // Safe to call from many coroutines at once.
  boost::asio::awaitable<HttpResult> send(HttpRequest request, BodyLimit body_limit);

  const std::string& base_url() const;
  const std::string& base_path() const;

  class Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "404 Not Found" for 404.
std::string status_text(unsigned status);

}  // namespace velloquin::networking
