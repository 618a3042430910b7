// A TLS client stream on Windows' own TLS (SChannel, through SSPI), shaped like Asio's
// ssl::stream so Beast's WebSocket and HTTP code drive it the same way. Private to the files
// that speak TLS: it pulls in Asio and Beast.
//
// Threading: like any Asio stream, one read and one write may be outstanding at a time, all on
// the stream's executor (a strand where several threads run the context). Every SSPI call is
// short (record crypto and handshake steps) and runs inline; nothing here blocks.
// A post-handshake message that wants an answer (a key update the peer asks us to match) is
// answered by the read that met it; were a write in flight at that moment, the two could
// interleave on the socket. Our peers never ask for one; the read would need to queue behind
// the write if one ever does.
//
// Trust: the peer's chain must end in one of the roots of the TlsTrust given at construction
// (the built-in bundle in the product) and name the host; the machine's certificate store
// never makes a certificate trusted. The check runs once the handshake has completed, before
// async_handshake reports success.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"

namespace velloquin::networking {

// Failures of our own making; SSPI's own status codes arrive as system errors.
enum class TlsErrc {
  kTruncated = 1,  // the peer ended TCP without a close_notify
  kUntrustedRoot,  // the chain does not end in a built-in root
  kExpired,        // a certificate of the chain is outside its validity period
  kHostMismatch,   // the certificate does not name the host
  kBadChain,       // any other fault of the chain (signature, usage, constraints)
  kOldProtocol,    // the peer negotiated less than TLS 1.2
  kTooLarge,       // a handshake message larger than we accept
  kNoServerName,   // the handshake was started before the server was named
  kNotTls,         // the server answered with something other than a TLS record
};
const boost::system::error_category& tls_category();
boost::system::error_code make_error_code(TlsErrc e);

// A set of trusted roots. Copies share the underlying store.
class TlsTrust {
 public:
  // Every certificate of a PEM bundle; fails when one does not parse or none is found.
  static base::Result<TlsTrust> from_pem(std::string_view pem);
  TlsTrust();
  ~TlsTrust();
  TlsTrust(const TlsTrust&);
  TlsTrust& operator=(const TlsTrust&);
  std::size_t size() const;
  void* native_handle() const;  // an HCERTSTORE

 private:
  struct Store;
  std::shared_ptr<Store> store_;
};

namespace detail {

// The SSPI side of one connection: handshake steps, record protection and the byte buffers
// between them and the socket. No I/O of its own.
class SchannelEngine {
 public:
  enum class Want { kInput, kAgain, kDone, kError };

  explicit SchannelEngine(TlsTrust trust);
  ~SchannelEngine();
  SchannelEngine(const SchannelEngine&) = delete;
  SchannelEngine& operator=(const SchannelEngine&) = delete;

  void set_server_name(std::string host);
  const std::string& protocol() const { return protocol_; }

  // One step of the client handshake over the bytes received so far; what it wants sent is
  // in output(). kDone only after the peer's certificate passed the trust check.
  Want handshake(boost::system::error_code& ec);
  // Decrypts the next record received into the plaintext buffer. kInput: a record is
  // incomplete; kAgain: look at plaintext or output and call again; kError with asio's eof
  // once the peer's close_notify arrived.
  Want decrypt(boost::system::error_code& ec);
  bool has_plaintext() const { return plain_pos_ < plain_.size(); }
  std::size_t take_plaintext(boost::asio::mutable_buffer to);

  // Where the next socket read lands, and how much arrived.
  boost::asio::mutable_buffer input_space(boost::system::error_code& ec);
  void commit_input(std::size_t n) { in_len_ += n; }

  // Handshake, renegotiation and shutdown tokens to send.
  boost::asio::const_buffer output() const { return boost::asio::buffer(out_); }
  void clear_output() { out_.clear(); }

  // Room for the plaintext of one record (at most `wanted` bytes), then the sealed record.
  boost::asio::mutable_buffer stage(std::size_t wanted);
  boost::asio::const_buffer seal(std::size_t n, boost::system::error_code& ec);

