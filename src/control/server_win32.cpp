// The control channel on a named pipe: only the daemon's user is let in by the pipe's security
// descriptor, remote clients are refused by the pipe itself, and each client's token is
// compared with the daemon's once it has written its request. Everything of the server runs on
// one strand: the traffic is a few lines an hour.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "async/async.hpp"
#include "control/serve.hpp"
#include "control/server.hpp"
#include "platform/named_pipe.hpp"

namespace velloquin::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

void log_refused() {
  VQ_WARN(detail::control_log(), "Refused a control connection from another user");
}
void log_listening(const std::string& name) {
  VQ_INFO(detail::control_log(), "Control pipe ready", {"path", name});
}
void log_pipe_failed(const Error& e) {
  VQ_WARN(detail::control_log(), "Control pipe instance failed; retrying", {"error", e.chain()});
}

// Waits for a client to connect to `pipe` (ConnectNamedPipe, overlapped).
template <typename Token>
auto async_connect(asio::windows::stream_handle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr op(pipe.get_executor(), std::move(handler));
        const BOOL done = ::ConnectNamedPipe(pipe.native_handle(), op.get());
        const DWORD code = ::GetLastError();
        if (!done && code == ERROR_PIPE_CONNECTED) {
          op.complete(boost::system::error_code(), 0);  // connected between create and wait
        } else if (!done && code != ERROR_IO_PENDING) {
          op.complete(
              boost::system::error_code(static_cast<int>(code), asio::error::get_system_category()),
              0);
        } else {
          op.release();  // the completion comes through the port
        }
      },
      token);
}

asio::awaitable<void> serve_client(asio::windows::stream_handle pipe,
                                   std::shared_ptr<const Limits> limits) {
  void* const handle = pipe.native_handle();
  co_await detail::serve_request(pipe, *limits, [handle] {
    if (platform::pipe_client_is_own_user(handle)) return true;
    log_refused();
    return false;
  });
  // Closing, not disconnecting: the reply stays readable until the client has it.
}

}  // namespace

struct ControlServer::Impl {
  explicit Impl(asio::io_context& context) : strand(asio::make_strand(context)) {}
  Strand strand;
  std::string name;
  std::shared_ptr<const Limits> limits;
  asio::windows::stream_handle* waiting = nullptr;  // the instance awaiting a client
  bool closed = false;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<ControlServer::Impl> impl, void* first) {
  void* next = first;
  while (!impl->closed) {
    if (next == nullptr) {
      auto made = platform::create_pipe_server(impl->name, false);
      if (!made) {
        log_pipe_failed(made.error());
        asio::steady_timer pause(impl->strand, std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      next = *made;
    }
    asio::windows::stream_handle pipe(impl->strand, std::exchange(next, nullptr));
    impl->waiting = &pipe;
    auto [ec, ignored] = co_await async_connect(pipe, asio::as_tuple(asio::use_awaitable));
    impl->waiting = nullptr;
    if (impl->closed) co_return;
    if (ec) continue;  // the client left before it was served; a new instance waits
    // The next instance is made before this client is served, so the name never disappears.
    async::spawn_logged(impl->strand, serve_client(std::move(pipe), impl->limits),
                        detail::control_log(), "Control connection failed");
  }
}

}  // namespace

ControlServer::ControlServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  // Posting allocates; if even that fails, the channel stays open until the event loop ends.
  try {
    close_on_its_strand(impl_);
  } catch (...) {
  }
}

void ControlServer::close_on_its_strand(const std::shared_ptr<Impl>& impl) {
  asio::post(impl->strand, [impl] {
    impl->closed = true;
    if (impl->waiting != nullptr) {
      boost::system::error_code ignored;
      impl->waiting->close(ignored);
    }
  });
}

base::Result<std::shared_ptr<ControlServer>> ControlServer::start(asio::io_context& io,
                                                                  const fs::path& state_dir,
                                                                  Limits limits) {
  auto impl = std::make_shared<Impl>(io);
  impl->name = platform::control_pipe_name(state_dir);
  impl->limits = std::make_shared<const Limits>(limits);
  auto first = platform::create_pipe_server(impl->name, true);
  if (!first) {
    if (first.error().code() == std::errc::address_in_use) {
      return Error("another daemon answers on " + impl->name +
                   ": is it using this state directory?");
    }
    return first.error().wrap("cannot create the control pipe " + impl->name);
  }
  async::spawn_logged(impl->strand, accept_loop(impl, *first), detail::control_log(),
                      "Control pipe stopped accepting");
  log_listening(impl->name);
  return std::make_shared<ControlServer>(std::move(impl));
}

}  // namespace velloquin::control
