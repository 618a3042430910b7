// The interpreter: a computed-goto loop over internal code. Calls push frames on an explicit
// stack; traps leave the loop as values. Fuel is charged once per straight-line run and the
// epoch is checked at function entry and loop headers, so ordinary instructions do no
// bookkeeping at all.
#include <algorithm>
#include <cstring>

#include "wasm/numeric.hpp"
#include "wasm/runtime.hpp"
#include "wasm/simd.hpp"

// Computed goto (labels as values) is a GNU extension that GCC and Clang both support; it is
// what makes the dispatch one indirect jump per instruction.
#pragma GCC diagnostic ignored "-Wpedantic"

#if defined(__GNUC__)
#define VQ_LIKELY(x) __builtin_expect(!!(x), 1)
// Branch hints for GCC and Clang: the trap, epoch and fuel-exhaustion tests below are marked
// unlikely so the common path stays straight.
#define VQ_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
// Other compilers get the bare condition and no hint.
#define VQ_LIKELY(x) (x)
#define VQ_UNLIKELY(x) (x)
#endif

namespace velloquin::wasm {

using num::Slot;

namespace {

// Builds a trap from the kind alone, with the standard description for that kind. Host traps do
// not go through here; they keep their own message.
Trap make_trap(TrapKind k) { return Trap{k, describe(k), 0}; }

// Declared only, never defined. It is used inside decltype to pull the operand type A out of a
// num:: function shaped R(A, A, TrapKind&). For example, a function taking two u32 values yields
// u32.
template <typename R, typename A>
A operand_type(R (*)(A, A, TrapKind&));

// Maps a C++ operand type to the ValType that Slot<> uses to read and write raw slot bits. u32,
// u64 and f32 map to their own types, and any other type falls through to kF64.
template <typename T>
constexpr ValType slot_type() {
  if constexpr (std::is_same_v<T, num::u32>) return ValType::kI32;
  if constexpr (std::is_same_v<T, num::u64>) return ValType::kI64;
  if constexpr (std::is_same_v<T, num::f32>) return ValType::kF32;
  return ValType::kF64;
}

// Byte count written by a fused operation-then-store: 8 for kStore64 and 4 for every other op.
constexpr std::size_t store_width(Op op) { return op == Op::kStore64 ? 8 : 4; }

// Kept out of line: its locals have destructors, which the dispatch loop's indirect jumps
// may not cross.
[[gnu::noinline]] std::optional<Trap> call_host(Store& store, InstanceData* inst, FunctionObj* f,
                                                std::uint64_t* args) {
  // The host gets a caller view of the instance making the call. That instance is null when the
  // host function is the entry itself.
  Caller caller(store, inst);
  // The inputs are copied out first because results are written over the same args buffer. Without
  // the copy, a host that writes result 0 before reading argument 1 could read its own output.
  std::vector<std::uint64_t> in(args, args + slot_count(f->type.params));
  return f->host(caller, in, std::span<std::uint64_t>(args, slot_count(f->type.results)));
}

}  // namespace

namespace {

// The dispatch loop. Called once with `offsets_out` to publish where its handlers are; the
// labels exist only inside this function.
std::optional<Trap> run(Store* store_ptr, FunctionObj* entry, std::uint64_t* args,
                        std::vector<std::int32_t>* offsets_out) {
// Each macro turns one op-list entry into the addresses of its handler labels, in Op enumerator
// order. As a result, kLabels[op] is the handler for op. Compare-branch ops give two labels (slot
// and immediate forms), and loads give their Add and AddImm forms.
#define VQ_LABEL(name) &&L_##name,
#define VQ_LABEL_NUM(code, name, in, out) &&L_##name,
#define VQ_LABEL_IMM(name) &&L_##name##Imm,
#define VQ_LABEL_BR(name) &&L_Br##name, &&L_Br##name##Imm,
#define VQ_LABEL_LOAD(name) &&L_##name##Add, &&L_##name##AddImm,
#define VQ_LABEL_STORE(name, store) &&L_##name##Then##store,
  static const void* const kLabels[] = {
      VQ_CONTROL_OPS(VQ_LABEL) VQ_WASM_UNARY_OPS(VQ_LABEL_NUM) VQ_WASM_BINARY_OPS(VQ_LABEL_NUM)
          VQ_IMM_BINARY_OPS(VQ_LABEL_IMM) VQ_CMP_BRANCH_OPS(VQ_LABEL_BR) VQ_LOAD_OPS(VQ_LABEL_LOAD)
              VQ_BINOP_STORE_OPS(VQ_LABEL_STORE)};
#undef VQ_LABEL
#undef VQ_LABEL_NUM
#undef VQ_LABEL_IMM
#undef VQ_LABEL_BR
#undef VQ_LABEL_LOAD
#undef VQ_LABEL_STORE
  // One label per Op is required; otherwise offsets would be shifted against the enumerators and
  // dispatch would jump to the wrong handler.
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == static_cast<std::size_t>(Op::kCount));
  // Handler offsets are measured from the first label. The internal code stores these offsets, and
  // NEXT adds them back to base.
  const char* const base = static_cast<const char*>(kLabels[0]);
  // Publish mode, used only by dispatch_offsets. It returns before any store, entry or args
  // pointer is touched, so all three may be null.
  if (offsets_out != nullptr) {
    for (const void* label : kLabels) {
      offsets_out->push_back(static_cast<std::int32_t>(static_cast<const char*>(label) - base));
    }
    return std::nullopt;
  }
  Store& store = *store_ptr;
  StoreImpl& s = store.impl();
  // A host function called directly needs no frames or stack, so it runs at once with no calling
  // instance.
  if (entry->instance == nullptr) return call_host(store, nullptr, entry, args);
  // A second run on the same store while one is active, for example a host function calling back
  // in, would reuse the same stack and frame arrays. It is refused with a host-error trap instead.
  if (s.running) return Trap{TrapKind::kHostError, "re-entrant call into the store", 0};
  // The stack and frame arrays are sized from the config on the first run only. Later runs reuse
  // them unchanged.
  if (s.stack.empty()) {
    s.stack.resize(s.config.max_stack_slots);
    s.frames.resize(s.config.max_call_depth);
  }
  s.running = true;
  // This guard clears the running flag on every return path, traps included. It is constructed
  // before all labels, so no goto jumps over its lifetime.
  struct Running {
    StoreImpl& s;
    ~Running() { s.running = false; }
  } running{s};

