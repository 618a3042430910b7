// Guard-region faults on Linux: SIGSEGV (and SIGBUS, which some kernels raise for the same
// access) handled on an alternate stack, chained to the handler installed before ours.
#include <cstdint>
#include <cstdlib>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "wasm/jit/guard.hpp"

namespace velloquin::wasm::jit::guard {
namespace {

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

void chain(int sig, siginfo_t* info, void* uctx) {
  const struct sigaction& prev = sig == SIGSEGV ? g_previous_segv : g_previous_bus;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, uctx);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // Nobody else wants it: the default action. Raised rather than left to the faulting
  // instruction, so a signal sent by kill() ends the process too instead of leaving it
  // without our handler.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void on_fault(int sig, siginfo_t* info, void* uctx) {
  auto* uc = static_cast<ucontext_t*>(uctx);
  greg_t* regs = uc->uc_mcontext.gregs;
  // Only a fault the processor raised (not one sent by kill()) says where it happened;
  // compiled code keeps the base of memory 0 in r12.
  if (info->si_code > 0) {
    if (auto to = redirect(static_cast<std::uintptr_t>(regs[REG_RIP]),
                           static_cast<std::uintptr_t>(regs[REG_R12]),
                           reinterpret_cast<std::uintptr_t>(info->si_addr))) {
      regs[REG_RIP] = static_cast<greg_t>(*to);
      return;
    }
  }
  chain(sig, info, uctx);
}

// The alternate stack a thread got from us, released when the thread ends.
struct AltStack {
  void* base = nullptr;
  std::size_t size = 0;
  ~AltStack() {
    if (base == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == base) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(base, size);
  }
};

}  // namespace

bool install_handler() {
  struct sigaction sa {};
  sa.sa_sigaction = &on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, &g_previous_segv) != 0) return false;
  if (sigaction(SIGBUS, &sa, &g_previous_bus) != 0) {
    sigaction(SIGSEGV, &g_previous_segv, nullptr);
    return false;
  }
  return true;
}

bool can_reserve(std::uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

void ensure_alt_stack() {
  thread_local AltStack own;
  thread_local bool checked = false;
  if (checked) return;
  checked = true;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  constexpr std::size_t kSize = std::size_t{64} * 1024;
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;  // the handler then runs on the thread's own stack
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = kSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(p, kSize);
    return;
  }
  own.base = p;
  own.size = kSize;
}

}  // namespace velloquin::wasm::jit::guard
