/*
 * Tests listen-address parsing on a table of inputs, then runs a real HttpServer with
 * serve_daemon_endpoint on a loopback port picked by the system. SetUp starts the server and runs
 * io_ on one background thread; TearDown stops the listener, releases the work guard, stops io_
 * and joins the thread. exchange() connects with its own blocking io_context, writes a raw request
 * and reads until the server closes, so each request has to end the connection, either with
 * "Connection: close" or by being rejected. The metrics and the session health are process-wide,
 * so the tests compare against their current values.
 */
#include "metrics/http_server.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "metrics/daemon_metrics.hpp"

namespace velloquin::metrics {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(ListenAddress, ParsesWhatTheOwnerTypes) {
  struct Case {
    const char* text;
    // For refused cases the port and loopback fields are not read, because the loop continues past
    // them.
    const char* host;  // nullptr: refused
    std::uint16_t port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, true},
      {"localhost:0", "127.0.0.1", 0, true},
      {"[::1]:9100", "::1", 9100, true},
      {"0.0.0.0:9100", "0.0.0.0", 9100, false},
      {"192.168.1.5:80", "192.168.1.5", 80, false},
      {"[::]:9100", "::", 9100, false},
      {"9100", nullptr, 0, false},
      {"127.0.0.1:", nullptr, 0, false},
      {"127.0.0.1:65536", nullptr, 0, false},
      {"127.0.0.1:-1", nullptr, 0, false},
      {"127.0.0.1:80x", nullptr, 0, false},
      {"::1:9100", nullptr, 0, false},
      {"metrics.example:9100", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_listen_address(c.text);
    // ASSERT stops the test at the first case whose acceptance differs, before the fields of a
    // missing value are read.
    ASSERT_EQ(parsed.has_value(), c.host != nullptr) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(is_loopback(*parsed), c.loopback) << c.text;
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; exchange() then reads it back through
    // server_->port().
    auto started = HttpServer::start(io_, {"127.0.0.1", 0}, serve_daemon_endpoint);
    ASSERT_TRUE(started) << started.error().chain();
    server_ = std::move(started).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // stop() only posts the acceptor's close, so io_ must keep running until io_.stop() is called
    // afterwards.
    server_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Sends `request` raw and returns everything the server wrote until it closed.
  std::string exchange(const std::string& request) {
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    // Reads until the server closes the connection; the error code that ends the read is ignored,
    // and everything received so far is returned.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  asio::io_context io_;
  // The work guard keeps io_.run() from returning while nothing is queued; TearDown resets it
  // before stopping.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(HttpServerTest, ServesMetricsAndHealth) {
  // The counter is process-wide, so the check below compares with its current value and not with
  // 2.
  daemon_metrics().cache_hits.add(2);
  const std::string metrics =
      exchange("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200 OK\r\n")) << metrics;
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(metrics.find("\nvelloquin_cache_hits_total " +
                         std::to_string(daemon_metrics().cache_hits.value()) + "\n"),
            std::string::npos)
      << metrics;

  // Marks the shared session as connected just now, so /healthz answers 200 with the body
  // "connected".
  session_health().connected();
  const std::string health =
      exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\nconnected\n")) << health;
}

TEST_F(HttpServerTest, AnswersOtherRequestsWithoutServingThem) {
  struct Case {
    const char* request;
    const char* status_line;  // "": the connection is closed without an answer
  };
  const Case cases[] = {
      {"GET /other HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET /metrics HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"not http at all\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request << " -> " << reply;
    if (*c.status_line == '\0') {
      EXPECT_EQ(reply, "") << c.request;
    }
  }
  // A 20,000-byte header is far past the 8 KiB limit, so the server closes the connection without
  // writing anything.
  const std::string huge = "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(20'000, 'a') +
                           "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(exchange(huge), "");
  // Still serving after all that.
  EXPECT_TRUE(
      exchange("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 "));
}

TEST_F(HttpServerTest, KeepsAConnectionForSeveralRequests) {
  // Both requests go out in one write: the first keeps the connection alive and the second closes
  // it, so two status lines must come back over a single connection.
  const std::string two =
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string replies = exchange(two);
  EXPECT_EQ(replies.find("HTTP/1.1 "), 0u) << replies;
  EXPECT_NE(replies.find("HTTP/1.1 ", 1), std::string::npos) << replies;
}

}  // namespace
}  // namespace velloquin::metrics
