// Shared by the SChannel stream tests: the servers schannel_test_server.py started, and how
// to run one connection against them.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "networking/tls_stream.hpp"

namespace velloquin::networking::testing_support {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

inline constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "good=123,expired=456" from the server script.
inline unsigned short port_of(const std::string& label) {
  const std::string ports = env("VELLOQUIN_TLS_TEST_PORTS");
  const std::string key = label + "=";
  std::size_t pos = 0;
  while (pos < ports.size()) {
    std::size_t end = ports.find(',', pos);
    if (end == std::string::npos) end = ports.size();
    if (ports.compare(pos, key.size(), key) == 0) {
      return static_cast<unsigned short>(std::stoi(ports.substr(pos + key.size(), end - pos)));
    }
    pos = end + 1;
  }
  ADD_FAILURE() << "no port for " << label << " (run through schannel_test_server.py)";
  return 0;
}

inline const TlsTrust& test_roots() {
  static const TlsTrust trust = [] {
    auto parsed = TlsTrust::from_pem(env("VELLOQUIN_TLS_TEST_ROOTS"));
    EXPECT_TRUE(parsed) << "VELLOQUIN_TLS_TEST_ROOTS: " << parsed.error().message();
    return parsed ? *parsed : TlsTrust();
  }();
  return trust;
}

// Runs one coroutine to its end; a hang fails the test instead of wedging it.
template <typename T>
T run(asio::io_context& ioc, asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  ioc.run_for(std::chrono::minutes(3));
  if (failure) std::rethrow_exception(failure);
  if (!result) {
    ADD_FAILURE() << "did not finish within 3 minutes";
    return T{};
  }
  return *result;
}

// Connects and shakes hands; the error of whichever step failed.
inline asio::awaitable<error_code> open(SchannelStream& stream, unsigned short port,
                                        std::string host) {
  asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  stream.next_layer().expires_after(std::chrono::seconds(60));
  auto [cec] = co_await stream.next_layer().async_connect(server, kUse);
  if (cec) co_return cec;
  stream.set_server_name(std::move(host));
  auto [hec] = co_await stream.async_handshake(SchannelStream::client, kUse);
  stream.next_layer().expires_never();
  co_return hec;
}

inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace velloquin::networking::testing_support
