// The SChannel stream against real TLS servers on 127.0.0.1 (schannel_test_server.py starts
// them, one per certificate, and tells their ports and its test root through the environment).
#include "networking/schannel_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "networking/schannel_test_support.hpp"
#include "networking/tls_stream.hpp"

namespace velloquin::networking {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace testing_support;

struct Reply {
  error_code ec;
  unsigned status = 0;
  std::string body;
};

asio::awaitable<Reply> exchange(unsigned short port, http::verb verb, std::string target,
                                std::string body = {}) {
  SchannelStream stream(co_await asio::this_coro::executor, test_roots());
  Reply reply;
  if ((reply.ec = co_await open(stream, port, "localhost"))) co_return reply;
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "localhost");
  req.body() = std::move(body);
  req.prepare_payload();
  stream.next_layer().expires_after(std::chrono::seconds(120));
  auto [wec, wn] = co_await http::async_write(stream, req, kUse);
  if ((reply.ec = wec)) co_return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kUse);
  if ((reply.ec = rec)) co_return reply;
  reply.status = parser.get().result_int();
  reply.body = std::move(parser.get().body());
  auto [sec] = co_await stream.async_shutdown(kUse);
  reply.ec = sec;
  co_return reply;
}

TEST(SchannelStream, BuiltinRootsAreTheEmbeddedBundle) {
  // Debian's Mozilla bundle holds well over a hundred roots.
  EXPECT_GT(tls_settings().size(), 100u);
  EXPECT_FALSE(TlsTrust::from_pem("no certificates here"));
  EXPECT_FALSE(TlsTrust::from_pem("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----"));
}

TEST(SchannelStream, HttpGetAndLargeBodiesBothWays) {
  asio::io_context ioc;
  Reply hello = run(ioc, exchange(port_of("good"), http::verb::get, "/hello"));
  ASSERT_FALSE(hello.ec) << hello.ec.message();
  EXPECT_EQ(hello.status, 200u);
  EXPECT_EQ(hello.body, "hello over tls");

  // Several MiB each way: many full records, and reads that end inside a record.
  const std::string upload = pattern(6 * 1024 * 1024 + 123, 7);
  ioc.restart();
  Reply echoed = run(ioc, exchange(port_of("good"), http::verb::post, "/echo", upload));
  ASSERT_FALSE(echoed.ec) << echoed.ec.message();
  EXPECT_EQ(echoed.status, 200u);
  EXPECT_EQ(echoed.body.size(), upload.size());
  EXPECT_TRUE(echoed.body == upload);
}

// Small reads of the raw stream: plaintext left over from one record serves the next reads.
TEST(SchannelStream, SmallReadsSeeEveryByteInOrder) {
  asio::io_context ioc;
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  auto work = [&]() -> asio::awaitable<std::string> {
    SchannelStream stream(co_await asio::this_coro::executor, test_roots());
    if (auto ec = co_await open(stream, port_of("good"), "localhost")) co_return ec.message();
    const std::string req = "GET /big?n=" + std::to_string(kSize) +
                            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(req), kUse);
    if (wec) co_return wec.message();
    std::string all;
    char chunk[997];
    for (;;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(chunk), kUse);
      all.append(chunk, n);
      if (rec == asio::error::eof) break;  // the server's close_notify
      if (rec) co_return "read: " + rec.message();
    }
    const std::size_t body = all.find("\r\n\r\n");
    if (body == std::string::npos) co_return "no header end";
    co_return all.substr(body + 4);
  };
  const std::string body = run(ioc, work());
  ASSERT_EQ(body.size(), kSize) << body.substr(0, 200);
  for (std::size_t i = 0; i < kSize; i += 4099) {
    ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 251) << "at " << i;
  }
}

struct Refusal {
  const char* name;
  const char* server;  // which certificate the server shows
  const char* host;    // the name we expect
  bool builtin_roots;  // trust the product's bundle instead of the test root
  TlsErrc expected;
};

class SchannelRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(SchannelRefusal, HandshakeFailsWithTheReason) {
  const Refusal& c = GetParam();
  asio::io_context ioc;
  auto work = [&]() -> asio::awaitable<error_code> {
    SchannelStream stream(co_await asio::this_coro::executor,
                          c.builtin_roots ? tls_settings() : test_roots());
    co_return co_await open(stream, port_of(c.server), c.host);
  };
  const error_code ec = run(ioc, work());
  EXPECT_EQ(ec, make_error_code(c.expected)) << ec.message();
  EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, SchannelRefusal,
    testing::Values(
        Refusal{"UnknownRoot", "unknown-root", "localhost", false, TlsErrc::kUntrustedRoot},
        Refusal{"SelfSigned", "self-signed", "localhost", false, TlsErrc::kUntrustedRoot},
        Refusal{"TestRootNotBuiltIn", "good", "localhost", true, TlsErrc::kUntrustedRoot},
        Refusal{"WrongHost", "wrong-host", "localhost", false, TlsErrc::kHostMismatch},
        Refusal{"OtherName", "good", "other.invalid", false, TlsErrc::kHostMismatch},
        Refusal{"OtherAddress", "good", "127.0.0.2", false, TlsErrc::kHostMismatch},
        Refusal{"Expired", "expired", "localhost", false, TlsErrc::kExpired}),
    [](const testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

// Only the versions we allow are spoken: a server that stops at TLS 1.2 gets TLS 1.2, one that
// offers TLS 1.3 gets whichever of the two the system's SChannel prefers (wine's: 1.2).
TEST(SchannelStream, SpeaksOnlyTls12OrLater) {
  struct Case {
    const char* server;
    std::vector<std::string> accepted;
  };
  for (const Case& c : {Case{"good", {"TLS 1.2", "TLS 1.3"}}, Case{"tls12-only", {"TLS 1.2"}}}) {
    asio::io_context ioc;
    auto work = [&]() -> asio::awaitable<std::string> {
      SchannelStream stream(co_await asio::this_coro::executor, test_roots());
      if (auto ec = co_await open(stream, port_of(c.server), "localhost")) co_return ec.message();
      co_return stream.protocol();
    };
    const std::string got = run(ioc, work());
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), got), c.accepted.end())
        << c.server << ": " << got;
  }
}

TEST(SchannelStream, AddressInTheCertificateIsAccepted) {
  asio::io_context ioc;
  auto work = [&]() -> asio::awaitable<error_code> {
    SchannelStream stream(co_await asio::this_coro::executor, test_roots());
    co_return co_await open(stream, port_of("good"), "127.0.0.1");
  };
  const error_code ec = run(ioc, work());
  EXPECT_FALSE(ec) << ec.message();
}

// The server ends the connection in the middle of a body: the read fails (no hang), and a
// cut without close_notify is told apart from a clean close that came too early.
TEST(SchannelStream, ServerClosingMidStreamFailsTheRead) {
  struct Case {
    const char* target;
    bool truncated;
  };
  for (const Case& c : {Case{"/cut", true}, Case{"/cut-clean", false}}) {
    asio::io_context ioc;
    Reply cut = run(ioc, exchange(port_of("good"), http::verb::get, c.target));
    EXPECT_EQ(cut.status, 0u) << c.target;
    if (c.truncated) {
      EXPECT_TRUE(is_truncation(cut.ec)) << c.target << ": " << cut.ec.message();
    } else {
      EXPECT_EQ(cut.ec, http::error::partial_message) << c.target << ": " << cut.ec.message();
    }
  }
}

}  // namespace
}  // namespace velloquin::networking