  std::uint64_t* const stack_begin = s.stack.data();
  std::uint64_t* const stack_end = stack_begin + s.stack.size();
  Frame* const frames_begin = s.frames.data();
  Frame* const frames_end = frames_begin + s.frames.size();
  Frame* frame = frames_begin;

  // The epoch is read with relaxed loads because other threads only advance it. The deadline is
  // copied once here, so a new deadline set during the run does not affect this run.
  const std::atomic<std::uint64_t>& epoch = s.epoch;
  const std::uint64_t deadline = s.epoch_deadline;
  // With metering off, fuel starts at the largest int64. The per-run costs then never exhaust it
  // in practice, and the same checks run unchanged.
  std::int64_t fuel = s.fuel_enabled ? s.fuel : std::numeric_limits<std::int64_t>::max();

  // inst starts null, so the first do_call always sees a different instance and loads memory 0.
  // The entry frame also saves this null instance.
  InstanceData* inst = nullptr;
  std::uint8_t* mem = nullptr;
  std::uint64_t mem_size = 0;
  std::uint64_t* fp = stack_begin;
  const std::uint32_t* pc = nullptr;
  // trap carries the kind for do_trap. host_trap is set only when a host function traps, and it is
  // returned as-is.
  TrapKind trap = TrapKind{};
  std::optional<Trap> host_trap;

