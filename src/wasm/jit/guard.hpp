// Guard regions: a linear memory reserved over every address a 32-bit index, a 32-bit offset
// and an access width can form, with only its current pages accessible, lets compiled code
// access memory without comparing against its size. An access past the end faults; the fault
// handler recognises a fault of compiled code inside such a reservation and sends the thread
// to the code's out-of-bounds trap, which leaves through the usual trap exit.
//
// The handler only changes the faulting thread's instruction pointer; everything else
// (the native stack pointer, fuel) the trap exit restores from the run's context. Faults
// anywhere else go to whatever handler was installed before.
//
// The table of guarded code is fixed-size and lock-free, so the handler may read it while
// other threads add and remove code. OS parts: guard_posix.cpp (sigaction on SIGSEGV/SIGBUS),
// guard_win32.cpp (a vectored exception handler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velloquin::wasm::jit::guard {

// Bytes reserved for a memory that compiled code accesses without checks: 4 GiB of index,
// 4 GiB of static offset, and room for the widest access past both.
constexpr std::uint64_t kReservation = (std::uint64_t{8} << 30) + 65536;

// True when the fault handler is installed (done on the first call, once per process).
bool handler_ready();
// True when compiled code may rely on guard regions: the handler is installed and a
// reservation of kReservation bytes can be made now.
bool usable();

// A registration of a guarded code range: made before the code is generated (a full table
// means the code must check bounds itself), published once its address is final, dropped
// before the code is freed.
class Registration {
 public:
  static std::optional<Registration> acquire();
  Registration(Registration&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  ~Registration();
  // [begin, end) is the code; a fault there inside a reservation continues at `oob_trap`.
  void publish(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t oob_trap);

 private:
  explicit Registration(int slot) : slot_(slot) {}
  int slot_;
};

// Where a fault should continue: the out-of-bounds trap of the compiled code holding `pc`
// when `addr` lies in the reservation starting at `memory_base` (the register compiled code
// keeps it in); nullopt for a fault that is not ours. Async-signal-safe.
std::optional<std::uintptr_t> redirect(std::uintptr_t pc, std::uintptr_t memory_base,
                                       std::uintptr_t addr);

// Gives the calling thread an alternate stack for the fault handler if it has none.
void ensure_alt_stack();

// OS part: installs the handler once; false when that failed.
bool install_handler();
// OS part: whether a reservation of `bytes` succeeds now (made and released at once).
bool can_reserve(std::uint64_t bytes);

}  // namespace velloquin::wasm::jit::guard
