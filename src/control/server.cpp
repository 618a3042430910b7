// The control socket on Asio's local stream sockets.
#include "control/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "control/task_board.hpp"
#include "metrics/daemon_metrics.hpp"
#include "platform/peer.hpp"

namespace velloquin::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using base::Error;

namespace {

constexpr std::size_t kMaxRequestBytes = 256;
constexpr auto kRequestTimeout = std::chrono::seconds(5);

const base::Logger& log() { return base::logger("velloquin_daemon::control"); }

void log_refused(std::uint32_t uid) {
  VQ_WARN(log(), "Refused a control connection from another user", {"uid", uid});
}
void log_listening(const fs::path& path) {
  VQ_INFO(log(), "Control socket ready", {"path", path.string()});
}
// Commands that change what the daemon does are worth a line in its log; status is not.
void log_request(const std::string& request) {
  if (request == "status") {
    VQ_DEBUG(log(), "Control request", {"command", request});
  } else {
    VQ_INFO(log(), "Control request", {"command", request});
  }
}

nlohmann::json limits_json(const Limits& limits) {
  nlohmann::json j;
  j["cpuLimitPercent"] = limits.cpu_limit_percent ? nlohmann::json(*limits.cpu_limit_percent)
                                                  : nlohmann::json(nullptr);
  j["memoryLimitBytes"] = limits.memory_limit_bytes ? nlohmann::json(*limits.memory_limit_bytes)
                                                    : nlohmann::json(nullptr);
  j["cacheMaxBytes"] = limits.cache_max_bytes;
  j["gpu"] = limits.gpu;
  return j;
}

asio::awaitable<void> serve_client(local::socket socket, std::shared_ptr<const Limits> limits) {
  const auto uid = platform::unix_peer_uid(socket.native_handle());
  if (!uid || *uid != platform::effective_uid()) {
    log_refused(uid.value_or(UINT32_MAX));
    co_return;  // closed without a word
  }
  asio::steady_timer deadline(socket.get_executor(), kRequestTimeout);
  deadline.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close();
  });
  std::string buffer;
  auto [ec, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxRequestBytes), '\n',
                                      asio::as_tuple(asio::use_awaitable));
  std::string reply;
  if (ec) {
    if (buffer.size() < kMaxRequestBytes) co_return;  // gone or timed out
    reply = nlohmann::json{{"ok", false}, {"error", "request too long"}}.dump();
  } else {
    std::string request = buffer.substr(0, n - 1);
    if (!request.empty() && request.back() == '\r') request.pop_back();
    log_request(request.size() <= 32 ? request : request.substr(0, 32) + "...");
    reply = answer(request, *limits);
  }
  reply += '\n';
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
  boost::system::error_code ignored;
  socket.shutdown(local::socket::shutdown_both, ignored);
}

}  // namespace

struct ControlServer::Impl {
  explicit Impl(asio::io_context& context) : io(context), acceptor(asio::make_strand(context)) {}
  asio::io_context& io;
  local::acceptor acceptor;
  fs::path path;
  std::shared_ptr<const Limits> limits;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<ControlServer::Impl> impl) {
  while (true) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::make_strand(impl->io),
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(impl->acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_client(std::move(socket), impl->limits), asio::detached);
  }
}

// True when a live daemon answers on `path`.
bool someone_listens(const fs::path& path) {
  asio::io_context io;
  local::socket probe(io);
  boost::system::error_code ec;
  probe.connect(local::endpoint(path.string()), ec);
  return !ec;
}

}  // namespace

ControlServer::ControlServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  auto impl = impl_;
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
  impl->limits = std::make_shared<const Limits>(std::move(limits));
  const std::string where = impl->path.string();
  // sockaddr_un holds 107 bytes of path.
  if (where.size() > 107) {
    return Error("the path is longer than a Unix socket allows (107 bytes)")
        .wrap("cannot create the control socket " + where);
  }
  std::error_code fs_ec;
  if (fs::exists(fs::symlink_status(impl->path, fs_ec))) {
    if (someone_listens(impl->path)) {
      return Error("another daemon answers on " + where + ": is it using this state directory?");
    }
    fs::remove(impl->path, fs_ec);
    if (fs_ec) return Error(fs_ec.message(), fs_ec).wrap("failed to remove stale " + where);
  }
  boost::system::error_code ec;
  auto& acceptor = impl->acceptor;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(where), ec);
  if (ec) return Error(ec.message(), ec).wrap("failed to create the control socket " + where);
  // Owner only. The peer check below holds even if this were loosened afterwards.
  fs::permissions(impl->path, fs::perms::owner_read | fs::perms::owner_write, fs_ec);
  if (fs_ec) return Error(fs_ec.message(), fs_ec).wrap("failed to restrict " + where);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message(), ec).wrap("failed to listen on " + where);
  asio::co_spawn(acceptor.get_executor(), accept_loop(impl), asio::detached);
  log_listening(impl->path);
  return std::make_shared<ControlServer>(std::move(impl));
}

std::string answer(const std::string& request, const Limits& limits) {
  using nlohmann::json;
  auto& board = task_board();
  if (request == "status") {
    const auto health = metrics::session_health().check();
    const std::string hold = board.hold_reason();
    json tasks = json::array();
    const auto now = std::chrono::steady_clock::now();
    for (const RunningTask& t : board.running()) {
      tasks.push_back({{"taskId", t.task_id},
                       {"jobId", t.job_id},
                       {"runtime", t.runtime},
                       {"elapsedSec", std::chrono::duration<double>(now - t.started).count()},
                       // While work is held back every running task is suspended.
                       {"state", hold.empty() ? "running" : "suspended"}});
    }
    return json{{"ok", true},
                {"connection", health.text},
                {"healthy", health.healthy},
                {"admission", board.draining() ? "draining" : "open"},
                {"pause", {{"paused", !hold.empty()}, {"reason", hold}}},
                {"limits", limits_json(limits)},
                {"tasks", tasks}}
        .dump();
  }
  if (request == "drain") {
    const auto step = board.drain();
    const auto running = board.running().size();
    return json{{"ok", true},
                {"drain", step == TaskBoard::Drain::kDraining ? "draining" : "stopping"},
                {"running", running}}
        .dump();
  }
  if (request == "pause" || request == "resume") {
    board.hold(TaskBoard::Hold::kOwner, request == "pause" ? "paused by the owner" : "");
    return json{{"ok", true}, {"pause", board.hold_reason()}}.dump();
  }
  return json{{"ok", false}, {"error", "unknown command '" + request + "'"}}.dump();
}

}  // namespace velloquin::control
