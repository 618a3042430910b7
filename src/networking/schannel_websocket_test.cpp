// A WebSocket session over the SChannel stream: what the coordinator connection does on Windows.
#include <string>

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "networking/schannel_stream.hpp"
#include "networking/schannel_test_support.hpp"

namespace velloquin::networking {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace testing_support;

TEST(SchannelStream, WebSocketEchoRoundTrip) {
  asio::io_context ioc;
  auto work = [&]() -> asio::awaitable<std::string> {
    websocket::stream<SchannelStream> ws(co_await asio::this_coro::executor, test_roots());
    if (auto ec = co_await open(ws.next_layer(), port_of("good"), "localhost")) {
      co_return "open: " + ec.message();
    }
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    auto [hec] = co_await ws.async_handshake("localhost", "/ws", kUse);
    if (hec) co_return "upgrade: " + hec.message();
    for (const std::string& message : {std::string("ping"), pattern(5 * 1024 * 1024, 3)}) {
      ws.binary(message.size() > 4);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(message), kUse);
      if (wec) co_return "write: " + wec.message();
      beast::flat_buffer buffer;
      auto [rec, rn] = co_await ws.async_read(buffer, kUse);
      if (rec) co_return "read: " + rec.message();
      if (beast::buffers_to_string(buffer.data()) != message) {
        co_return "echo differs for a message of " + std::to_string(message.size());
      }
    }
    // The closing handshake ends in the stream's teardown: close_notify, then the socket.
    auto [cec] = co_await ws.async_close(websocket::close_code::normal, kUse);
    if (cec) co_return "close: " + cec.message();
    co_return std::string();
  };
  EXPECT_EQ(run(ioc, work()), "");
}

}  // namespace
}  // namespace velloquin::networking
