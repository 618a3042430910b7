// What the WASI layer asks of the host on POSIX systems: clocks, random bytes, whole writes and
// the input waiting on a descriptor.
#include <sys/ioctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "wasm/wasi/host.hpp"

namespace velloquin::wasm::wasi::host {
namespace {

// Maps WASI clock ids 0 to 3 onto POSIX clocks; any other id returns false and leaves `out` unset.
bool clock_of(std::uint32_t id, clockid_t& out) {
  switch (id) {
    case 0:
      out = CLOCK_REALTIME;
      return true;
    case 1:
      out = CLOCK_MONOTONIC;
      return true;
    case 2:
      out = CLOCK_PROCESS_CPUTIME_ID;
      return true;
    case 3:
      out = CLOCK_THREAD_CPUTIME_ID;
      return true;
    default:
      return false;
  }
}

// Whole seconds times 10^9 plus the nanosecond part: 2 s and 500 ns gives 2'000'000'500.
std::uint64_t nanoseconds(const timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

bool clock_time(std::uint32_t clock, std::uint64_t& ns) {
  clockid_t id;
  timespec ts{};
  // An unknown id fails before any host call, and `ns` is written only on success.
  if (!clock_of(clock, id) || clock_gettime(id, &ts) != 0) return false;
  ns = nanoseconds(ts);
  return true;
}

bool clock_resolution(std::uint32_t clock, std::uint64_t& ns) {
  clockid_t id;
  timespec ts{};
  if (!clock_of(clock, id) || clock_getres(id, &ts) != 0) return false;
  ns = nanoseconds(ts);
  return true;
}

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so each pass continues at `done`; an error
    // leaves `out` partly filled.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Short writes resume at `done`; an error or a zero-byte write stops the loop and reports what
    // got through.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uint64_t pending_input(int fd) {
  int n = 0;
  // A failed ioctl and a non-positive count both give 0.
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace velloquin::wasm::wasi::host
