// Address space for linear memories: reserved at a memory's largest size up front (so its base
// never moves and compiled code can keep it in a register), made usable as the memory grows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velloquin::wasm::address_space {

// Reserves `bytes` of inaccessible address space without backing it; null on failure.
std::uint8_t* reserve(std::size_t bytes);

// Makes [at, at + bytes) of a reservation readable and writable (zero-filled); false on failure.
bool commit(std::uint8_t* at, std::size_t bytes);

// Gives back a whole reservation made by reserve().
void release(std::uint8_t* base, std::size_t bytes);

}  // namespace velloquin::wasm::address_space
