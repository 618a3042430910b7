// Daemon start-up and the orderly stop.
#include "daemon/run.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/identity.hpp"

namespace velloquin::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;

const base::Logger& log() { return base::logger("velloquin_daemon::daemon"); }

Result<void> prepare_directories(const DaemonConfig& config) {
  for (const fs::path* dir : {&config.state_dir, &config.work_dir, &config.cache_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return Error(ec.message(), ec).wrap("failed to create directory " + dir->string());
  }
  const std::string pid = std::to_string(::getpid());
  if (auto w = write_file_atomically(config.state_dir / "daemon.pid", pid); !w) return w;
  return {};
}

asio::awaitable<void> wait_for_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  VQ_INFO(log(), "Shutdown requested; stopping");
}

}  // namespace

Result<void> run_daemon(const DaemonConfig& config) {
  if (auto prepared = prepare_directories(config); !prepared) return prepared;

  if (config.coordinator.starts_with("http://") || config.coordinator.starts_with("ws://")) {
    VQ_WARN(log(),
            "Connecting over unencrypted HTTP/WS. Use HTTPS/WSS with TLS in production "
            "deployments.",
            {"coordinator", base::redact_url(config.coordinator)});
  }

  asio::io_context io;
  asio::co_spawn(io, wait_for_signal(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return {};
}

}  // namespace velloquin::daemon
