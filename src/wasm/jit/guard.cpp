#include "wasm/jit/guard.hpp"

#include <array>
#include <atomic>

namespace velloquin::wasm::jit::guard {
namespace {

// One entry per module whose code relies on guard regions; far more than the modules a
// process keeps at once. A slot is claimed through `state`, then filled, then marked live;
// the handler reads only live slots.
struct Slot {
  enum : std::uint32_t { kFree, kClaimed, kLive };
  std::atomic<std::uint32_t> state{kFree};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::uintptr_t> oob_trap{0};
};
constexpr std::size_t kSlots = 4096;
std::array<Slot, kSlots> g_slots;
// Slots below this have been used at least once; the handler scans no further.
std::atomic<std::size_t> g_high{0};

}  // namespace

bool handler_ready() {
  static const bool installed = install_handler();
  return installed;
}

bool usable() { return handler_ready() && can_reserve(kReservation); }

std::optional<Registration> Registration::acquire() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::uint32_t expected = Slot::kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, Slot::kClaimed,
                                                 std::memory_order_acq_rel)) {
      std::size_t high = g_high.load(std::memory_order_relaxed);
      while (high < i + 1 &&
             !g_high.compare_exchange_weak(high, i + 1, std::memory_order_acq_rel)) {
      }
      return Registration(static_cast<int>(i));
    }
  }
  return std::nullopt;
}

void Registration::publish(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t oob_trap) {
  Slot& s = g_slots[static_cast<std::size_t>(slot_)];
  s.begin.store(begin, std::memory_order_relaxed);
  s.end.store(end, std::memory_order_relaxed);
  s.oob_trap.store(oob_trap, std::memory_order_relaxed);
  s.state.store(Slot::kLive, std::memory_order_release);
}

Registration::~Registration() {
  if (slot_ < 0) return;
  Slot& s = g_slots[static_cast<std::size_t>(slot_)];
  // Code is freed only when nothing runs it, so no fault can be looking at this slot.
  s.state.store(Slot::kClaimed, std::memory_order_relaxed);
  s.begin.store(0, std::memory_order_relaxed);
  s.end.store(0, std::memory_order_relaxed);
  s.state.store(Slot::kFree, std::memory_order_release);
}

std::optional<std::uintptr_t> redirect(std::uintptr_t pc, std::uintptr_t memory_base,
                                       std::uintptr_t addr) {
  // A module without a memory keeps 0 there, and never accesses memory inline.
  if (memory_base == 0 || addr < memory_base || addr - memory_base >= kReservation)
    return std::nullopt;
  const std::size_t high = g_high.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < high; ++i) {
    const Slot& s = g_slots[i];
    if (s.state.load(std::memory_order_acquire) != Slot::kLive) continue;
    if (pc >= s.begin.load(std::memory_order_relaxed) &&
        pc < s.end.load(std::memory_order_relaxed)) {
      return s.oob_trap.load(std::memory_order_relaxed);
    }
  }
  return std::nullopt;
}

}  // namespace velloquin::wasm::jit::guard
