// Resolution on a detached thread, awaited through a one-slot channel.
#include "networking/resolve.hpp"

#include <cstring>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "networking/http_client.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Job {
  std::mutex mutex;
  bool done = false;
  Resolved result;
};

boost::system::error_code gai_error(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_NONAME:
#ifdef EAI_NODATA
#if EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
#ifdef EAI_SYSTEM
    case EAI_SYSTEM:
      return {errno, boost::system::generic_category()};
#endif
    default:
      return asio::error::no_recovery;
  }
}

Resolved resolve_now(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  Resolved out;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    out.error = gai_error(rc);
    return out;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.endpoints.push_back(ep);
  }
  ::freeaddrinfo(list);
  if (out.endpoints.empty()) out.error = asio::error::host_not_found;
  return out;
}

}  // namespace

asio::awaitable<Resolved> resolve_abandonable(std::string host, std::string port,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::shared_ptr<StopSwitch> stop) {
  auto wake = std::make_shared<async::Wakeup>(co_await asio::this_coro::executor);
  auto job = std::make_shared<Job>();
  // The thread wakes the waiter only while it waits: an abandoned lookup may end after the
  // waiter's executor is gone.
  std::thread([job, weak = std::weak_ptr<async::Wakeup>(wake), host, port] {
    Resolved r = resolve_now(host, port);
    {
      std::lock_guard lock(job->mutex);
      job->result = std::move(r);
      job->done = true;
    }
    if (auto waiter = weak.lock()) waiter->fire();
  }).detach();
  std::uint64_t ticket = 0;
  if (stop) ticket = stop->on_trigger([wake] { wake->fire(); });
  // The channel's wait ends quietly on cancellation; the timer's throws, which ends the race
  // just the same.
  try {
    co_await (wake->wait() || async::sleep_until(deadline));
  } catch (const boost::system::system_error&) {
  }
  if (stop) stop->forget(ticket);
  {
    std::lock_guard lock(job->mutex);
    if (job->done) co_return std::move(job->result);
  }
  Resolved out;
  out.error = std::chrono::steady_clock::now() >= deadline ? asio::error::timed_out
                                                           : asio::error::operation_aborted;
  co_return out;
}

}  // namespace velloquin::networking