  // The entry function is entered through the ordinary call path. Its arguments sit at
  // stack_begin, and a null return_to marks the bottom frame so that L_Return finishes the run
  // there.
  FunctionObj* callee = entry;
  std::uint64_t* call_args = stack_begin;
  const std::uint32_t* return_to = nullptr;
  {
    // Results are later read back from stack_begin, so the room needed is the larger of the two
    // counts. For example, 2 parameter slots and 3 result slots need 3.
    const std::size_t n = std::max(slot_count(entry->type.params), slot_count(entry->type.results));
    if (n > s.stack.size()) return make_trap(TrapKind::kCallStackExhausted);
    std::copy(args, args + slot_count(entry->type.params), stack_begin);
  }

// Memory 0's base and size are cached in locals. The cache must be refreshed whenever inst changes
// or memory 0 may have grown: after host calls, memory.grow and multi-memory ops.
#define VQ_RELOAD_MEMORY()         \
  do {                             \
    MemoryObj* m0 = inst->memory0; \
    mem = m0 ? m0->data : nullptr; \
    mem_size = m0 ? m0->size : 0;  \
  } while (0)

// Each instruction starts with the offset of its handler, so dispatch costs one load and one
// indirect jump.
#define NEXT() goto*(base + static_cast<std::int32_t>(*pc))
#define TRAP(kind) \
  do {             \
    trap = (kind); \
    goto do_trap;  \
  } while (0)
// Reads a branch operand as a signed offset relative to the branching instruction's own pc.
#define REL(i) static_cast<std::int32_t>(pc[i])
// Every backward branch lands on a loop header; the branch does the header's epoch and fuel
// work itself and skips it, saving a dispatch per iteration.
#define JUMP(i)                                                                             \
  do {                                                                                      \
    const std::int32_t off_ = REL(i);                                                       \
    pc += off_;                                                                             \
    if (off_ < 0) {                                                                         \
      if (VQ_UNLIKELY(epoch.load(std::memory_order_relaxed) >= deadline) &&                 \
          s.epoch_deadline_reached(deadline))                                               \
        TRAP(TrapKind::kEpochDeadline);                                                     \
      if (VQ_UNLIKELY(fuel < static_cast<std::int64_t>(pc[1]))) TRAP(TrapKind::kOutOfFuel); \
      fuel -= pc[1];                                                                        \
      pc += 2;                                                                              \
    }                                                                                       \
  } while (0)

  // Execution starts by calling the entry function like any other call.
  goto do_call;

// --- control -------------------------------------------------------------------------------
L_Unreachable:
  TRAP(TrapKind::kUnreachable);
// Layout: [op, rel].
L_Br:
  JUMP(1);
  NEXT();
L_BrIf:
  // Conditions test only the low 32 bits, where i32 values live.
  if (static_cast<std::uint32_t>(fp[pc[1]]) != 0) {
    JUMP(2);
  } else {
    pc += 3;
  }
  NEXT();
L_BrUnless:
  if (static_cast<std::uint32_t>(fp[pc[1]]) == 0) {
    JUMP(2);
  } else {
    pc += 3;
  }
  NEXT();
// Layout: [op, index slot, n, n+1 targets]. An index above n picks the last target, the default.
// For example, with n=2, index 0 uses pc[3], 1 uses pc[4], and 7 uses pc[5].
L_BrTable : {
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[1]]);
  std::uint32_t n = pc[2];
  if (i > n) i = n;
  JUMP(3 + i);
  NEXT();
}
L_Copy:
  fp[pc[1]] = fp[pc[2]];
  pc += 3;
  NEXT();
L_Copy128:
  // Low half first: a vector may move down by one slot, never up.
  fp[pc[1]] = fp[pc[2]];
  fp[pc[1] + 1] = fp[pc[2] + 1];
  pc += 3;
  NEXT();
// The two moves run in order, so the second one sees the first one's write if their slots overlap.
L_Copy2:
  fp[pc[1]] = fp[pc[2]];
  fp[pc[3]] = fp[pc[4]];
  pc += 5;
  NEXT();
// The 32-bit immediate is zero-extended, which leaves the upper half of the slot clear.
L_Const32:
  fp[pc[1]] = pc[2];
  pc += 3;
  NEXT();
// The low word comes first. For example, pc[2]=1 and pc[3]=2 give 0x0000000200000001.
L_Const64:
  fp[pc[1]] = static_cast<std::uint64_t>(pc[2]) | (static_cast<std::uint64_t>(pc[3]) << 32);
  pc += 4;
  NEXT();
// Layout: [op, dst, if-true, if-false, condition]. Only the low 32 bits of the condition are
// tested.
L_Select:
  fp[pc[1]] = static_cast<std::uint32_t>(fp[pc[4]]) != 0 ? fp[pc[2]] : fp[pc[3]];
  pc += 5;
  NEXT();
// globals holds pointers, so an imported global is read and written in the object it shares with
// its exporter.
L_GlobalGet:
  fp[pc[1]] = inst->globals[pc[2]]->value;
  pc += 3;
  NEXT();
L_GlobalSet:
  inst->globals[pc[1]]->value = fp[pc[2]];
  pc += 3;
  NEXT();
// Reached only by falling into a loop. Backward branches do this same work inside JUMP. pc[1] is
// the fuel cost of the straight-line run that follows.
L_LoopHeader:
  if (VQ_UNLIKELY(epoch.load(std::memory_order_relaxed) >= deadline) &&
      s.epoch_deadline_reached(deadline))
    TRAP(TrapKind::kEpochDeadline);
  if (VQ_UNLIKELY(fuel < static_cast<std::int64_t>(pc[1]))) TRAP(TrapKind::kOutOfFuel);
  fuel -= pc[1];
  pc += 2;
  NEXT();
