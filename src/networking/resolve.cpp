// Resolution on a detached thread, awaited through a one-slot channel.
#include "networking/resolve.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "networking/http_client.hpp"
#include "platform/host_lookup.hpp"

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

}  // namespace

asio::awaitable<Resolved> resolve_abandonable(std::string host, std::string port,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::shared_ptr<StopSwitch> stop) {
  auto wake = std::make_shared<async::Wakeup>(co_await asio::this_coro::executor);
  auto job = std::make_shared<Job>();
  // The thread wakes the waiter only while it waits: an abandoned lookup may end after the
  // waiter's executor is gone.
  std::thread([job, weak = std::weak_ptr<async::Wakeup>(wake), host, port] {
    platform::HostAddresses found = platform::lookup_host(host, port);
    Resolved r{found.error, std::move(found.endpoints)};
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
