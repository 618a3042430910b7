// What the process-wide WASI calls need from the host system: clocks, randomness, and the
// developer tool's pass-through streams. One implementation per system (host_posix.cpp,
// host_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velloquin::wasm::wasi::host {

// The time on a WASI clock (0 realtime, 1 monotonic, 2 process CPU time, 3 thread CPU time) in
// nanoseconds; false for any other clock.
bool clock_time(std::uint32_t clock, std::uint64_t& ns);
bool clock_resolution(std::uint32_t clock, std::uint64_t& ns);

// Fills `out` from the system's cryptographic random source; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);

// Writes `bytes` to the host descriptor `fd` (the tool's stdout or stderr) unchanged, without
// any newline translation; returns how many were written before an error.
std::size_t write_all(int fd, std::span<const std::uint8_t> bytes);

// Bytes that can be read from the host descriptor `fd` now without waiting (0 when none, or
// when the system cannot tell).
std::uint64_t pending_input(int fd);

}  // namespace velloquin::wasm::wasi::host
