/*
 * Tests the bounded log forwarding of OutputReaders by running /bin/cat on a temporary file, so
 * the child writes exactly the prepared bytes to stdout. read_unconsumed lets the readers finish
 * draining both pipes before it takes a single line off the queue, so every line beyond the bound
 * has to be dropped and counted rather than waited for. The flood test checks that the first
 * kMaxQueuedLogLines lines arrive in order, followed by one drop notice. The other test checks
 * that a CR is removed, that an overlong line is cut and that a last line without a newline is
 * still kept.
 */
#include "executor/output_readers.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velloquin::executor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the readers queued for a child that wrote `text` on stdout and nothing on stderr, with
// nobody taking lines off the queue until both streams ended. The child blocks on a full pipe
// unless the readers keep draining it.
std::vector<TaskLogLine> read_unconsumed(const std::string& text) {
  // The process id keeps this file apart from the one used by another test process running at the
  // same time.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("vq-readers-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file, std::ios::binary) << text;
  asio::io_context io(1);
  auto [tx, rx] = LogQueue::make(io.get_executor());
  platform::SpawnSpec cat;
  cat.program = "/bin/cat";
  cat.args = {file.string()};
  auto child = platform::Child::spawn(io.get_executor(), cat);
  EXPECT_TRUE(child);
  std::vector<TaskLogLine> lines;
  bool finished = false;
  asio::co_spawn(
      io,
      [](platform::Child& c, LogQueue::Sender s, LogQueue::Receiver r,
         std::vector<TaskLogLine>& got, bool& f) -> asio::awaitable<void> {
        {
          // The readers live in an inner scope that ends before the loop below takes any line, so
          // the queue holds only what the bound let in while nobody consumed it.
          OutputReaders readers(co_await asio::this_coro::executor, c.take_stdout(),
                                c.take_stderr(), std::move(s));
          co_await readers.drain(60s);
        }
        while (auto line = co_await r.next()) got.push_back(std::move(*line));
        f = true;
      }(*child, std::move(tx), std::move(rx), lines, finished),
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  // The run is bounded at 120 s, so a writer stuck on a full pipe shows up as failed checks rather
  // than a hung test.
  io.run_for(120s);
  EXPECT_EQ(child->reap().value(), 0);
  std::filesystem::remove(file);
  EXPECT_TRUE(finished);
  return lines;
}

TEST(OutputReaders, FloodKeepsTheBoundCountsDropsAndNeverBlocksTheWriter) {
  const std::size_t total = 20'000;
  std::string text;
  for (std::size_t i = 0; i < total; ++i) text += "line " + std::to_string(i) + "\n";
  const auto lines = read_unconsumed(text);
  ASSERT_EQ(lines.size(), kMaxQueuedLogLines + 1);
  for (std::size_t i = 0; i < kMaxQueuedLogLines; ++i) {
    EXPECT_EQ(lines[i].stream, "stdout");
    EXPECT_EQ(lines[i].line, "line " + std::to_string(i));
  }
  EXPECT_EQ(lines.back().stream, "stdout");
  EXPECT_EQ(lines.back().line, "[velloquin-daemon: " + std::to_string(total - kMaxQueuedLogLines) +
                                   " lines dropped: the task wrote faster than its output could "
                                   "be forwarded]");
}

TEST(OutputReaders, KeepsLinesWithinTheBoundAndCutsEndlessOnes) {
  const std::string endless(1'000'000, 'x');
  // Only four lines are written, well within the bound, so nothing is dropped. The CR before the
  // first newline is removed, and the last line counts even though no newline ends it.
  const auto lines = read_unconsumed("first\r\nsecond\n" + endless + "\nlast without newline");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].line, "first");
  EXPECT_EQ(lines[1].line, "second");
  EXPECT_GT(lines[2].line.size(), 4096u);  // long enough for the forwarder to mark the cut
  EXPECT_LT(lines[2].line.size(), 4200u);
  EXPECT_EQ(lines[3].line, "last without newline");
}

}  // namespace
}  // namespace velloquin::executor
