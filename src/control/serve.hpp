// One control connection served over any Asio stream: the request line read within a bound of
// size and time, answered, then closed. Shared by the Unix-socket and named-pipe servers; only
// their source files include it (it brings in Asio).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "control/server.hpp"

namespace velloquin::control::detail {

inline constexpr std::size_t kMaxRequestBytes = 256;
inline constexpr auto kRequestTimeout = std::chrono::seconds(5);

const base::Logger& control_log();
void log_request(const std::string& request);

// Reads one request from `stream` and answers it when `allowed()` says the other end may be
// answered (a transport that can tell its peer only once it has written checks there; one that
// knows earlier passes a check that is always true).
template <typename Stream, typename Allowed>
boost::asio::awaitable<void> serve_request(Stream& stream, const Limits& limits, Allowed allowed) {
  namespace asio = boost::asio;
  asio::steady_timer deadline(stream.get_executor(), kRequestTimeout);
  deadline.async_wait([&stream](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) stream.close(ignored);
  });
  std::string buffer;
  auto [ec, n] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxRequestBytes), '\n',
                                      asio::as_tuple(asio::use_awaitable));
  std::string reply;
  if (ec) {
    if (buffer.size() < kMaxRequestBytes) {
      deadline.cancel();
      co_return;  // gone or timed out
    }
    reply = nlohmann::json{{"ok", false}, {"error", "request too long"}}.dump();
  } else if (!allowed()) {
    deadline.cancel();
    co_return;  // closed without a word
  } else {
    std::string request = buffer.substr(0, n - 1);
    if (!request.empty() && request.back() == '\r') request.pop_back();
    log_request(request.size() <= 32 ? request : request.substr(0, 32) + "...");
    reply = answer(request, limits);
  }
  reply += '\n';
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
}

}  // namespace velloquin::control::detail