// The whole run is charged before any of it executes, so a run that cannot be paid for traps
// before it has any effect. Fuel may reach exactly zero.
L_Fuel:
  if (VQ_UNLIKELY(fuel < static_cast<std::int64_t>(pc[1]))) TRAP(TrapKind::kOutOfFuel);
  fuel -= pc[1];
  pc += 2;
  NEXT();

// Layout: [op, function index, first argument slot]. The callee's frame starts at that slot, and
// execution resumes at pc+3.
L_Call:
  callee = inst->funcs[pc[1]];
  call_args = fp + pc[2];
  return_to = pc + 3;
  goto do_call;

// Layout: [op, type index, table, element-index slot, argument slot]. Table elements are raw
// FunctionObj pointer bits, with 0 as null. Types are compared by the engine's canonical id, so
// equal types from different modules match.
L_CallIndirect : {
  TableObj* table = inst->tables[pc[2]];
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[3]]);
  if (VQ_UNLIKELY(i >= table->elems.size())) TRAP(TrapKind::kUndefinedElement);
  callee = reinterpret_cast<FunctionObj*>(table->elems[i]);
  if (VQ_UNLIKELY(callee == nullptr)) TRAP(TrapKind::kUninitializedElement);
  if (VQ_UNLIKELY(callee->type_id != inst->module->type_ids[pc[1]])) {
    TRAP(TrapKind::kIndirectCallTypeMismatch);
  }
  call_args = fp + pc[4];
  return_to = pc + 5;
  goto do_call;
}

// Host callee: fuel is written back to the store first so the host sees what remains. Results land
// in place at call_args.
do_call:
  if (callee->instance == nullptr) {
    s.fuel = fuel;
    host_trap = call_host(store, inst, callee, call_args);
    if (host_trap) goto do_trap;
    if (return_to == nullptr) goto do_finish;
    // The host may have grown memory through its Caller, so the cached size is refreshed.
    if (inst) VQ_RELOAD_MEMORY();
    pc = return_to;
    NEXT();
  }
  {
    const CompiledFunc* cf = callee->compiled;
    // Both a free frame record and room on the stack for the callee's whole frame, starting at its
    // arguments, are required.
    if (VQ_UNLIKELY(frame == frames_end || call_args + cf->frame_slots > stack_end)) {
      TRAP(TrapKind::kCallStackExhausted);
    }
    if (VQ_UNLIKELY(epoch.load(std::memory_order_relaxed) >= deadline) &&
        s.epoch_deadline_reached(deadline))
      TRAP(TrapKind::kEpochDeadline);
    *frame++ = Frame{return_to, fp, inst};
    // Arguments are already in place, so the callee's frame simply starts at them and no copy is
    // made.
    fp = call_args;
    // Locals beyond the parameters start at zero. Slots past num_locals are scratch and are not
    // cleared.
    std::fill(fp + cf->num_params, fp + cf->num_locals, std::uint64_t{0});
    // A call into another instance switches the instance and memory 0.
    if (callee->instance != inst) {
      inst = callee->instance;
      VQ_RELOAD_MEMORY();
    }
    pc = callee->code;
    NEXT();
  }

// Tail calls: the arguments move down to the start of the current frame, which the callee
// then takes over; no frame is pushed, so endless tail recursion runs in constant space.
L_ReturnCall:
  callee = inst->funcs[pc[1]];
  call_args = fp + pc[2];
  goto do_tail_call;

L_ReturnCallIndirect : {
  TableObj* table = inst->tables[pc[2]];
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[3]]);
  if (VQ_UNLIKELY(i >= table->elems.size())) TRAP(TrapKind::kUndefinedElement);
  callee = reinterpret_cast<FunctionObj*>(table->elems[i]);
  if (VQ_UNLIKELY(callee == nullptr)) TRAP(TrapKind::kUninitializedElement);
  if (VQ_UNLIKELY(callee->type_id != inst->module->type_ids[pc[1]])) {
    TRAP(TrapKind::kIndirectCallTypeMismatch);
  }
  call_args = fp + pc[4];
  goto do_tail_call;
}

