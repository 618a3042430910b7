// What the WASI layer asks of the host on Windows: clocks, random bytes, whole writes and the
// input waiting on a descriptor.
#include <algorithm>
#include <climits>

#include "wasm/wasi/host.hpp"

// clang-format off
#include <windows.h>  // before bcrypt.h, which needs its types
#include <bcrypt.h>
#include <io.h>
// clang-format on

namespace velloquin::wasm::wasi::host {
namespace {

constexpr std::uint64_t kFiletimeToUnixEpoch = 116'444'736'000'000'000ull;  // 100 ns units

std::uint64_t ticks(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::uint64_t counter_frequency() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  return frequency;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

bool clock_time(std::uint32_t clock, std::uint64_t& ns) {
  FILETIME created{}, exited{}, kernel{}, user{};
  switch (clock) {
    case 0: {
      FILETIME now{};
      GetSystemTimePreciseAsFileTime(&now);
      ns = (ticks(now) - kFiletimeToUnixEpoch) * 100;
      return true;
    }
    case 1: {
      LARGE_INTEGER c{};
      QueryPerformanceCounter(&c);
      const auto count = static_cast<std::uint64_t>(c.QuadPart);
      const std::uint64_t f = counter_frequency();
      // Split so that the multiplication cannot overflow for any uptime.
      ns = count / f * 1'000'000'000u + count % f * 1'000'000'000u / f;
      return true;
    }
    case 2:
      if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return false;
      ns = (ticks(kernel) + ticks(user)) * 100;
      return true;
    case 3:
      if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return false;
      ns = (ticks(kernel) + ticks(user)) * 100;
      return true;
    default:
      return false;
  }
}

bool clock_resolution(std::uint32_t clock, std::uint64_t& ns) {
  switch (clock) {
    case 0:
    case 2:
    case 3:
      ns = 100;  // FILETIME units
      return true;
    case 1:
      ns = std::max<std::uint64_t>(1, 1'000'000'000u / counter_frequency());
      return true;
    default:
      return false;
  }
}

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    done += n;
  }
  return true;
}

std::size_t write_all(int fd, std::span<const std::uint8_t> bytes) {
  // Straight to the handle: the C runtime's descriptors translate "\n" in text mode.
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

std::uint64_t pending_input(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      return PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
    }
    case FILE_TYPE_DISK: {
      LARGE_INTEGER size{}, pos{}, zero{};
      if (!GetFileSizeEx(h, &size) || !SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return 0;
      return size.QuadPart > pos.QuadPart ? static_cast<std::uint64_t>(size.QuadPart - pos.QuadPart)
                                          : 0;
    }
    default:
      return 0;  // a console: what is typed is not counted before it is read
  }
}

}  // namespace velloquin::wasm::wasi::host
