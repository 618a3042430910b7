// The HTTP client against scripted servers on 127.0.0.1: one deadline per request, requests
// that must not be sent twice, capped error bodies, and stops that end a request at once.
#include "networking/http_client.hpp"

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace velloquin::networking {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Accepts connections on 127.0.0.1 and runs `script` for each on a thread of its own, with the
// connection's number (from 0).
class FakeServer {
 public:
  using Script = std::function<void(FakeServer&, int fd, int connection)>;

  explicit FakeServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        connections_.emplace_back([this, fd, n] {
          script_(*this, fd, n);
          ::close(fd);
        });
      }
    });
  }
  ~FakeServer() {
    released_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  bool released() const { return released_; }

  // Reads one request (head and declared body); false at the end of the connection.
  bool read_request(int fd, std::string* head = nullptr) {
    std::string data;
    char c;
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (::read(fd, &c, 1) != 1) return false;
      data += c;
    }
    std::size_t body = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos) {
      body = std::stoul(data.substr(at + 16));
    }
    for (std::size_t i = 0; i < body; ++i) {
      if (::read(fd, &c, 1) != 1) return false;
    }
    ++requests_;
    if (head) *head = data;
    return true;
  }
  static void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Holds the connection open until the test ends.
  void hold(int fd) {
    char c;
    while (!released_ && ::recv(fd, &c, 1, MSG_DONTWAIT) != 0) std::this_thread::sleep_for(10ms);
  }

 private:
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::atomic<int> requests_{0};
  std::atomic<bool> released_{false};
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Sent {
  HttpResult result;
  Clock::duration took{};
};

// Sends `request` with a client whose request limit is `limit`; fails the test if it does not
// finish within a generous bound.
Sent send_one(const std::string& url, HttpRequest request, std::chrono::seconds limit,
              std::shared_ptr<StopSwitch> stop = nullptr, int times = 1) {
  asio::io_context io;
  auto client = HttpClient::create(url, io.get_executor(), limit);
  EXPECT_TRUE(client);
  Sent out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < times; ++i) {
          const auto start = Clock::now();
          out.result = co_await (*client)->send(request, BodyTarget{}, stop);
          out.took = Clock::now() - start;
        }
        done = true;
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_TRUE(done) << "the request never finished";
  return out;
}

TEST(HttpClient, OneDeadlineCoversTheWholeExchange) {
  // A server that never answers, and one that trickles the body a byte at a time: each read
  // makes progress, but the request as a whole runs out of time.
  struct Case {
    const char* name;
    FakeServer::Script script;
    HttpFailure::Stage stage;
  };
  const Case cases[] = {
      {"silent",
       [](FakeServer& s, int fd, int) {
         s.read_request(fd);
         s.hold(fd);
       },
       HttpFailure::Stage::kBeforeResponse},
      {"trickle",
       [](FakeServer& s, int fd, int) {
         s.read_request(fd);
         FakeServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         for (int i = 0; i < 1000 && !s.released(); ++i) {
           FakeServer::write_all(fd, "x");
           std::this_thread::sleep_for(100ms);
         }
       },
       HttpFailure::Stage::kReadingBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    const Sent sent = send_one(server.url(), {"GET", "/a", {}, ""}, 2s);
    const auto* failure = std::get_if<HttpFailure>(&sent.result);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->stage, c.stage);
    EXPECT_EQ(failure->error.code(), std::errc::timed_out) << failure->error.chain();
    EXPECT_THAT(failure->error.message(), HasSubstr("within the request limit of 2 s"));
    EXPECT_GE(sent.took, 1900ms);
    EXPECT_LT(sent.took, 30s);
  }
}

TEST(HttpClient, OnlyAGetIsSentAgainWhenAReusedConnectionFails) {
  // The first connection answers once, then takes the next request and drops without an
  // answer; later connections answer everything.
  for (const char* method : {"GET", "PUT", "POST"}) {
    SCOPED_TRACE(method);
    FakeServer server([](FakeServer& s, int fd, int n) {
      while (s.read_request(fd)) {
        if (n == 0 && s.requests() == 2) return;
        FakeServer::write_all(fd, kOk);
      }
    });
    const Sent sent = send_one(server.url(), {method, "/a", {}, "body"}, 10s, nullptr, 2);
    if (std::string_view(method) == "GET") {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(sent.result));
      EXPECT_EQ(server.requests(), 3);
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpFailure>(sent.result));
      EXPECT_EQ(server.requests(), 2);
    }
  }
}

TEST(HttpClient, ErrorBodiesAreReadOnlyUpToTheCap) {
  FakeServer server([](FakeServer& s, int fd, int) {
    s.read_request(fd);
    FakeServer::write_all(fd,
                          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1048576\r\n\r\n" +
                              std::string(1 << 20, 'e'));
  });
  HttpRequest request{"GET", "/a", {}, ""};
  asio::io_context io;
  auto client = HttpClient::create(server.url(), io.get_executor(), 10s);
  ASSERT_TRUE(client);
  HttpResult result;
  BodyTarget small;  // two bytes for a success; an error status is an error text
  small.accept = [](unsigned status, std::optional<std::uint64_t>) {
    return status / 100 == 2 ? std::optional<std::uint64_t>(2) : std::nullopt;
  };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await (*client)->send(request, small); },
      asio::detached);
  io.run_for(60s);
  const auto* response = std::get_if<HttpResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 503u);
  EXPECT_EQ(response->body, std::string(kErrorBodyCap, 'e'));
}

TEST(HttpClient, AStopEndsARequestInFlightAtOnce) {
  std::atomic<bool> asked{false};
  FakeServer server([&asked](FakeServer& s, int fd, int) {
    s.read_request(fd);
    asked = true;
    s.hold(fd);
  });
  auto stop = std::make_shared<StopSwitch>();
  std::thread stopper([&] {
    while (!asked) std::this_thread::sleep_for(5ms);
    stop->trigger();
  });
  const Sent sent = send_one(server.url(), {"GET", "/a", {}, ""}, 100s, stop);
  stopper.join();
  const auto* failure = std::get_if<HttpFailure>(&sent.result);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(is_stopped(failure->error)) << failure->error.chain();
  EXPECT_LT(sent.took, 30s);
  // A request after the stop is not sent at all.
  const int before = server.requests();
  const Sent again = send_one(server.url(), {"GET", "/a", {}, ""}, 100s, stop);
  ASSERT_TRUE(std::holds_alternative<HttpFailure>(again.result));
  EXPECT_EQ(server.requests(), before);
}

}  // namespace
}  // namespace velloquin::networking
