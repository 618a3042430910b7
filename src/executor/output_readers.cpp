// Pipe readers: one coroutine a stream, both on one strand.
#include "executor/output_readers.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/text.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;

namespace {

// The forwarder cuts lines to 4096 bytes; keeping a few bytes more than that (a whole UTF-8
// sequence) gives the same cut, and keeping more would only let a task fill the daemon's memory.
constexpr std::size_t kMaxKeptLine = 4096 + 8;

}  // namespace

LineSink::LineSink(LogQueue::Sender tx, const char* stream) : tx_(std::move(tx)), stream_(stream) {}

void LineSink::line(std::string& raw) {
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  // Dropping goes on until the queue has drained to half its bound (without that slack a flood
  // would forward little but notices).
  if (dropped_ > 0 && !offer(drop_notice(), kMaxQueuedLogLines / 2)) {
    ++dropped_;
    raw.clear();
    return;
  }
  dropped_ = 0;
  if (!offer(base::utf8_lossy(raw), kMaxQueuedLogLines)) ++dropped_;
  raw.clear();
}

void LineSink::finish() {
  if (dropped_ > 0) tx_.push(TaskLogLine{stream_, drop_notice()});
  dropped_ = 0;
  tx_.reset();
}

bool LineSink::offer(std::string text, std::size_t limit) {
  TaskLogLine item{stream_, std::move(text)};
  return tx_.push_within(item, limit) != LogQueue::Sender::Push::kFull;
}

std::string LineSink::drop_notice() const {
  return "[velloquin-daemon: " + std::to_string(dropped_) + (dropped_ == 1 ? " line" : " lines") +
         " dropped: the task wrote faster than its output could be forwarded]";
}

// Both pipes live on one strand: the readers and the closing never touch them concurrently.
struct OutputReaders::State {
  State(asio::strand<asio::any_io_executor> s, platform::ChildPipe out, platform::ChildPipe err)
      : strand(s), stdout_pipe(std::move(out)), stderr_pipe(std::move(err)), done(s) {}
  asio::strand<asio::any_io_executor> strand;
  platform::ChildPipe stdout_pipe;
  platform::ChildPipe stderr_pipe;
  async::Wakeup done;
  std::atomic<int> remaining{2};
  std::mutex last_mutex;
  std::string last_stderr;  // the last non-blank line of stderr, cut to kMaxLastLine

  void note_stderr(const std::string& line) {
    constexpr std::size_t kMaxLastLine = 300;
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    std::lock_guard lock(last_mutex);
    last_stderr = base::utf8_lossy(base::utf8_prefix(line, kMaxLastLine));
    while (!last_stderr.empty() && (last_stderr.back() == '\r' || last_stderr.back() == ' ')) {
      last_stderr.pop_back();
    }
  }

  void close_pipes() {
    stdout_pipe.close();
    stderr_pipe.close();
  }
};

namespace {

asio::awaitable<void> read_stream(std::shared_ptr<OutputReaders::State> state,
                                  platform::ChildPipe* pipe, const char* stream,
                                  LogQueue::Sender tx) {
  LineSink sink(std::move(tx), stream);
  const bool is_stderr = std::string_view(stream) == "stderr";
  std::string buf(8192, '\0');
  std::string line;
  while (const std::size_t n = co_await pipe->read_some(buf)) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        if (is_stderr) state->note_stderr(line);
        sink.line(line);
      } else if (line.size() < kMaxKeptLine) {
        line.push_back(c);
      }
    }
  }
  if (is_stderr && !line.empty()) state->note_stderr(line);
  if (!line.empty()) sink.line(line);
  sink.finish();
  if (--state->remaining == 0) state->done.fire();
}

}  // namespace

OutputReaders::OutputReaders(asio::any_io_executor ex, platform::ChildPipe stdout_pipe,
                             platform::ChildPipe stderr_pipe, LogQueue::Sender log_tx)
    : state_(std::make_shared<State>(asio::make_strand(ex), std::move(stdout_pipe),
                                     std::move(stderr_pipe))) {
  asio::co_spawn(state_->strand, read_stream(state_, &state_->stdout_pipe, "stdout", log_tx),
                 [](std::exception_ptr) {});
  asio::co_spawn(state_->strand, read_stream(state_, &state_->stderr_pipe, "stderr", log_tx),
                 [](std::exception_ptr) {});
}

OutputReaders::~OutputReaders() {
  asio::post(state_->strand, [state = state_] { state->close_pipes(); });
}

std::string OutputReaders::last_stderr_line() const {
  std::lock_guard lock(state_->last_mutex);
  return state_->last_stderr;
}

asio::awaitable<void> OutputReaders::drain(std::chrono::milliseconds grace) {
  auto state = state_;
  // The pipes are closed from a timer on their strand rather than by racing the wait: the
  // readers' own end of stream is then the only thing this coroutine waits for.
  auto timer = std::make_shared<asio::steady_timer>(state->strand, grace);
  timer->async_wait([state, timer](const boost::system::error_code& ec) {
    if (!ec) state->close_pipes();
  });
  co_await state->done.wait();
  asio::post(state->strand, [timer] { timer->cancel(); });
}

}  // namespace velloquin::executor
