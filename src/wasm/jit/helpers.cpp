// Out-of-line work for generated code. Every helper mirrors the interpreter's handler for the
// same instruction, reading its operands from the internal code in place.
#include "wasm/jit/helpers.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include "wasm/numeric.hpp"
#include "wasm/runtime.hpp"
#include "wasm/simd.hpp"

namespace velloquin::wasm::jit {

using num::Slot;

namespace {

// Turns a trap kind into the number that generated code checks. A value-initialised TrapKind
// becomes 0, which is why each helper returns 0 on success and anything else names a trap.
std::uint32_t code_of(TrapKind k) { return static_cast<std::uint32_t>(k); }

template <typename R, typename A>
A operand_type(R (*)(A, A, TrapKind&));

template <typename T>
constexpr ValType slot_type() {
  if constexpr (std::is_same_v<T, num::u32>) return ValType::kI32;
  if constexpr (std::is_same_v<T, num::u64>) return ValType::kI64;
  if constexpr (std::is_same_v<T, num::f32>) return ValType::kF32;
  return ValType::kF64;
}

// Each expansion defines h_<name> with the NumHelper signature. The raw 64-bit slot is decoded
// with Slot<in>::get and the result is re-encoded with Slot<out>::put. A trap reported through the
// TrapKind out-parameter goes into ctx->trap rather than the return value, so the return always
// carries the encoded result. The second argument is ignored, so unary and binary helpers share
// one signature.
#define VQ_UNARY(code, name, in, out)                                       \
  std::uint64_t h_##name(std::uint64_t a, std::uint64_t, JitContext* ctx) { \
    TrapKind tk{};                                                          \
    auto r = num::name(Slot<ValType::in>::get(a), tk);                      \
    if (tk != TrapKind{}) ctx->trap = code_of(tk);                          \
    return Slot<ValType::out>::put(r);                                      \
  }
// Expands to one helper per unary op. VQ_WASM_BINARY_OPS below does the same for binary ops,
// decoding both operands with the same input type.
VQ_WASM_UNARY_OPS(VQ_UNARY)
#undef VQ_UNARY

#define VQ_BINARY(code, name, in, out)                                            \
  std::uint64_t h_##name(std::uint64_t a, std::uint64_t b, JitContext* ctx) {     \
    TrapKind tk{};                                                                \
    auto r = num::name(Slot<ValType::in>::get(a), Slot<ValType::in>::get(b), tk); \
    if (tk != TrapKind{}) ctx->trap = code_of(tk);                                \
    return Slot<ValType::out>::put(r);                                            \
  }
VQ_WASM_BINARY_OPS(VQ_BINARY)
#undef VQ_BINARY

// --- memory, tables, references ------------------------------------------------------------

MemoryObj* mem0(InstanceData* inst) { return inst->memory0; }

// Operands are pc[1], the destination slot, and pc[2], the slot holding the page delta. The old
// size from grow is cut to 32 bits and stored zero-extended. The helper always returns 0, so
// memory.grow itself never traps here.
std::uint32_t h_memory_grow(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                            std::uint64_t* fp) {
  std::int64_t old = inst->memory0->grow(static_cast<std::uint32_t>(fp[pc[2]]));
  fp[pc[1]] = static_cast<std::uint32_t>(old);
  return 0;
}

// Each operand is truncated to 32 bits but held in 64 bits, so src + n and d + n cannot wrap. A
// dropped segment counts as length 0. For example, with a 10-byte segment, src 8 and n 3 give 11 >
// 10 and trap. With n 0, d equal to the memory size passes, but d one past it traps.
std::uint32_t h_memory_init(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                            std::uint64_t* fp) {
  MemoryObj* m = mem0(inst);
  std::uint32_t seg = pc[1];
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[2]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[3]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[4]]);
  const auto& bytes = inst->module->desc.datas[seg].bytes;
  std::uint64_t avail = inst->data_dropped[seg] ? 0 : bytes.size();
  if (src + n > avail || d + n > m->size) return code_of(TrapKind::kMemoryOutOfBounds);
  if (n) std::memcpy(m->data + d, bytes.data() + src, n);
  return 0;
}

