// Guard-region faults on Windows: a vectored exception handler sees an access violation
// before any frame-based handler, so it works without unwind data for the generated code.
// Faults that are not ours continue the search.
#include <cstdint>

#include <windows.h>

#include "wasm/jit/guard.hpp"

namespace velloquin::wasm::jit::guard {
namespace {

LONG CALLBACK on_exception(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  CONTEXT* c = e->ContextRecord;
  // Compiled code keeps the base of memory 0 in r12; the second parameter is the address.
  if (auto to = redirect(static_cast<std::uintptr_t>(c->Rip), static_cast<std::uintptr_t>(c->R12),
                         static_cast<std::uintptr_t>(r->ExceptionInformation[1]))) {
    c->Rip = static_cast<DWORD64>(*to);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool install_handler() { return AddVectoredExceptionHandler(1, &on_exception) != nullptr; }

bool can_reserve(std::uint64_t bytes) {
  void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return false;
  VirtualFree(p, 0, MEM_RELEASE);
  return true;
}

// The handler runs on the faulting thread's stack, where compiled code always leaves room.
void ensure_alt_stack() {}

}  // namespace velloquin::wasm::jit::guard