// The regions may overlap, so memmove is used. For example, with fp at slot 100 and 3 arguments at
// 105, the arguments move to 100..102.
do_tail_call : {
  const std::uint32_t nargs = slot_count(callee->type.params);
  if (call_args != fp) std::memmove(fp, call_args, nargs * sizeof(std::uint64_t));
  // A host tail callee writes its results at fp. The current function then returns as if it had
  // produced them.
  if (callee->instance == nullptr) {
    s.fuel = fuel;
    host_trap = call_host(store, inst, callee, fp);
    if (host_trap) goto do_trap;
    goto L_Return;
  }
  const CompiledFunc* cf = callee->compiled;
  // No frame is pushed, so only stack room is checked and the call depth stays the same.
  if (VQ_UNLIKELY(fp + cf->frame_slots > stack_end)) TRAP(TrapKind::kCallStackExhausted);
  if (VQ_UNLIKELY(epoch.load(std::memory_order_relaxed) >= deadline) &&
      s.epoch_deadline_reached(deadline))
    TRAP(TrapKind::kEpochDeadline);
  std::fill(fp + cf->num_params, fp + cf->num_locals, std::uint64_t{0});
  if (callee->instance != inst) {
    inst = callee->instance;
    VQ_RELOAD_MEMORY();
  }
  pc = callee->code;
  NEXT();
}

// Vector instructions and accesses to memories other than memory 0 run out of line.
L_Simd : {
  // Returns 0 on success; any other value is the TrapKind to raise. Every vector instruction is a
  // fixed kSimdWords long.
  const std::uint32_t tk = exec_simd(inst, pc, fp);
  if (VQ_UNLIKELY(tk != 0)) TRAP(static_cast<TrapKind>(tk));
  pc += kSimdWords;
  NEXT();
}
L_MemoryN : {
  const std::uint32_t tk = exec_memory_n(inst, pc, fp);
  if (VQ_UNLIKELY(tk != 0)) TRAP(static_cast<TrapKind>(tk));
  VQ_RELOAD_MEMORY();  // memory 0 may be imported again under another index, and grown
  pc += kMemoryNWords;
  NEXT();
}

// A pop that yields a null return pc is the bottom frame. fp is then back at stack_begin, where
// do_finish reads the results.
L_Return : {
  --frame;
  pc = frame->return_pc;
  fp = frame->fp;
  if (pc == nullptr) goto do_finish;
  if (frame->instance != inst) {
    inst = frame->instance;
    VQ_RELOAD_MEMORY();
  }
  NEXT();
}

