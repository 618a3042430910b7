#include "async/async.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace velloquin::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// More runs than the machine has cores, and more than the pool has threads.
std::size_t many_runs() { return 2 * std::max(1u, std::thread::hardware_concurrency()) + 1; }

// Where one run's work ran and where its caller resumed.
struct Where {
  std::thread::id work;
  std::thread::id resumed;
};

// A context that other threads complete work on. It is kept to the end of the process, as the
// daemon keeps its own: the thread that posted a completion may still be waking the context
// after its last handler ran and it returned.
asio::io_context& lasting_context() {
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<asio::io_context>(1));
  return *kept->back();
}

// Starts `runs` coroutines on a one-thread io_context, each awaiting `start(i)`, runs the
// context on this thread and returns what each saw.
template <typename Start>
std::vector<Where> run_all(std::size_t runs, Start start) {
  asio::io_context& io = lasting_context();
  std::vector<Where> seen(runs);
  std::size_t finished = 0;
  for (std::size_t i = 0; i < runs; ++i) {
    asio::co_spawn(
        io,
        [](Start& s, std::size_t n, Where& out, std::size_t& done) -> asio::awaitable<void> {
          out.work = co_await s(n);
          out.resumed = std::this_thread::get_id();
          ++done;
        }(start, i, seen[i], finished),
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
  }
  io.run_for(60s);
  EXPECT_EQ(finished, runs);
  return seen;
}

TEST(RunBlocking, RunsOffTheCallersThreadAndResumesOnIt) {
  asio::thread_pool pool(2);
  const auto caller = std::this_thread::get_id();
  const auto seen = run_all(many_runs(), [&pool](std::size_t) {
    return run_blocking(pool, [] { return std::this_thread::get_id(); });
  });
  for (const Where& w : seen) {
    EXPECT_NE(w.work, caller);
    EXPECT_EQ(w.resumed, caller);
  }
  pool.join();
}

// Every run waits until all of them have started: with a run waiting for another's thread,
// none would get past the rendezvous.
TEST(RunOnOwnThread, RunsAllAtOnceOffTheCallersThread) {
  const std::size_t runs = many_runs();
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t arrived = 0;
  const auto caller = std::this_thread::get_id();
  std::atomic<std::size_t> met{0};
  const auto seen = run_all(runs, [&](std::size_t) {
    return run_on_own_thread([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      all_in.notify_all();
      if (all_in.wait_for(lock, 60s, [&] { return arrived == runs; })) ++met;
      return std::this_thread::get_id();
    });
  });
  EXPECT_EQ(met.load(), runs);
  std::set<std::thread::id> threads;
  for (const Where& w : seen) {
    EXPECT_NE(w.work, caller);
    EXPECT_EQ(w.resumed, caller);
    threads.insert(w.work);
  }
  EXPECT_EQ(threads.size(), runs);
}

TEST(RunElsewhere, ExceptionsAndVoidResultsReachTheCaller) {
  asio::thread_pool pool(1);
  asio::io_context& io = lasting_context();
  std::vector<std::string> errors;
  int void_runs = 0;
  asio::co_spawn(
      io,
      [](asio::thread_pool& p, std::vector<std::string>& out, int& n) -> asio::awaitable<void> {
        const auto fail = []() -> int { throw std::runtime_error("pool failure"); };
        const auto fail_own = []() -> int { throw std::runtime_error("thread failure"); };
        const auto count = [&n] { ++n; };
        try {
          (void)co_await run_blocking(p, fail);
        } catch (const std::runtime_error& e) {
          out.push_back(e.what());
        }
        try {
          (void)co_await run_on_own_thread(fail_own);
        } catch (const std::runtime_error& e) {
          out.push_back(e.what());
        }
        co_await run_blocking(p, count);
        co_await run_on_own_thread(count);
      }(pool, errors, void_runs),
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run_for(60s);
  EXPECT_EQ(errors, (std::vector<std::string>{"pool failure", "thread failure"}));
  EXPECT_EQ(void_runs, 2);
  pool.join();
}

// Yields once (so a wait started beside it has registered), then notes how many listeners the
// watch holds and returns, making that wait lose the race.
asio::awaitable<void> count_listeners(const base::Watch<bool>::Sender* tx, std::size_t* out) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  *out = tx->listener_count();
}

// A wait that loses a race must take its listener off the watch: the daemon races one per
// received frame and one per WebAssembly tick, so a leftover would grow without bound.
TEST(WaitChanged, CancelledWaitsLeaveNoListenerBehind) {
  asio::io_context io(1);
  auto [tx, rx] = base::Watch<bool>::make(false);
  std::size_t fewest_during = SIZE_MAX;
  std::size_t most_after = 0;
  bool done = false;
  asio::co_spawn(
      io,
      [](base::Watch<bool>::Receiver r, const base::Watch<bool>::Sender* s, std::size_t& fewest,
         std::size_t& most, bool& finished) -> asio::awaitable<void> {
        std::size_t during = 0;
        for (int i = 0; i < 100'000; ++i) {
          auto which = co_await (wait_changed(r) || count_listeners(s, &during));
          EXPECT_EQ(which.index(), 1u);
          fewest = std::min(fewest, during);
          most = std::max(most, s->listener_count());
        }
        finished = true;
      }(rx, &tx, fewest_during, most_after, done),
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run_for(300s);
  ASSERT_TRUE(done);
  EXPECT_EQ(fewest_during, 1u);  // each wait had registered before it lost
  EXPECT_EQ(most_after, 0u);
  EXPECT_EQ(tx.listener_count(), 0u);
}

TEST(WaitUntilTrue, ReturnsOnlyForTrueOrAGoneSender) {
  struct Case {
    const char* name;
    std::vector<bool> sets;  // values set before the wait starts (after a look, pending)
    bool close;
    bool returns;
  };
  const Case cases[] = {
      {"set true", {true}, false, true},
      {"set false", {false}, false, false},
      {"set true then false", {true, false}, false, false},
      {"closed", {}, true, true},
      {"nothing", {}, false, false},
  };
  for (const Case& c : cases) {
    asio::io_context io(1);
    auto [tx, rx] = base::Watch<bool>::make(false);
    for (bool v : c.sets) tx.set(v);
    if (c.close) {
      auto gone = std::move(tx);
    }
    std::optional<std::size_t> which;
    asio::co_spawn(
        io,
        [](base::Watch<bool>::Receiver r,
           std::optional<std::size_t>& out) -> asio::awaitable<void> {
          auto w = co_await (wait_until_true(r) || sleep_for(200ms));
          out = w.index();
        }(rx, which),
        asio::detached);
    io.run_for(60s);
    ASSERT_TRUE(which) << c.name;
    EXPECT_EQ(*which == 0, c.returns) << c.name;
  }
}

}  // namespace
}  // namespace velloquin::async

