// The control channel on a Unix-domain socket: mode 0600, and the peer's uid checked on every
// connection whatever the file's mode has become.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include "async/async.hpp"
#include "control/serve.hpp"
#include "control/server.hpp"
#include "platform/peer.hpp"

namespace velloquin::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using base::Error;

namespace {

void log_refused(std::uint32_t uid) {
  VQ_WARN(detail::control_log(), "Refused a control connection from another user", {"uid", uid});
}
void log_listening(const fs::path& path) {
  VQ_INFO(detail::control_log(), "Control socket ready", {"path", path.string()});
}

// Reads the connecting process's uid from the socket and serves it only if that uid is the
// daemon's effective uid or root; a failed lookup (an empty result) is refused like a foreign uid.
asio::awaitable<void> serve_client(local::socket socket, std::shared_ptr<const Limits> limits) {
  const auto uid = platform::unix_peer_uid(socket.native_handle());
  // The daemon's own user, and root (the owner of a packaged service asks through sudo).
  if (!uid || (*uid != platform::effective_uid() && *uid != 0)) {
    // UINT32_MAX only fills the log field when the uid could not be read.
    log_refused(uid.value_or(UINT32_MAX));
    co_return;  // closed without a word
  }
  // The uid was already checked before any byte was read, so the per-request check always passes.
  co_await detail::serve_request(socket, *limits, [] { return true; });
  boost::system::error_code ignored;
  // Errors are ignored; the socket closes anyway when the coroutine ends.
  socket.shutdown(local::socket::shutdown_both, ignored);
}

}  // namespace

struct ControlServer::Impl {
  // The acceptor has its own strand, and close_on_its_strand posts to that executor, so close
  // never runs at the same time as a pending async_accept.
  explicit Impl(asio::io_context& context) : io(context), acceptor(asio::make_strand(context)) {}
  asio::io_context& io;
  local::acceptor acceptor;
  fs::path path;
  std::shared_ptr<const Limits> limits;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<ControlServer::Impl> impl) {
  while (true) {
    // Each accepted socket gets a fresh strand of the same io_context, so clients are served
    // independently of the acceptor and of each other.
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->io),
                                                             asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor cancels the pending accept with operation_aborted; the is_open test
    // also ends the loop if the close landed after another completion.
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (ec) {
      // Any other accept error is retried after one second, so a lasting failure does not spin the
      // loop.
      asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Taken into its own variable before the socket is moved into serve_client.
    auto ex = socket.get_executor();
    async::spawn_logged(ex, serve_client(std::move(socket), impl->limits), detail::control_log(),
                        "Control connection failed");
  }
}

// True when a live daemon answers on `path`.
bool someone_listens(const fs::path& path) {
  // A private io_context with a blocking connect: success means some process is listening, while a
  // leftover file with no listener fails to connect and gives false.
  asio::io_context io;
  local::socket probe(io);
  boost::system::error_code ec;
  probe.connect(local::endpoint(path.string()), ec);
  return !ec;
}

}  // namespace

ControlServer::ControlServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The posted close captures the shared Impl, and accept_loop holds its own copy, so Impl outlives
// this object until both are done.
ControlServer::~ControlServer() {
  // Posting allocates; if even that fails, the channel stays open until the event loop ends.
  try {
    close_on_its_strand(impl_);
  } catch (...) {
  }
}

void ControlServer::close_on_its_strand(const std::shared_ptr<Impl>& impl) {
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

base::Result<std::shared_ptr<ControlServer>> ControlServer::start(asio::io_context& io,
                                                                  const fs::path& state_dir,
                                                                  Limits limits) {
  auto impl = std::make_shared<Impl>(io);
  impl->path = state_dir / kSocketName;
  impl->limits = std::make_shared<const Limits>(limits);
  // The string form of the path is what the endpoint takes and what the messages show.
  const std::string where = impl->path.string();
  // sockaddr_un holds 107 bytes of path.
  if (where.size() > 107) {
    return Error("the path is longer than a Unix socket allows (107 bytes)")
        .wrap("cannot create the control socket " + where);
  }
  std::error_code fs_ec;
  // symlink_status looks at the path itself, so a symlink there is found and removed, not
  // followed; an error reading the status counts as no file.
  if (fs::exists(fs::symlink_status(impl->path, fs_ec))) {
    // A live listener means the path belongs to a running daemon; its file is left alone.
    if (someone_listens(impl->path)) {
      return Error("another daemon answers on " + where + ": is it using this state directory?");
    }
    // A file with no listener is left over from an earlier run; it must go, because bind on an
    // existing path fails.
    fs::remove(impl->path, fs_ec);
    if (fs_ec) return Error(fs_ec.message(), fs_ec).wrap("failed to remove stale " + where);
  }
  boost::system::error_code ec;
  auto& acceptor = impl->acceptor;
  acceptor.open(local(), ec);
  // bind runs only if open succeeded, so the one check below covers both steps.
  if (!ec) acceptor.bind(local::endpoint(where), ec);
  if (ec) return Error(ec.message(), ec).wrap("failed to create the control socket " + where);
  // Owner only. The peer check below holds even if this were loosened afterwards.
  fs::permissions(impl->path, fs::perms::owner_read | fs::perms::owner_write, fs_ec);
  if (fs_ec) return Error(fs_ec.message(), fs_ec).wrap("failed to restrict " + where);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message(), ec).wrap("failed to listen on " + where);
  // accept_loop keeps Impl alive through its own shared_ptr for as long as it runs.
  async::spawn_logged(acceptor.get_executor(), accept_loop(impl), detail::control_log(),
                      "Control socket stopped accepting");
  log_listening(impl->path);
  return std::make_shared<ControlServer>(std::move(impl));
}

}  // namespace velloquin::control