  // Puts the close_notify alert into output().
  void shutdown(boost::system::error_code& ec);

 private:
  struct Sspi;
  Want handshake_step(boost::system::error_code& ec);
  void verify_peer(boost::system::error_code& ec);

  TlsTrust trust_;
  std::unique_ptr<Sspi> sspi_;
  std::string host_;
  std::string protocol_;
  std::vector<char> in_;
  std::size_t in_len_ = 0;
  std::vector<char> out_;
  std::vector<char> plain_;
  std::size_t plain_pos_ = 0;
  std::vector<char> record_;
  bool renegotiating_ = false;
  bool peer_closed_ = false;
};

}  // namespace detail

class SchannelStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  enum handshake_type { client };

  SchannelStream(const executor_type& executor, const TlsTrust& trust)
      : next_(executor), engine_(trust) {}
  SchannelStream(boost::asio::io_context& ctx, const TlsTrust& trust)
      : next_(ctx.get_executor()), engine_(trust) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // The host the certificate must name; a DNS name is also sent as SNI.
  void set_server_name(std::string host) { engine_.set_server_name(std::move(host)); }

  // "TLS 1.2" or "TLS 1.3" once the handshake has succeeded, empty before.
  const std::string& protocol() const { return engine_.protocol(); }

  // The operations take the caller's handler behind one erased type, so the state machines
  // are compiled once (in the .cpp) rather than once per handler type.
  using Done = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using Transferred =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <typename Token>
  auto async_handshake(handshake_type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          executor_type ex = handler_executor(handler);
          start_handshake(std::move(ex), Done(std::move(handler)));
        },
        token);
  }

  // Fills at most the first non-empty buffer, as a read_some may.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = boost::asio::mutable_buffer(*it);
      if (first.size() > 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer to) {
          executor_type ex = handler_executor(handler);
          start_read(to, std::move(ex), Transferred(std::move(handler)));
        },
        token, first);
  }

  // Seals at most one record's worth of the buffers; the caller's bytes are copied at once.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          const std::size_t n =
              boost::asio::buffer_copy(engine_.stage(boost::asio::buffer_size(from)), from);
          executor_type ex = handler_executor(handler);
          start_write(n, std::move(ex), Transferred(std::move(handler)));
        },
        token, buffers);
  }

  // Sends close_notify. It does not wait for the peer's: the callers close the socket next.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          executor_type ex = handler_executor(handler);
          start_shutdown(std::move(ex), Done(std::move(handler)));
        },
        token);
  }

 private:
  using Want = detail::SchannelEngine::Want;
  struct HandshakeOp;
  struct ReadOp;
  struct WriteOp;
  struct ShutdownOp;

  // The erased handler's own executor type cannot carry the properties the socket's
  // operations ask of it, so the caller's executor travels beside it, as the stream's type.
  template <typename Handler>
  executor_type handler_executor(const Handler& handler) {
    return boost::asio::get_associated_executor(handler, next_.get_executor());
  }
  void start_handshake(executor_type ex, Done handler);
  void start_read(boost::asio::mutable_buffer to, executor_type ex, Transferred handler);
  void start_write(std::size_t staged, executor_type ex, Transferred handler);
  void start_shutdown(executor_type ex, Done handler);

  next_layer_type next_;
  detail::SchannelEngine engine_;
};

// What Beast's WebSocket stream calls to end the connection under it (found by argument-
// dependent lookup), as it does for the OpenSSL stream: close_notify, then the socket closes.
void teardown(boost::beast::role_type role, SchannelStream& stream, boost::beast::error_code& ec);

template <typename Handler>
void async_teardown(boost::beast::role_type /*role*/, SchannelStream& stream, Handler&& handler) {
  stream.async_shutdown(
      [&stream, h = std::forward<Handler>(handler)](const boost::beast::error_code&) mutable {
        boost::beast::error_code ec;
        stream.next_layer().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        stream.next_layer().socket().close(ec);
        // A peer that has already gone makes both fail; the teardown itself succeeded.
        std::move(h)(boost::beast::error_code());
      });
}

}  // namespace velloquin::networking