// --- memory --------------------------------------------------------------------------------
#define VQ_LOAD(name, T, expr)                                                                    \
  L_##name : {                                                                                    \
    std::uint64_t ea = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc[2]])) + pc[3]; \
    if (VQ_UNLIKELY(ea + sizeof(T) > mem_size)) TRAP(TrapKind::kMemoryOutOfBounds);               \
    T v;                                                                                          \
    std::memcpy(&v, mem + ea, sizeof(T));                                                         \
    fp[pc[1]] = (expr);                                                                           \
    pc += 4;                                                                                      \
    NEXT();                                                                                       \
  }                                                                                               \
  L_##name##Add : {                                                                               \
    std::uint32_t sum =                                                                           \
        static_cast<std::uint32_t>(fp[pc[3]]) + static_cast<std::uint32_t>(fp[pc[4]]);            \
    fp[pc[2]] = sum;                                                                              \
    std::uint64_t ea = static_cast<std::uint64_t>(sum) + pc[5];                                   \
    if (VQ_UNLIKELY(ea + sizeof(T) > mem_size)) TRAP(TrapKind::kMemoryOutOfBounds);               \
    T v;                                                                                          \
    std::memcpy(&v, mem + ea, sizeof(T));                                                         \
    fp[pc[1]] = (expr);                                                                           \
    pc += 6;                                                                                      \
    NEXT();                                                                                       \
  }                                                                                               \
  L_##name##AddImm : {                                                                            \
    std::uint32_t sum = static_cast<std::uint32_t>(fp[pc[3]]) + pc[4];                            \
    fp[pc[2]] = sum;                                                                              \
    std::uint64_t ea = static_cast<std::uint64_t>(sum) + pc[5];                                   \
    if (VQ_UNLIKELY(ea + sizeof(T) > mem_size)) TRAP(TrapKind::kMemoryOutOfBounds);               \
    T v;                                                                                          \
    std::memcpy(&v, mem + ea, sizeof(T));                                                         \
    fp[pc[1]] = (expr);                                                                           \
    pc += 6;                                                                                      \
    NEXT();                                                                                       \
  }
  // Each load form computes its effective address in 64 bits as a 32-bit address plus a 32-bit
  // offset, so the sum cannot wrap. For example, 0xFFFFFFFF + 8 = 0x100000007, which traps. The
  // Add forms first add two i32 values and keep the sum in pc[2], then load from it. Signed narrow
  // loads sign-extend to their result width, and 32-bit results leave the upper half zero.
  VQ_LOAD(LoadI32, std::uint32_t, v)
  VQ_LOAD(LoadI64, std::uint64_t, v)
  VQ_LOAD(Load8S32, std::int8_t, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
  VQ_LOAD(Load8S64, std::int8_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
  VQ_LOAD(Load8U, std::uint8_t, v)
  VQ_LOAD(Load16S32, std::int16_t, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
  VQ_LOAD(Load16S64, std::int16_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
  VQ_LOAD(Load16U, std::uint16_t, v)
  VQ_LOAD(Load32S64, std::int32_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
#undef VQ_LOAD

#define VQ_STORE(name, T)                                                                         \
  L_##name : {                                                                                    \
    std::uint64_t ea = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc[1]])) + pc[3]; \
    if (VQ_UNLIKELY(ea + sizeof(T) > mem_size)) TRAP(TrapKind::kMemoryOutOfBounds);               \
    T v = static_cast<T>(fp[pc[2]]);                                                              \
    std::memcpy(mem + ea, &v, sizeof(T));                                                         \
    pc += 4;                                                                                      \
    NEXT();                                                                                       \
  }
  VQ_STORE(Store8, std::uint8_t)
  // Operation then store: the result also goes to its slot, which may be a local.
#define VQ_BINOP_STORE(name, store)                                                               \
  L_##name##Then##store : {                                                                       \
    using In = decltype(operand_type(&num::name));                                                \
    TrapKind tk{};                                                                                \
    auto r = num::name(Slot<slot_type<In>()>::get(fp[pc[2]]),                                     \
                       Slot<slot_type<In>()>::get(fp[pc[3]]), tk);                                \
    std::uint64_t bits = Slot<slot_type<In>()>::put(r);                                           \
    std::uint64_t ea = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc[4]])) + pc[5]; \
    fp[pc[1]] = bits;                                                                             \
    constexpr std::size_t n = store_width(Op::k##store);                                          \
    if (VQ_UNLIKELY(ea + n > mem_size)) TRAP(TrapKind::kMemoryOutOfBounds);                       \
    std::memcpy(mem + ea, &bits, n);                                                              \
    pc += 6;                                                                                      \
    NEXT();                                                                                       \
  }
  VQ_BINOP_STORE_OPS(VQ_BINOP_STORE)
#undef VQ_BINOP_STORE
  VQ_STORE(Store16, std::uint16_t)
  VQ_STORE(Store32, std::uint32_t)
  VQ_STORE(Store64, std::uint64_t)
#undef VQ_STORE

L_MemorySize:
  // The page count comes from the cached size, which is refreshed after every grow.
  fp[pc[1]] = mem_size / kPageBytes;
  pc += 2;
  NEXT();
L_MemoryGrow : {
  // grow gives the old page count, or -1 when refused. Truncated to u32, -1 becomes 0xFFFFFFFF,
  // which is -1 as an i32.
  std::int64_t old = inst->memory0->grow(static_cast<std::uint32_t>(fp[pc[2]]));
  fp[pc[1]] = static_cast<std::uint32_t>(old);
  VQ_RELOAD_MEMORY();
  pc += 3;
  NEXT();
}
// A dropped segment counts as length 0, so only n = 0 with src = 0 passes. All bounds are checked
// in 64 bits before copying, so nothing is written partially.
L_MemoryInit : {
  std::uint32_t seg = pc[1];
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[2]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[3]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[4]]);
  const auto& bytes = inst->module->desc.datas[seg].bytes;
  std::uint64_t avail = inst->data_dropped[seg] ? 0 : bytes.size();
  if (src + n > avail || d + n > mem_size) TRAP(TrapKind::kMemoryOutOfBounds);
  if (n) std::memcpy(mem + d, bytes.data() + src, n);
  pc += 5;
  NEXT();
}
// Only a per-instance flag is set. The bytes stay in the shared module for other instances.
L_DataDrop:
  inst->data_dropped[pc[1]] = true;
  pc += 2;
  NEXT();