// Only the flag is set and the segment bytes stay in the module. h_memory_init then treats the
// segment as empty.
std::uint32_t h_data_drop(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                          std::uint64_t*) {
  inst->data_dropped[pc[1]] = true;
  return 0;
}

// memmove is used because source and destination lie in the same memory and may overlap. Both
// ranges are checked before any byte moves, so a failing copy writes nothing.
std::uint32_t h_memory_copy(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                            std::uint64_t* fp) {
  MemoryObj* m = mem0(inst);
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[1]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[2]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[3]]);
  if (src + n > m->size || d + n > m->size) return code_of(TrapKind::kMemoryOutOfBounds);
  if (n) std::memmove(m->data + d, m->data + src, n);
  return 0;
}

// Only the low byte of the value operand is written.
std::uint32_t h_memory_fill(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                            std::uint64_t* fp) {
  MemoryObj* m = mem0(inst);
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[1]]);
  auto v = static_cast<std::uint8_t>(fp[pc[2]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[3]]);
  if (d + n > m->size) return code_of(TrapKind::kMemoryOutOfBounds);
  if (n) std::memset(m->data + d, v, n);
  return 0;
}

// Operands are pc[1] the destination slot, pc[2] the table and pc[3] the index slot. Elements are
// raw 64-bit values copied unchanged into the frame.
std::uint32_t h_table_get(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                          std::uint64_t* fp) {
  TableObj* t = inst->tables[pc[2]];
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[3]]);
  if (i >= t->elems.size()) return code_of(TrapKind::kTableOutOfBounds);
  fp[pc[1]] = t->elems[i];
  return 0;
}

// Operands are pc[1] the table, pc[2] the index slot and pc[3] the value slot. The index is
// checked against the current element count before the store.
std::uint32_t h_table_set(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                          std::uint64_t* fp) {
  TableObj* t = inst->tables[pc[1]];
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[2]]);
  if (i >= t->elems.size()) return code_of(TrapKind::kTableOutOfBounds);
  t->elems[i] = fp[pc[3]];
  return 0;
}

// The segment comes from the instance's own element lists, which h_elem_drop empties. After a
// drop, only src 0 with n 0 passes the bounds check.
std::uint32_t h_table_init(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                           std::uint64_t* fp) {
  TableObj* t = inst->tables[pc[1]];
  const auto& seg = inst->elems[pc[2]];
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[3]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[4]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[5]]);
  if (src + n > seg.size() || d + n > t->elems.size()) return code_of(TrapKind::kTableOutOfBounds);
  std::copy_n(seg.begin() + static_cast<std::ptrdiff_t>(src), n,
              t->elems.begin() + static_cast<std::ptrdiff_t>(d));
  return 0;
}

std::uint32_t h_elem_drop(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                          std::uint64_t*) {
  inst->elems[pc[1]].clear();
  inst->elems[pc[1]].shrink_to_fit();
  return 0;
}

// Source and destination may be the same table with overlapping ranges, hence memmove. The byte
// count is n * 8 because each element is a uint64_t.
std::uint32_t h_table_copy(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                           std::uint64_t* fp) {
  TableObj* dt = inst->tables[pc[1]];
  TableObj* st = inst->tables[pc[2]];
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[3]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[4]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[5]]);
  if (src + n > st->elems.size() || d + n > dt->elems.size())
    return code_of(TrapKind::kTableOutOfBounds);
  if (n) std::memmove(dt->elems.data() + d, st->elems.data() + src, n * sizeof(std::uint64_t));
  return 0;
}

