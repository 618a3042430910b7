// The WebSocket connection to the coordinator: URL mapping, the signed handshake, plain TCP or
// TLS verified against the built-in roots.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace velloquin::networking {

// "http"/"https"/"ws"/"wss" base URL to its ws(s) URL with the path "/ws".
base::Result<std::string> build_ws_url(std::string_view coordinator);

// True when every byte is a tab or in 0x20..0xFF except 0x7F.
bool is_valid_header_value(std::string_view value);

struct ReadResult {
  enum class Kind { kBinary, kText, kClosed, kEnded, kError };
  Kind kind = Kind::kError;
  std::string data;  // the message, the close frame's description, or the error text
};

// An open connection. Reads and writes must come from coroutines on the executor it was made
// with (a strand): at most one read and one write in flight. Dropping it drops the TCP
// connection without a close message.
class CoordinatorConnection {
 public:
  class Impl;
  explicit CoordinatorConnection(std::unique_ptr<Impl> impl);
  ~CoordinatorConnection();

  boost::asio::awaitable<ReadResult> read();
  // The error text, or empty on success.
  boost::asio::awaitable<std::string> write_binary(std::string frame);
  // Cancels what is in flight and closes the socket; safe to call more than once.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The HTTP status with which the coordinator refused the upgrade, when that is what `error`
// (or one of its causes) reports.
std::optional<unsigned> refused_status(const base::Error& error);

// True for a refusal that waiting does not mend (the client's fault: 4xx other than 408 and
// 429); false for a coordinator that is busy or failing (429, 5xx), which may take the worker
// later.
bool is_lasting_refusal(unsigned status);

// The cause for an upgrade refused with `status` (reason phrase `reason`) and `body`: the
// status, the body's first bytes made printable, and what the owner should check.
base::Error refusal_error(unsigned status, std::string_view reason, std::string_view body);

struct ConnectRequest {
  std::string coordinator;
  std::string room_id;
  std::string token;
  std::string worker_id;
};

// Connects on `executor` (which must be a strand). Errors: "invalid coordinator URL",
// "unsupported coordinator URL scheme: {scheme}", "failed to parse header value", or
// "failed to connect WebSocket to {url}" with the cause. A refused upgrade's cause names the
// HTTP status, the first bytes of the body and what to check (see refused_status); a TLS
// handshake answered in plain text says the server did not speak TLS. No time limit of its
// own: cancel it.
boost::asio::awaitable<base::Result<std::shared_ptr<CoordinatorConnection>>> connect_coordinator(
    boost::asio::any_io_executor executor, ConnectRequest request);

}  // namespace velloquin::networking
