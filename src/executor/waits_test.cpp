#include "executor/waits.hpp"

#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "async/async.hpp"

namespace velloquin::executor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// How the cancel watch behaves while the wait runs: the hook acts in the window between the
// wait's look at the value and its subscription to the next change.
struct Case {
  const char* name;
  bool set_before;           // cancelled before the wait starts
  std::optional<bool> hook;  // value set from inside the window (first look only)
  bool close_in_hook;        // the sender goes away inside the window
  bool completes;
};

TEST(WaitCancelled, SeesEveryCancelWhateverItsTiming) {
  const Case cases[] = {
      {"cancelled before", true, std::nullopt, false, true},
      {"cancelled between look and subscribe", false, true, false, true},
      {"set false between look and subscribe", false, false, false, false},
      {"sender gone between look and subscribe", false, std::nullopt, true, false},
      {"never cancelled", false, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    asio::io_context io(1);
    auto [tx, rx] = base::Watch<bool>::make(false);
    auto sender = std::make_optional(std::move(tx));
    if (c.set_before) sender->set(true);
    int looks = 0;
    auto hook = [&] {
      if (looks++ > 0) return;
      if (c.hook) sender->set(*c.hook);
      if (c.close_in_hook) sender.reset();
    };
    std::optional<std::size_t> which;
    // The other branch bounds the wait: a cancel that is lost shows as the timer winning.
    const auto limit = c.completes ? 60s : 300ms;
    asio::co_spawn(
        io,
        [](base::Watch<bool>::Receiver r, std::function<void()> h, std::chrono::milliseconds l,
           std::optional<std::size_t>& out) -> asio::awaitable<void> {
          auto w = co_await (wait_cancelled(std::move(r), std::move(h)) || async::sleep_for(l));
          out = w.index();
        }(rx, hook, limit, which),
        asio::detached);
    io.run_for(120s);
    ASSERT_TRUE(which) << c.name;
    EXPECT_EQ(*which == 0, c.completes) << c.name;
  }
}

}  // namespace
}  // namespace velloquin::executor