// The result of grow is truncated to 32 bits and stored zero-extended in the destination slot.
// This helper never traps.
std::uint32_t h_table_grow(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                           std::uint64_t* fp) {
  TableObj* t = inst->tables[pc[2]];
  std::uint64_t init = fp[pc[3]];
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[4]]);
  fp[pc[1]] = static_cast<std::uint32_t>(t->grow(n, init));
  return 0;
}

// Stores the current element count of table pc[2] into slot pc[1].
std::uint32_t h_table_size(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                           std::uint64_t* fp) {
  fp[pc[1]] = inst->tables[pc[2]]->elems.size();
  return 0;
}

// Both bounds are checked before any write, so a failing fill leaves the table unchanged. With n
// 0, i equal to the size succeeds.
std::uint32_t h_table_fill(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                           std::uint64_t* fp) {
  TableObj* t = inst->tables[pc[1]];
  std::uint64_t i = static_cast<std::uint32_t>(fp[pc[2]]);
  std::uint64_t v = fp[pc[3]];
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[4]]);
  if (i + n > t->elems.size()) return code_of(TrapKind::kTableOutOfBounds);
  std::fill_n(t->elems.begin() + static_cast<std::ptrdiff_t>(i), n, v);
  return 0;
}

}  // namespace

// Returns 0 on success or kHostTrap, with the trap details placed in *ctx->host_trap. A function
// with a non-null instance is wasm code, not a host function. Parameters are copied into `in`
// because results are written into the same args buffer, which would otherwise overwrite
// parameters the host may still read.
std::uint32_t call_host(JitContext* ctx, FunctionObj* f, std::uint64_t* args,
                        InstanceData* caller) {
  if (f->instance != nullptr) {
    // A wasm function without machine code: compiled by an engine of the other tier.
    *ctx->host_trap =
        Trap{TrapKind::kHostError, "call into a module compiled for the other tier", 0};
    return kHostTrap;
  }
  // Host functions run on the native stack below compiled frames, which cannot be unwound
  // through: an exception becomes a trap here.
  try {
    Caller c(*ctx->store, caller);
    std::vector<std::uint64_t> in(args, args + slot_count(f->type.params));
    auto trap = f->host(c, in, std::span<std::uint64_t>(args, slot_count(f->type.results)));
    if (!trap) return 0;
    *ctx->host_trap = std::move(trap);
  } catch (const std::exception& e) {
    *ctx->host_trap =
        Trap{TrapKind::kHostError, std::string("host function threw: ") + e.what(), 0};
  } catch (...) {
    *ctx->host_trap = Trap{TrapKind::kHostError, "host function threw", 0};
  }
  return kHostTrap;
}

// Gives generated code a plain 1 or 0 for whether the store's epoch has passed this context's
// deadline.
std::uint32_t epoch_reached(JitContext* ctx) {
  return ctx->s->epoch_deadline_reached(ctx->deadline) ? 1 : 0;
}

// Operands are pc[1] the expected type index, pc[2] the table and pc[3] the index slot. The index,
// null and type checks run in that order, so an out-of-range index reports kUndefinedElement
// before anything else. On any failure it returns nullptr with ctx->trap set.
FunctionObj* resolve_indirect(JitContext* ctx, InstanceData* inst, const std::uint32_t* pc,
                              std::uint64_t* fp) {
  TableObj* table = inst->tables[pc[2]];
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[3]]);
  if (i >= table->elems.size()) {
    ctx->trap = code_of(TrapKind::kUndefinedElement);
    return nullptr;
  }
  auto* callee = reinterpret_cast<FunctionObj*>(table->elems[i]);
  if (callee == nullptr) {
    ctx->trap = code_of(TrapKind::kUninitializedElement);
    return nullptr;
  }
  if (callee->type_id != inst->module->type_ids[pc[1]]) {
    ctx->trap = code_of(TrapKind::kIndirectCallTypeMismatch);
    return nullptr;
  }
  return callee;
}

// Forwards to the shared SIMD executor and returns its trap code unchanged.
std::uint32_t h_simd(JitContext*, InstanceData* inst, const std::uint32_t* pc, std::uint64_t* fp) {
  return exec_simd(inst, pc, fp);
}