// memmove keeps overlapping copies correct in either direction.
L_MemoryCopy : {
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[1]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[2]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[3]]);
  if (src + n > mem_size || d + n > mem_size) TRAP(TrapKind::kMemoryOutOfBounds);
  if (n) std::memmove(mem + d, mem + src, n);
  pc += 4;
  NEXT();
}
L_MemoryFill : {
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[1]]);
  // Only the low byte of the value is used.
  auto v = static_cast<std::uint8_t>(fp[pc[2]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[3]]);
  if (d + n > mem_size) TRAP(TrapKind::kMemoryOutOfBounds);
  if (n) std::memset(mem + d, v, n);
  pc += 4;
  NEXT();
}

// --- tables and references -----------------------------------------------------------------
L_TableGet : {
  TableObj* t = inst->tables[pc[2]];
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[3]]);
  if (i >= t->elems.size()) TRAP(TrapKind::kTableOutOfBounds);
  fp[pc[1]] = t->elems[i];
  pc += 4;
  NEXT();
}
L_TableSet : {
  TableObj* t = inst->tables[pc[1]];
  std::uint32_t i = static_cast<std::uint32_t>(fp[pc[2]]);
  if (i >= t->elems.size()) TRAP(TrapKind::kTableOutOfBounds);
  t->elems[i] = fp[pc[3]];
  pc += 4;
  NEXT();
}
// inst->elems holds this instance's copy of each element segment. After elem.drop it is empty, so
// only n = 0 with src = 0 passes.
L_TableInit : {
  TableObj* t = inst->tables[pc[1]];
  const auto& seg = inst->elems[pc[2]];
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[3]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[4]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[5]]);
  if (src + n > seg.size() || d + n > t->elems.size()) TRAP(TrapKind::kTableOutOfBounds);
  std::copy_n(seg.begin() + static_cast<std::ptrdiff_t>(src), n,
              t->elems.begin() + static_cast<std::ptrdiff_t>(d));
  pc += 6;
  NEXT();
}
L_ElemDrop:
  // Clearing and shrinking releases the segment's storage. Later table.init calls see size 0.
  inst->elems[pc[1]].clear();
  inst->elems[pc[1]].shrink_to_fit();
  pc += 2;
  NEXT();
L_TableCopy : {
  TableObj* dt = inst->tables[pc[1]];
  TableObj* st = inst->tables[pc[2]];
  std::uint64_t d = static_cast<std::uint32_t>(fp[pc[3]]);
  std::uint64_t src = static_cast<std::uint32_t>(fp[pc[4]]);
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[5]]);
  if (src + n > st->elems.size() || d + n > dt->elems.size()) TRAP(TrapKind::kTableOutOfBounds);
  // memmove handles copies within one table whose ranges overlap.
  if (n) std::memmove(dt->elems.data() + d, st->elems.data() + src, n * sizeof(std::uint64_t));
  pc += 6;
  NEXT();
}
L_TableGrow : {
  TableObj* t = inst->tables[pc[2]];
  std::uint64_t init = fp[pc[3]];
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[4]]);
  // As with memory.grow, a refusal of -1 is stored as 0xFFFFFFFF.
  fp[pc[1]] = static_cast<std::uint32_t>(t->grow(n, init));
  pc += 5;
  NEXT();
}
L_TableSize:
  fp[pc[1]] = inst->tables[pc[2]]->elems.size();
  pc += 3;
  NEXT();
L_TableFill : {
  TableObj* t = inst->tables[pc[1]];
  std::uint64_t i = static_cast<std::uint32_t>(fp[pc[2]]);
  std::uint64_t v = fp[pc[3]];
  std::uint64_t n = static_cast<std::uint32_t>(fp[pc[4]]);
  if (i + n > t->elems.size()) TRAP(TrapKind::kTableOutOfBounds);
  std::fill_n(t->elems.begin() + static_cast<std::ptrdiff_t>(i), n, v);
  pc += 5;
  NEXT();
}
L_RefFunc:
  // A function reference is the FunctionObj pointer's bits, and null is 0, which is what
  // ref.is_null tests.
  fp[pc[1]] = reinterpret_cast<std::uintptr_t>(inst->funcs[pc[2]]);
  pc += 3;
  NEXT();
L_RefIsNull:
  fp[pc[1]] = fp[pc[2]] == 0 ? 1u : 0u;
  pc += 3;
  NEXT();

