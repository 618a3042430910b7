// Small coroutine helpers over Asio: waiting for a Watch, a wake-up signal, blocking work.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/watch.hpp"

namespace velloquin::base {
class Logger;
}

namespace velloquin::async {

// A level-triggered wake-up that any thread may fire and one coroutine at a time may await.
// A fire with no waiter is remembered until the next wait.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor);
  ~Wakeup();
  void fire();                          // any thread
  boost::asio::awaitable<void> wait();  // cancellable
 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Completes when `watch`'s value changes or its sender goes away (at once if that already
// happened since the receiver last looked). Cancellable.
boost::asio::awaitable<void> wait_changed(base::Watch<bool>::Receiver& watch);

// Completes when `flag` reads true or its sender is gone. Cancellable.
boost::asio::awaitable<void> wait_until_true(base::Watch<bool>::Receiver flag);

// Sleeps; cancellable.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Starts `work` detached on `ex`. An exception that escapes it is logged at ERROR on `log` with
// `message` and its text, never lost.
void spawn_logged(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work,
                  const base::Logger& log, std::string message);

namespace detail {

// Runs `fn` where it is called (unless `error` says it could not be started), then hands its
// result or exception to `handler` on the handler's own executor.
template <typename F, typename Handler, typename Work>
void run_and_complete(F& fn, Handler handler, Work work, std::exception_ptr error) {
  using R = std::invoke_result_t<F>;
  auto home = boost::asio::get_associated_executor(handler);
  if constexpr (std::is_void_v<R>) {
    try {
      if (!error) fn();
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::post(home, [h = std::move(handler), error, work = std::move(work)]() mutable {
      std::move(h)(error);
    });
  } else {
    std::optional<R> result;
    try {
      if (!error) result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::post(
        home, [h = std::move(handler), error, result = std::move(result),
               work = std::move(work)]() mutable { std::move(h)(error, std::move(result)); });
  }
}

template <typename R>
struct Completion {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct Completion<void> {
  using type = void(std::exception_ptr);
};

// Starts `fn` through `launch` and awaits its result on the caller's executor. `launch` calls
// the job it is given off the caller's thread with a null exception_ptr, or, when it cannot
// start it, at once with the reason. The work guard keeps the caller's context from running
// out of work while `fn` runs elsewhere.
template <typename F, typename Launch>
boost::asio::awaitable<std::invoke_result_t<F>> await_elsewhere(F fn, Launch launch) {
  using R = std::invoke_result_t<F>;
  auto initiation = [&launch](auto handler, F f) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    launch([f = std::move(f), handler = std::move(handler),
            work = std::move(work)](std::exception_ptr error) mutable {
      run_and_complete(f, std::move(handler), std::move(work), error);
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         typename Completion<R>::type>(
        initiation, boost::asio::use_awaitable, std::move(fn));
  } else {
    std::optional<R> result =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             typename Completion<R>::type>(
            initiation, boost::asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace detail

// Runs `fn` on `pool` and resumes on the caller's executor; the caller's thread is free while
// `fn` runs. Exceptions from `fn` propagate. Not cancellable: the caller resumes once `fn` has
// ended. (Posting to the pool with plain `use_awaitable` would not do: the continuation, and
// with it `fn`, would run back on the coroutine's own executor.)
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  auto ex = pool.get_executor();
  return detail::await_elsewhere(std::move(fn), [ex](auto job) {
    boost::asio::post(ex, [job = std::move(job)]() mutable { job(nullptr); });
  });
}

// Runs `fn` on a thread of its own, started now, and resumes on the caller's executor: for
// long work that must never wait for a free pool thread. Exceptions from `fn` (and a thread
// that cannot be started) propagate. Not cancellable; the thread is detached, so work still
// running when the process ends is abandoned.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F fn) {
  return detail::await_elsewhere(std::move(fn), [](auto job) {
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    try {
      std::thread([shared] { (*shared)(nullptr); }).detach();
    } catch (...) {
      (*shared)(std::current_exception());
    }
  });
}

}  // namespace velloquin::async
