// Reserved, committed and released address space for memories and stacks: mmap and mprotect.
#include <sys/mman.h>

#include "wasm/address_space.hpp"

namespace velloquin::wasm::address_space {

std::uint8_t* reserve(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

bool commit(std::uint8_t* at, std::size_t bytes) {
  return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void release(std::uint8_t* base, std::size_t bytes) { munmap(base, bytes); }

}  // namespace velloquin::wasm::address_space
