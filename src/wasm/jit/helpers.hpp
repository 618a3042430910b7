// What generated code shares with the C++ around it: the per-run context it reads through r15,
// and the out-of-line helpers it calls for work too rare or too large to inline. The helpers
// reuse the interpreter's definitions (numeric.hpp, the store objects), so both tiers compute
// the same thing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "wasm/code.hpp"
#include "wasm/types.hpp"

namespace velloquin::wasm {
class Store;
struct StoreImpl;
struct InstanceData;
struct FunctionObj;
}  // namespace velloquin::wasm

namespace velloquin::wasm::jit {

// One per run; plain data so generated code can address its fields by offset.
struct JitContext {
  void* saved_rsp;             // native stack pointer at entry, for leaving on a trap
  std::int64_t fuel;           // written back when the run leaves compiled code
  const std::uint64_t* epoch;  // the store's epoch counter
  std::uint64_t deadline;
  std::uint64_t* stack_end;     // end of the store's slot stack
  std::uint64_t depth_left;     // calls that may still nest
  std::uintptr_t native_limit;  // lowest native stack pointer compiled code may use
  std::uint32_t trap;           // the TrapKind a helper reports, or kHostTrap
  std::uint32_t pad;
  Store* store;
  StoreImpl* s;
  std::optional<Trap>* host_trap;  // filled by a host function that traps
};

// Returned in place of a TrapKind when the trap came from a host function (see host_trap).
constexpr std::uint32_t kHostTrap = 0xFF;

// Helpers reached from generated code. Each returns 0 (or a non-null pointer) on success;
// otherwise a trap code (TrapKind or kHostTrap), or for pointer results null with ctx->trap set.
std::uint32_t call_host(JitContext* ctx, FunctionObj* f, std::uint64_t* args, InstanceData* caller);
FunctionObj* resolve_indirect(JitContext* ctx, InstanceData* inst, const std::uint32_t* pc,
                              std::uint64_t* fp);
// The slow path of an epoch check (the word read at or past the deadline): waits while the
// store is paused, then 1 when the run must end with kEpochDeadline, 0 when it goes on.
std::uint32_t epoch_reached(JitContext* ctx);

using MiscHelper = std::uint32_t (*)(JitContext* ctx, InstanceData* inst, const std::uint32_t* pc,
                                     std::uint64_t* fp);
// The helper for a memory, table or reference instruction, or null when it has none.
MiscHelper misc_helper(Op op);

// Numeric instruction as a function of its operand bits; a trap is reported in ctx->trap.
using NumHelper = std::uint64_t (*)(std::uint64_t a, std::uint64_t b, JitContext* ctx);
NumHelper num_helper(Op op);
// True when the instruction can trap (divisions, checked float-to-int conversions).
bool num_can_trap(Op op);

// Lowest address the current thread's stack may reach, or 0 when unknown.
std::uintptr_t native_stack_floor();

}  // namespace velloquin::wasm::jit