// Forwards to the shared executor for multi-memory operations and returns its result unchanged.
std::uint32_t h_memory_n(JitContext*, InstanceData* inst, const std::uint32_t* pc,
                         std::uint64_t* fp) {
  return exec_memory_n(inst, pc, fp);
}

// Maps an op to its out-of-line helper. Any op not listed gets nullptr, which the caller must
// handle itself.
MiscHelper misc_helper(Op op) {
  switch (op) {
    case Op::kSimd:
      return h_simd;
    case Op::kMemoryN:
      return h_memory_n;
    case Op::kMemoryGrow:
      return h_memory_grow;
    case Op::kMemoryInit:
      return h_memory_init;
    case Op::kDataDrop:
      return h_data_drop;
    case Op::kMemoryCopy:
      return h_memory_copy;
    case Op::kMemoryFill:
      return h_memory_fill;
    case Op::kTableGet:
      return h_table_get;
    case Op::kTableSet:
      return h_table_set;
    case Op::kTableInit:
      return h_table_init;
    case Op::kElemDrop:
      return h_elem_drop;
    case Op::kTableCopy:
      return h_table_copy;
    case Op::kTableGrow:
      return h_table_grow;
    case Op::kTableSize:
      return h_table_size;
    case Op::kTableFill:
      return h_table_fill;
    default:
      return nullptr;
  }
}

// Every unary and binary numeric op maps to its h_<name>. An Imm variant gets the same helper as
// its plain op, so both share one body. Other ops get nullptr.
NumHelper num_helper(Op op) {
  switch (op) {
#define VQ_CASE(code, name, in, out) \
  case Op::k##name:                  \
    return h_##name;
    VQ_WASM_UNARY_OPS(VQ_CASE)
    VQ_WASM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(name)    \
  case Op::k##name##Imm: \
    return h_##name;
    VQ_IMM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
    default:
      return nullptr;
  }
}

// Lists the integer divisions and remainders, which trap on a zero divisor or overflow, and the
// float-to-integer truncations, which trap on NaN or out-of-range input. Every other numeric op is
// reported as unable to trap.
bool num_can_trap(Op op) {
  switch (op) {
    case Op::kI32DivS:
    case Op::kI32DivU:
    case Op::kI32RemS:
    case Op::kI32RemU:
    case Op::kI64DivS:
    case Op::kI64DivU:
    case Op::kI64RemS:
    case Op::kI64RemU:
    case Op::kI32TruncF32S:
    case Op::kI32TruncF32U:
    case Op::kI32TruncF64S:
    case Op::kI32TruncF64U:
    case Op::kI64TruncF32S:
    case Op::kI64TruncF32U:
    case Op::kI64TruncF64S:
    case Op::kI64TruncF64U:
      return true;
    default:
      return false;
  }
}

// Returns the lowest address of the calling thread's stack. It returns 0 when the platform is
// unsupported or the query fails.
std::uintptr_t native_stack_floor() {
#if defined(__linux__)
  // Asking is slow (for the main thread glibc reads /proc/self/maps) and a thread's stack does
  // not move, so each thread asks once.
  thread_local const std::uintptr_t floor = []() -> std::uintptr_t {
    pthread_attr_t attr;
    // If getattr fails, attr was never initialised, so it is not destroyed.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    // The attributes are destroyed before rc is checked, so they are released on both paths.
    pthread_attr_destroy(&attr);
    if (rc != 0) return 0;
    return reinterpret_cast<std::uintptr_t>(addr);
  }();
  return floor;
#elif defined(_WIN32)
  thread_local const std::uintptr_t floor = [] {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    // The low limit is the stack's lowest address, matching what the Linux branch returns.
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::uintptr_t>(low);
  }();
  return floor;
#else
  return 0;
#endif
}

}  // namespace velloquin::wasm::jit
