// Readers that turn a child's stdout/stderr pipes into TaskLogLine items.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "executor/executor.hpp"

namespace velloquin::executor {

// How many lines a task's readers let wait in its log queue; beyond that they drop lines and
// count them.
inline constexpr std::size_t kMaxQueuedLogLines = 128;

// Reads both pipes line by line until each ends, pushing every line to `log_tx`, which holds at
// most kMaxQueuedLogLines of them: lines that find it full are dropped, and the next line that
// fits is preceded by one saying how many were. The descriptors are owned from here on. Lines
// that are not valid UTF-8 are forwarded with U+FFFD replacements. Reading never stops early,
// so the child cannot block on a full pipe.
class OutputReaders {
 public:
  OutputReaders(boost::asio::any_io_executor ex, int stdout_fd, int stderr_fd,
                LogQueue::Sender log_tx);
  ~OutputReaders();
  // Waits until both streams have ended, or `grace` has passed after which the pipes are
  // closed (a background process that inherited them keeps them open forever otherwise).
  boost::asio::awaitable<void> drain(std::chrono::milliseconds grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velloquin::executor
