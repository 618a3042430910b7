// The TLS client stream under the coordinator connection and the HTTP client: OpenSSL's on
// POSIX, SChannel's on Windows, both trusting only the built-in roots. Private to the files
// that speak TLS (it pulls in Asio and Beast, and OpenSSL's headers on POSIX).
//
// Both users do the same four things with it: construct it from the executor and
// tls_settings(), name the server, run the client handshake, and tell a peer that ended the
// connection without a close_notify from other read errors.
#pragma once

#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.hpp"

#ifdef _WIN32
#include "networking/schannel_stream.hpp"
#else
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "networking/tls.hpp"
#endif

namespace velloquin::networking {

#ifdef _WIN32

using TlsStream = SchannelStream;
using TlsSettings = TlsTrust;

// The built-in roots (and the test CA in test builds), parsed once.
const TlsTrust& tls_settings();

inline base::Result<void> name_server(TlsStream& stream, const std::string& host) {
  stream.set_server_name(host);
  return {};
}

inline bool is_truncation(const boost::beast::error_code& ec) {
  return ec == make_error_code(TlsErrc::kTruncated);
}

// The handshake was answered with something that is no TLS record (a plain HTTP server).
inline bool is_plain_text_reply(const boost::beast::error_code& ec) {
  return ec == make_error_code(TlsErrc::kNotTls);
}

#else

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using TlsSettings = boost::asio::ssl::context;

inline TlsSettings& tls_settings() { return *tls_client_context(); }

inline base::Result<void> name_server(TlsStream& stream, const std::string& host) {
  return expect_server(stream.native_handle(), host);
}

inline bool is_truncation(const boost::beast::error_code& ec) {
  return ec == boost::asio::ssl::error::stream_truncated;
}

// The handshake was answered with something that is no TLS record (a plain HTTP server):
// OpenSSL reads "HTTP/1.1" as a record of an unknown version or an impossible length.
inline bool is_plain_text_reply(const boost::beast::error_code& ec) {
  if (ec.category() != boost::asio::error::get_ssl_category()) return false;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG;
}

#endif

}  // namespace velloquin::networking