// --- numeric -------------------------------------------------------------------------------
#define VQ_UNARY(code, name, in, out)                          \
  L_##name : {                                                 \
    TrapKind tk{};                                             \
    auto r = num::name(Slot<ValType::in>::get(fp[pc[2]]), tk); \
    if (VQ_UNLIKELY(tk != TrapKind{})) TRAP(tk);               \
    fp[pc[1]] = Slot<ValType::out>::put(r);                    \
    pc += 3;                                                   \
    NEXT();                                                    \
  }
  // Numeric handlers convert raw slot bits through Slot<>, call the num:: function and raise any
  // trap it reports in tk, such as a division by zero. Immediate forms sign-extend a 32-bit right
  // operand for 64-bit ops. Compare-branches test the low 32 bits and branch through JUMP.
  VQ_WASM_UNARY_OPS(VQ_UNARY)
#undef VQ_UNARY

#define VQ_BINARY(code, name, in, out)                                                            \
  L_##name : {                                                                                    \
    TrapKind tk{};                                                                                \
    auto r = num::name(Slot<ValType::in>::get(fp[pc[2]]), Slot<ValType::in>::get(fp[pc[3]]), tk); \
    if (VQ_UNLIKELY(tk != TrapKind{})) TRAP(tk);                                                  \
    fp[pc[1]] = Slot<ValType::out>::put(r);                                                       \
    pc += 4;                                                                                      \
    NEXT();                                                                                       \
  }
  VQ_WASM_BINARY_OPS(VQ_BINARY)
#undef VQ_BINARY

  // Right operand immediate: 32 bits, sign-extended for 64-bit operations.
#define VQ_IMM(name)                                                                      \
  L_##name##Imm : {                                                                       \
    TrapKind tk{};                                                                        \
    using A = decltype(operand_type(&num::name));                                         \
    auto a = static_cast<A>(fp[pc[2]]);                                                   \
    auto b = static_cast<A>(static_cast<std::int64_t>(static_cast<std::int32_t>(pc[3]))); \
    fp[pc[1]] = num::name(a, b, tk);                                                      \
    pc += 4;                                                                              \
    NEXT();                                                                               \
  }
  VQ_IMM_BINARY_OPS(VQ_IMM)
#undef VQ_IMM

#define VQ_CMP_BR(name)                                                                         \
  L_Br##name : {                                                                                \
    TrapKind tk{};                                                                              \
    if (num::name(static_cast<std::uint32_t>(fp[pc[1]]), static_cast<std::uint32_t>(fp[pc[2]]), \
                  tk)) {                                                                        \
      JUMP(3);                                                                                  \
    } else {                                                                                    \
      pc += 4;                                                                                  \
    }                                                                                           \
    NEXT();                                                                                     \
  }                                                                                             \
  L_Br##name##Imm : {                                                                           \
    TrapKind tk{};                                                                              \
    if (num::name(static_cast<std::uint32_t>(fp[pc[1]]), pc[2], tk)) {                          \
      JUMP(3);                                                                                  \
    } else {                                                                                    \
      pc += 4;                                                                                  \
    }                                                                                           \
    NEXT();                                                                                     \
  }
  VQ_CMP_BRANCH_OPS(VQ_CMP_BR)
#undef VQ_CMP_BR

do_trap:
  // Fuel is written back so fuel_remaining reports what was spent before the trap.
  s.fuel = fuel;
  if (host_trap) return host_trap;
  return make_trap(trap);

do_finish:
  // Results are read from the bottom frame at stack_begin into the caller's args buffer, which
  // held the parameters on entry.
  s.fuel = fuel;
  std::copy(fp, fp + slot_count(entry->type.results), args);
  return std::nullopt;

#undef NEXT
#undef TRAP
#undef REL
#undef JUMP
#undef VQ_RELOAD_MEMORY
}

}  // namespace

// Built once, on first use, by running the loop in publish mode. The values are handler offsets
// from the first label, in Op order.
const std::vector<std::int32_t>& dispatch_offsets() {
  static const std::vector<std::int32_t> offsets = [] {
    std::vector<std::int32_t> out;
    run(nullptr, nullptr, nullptr, &out);
    return out;
  }();
  return offsets;
}

// args supplies the parameter slots on entry and receives the result slots when the call returns
// normally.
std::optional<Trap> invoke(Store& store, FunctionObj* entry, std::uint64_t* args) {
  return run(&store, entry, args, nullptr);
}

}  // namespace velloquin::wasm
