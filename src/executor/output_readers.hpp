// Readers that turn a child's stdout/stderr pipes into TaskLogLine items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "executor/executor.hpp"
#include "platform/child.hpp"

namespace velloquin::executor {

// How many lines a task's readers let wait in its log queue; beyond that they drop lines and
// count them.
inline constexpr std::size_t kMaxQueuedLogLines = 512;

// Lines of one stream on their way to a task's log queue, which holds at most
// kMaxQueuedLogLines: a line that finds it full is counted and dropped, and once the queue has
// room again one line tells how many were lost. Lines are made valid UTF-8 (U+FFFD for what is
// not) and lose a trailing CR. Never waits.
class LineSink {
 public:
  LineSink(LogQueue::Sender tx, const char* stream);
  void line(std::string& raw);  // consumes `raw` (left empty)
  // Queues a pending count whatever the bound (one extra line) and lets go of the queue.
  void finish();

 private:
  bool offer(std::string text, std::size_t limit);
  std::string drop_notice() const;
  LogQueue::Sender tx_;
  const char* stream_;
  std::uint64_t dropped_ = 0;
};

// Reads both pipes line by line until each ends, pushing every line to `log_tx`, which holds at
// most kMaxQueuedLogLines of them: lines that find it full are dropped, and the next line that
// fits is preceded by one saying how many were. The pipes are owned from here on. Lines
// that are not valid UTF-8 are forwarded with U+FFFD replacements. Reading never stops early,
// so the child cannot block on a full pipe.
class OutputReaders {
 public:
  OutputReaders(boost::asio::any_io_executor ex, platform::ChildPipe stdout_pipe,
                platform::ChildPipe stderr_pipe, LogQueue::Sender log_tx);
  ~OutputReaders();
  // Waits until both streams have ended, or `grace` has passed after which the pipes are
  // closed (a background process that inherited them keeps them open forever otherwise).
  boost::asio::awaitable<void> drain(std::chrono::milliseconds grace);
  // The last non-blank line the child wrote to stderr (valid UTF-8, at most 300 bytes): where
  // a tool that fails says why. Complete once drain() has returned.
  std::string last_stderr_line() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velloquin::executor
