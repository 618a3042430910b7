// Pipe readers on Asio stream descriptors.
#include "executor/output_readers.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async.hpp"
#include "base/text.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;

namespace {

// The forwarder cuts lines to 4096 bytes anyway; keeping more of an endless line would only
// let a task fill the daemon's memory.
constexpr std::size_t kMaxKeptLine = 65'536;

}  // namespace

// Both pipes live on one strand: the readers and the closing never touch them concurrently.
struct OutputReaders::State {
  State(asio::strand<asio::any_io_executor> s, int out, int err)
      : strand(s), stdout_pipe(s, out), stderr_pipe(s, err), done(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor stdout_pipe;
  asio::posix::stream_descriptor stderr_pipe;
  async::Wakeup done;
  std::atomic<int> remaining{2};

  void close_pipes() {
    boost::system::error_code ec;
    stdout_pipe.close(ec);
    stderr_pipe.close(ec);
  }
};

namespace {

void push_line(const LogQueue::Sender& tx, const char* stream, std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  tx.push(TaskLogLine{stream, base::utf8_lossy(line)});
  line.clear();
}

asio::awaitable<void> read_stream(std::shared_ptr<OutputReaders::State> state,
                                  asio::posix::stream_descriptor* pipe, const char* stream,
                                  LogQueue::Sender tx) {
  std::string buf(8192, '\0');
  std::string line;
  while (true) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        push_line(tx, stream, line);
      } else if (line.size() < kMaxKeptLine) {
        line.push_back(c);
      }
    }
    if (ec) break;
  }
  if (!line.empty()) push_line(tx, stream, line);
  tx.reset();
  if (--state->remaining == 0) state->done.fire();
}

}  // namespace

OutputReaders::OutputReaders(asio::any_io_executor ex, int stdout_fd, int stderr_fd,
                             LogQueue::Sender log_tx)
    : state_(std::make_shared<State>(asio::make_strand(ex), stdout_fd, stderr_fd)) {
  asio::co_spawn(state_->strand, read_stream(state_, &state_->stdout_pipe, "stdout", log_tx),
                 [](std::exception_ptr) {});
  asio::co_spawn(state_->strand, read_stream(state_, &state_->stderr_pipe, "stderr", log_tx),
                 [](std::exception_ptr) {});
}

OutputReaders::~OutputReaders() {
  asio::post(state_->strand, [state = state_] { state->close_pipes(); });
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