namespace velloquin::async {
namespace {

// Records every event it is given, fields formatted.
class RecordingLogger : public base::Logger {
 public:
  bool enabled(base::LogLevel) const override { return true; }
  void write(base::LogLevel, std::string_view message,
             std::initializer_list<base::LogField> fields) const override {
    std::string line(message);
    for (const base::LogField& f : fields) line += " " + std::string(f.name()) + "=" + f.text();
    lines.push_back(line);
  }
  mutable std::vector<std::string> lines;
};

std::string name_of(int i) { return "task-" + std::to_string(i); }

// Log calls with fields written straight into coroutine bodies, across suspensions, with
// temporaries among the fields: the fields arrive whole and each temporary is destroyed once
// (the sanitizer build checks the latter). This is what lets a coroutine log where it acts.
asio::awaitable<void> log_across_suspensions(const RecordingLogger& log, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    VQ_WARN(log, "before", {"task_id", name_of(i)}, {"attempt", i},
            {"error", std::string(40, 'x')});
    co_await sleep_for(std::chrono::milliseconds(0));
    VQ_INFO(log, "after", {"task_id", name_of(i) + "-again"}, {"ok", i % 2 == 0});
  }
  co_spawn(
      co_await asio::this_coro::executor,
      [](const RecordingLogger& l) -> asio::awaitable<void> {
        VQ_ERROR(l, "nested", {"where", std::string("inner")});
        co_return;
      }(log),
      asio::detached);
}

TEST(LogInCoroutines, FieldsWithTemporariesArriveWhole) {
  RecordingLogger log;
  asio::io_context io;
  co_spawn(io, log_across_suspensions(log, 3), [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  const std::string xs(40, 'x');
  const std::vector<std::string> want = {"before task_id=task-0 attempt=0 error=" + xs,
                                         "after task_id=task-0-again ok=true",
                                         "before task_id=task-1 attempt=1 error=" + xs,
                                         "after task_id=task-1-again ok=false",
                                         "before task_id=task-2 attempt=2 error=" + xs,
                                         "after task_id=task-2-again ok=true",
                                         "nested where=inner"};
  EXPECT_EQ(log.lines, want);
}

}  // namespace
}  // namespace velloquin::async
