// The consumer side of the outgoing queue: lane choice and the pacing of log frames.
#include "daemon/outgoing_queue.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velloquin::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<std::string>> QueueReceiver::next() {
  using clock = std::chrono::steady_clock;
  auto state = state_;
  while (true) {
    std::optional<clock::duration> until_token;  // set when only the pacing holds a log back
    {
      std::lock_guard lock(state->mutex);
      if (!state->open) co_return std::nullopt;
      if (!state->control.empty()) {
        std::string frame = std::move(state->control.front());
        state->control.pop_front();
        co_return frame;
      }
      if (!state->logs.empty()) {
        const auto now = clock::now();
        const double elapsed = std::chrono::duration<double>(now - state->refilled).count();
        state->log_tokens =
            std::min(state->log_burst, state->log_tokens + elapsed * state->log_rate);
        state->refilled = now;
        if (state->log_tokens >= 1.0) {
          state->log_tokens -= 1.0;
          std::string frame = std::move(state->logs.front());
          state->logs.pop_front();
          ++state->logs_taken;
          state->wake_producers();
          co_return frame;
        }
        until_token = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>((1.0 - state->log_tokens) / state->log_rate));
      } else if (state->senders == 0) {
        co_return std::nullopt;
      }
    }
    if (until_token) {
      // A control frame that arrives meanwhile fires the wake-up and goes out at once.
      const auto wait = std::max<clock::duration>(*until_token, std::chrono::milliseconds(1));
      co_await (state->consumer_wake.wait() ||
                async::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(wait)));
    } else {
      co_await state->consumer_wake.wait();
    }
  }
}

}  // namespace velloquin::daemon
