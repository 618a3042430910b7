// Reserved, committed and released address space for memories and stacks: VirtualAlloc.
#include <windows.h>

#include "wasm/address_space.hpp"

namespace velloquin::wasm::address_space {

// Windows charges committed pages against the commit limit, so pages are committed only as
// the memory grows, never at reservation.
std::uint8_t* reserve(std::size_t bytes) {
  return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}

bool commit(std::uint8_t* at, std::size_t bytes) {
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void release(std::uint8_t* base, std::size_t /*bytes*/) {
  // MEM_RELEASE frees the whole reservation and wants size 0.
  VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace velloquin::wasm::address_space
