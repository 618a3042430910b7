// x86-64 code generation from the internal code. Each internal instruction becomes a short
// sequence over the same frame slots the interpreter uses, so frames, results, traps and fuel
// are shared definitions rather than parallel ones.
//
// Registers while compiled code runs:
//   rbx  frame pointer (slot 0 of the current function)   rbp  the current InstanceData
//   r12  linear memory 0 base                              r13  its MemoryObj (size read live);
//                                                               scratch in guarded code
//   r14  remaining fuel                                    r15  the run's JitContext
// Frame slots a function uses most live in rsi, rdi, r8-r11 (and rdx in guarded code) and in
// xmm registers from xmm2 up, for the whole function (choose_registers).
// A call moves rbx to the callee's first argument slot; a call into another instance saves and
// reloads rbp, r12 and r13. A trap jumps to the trap exit, which restores the native stack
// pointer saved at entry, so traps leave from any depth without unwinding frame by frame.
//
// Memory accesses either compare against the size read through r13, or (guarded code) rely on
// the memory's guard region: a fault there is sent to the out-of-bounds trap (guard.hpp).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include "wasm/jit/jit.hpp"
#include "wasm/runtime.hpp"

#if defined(__x86_64__) || defined(_M_X64)

#include <atomic>

#include <cpuid.h>

#include "wasm/jit/abi.hpp"
#include "wasm/jit/guard.hpp"
#include "wasm/jit/helpers.hpp"
#include "wasm/simd.hpp"

// Offsets of fields in engine structs that generated code reads; none has virtual bases.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace velloquin::wasm::jit {
namespace {

using namespace Xbyak::util;  // register names
using Xbyak::Label;

// How an instruction uses a frame slot: directly as an integer operand, as a float (through
// fload, fsrc, fstore), or only moved whole (ld64, ld32, st64), which works from any register.
enum class Use : std::uint8_t { kInt, kFloat, kMove };

// The frame slots one instruction names (at most four).
struct Operands {
  std::pair<std::uint32_t, Use> at[4];
  std::size_t n = 0;
  const std::pair<std::uint32_t, Use>* begin() const { return at; }
  const std::pair<std::uint32_t, Use>* end() const { return at + n; }
};

constexpr int kFrameAdjust = 8 + Abi::kShadow;  // keeps rsp 16-aligned inside a function

// Which frame slots a function keeps in registers: a direct index for the lookups every
// operand makes, and the pairs in slot order for spills and reloads. Reused from function to
// function, so compiling allocates nothing per instruction.
class SlotRegs {
 public:
  int get(std::uint32_t s) const { return s < index_.size() ? index_[s] : -1; }
  bool has(std::uint32_t s) const { return get(s) >= 0; }
  void set(std::uint32_t s, std::size_t r) {
    if (s >= index_.size()) index_.resize(s + 1, -1);
    index_[s] = static_cast<std::int8_t>(r);
    pairs_.emplace_back(s, r);
    std::sort(pairs_.begin(), pairs_.end());
  }
  void clear() {
    for (const auto& [s, r] : pairs_) index_[s] = -1;
    pairs_.clear();
  }
  std::vector<std::pair<std::uint32_t, std::size_t>>::const_iterator begin() const {
    return pairs_.begin();
  }
  std::vector<std::pair<std::uint32_t, std::size_t>>::const_iterator end() const {
    return pairs_.end();
  }

 private:
  std::vector<std::int8_t> index_;
  std::vector<std::pair<std::uint32_t, std::size_t>> pairs_;
};
struct Weight {
  std::uint64_t total = 0, as_int = 0, as_float = 0;
};
// choose_registers' working storage, kept to be reused.
struct Scratch {
  std::vector<std::int32_t> depth;
  std::vector<Weight> weight;
  std::vector<std::uint64_t> vector_weight;
  std::vector<std::uint8_t> scalar;
  std::vector<std::uint32_t> vector_slots, scalar_slots;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ints, floats, vectors;
} scratch_;

class Code final : public JitCode, public Xbyak::CodeGenerator {
 public:
  // With a registration, memory accesses leave bounds to guard regions.
  // The buffer starts at `size_hint` bytes and grows (by copying) past that; pages never
  // written are never touched.
  Code(std::optional<guard::Registration> guard, std::size_t size_hint)
      : Xbyak::CodeGenerator(size_hint, Xbyak::AutoGrow), guard_(std::move(guard)) {
    setDefaultJmpNEAR(true);
  }

  const void* entry(std::size_t i) const override { return getCode() + entries_[i]; }
  std::size_t code_bytes() const override { return getSize(); }
  bool guarded() const override { return guard_.has_value(); }

  using EnterFn = std::uint32_t (*)(JitContext*, FunctionObj*, std::uint64_t*);
  EnterFn enter() const { return reinterpret_cast<EnterFn>(const_cast<std::uint8_t*>(getCode())); }

  void generate(const ModuleDesc& m, const CompiledCode& cc);

 private:
  // --- addressing ---------------------------------------------------------------------------
  // A frame slot as an operand: its register while the function keeps it in one, else memory.
  struct Opnd {
    std::optional<Xbyak::Address> mem;
    Xbyak::Reg reg;
    operator const Xbyak::Operand&() const {  // NOLINT(google-explicit-constructor)
      return mem ? static_cast<const Xbyak::Operand&>(*mem)
                 : static_cast<const Xbyak::Operand&>(reg);
    }
  };
  Xbyak::Address mem64(std::uint32_t s) const {
    return qword[rbx + static_cast<std::size_t>(s) * 8];
  }
  const Xbyak::Reg64* reg_of(std::uint32_t s) const {
    const int r = regs_.get(s);
    return r < 0 ? nullptr : &kAllocatable[r];
  }
  const Xbyak::Xmm* vreg_of(std::uint32_t s) const {
    const int r = vregs_.get(s);
    return r < 0 ? nullptr : &kXmmAllocatable[r];
  }
  const Xbyak::Xmm* xreg_of(std::uint32_t s) const {
    const int r = xregs_.get(s);
    return r < 0 ? nullptr : &kXmmAllocatable[r];
  }
  // Integer reads and writes of whole slots, whatever holds them.
  void ld64(const Xbyak::Reg64& r, std::uint32_t s) {
    if (const Xbyak::Xmm* x = xreg_of(s)) {
      movq(r, *x);
    } else {
      mov(r, slot(s));
    }
  }
  void ld32(const Xbyak::Reg32& r, std::uint32_t s) {
    if (const Xbyak::Xmm* x = xreg_of(s)) {
      movd(r, *x);
    } else {
      mov(r, slot32(s));
    }
  }
  void st64(std::uint32_t s, const Xbyak::Reg64& r) {
    if (const Xbyak::Xmm* x = xreg_of(s)) {
      movq(*x, r);
    } else {
      mov(slot(s), r);
    }
  }
  // Operands read directly by integer instructions. In guarded code a slot kept in an xmm
  // register is copied to r13 (free there, as no access reads the memory's size) right before
  // the instruction; elsewhere choose_registers keeps such slots to float and plain-move uses.
  // Each operand is used before the next one is asked for, so one scratch register suffices.
  Opnd slot(std::uint32_t s) {
    if (const Xbyak::Xmm* x = xreg_of(s)) {
      if (!guard_) throw std::logic_error("integer use of a slot kept in an xmm register");
      movq(r13, *x);
      return {std::nullopt, r13};
    }
    if (const Xbyak::Reg64* r = reg_of(s)) return {std::nullopt, *r};
    return {mem64(s), Xbyak::Reg()};
  }
  Opnd slot32(std::uint32_t s) {
    if (const Xbyak::Xmm* x = xreg_of(s)) {
      if (!guard_) throw std::logic_error("integer use of a slot kept in an xmm register");
      movd(r13d, *x);
      return {std::nullopt, r13d};
    }
    if (const Xbyak::Reg64* r = reg_of(s)) return {std::nullopt, r->cvt32()};
    return {dword[rbx + static_cast<std::size_t>(s) * 8], Xbyak::Reg()};
  }
  // Float operands: loads into and stores from an xmm register, and a source operand for
  // arithmetic (memory, or xmm1 loaded from the slot's register).
  void fload(const Xbyak::Xmm& x, std::uint32_t s, bool f64) {
    if (const Xbyak::Xmm* xr = xreg_of(s)) {
      if (xr->getIdx() != x.getIdx()) movaps(x, *xr);
    } else if (const Xbyak::Reg64* r = reg_of(s)) {
      f64 ? movq(x, *r) : movd(x, r->cvt32());
    } else {
      f64 ? movsd(x, mem64(s)) : movss(x, dword[rbx + static_cast<std::size_t>(s) * 8]);
    }
  }
  Opnd fsrc(std::uint32_t s, bool f64) {
    if (const Xbyak::Xmm* xr = xreg_of(s)) return {std::nullopt, *xr};
    if (reg_of(s) != nullptr) {
      fload(xmm1, s, f64);
      return {std::nullopt, xmm1};
    }
    return f64 ? slot(s) : slot32(s);
  }
  void fstore(std::uint32_t s, const Xbyak::Xmm& x, bool f64) {
    if (const Xbyak::Xmm* xr = xreg_of(s)) {
      if (xr->getIdx() != x.getIdx()) movaps(*xr, x);
    } else if (const Xbyak::Reg64* r = reg_of(s)) {
      f64 ? movq(*r, x) : movd(r->cvt32(), x);
    } else if (f64) {
      movsd(mem64(s), x);
    } else {
      movd(eax, x);
      mov(mem64(s), rax);
    }
  }
  // Registers hold slots only between calls: everything goes to memory before anything that
  // calls out (the callee or helper reads the frame, and may use the same registers).
  void spill() {
    for (const auto& [s, r] : regs_) mov(mem64(s), kAllocatable[r]);
    for (const auto& [s, r] : xregs_) movq(mem64(s), kXmmAllocatable[r]);
    // Other vector registers are written through (choose_registers): memory is current.
    for (std::uint32_t s : exclusive_) {
      if (const Xbyak::Xmm* x = vreg_of(s))
        movdqu(xword[rbx + static_cast<std::size_t>(s) * 8], *x);
    }
  }
  void reload() {
    for (const auto& [s, r] : regs_) mov(kAllocatable[r], mem64(s));
    for (const auto& [s, r] : xregs_) movq(kXmmAllocatable[r], mem64(s));
    for (const auto& [s, r] : vregs_)
      movdqu(kXmmAllocatable[r], xword[rbx + static_cast<std::size_t>(s) * 8]);
  }
  void choose_registers(const std::uint32_t* code, std::uint32_t begin, std::uint32_t end,
                        const CompiledFunc& f);
  // After a vector was written to slots s and s+1 in memory: scalar registers of those slots
  // take the new halves, so every register copy agrees with memory and a later spill of a
  // scalar register cannot overwrite the vector there.
  void sync_halves(std::uint32_t s, const Xbyak::Xmm& x) {
    if (const Xbyak::Reg64* r = reg_of(s)) movq(*r, x);
    if (const Xbyak::Reg64* r = reg_of(s + 1)) pextrq(*r, x, 1);
    if (const Xbyak::Xmm* r = xreg_of(s)) movq(*r, x);
    if (const Xbyak::Xmm* r = xreg_of(s + 1)) pshufd(*r, x, 0xEE);
  }
  Xbyak::Address ctx(std::size_t off) { return qword[r15 + off]; }

  void call_fn(const void* fn) {
    mov(rax, reinterpret_cast<std::uint64_t>(fn));
    call(rax);
  }

  Label& trap_label(TrapKind k) { return trap_labels_[static_cast<std::size_t>(k)]; }

  // --- jumps ----------------------------------------------------------------------------------
  // Jumps inside and between functions are encoded here rather than through Xbyak labels: a
  // target is a position in the internal code or an offset in the buffer, forward jumps are
  // patched when their target is placed, and no jump costs a hash lookup or an allocation.
  // kJmp stands for the unconditional jump, the rest are x86 condition codes.
  enum Cc : std::uint8_t {
    kCcB = 0x2,
    kCcAE = 0x3,
    kCcE = 0x4,
    kCcNE = 0x5,
    kCcBE = 0x6,
    kCcA = 0x7,
    kCcL = 0xC,
    kCcGE = 0xD,
    kCcLE = 0xE,
    kCcG = 0xF,
    kJmp = 0xFF,
  };
  // The opcode of a jump with a 32-bit displacement; returns where the displacement goes.
  std::uint32_t jump_rel32(std::uint8_t cc) {
    if (cc == kJmp) {
      db(0xE9);
    } else {
      db(0x0F);
      db(0x80 | cc);
    }
    const auto at = static_cast<std::uint32_t>(getSize());
    dd(0);
    return at;
  }
  void patch_rel32(std::uint32_t at, std::size_t dest) {
    rewrite(at, static_cast<std::uint32_t>(static_cast<std::int64_t>(dest) - (at + 4)), 4);
  }
  // A jump to code already emitted at buffer offset `dest`: short when it reaches.
  void jump_back(std::uint8_t cc, std::size_t dest) {
    const auto here = static_cast<std::int64_t>(getSize());
    const std::int64_t near8 = static_cast<std::int64_t>(dest) - (here + 2);
    if (near8 >= -128) {
      db(cc == kJmp ? 0xEB : 0x70 | cc);
      db(static_cast<std::uint8_t>(near8));
      return;
    }
    patch_rel32(jump_rel32(cc), dest);
  }
  void call_back(std::size_t dest) {
    db(0xE8);
    const auto at = static_cast<std::uint32_t>(getSize());
    dd(0);
    patch_rel32(at, dest);
  }
  void jump_trap(std::uint8_t cc, TrapKind k) {
    jump_back(cc, trap_offsets_[static_cast<std::size_t>(k)]);
  }
  // To a position of the current function's internal code.
  void jump_to(std::uint8_t cc, std::uint32_t target) {
    if (target - begin_ >= pos_offsets_.size())
      throw std::logic_error("branch out of its function");
    if (target <= pos_) return jump_back(cc, pos_offsets_[target - begin_]);
    fixups_.push_back({jump_rel32(cc), 0, target});
  }
  // To the start of defined function f (a call, or a tail call's jump).
  void to_function(bool call, std::uint32_t f) {
    if (entries_[f] != kNoEntry) {
      call ? call_back(entries_[f]) : jump_back(kJmp, entries_[f]);
      return;
    }
    db(call ? 0xE8 : 0xE9);
    call_fixups_.emplace_back(static_cast<std::uint32_t>(getSize()), f);
    dd(0);
  }

  void emit_runtime();
  void emit_function(const ModuleDesc& m, const CompiledCode& cc, std::size_t index);
  void emit_op(const std::uint32_t* pc, std::uint32_t pos);
  void emit_epoch_check();
  void emit_fuel(std::uint32_t amount);
  void emit_binary(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b);
  bool emit_binary_in_place(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b);
  bool emit_float_in_place(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b);
  void emit_binary_imm(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t imm);
  void emit_unary(Op op, std::uint32_t dst, std::uint32_t a);
  void emit_num_call(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b, bool b_is_imm);
  // Leaves the effective address's base offset in rax after checking [ea, ea + width).
  void emit_address(std::uint32_t addr_slot, std::uint32_t offset, std::uint32_t width);
  void emit_checked_ea(std::uint32_t offset, std::uint32_t width);  // address already in eax
  Xbyak::RegExp mem_at(std::uint32_t offset);
  // `index` holds the zero-extended address (rax unless given).
  void emit_load_from_ea(Op load, std::uint32_t dst, std::uint32_t offset,
                         const Xbyak::Reg64& index = Xbyak::util::rax);
  void emit_load(Op load, std::uint32_t dst, std::uint32_t addr, std::uint32_t offset);
  void emit_store(Op store, std::uint32_t addr, std::uint32_t value, std::uint32_t offset);
  void emit_call(const std::uint32_t* pc);
  void emit_tail_call(const std::uint32_t* pc);
  bool emit_simd_inline(const std::uint32_t* pc);
  void emit_helper_call(const std::uint32_t* pc, MiscHelper fn);
  void emit_jump_to(std::uint32_t target);

  // The last one, rdx, only in guarded code: elsewhere bounds checks use it as scratch. A
  // division, which needs rdx, parks the slot's value in r13 (scratch in guarded code).
  static inline const Xbyak::Reg64 kAllocatable[] = {
      Xbyak::util::rsi, Xbyak::util::rdi, Xbyak::util::r8, Xbyak::util::r9,
      Xbyak::util::r10, Xbyak::util::r11, Xbyak::util::rdx};
  static constexpr std::size_t kUnguardedAllocatable = 6;
  bool rdx_held_ = false;  // a slot of the current function lives in rdx
  // Volatile in both conventions (Windows x64 preserves xmm6 and up).
#if defined(_WIN32)
  static inline const Xbyak::Xmm kXmmAllocatable[] = {Xbyak::util::xmm2, Xbyak::util::xmm3,
                                                      Xbyak::util::xmm4, Xbyak::util::xmm5};
#else
  static inline const Xbyak::Xmm kXmmAllocatable[] = {
      Xbyak::util::xmm2,  Xbyak::util::xmm3,  Xbyak::util::xmm4,  Xbyak::util::xmm5,
      Xbyak::util::xmm6,  Xbyak::util::xmm7,  Xbyak::util::xmm8,  Xbyak::util::xmm9,
      Xbyak::util::xmm10, Xbyak::util::xmm11, Xbyak::util::xmm12, Xbyak::util::xmm13,
      Xbyak::util::xmm14, Xbyak::util::xmm15};
#endif
  SlotRegs regs_;                         // slot -> index in kAllocatable
  SlotRegs xregs_;                        // slot -> index in kXmmAllocatable
  SlotRegs vregs_;                        // a vector's first slot -> kXmmAllocatable
  std::vector<std::uint32_t> exclusive_;  // vectors in vregs_ not written through, in order
  bool written_through(std::uint32_t s) const {
    return !vregs_.has(s) || !std::binary_search(exclusive_.begin(), exclusive_.end(), s);
  }
  static constexpr std::size_t kNoEntry = ~std::size_t{0};
  std::vector<std::size_t> entries_;
  // Forward references: a 32-bit field at `at` gets (offset of `target`) - `base`, where base
  // 0 stands for the end of the field (a jump's displacement).
  struct Fixup {
    std::uint32_t at;
    std::uint32_t base;
    std::uint32_t target;
  };
  std::vector<Fixup> fixups_;                                         // to internal positions
  std::vector<std::pair<std::uint32_t, std::uint32_t>> call_fixups_;  // to functions
  std::vector<std::uint32_t> pos_offsets_;  // buffer offset of each position emitted so far
  std::uint32_t begin_ = 0;                 // the current function's first position
  std::uint32_t pos_ = 0;                   // the position being emitted
  std::size_t trap_offsets_[16] = {};
  std::size_t trap_from_ctx_offset_ = 0;
  std::size_t trap_exit_offset_ = 0;
  std::size_t call_any_offset_ = 0;
  std::size_t epoch_wait_offset_ = 0;
  Label trap_labels_[16];
  Label trap_from_ctx_;
  Label trap_exit_;
  Label call_any_;
  Label epoch_wait_;
  // The current function's epoch checks: the displacement of the jump to each one's slow path,
  // and where it resumes.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> epoch_slow_;
  std::uint32_t num_imported_ = 0;
  std::uint32_t num_results_ = 0;
  std::vector<std::uint32_t> tail_params_;  // parameter slots of each defined function
  const std::vector<FuncType>* types_ = nullptr;
  std::optional<guard::Registration> guard_;
};

// --- runtime stubs ----------------------------------------------------------------------------

void Code::emit_runtime() {
  // std::uint32_t enter(JitContext* ctx, FunctionObj* f, std::uint64_t* fp)
  Label exit;
  push(rbx);
  push(rbp);
  push(r12);
  push(r13);
  push(r14);
  push(r15);
  if (Abi::kSaveRdiRsi) {
    push(rdi);
    push(rsi);
  }
  sub(rsp, 8);
  mov(r15, Abi::arg(0));
  mov(rax, Abi::arg(1));
  mov(rbx, Abi::arg(2));
  mov(ctx(offsetof(JitContext, saved_rsp)), rsp);
  mov(r14, ctx(offsetof(JitContext, fuel)));
  call(call_any_);
  xor_(eax, eax);
  L(exit);
  mov(ctx(offsetof(JitContext, fuel)), r14);
  add(rsp, 8);
  if (Abi::kSaveRdiRsi) {
    pop(rsi);
    pop(rdi);
  }
  pop(r15);
  pop(r14);
  pop(r13);
  pop(r12);
  pop(rbp);
  pop(rbx);
  ret();

  // Trap exit: eax holds the trap code.
  trap_exit_offset_ = getSize();
  L(trap_exit_);
  mov(rsp, ctx(offsetof(JitContext, saved_rsp)));
  jmp(exit);
  trap_from_ctx_offset_ = getSize();
  L(trap_from_ctx_);
  mov(eax, dword[r15 + offsetof(JitContext, trap)]);
  jmp(trap_exit_);
  for (std::uint32_t k = 1; k < 16; ++k) {
    trap_offsets_[k] = getSize();
    L(trap_labels_[k]);
    mov(eax, k);
    jmp(trap_exit_);
  }

  // call_any: rax = FunctionObj*, rbx = the callee's frame. Wasm functions of any instance go
  // through their machine code; host functions through call_host.
  Label host, no_memory;
  call_any_offset_ = getSize();
  L(call_any_);
  mov(rcx, qword[rax + offsetof(FunctionObj, jit_entry)]);
  test(rcx, rcx);
  jz(host);
  push(rbp);
  push(r12);
  push(r13);
  mov(rbp, qword[rax + offsetof(FunctionObj, instance)]);
  mov(r13, qword[rbp + offsetof(InstanceData, memory0)]);
  xor_(r12d, r12d);
  test(r13, r13);
  jz(no_memory);
  mov(r12, qword[r13 + offsetof(MemoryObj, data)]);
  L(no_memory);
  call(rcx);
  pop(r13);
  pop(r12);
  pop(rbp);
  ret();
  L(host);
  sub(rsp, kFrameAdjust);
  mov(ctx(offsetof(JitContext, fuel)), r14);
  mov(Abi::arg(1), rax);
  mov(Abi::arg(0), r15);
  mov(Abi::arg(2), rbx);
  mov(Abi::arg(3), rbp);
  call_fn(reinterpret_cast<const void*>(&call_host));
  add(rsp, kFrameAdjust);
  test(eax, eax);
  jnz(trap_exit_);
  ret();

  // epoch_wait: called from an epoch check that read the word at or past the deadline, which
  // is also how a paused store looks. It may wait for a long time inside C++, so it keeps
  // every register a function can hold live at a check (allocated general and xmm registers,
  // and the scratch ones for good measure) whatever the convention preserves, and aligns the
  // stack itself instead of trusting the caller's depth. Returns when the run goes on.
  epoch_wait_offset_ = getSize();
  L(epoch_wait_);
  static const Xbyak::Reg64 kSaved[] = {rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11, rbx};
  for (const auto& r : kSaved) push(r);
  mov(rbx, rsp);
  and_(rsp, static_cast<std::uint32_t>(-16));  // sign-extended: clears the low four bits
  constexpr int kXmmBytes = 16 * 16;
  sub(rsp, kXmmBytes + Abi::kShadow);
  auto xmm_save = [&](int i) { return ptr[rsp + static_cast<std::size_t>(Abi::kShadow + i * 16)]; };
  for (int i = 0; i < 16; ++i) movdqu(xmm_save(i), Xbyak::Xmm(i));
  mov(Abi::arg(0), r15);
  call_fn(reinterpret_cast<const void*>(&epoch_reached));
  test(eax, eax);  // nothing below changes the flags
  for (int i = 0; i < 16; ++i) movdqu(Xbyak::Xmm(i), xmm_save(i));
  mov(rsp, rbx);
  for (auto it = std::rbegin(kSaved); it != std::rend(kSaved); ++it) pop(*it);
  jnz(trap_label(TrapKind::kEpochDeadline));  // the trap exit resets the stack itself
  ret();
}

// --- budgets ----------------------------------------------------------------------------------

// The hot part is one load, compare and branch; the rest (a pause, or the deadline) is out of
// line at the end of the function.
void Code::emit_epoch_check() {
  mov(rax, ctx(offsetof(JitContext, epoch)));
  mov(rax, qword[rax]);
  cmp(rax, ctx(offsetof(JitContext, deadline)));
  const std::uint32_t slow = jump_rel32(kCcAE);
  epoch_slow_.emplace_back(slow, static_cast<std::uint32_t>(getSize()));
}

void Code::emit_fuel(std::uint32_t amount) {
  if (amount == 0) return;  // fuel never goes negative, so a zero charge cannot fail
  if (amount <= 0x7FFFFFFFu) {
    cmp(r14, amount);
    jump_trap(kCcL, TrapKind::kOutOfFuel);
    sub(r14, amount);
  } else {
    mov(eax, amount);
    cmp(r14, rax);
    jump_trap(kCcL, TrapKind::kOutOfFuel);
    sub(r14, rax);
  }
}

// --- memory -----------------------------------------------------------------------------------

void Code::emit_checked_ea(std::uint32_t offset, std::uint32_t width) {
  if (guard_) {
    // rax is a zero-extended 32-bit index: with the offset and width it stays inside the
    // reservation, and whatever lies past the accessible pages faults.
    if (offset > 0x7FFFFFFFu) {
      mov(ecx, offset);
      add(rax, rcx);
    }
    return;
  }
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + width;
  if (end <= 0x7FFFFFFFu) {
    lea(rdx, qword[rax + static_cast<std::size_t>(end)]);
  } else {
    mov(rdx, end);
    add(rdx, rax);
  }
  cmp(rdx, qword[r13 + offsetof(MemoryObj, size)]);
  jump_trap(kCcA, TrapKind::kMemoryOutOfBounds);
  if (offset > 0x7FFFFFFFu) {
    mov(ecx, offset);
    add(rax, rcx);
  }
}

Xbyak::RegExp Code::mem_at(std::uint32_t offset) {
  if (offset > 0x7FFFFFFFu) return r12 + rax;
  return r12 + rax + static_cast<std::size_t>(offset);
}

void Code::emit_address(std::uint32_t addr_slot, std::uint32_t offset, std::uint32_t width) {
  ld32(eax, addr_slot);
  emit_checked_ea(offset, width);
}

std::uint32_t load_width(Op op) {
  switch (op) {
    case Op::kLoadI64:
      return 8;
    case Op::kLoadI32:
    case Op::kLoad32S64:
      return 4;
    case Op::kLoad16S32:
    case Op::kLoad16S64:
    case Op::kLoad16U:
      return 2;
    default:
      return 1;
  }
}

std::uint32_t store_width(Op op) {
  switch (op) {
    case Op::kStore64:
      return 8;
    case Op::kStore32:
      return 4;
    case Op::kStore16:
      return 2;
    default:
      return 1;
  }
}

void Code::emit_load_from_ea(Op load, std::uint32_t dst, std::uint32_t offset,
                             const Xbyak::Reg64& index) {
  const Xbyak::RegExp at = index.getIdx() == rax.getIdx()
                               ? mem_at(offset)
                               : r12 + index + static_cast<std::size_t>(offset);
  if (const Xbyak::Xmm* x = xreg_of(dst);
      x != nullptr && (load == Op::kLoadI64 || load == Op::kLoadI32)) {
    load == Op::kLoadI64 ? movsd(*x, qword[at]) : movss(*x, dword[at]);
    return;
  }
  const Xbyak::Reg64* r = reg_of(dst);
  const Xbyak::Reg64 t = r != nullptr ? *r : rcx;
  switch (load) {
    case Op::kLoadI32:
      mov(t.cvt32(), dword[at]);
      break;
    case Op::kLoadI64:
      mov(t, qword[at]);
      break;
    case Op::kLoad8S32:
      movsx(t.cvt32(), byte[at]);
      break;
    case Op::kLoad8S64:
      movsx(t, byte[at]);
      break;
    case Op::kLoad8U:
      movzx(t.cvt32(), byte[at]);
      break;
    case Op::kLoad16S32:
      movsx(t.cvt32(), word[at]);
      break;
    case Op::kLoad16S64:
      movsx(t, word[at]);
      break;
    case Op::kLoad16U:
      movzx(t.cvt32(), word[at]);
      break;
    case Op::kLoad32S64:
      movsxd(t, dword[at]);
      break;
    default:
      break;
  }
  if (r == nullptr) st64(dst, rcx);
}

void Code::emit_load(Op load, std::uint32_t dst, std::uint32_t addr, std::uint32_t offset) {
  emit_address(addr, offset, load_width(load));
  emit_load_from_ea(load, dst, offset);
}

void Code::emit_store(Op store, std::uint32_t addr, std::uint32_t value, std::uint32_t offset) {
  emit_address(addr, offset, store_width(store));
  const Xbyak::RegExp at = mem_at(offset);
  if (const Xbyak::Xmm* x = xreg_of(value);
      x != nullptr && (store == Op::kStore64 || store == Op::kStore32)) {
    store == Op::kStore64 ? movsd(qword[at], *x) : movss(dword[at], *x);
    return;
  }
  const Xbyak::Reg64* r = reg_of(value);
  const Xbyak::Reg64 v = r != nullptr ? *r : rcx;
  if (r == nullptr) ld64(rcx, value);
  switch (store) {
    case Op::kStore8:
      mov(byte[at], v.cvt8());
      break;
    case Op::kStore16:
      mov(word[at], v.cvt16());
      break;
    case Op::kStore32:
      mov(dword[at], v.cvt32());
      break;
    default:
      mov(qword[at], v);
      break;
  }
}

// --- numeric ----------------------------------------------------------------------------------

void Code::emit_num_call(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b,
                         bool b_is_imm) {
  NumHelper fn = num_helper(op);
  spill();
  mov(Abi::arg(0), mem64(a));
  if (b_is_imm) {
    mov(Abi::arg(1),
        static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(b))));
  } else {
    mov(Abi::arg(1), mem64(b));
  }
  mov(Abi::arg(2), r15);
  call_fn(reinterpret_cast<const void*>(fn));
  if (num_can_trap(op)) {
    cmp(dword[r15 + offsetof(JitContext, trap)], 0);
    jump_back(kCcNE, trap_from_ctx_offset_);
  }
  reload();
  st64(dst, rax);
}

// Integer compare-and-set: cc names the x86 condition for "a op b".
enum class Cond { kE, kNE, kL, kB, kG, kA, kLE, kBE, kGE, kAE };

std::optional<Cond> int_cond(Op op) {
  switch (op) {
    case Op::kI32Eq:
    case Op::kI64Eq:
    case Op::kI32EqImm:
    case Op::kI64EqImm:
      return Cond::kE;
    case Op::kI32Ne:
    case Op::kI64Ne:
    case Op::kI32NeImm:
    case Op::kI64NeImm:
      return Cond::kNE;
    case Op::kI32LtS:
    case Op::kI64LtS:
    case Op::kI32LtSImm:
    case Op::kI64LtSImm:
      return Cond::kL;
    case Op::kI32LtU:
    case Op::kI64LtU:
    case Op::kI32LtUImm:
    case Op::kI64LtUImm:
      return Cond::kB;
    case Op::kI32GtS:
    case Op::kI64GtS:
    case Op::kI32GtSImm:
    case Op::kI64GtSImm:
      return Cond::kG;
    case Op::kI32GtU:
    case Op::kI64GtU:
    case Op::kI32GtUImm:
    case Op::kI64GtUImm:
      return Cond::kA;
    case Op::kI32LeS:
    case Op::kI64LeS:
    case Op::kI32LeSImm:
    case Op::kI64LeSImm:
      return Cond::kLE;
    case Op::kI32LeU:
    case Op::kI64LeU:
    case Op::kI32LeUImm:
    case Op::kI64LeUImm:
      return Cond::kBE;
    case Op::kI32GeS:
    case Op::kI64GeS:
    case Op::kI32GeSImm:
    case Op::kI64GeSImm:
      return Cond::kGE;
    case Op::kI32GeU:
    case Op::kI64GeU:
    case Op::kI32GeUImm:
    case Op::kI64GeUImm:
      return Cond::kAE;
    default:
      return std::nullopt;
  }
}

bool is_i64(Op op) {
  switch (op) {
#define VQ_CASE(code, name, in, out) \
  case Op::k##name:                  \
    return ValType::in == ValType::kI64;
    VQ_WASM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(name)                                              \
  case Op::k##name##Imm:                                           \
    return Op::k##name >= Op::kI64Eq && Op::k##name <= Op::kI64GeU \
               ? true                                              \
               : (Op::k##name >= Op::kI64Add && Op::k##name <= Op::kI64Rotr);
    VQ_IMM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
    default:
      return false;
  }
}

// The plain operation behind an immediate form.
Op base_of_imm(Op op) {
  switch (op) {
#define VQ_CASE(name)    \
  case Op::k##name##Imm: \
    return Op::k##name;
    VQ_IMM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
    default:
      return op;
  }
}

// add/sub/and/or/xor/mul computed in the destination's register when it has one.
bool Code::emit_binary_in_place(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b) {
  const Xbyak::Reg64* d = reg_of(dst);
  if (d == nullptr || xreg_of(a) != nullptr || xreg_of(b) != nullptr) return false;
  const bool wide = is_i64(op);
  const Xbyak::Reg rd =
      wide ? static_cast<const Xbyak::Reg&>(*d) : static_cast<const Xbyak::Reg&>(d->cvt32());
  auto apply = [&](const Xbyak::Operand& src) {
    switch (op) {
      case Op::kI32Add:
      case Op::kI64Add:
        add(rd, src);
        break;
      case Op::kI32Sub:
      case Op::kI64Sub:
        sub(rd, src);
        break;
      case Op::kI32Mul:
      case Op::kI64Mul:
        imul(rd, src);
        break;
      case Op::kI32And:
      case Op::kI64And:
        and_(rd, src);
        break;
      case Op::kI32Or:
      case Op::kI64Or:
        or_(rd, src);
        break;
      default:
        xor_(rd, src);
        break;
    }
  };
  switch (op) {
    case Op::kI32Add:
    case Op::kI64Add:
    case Op::kI32Sub:
    case Op::kI64Sub:
    case Op::kI32Mul:
    case Op::kI64Mul:
    case Op::kI32And:
    case Op::kI64And:
    case Op::kI32Or:
    case Op::kI64Or:
    case Op::kI32Xor:
    case Op::kI64Xor:
      break;
    default:
      return false;
  }
  const Xbyak::Reg64* rb = reg_of(b);
  if (rb != nullptr && rb->getIdx() == d->getIdx()) {
    if (a == b) {  // x op x
      apply(rd);
      if (!wide) mov(rd, rd);  // keeps the upper half clear
      return true;
    }
    const bool commutes = op != Op::kI32Sub && op != Op::kI64Sub;
    if (!commutes) return false;
    apply(wide ? slot(a) : slot32(a));
    return true;
  }
  // A 32-bit operation clears the upper half itself, so a left operand already in place needs
  // no move.
  const Xbyak::Reg64* ra = reg_of(a);
  if (ra == nullptr || ra->getIdx() != d->getIdx()) mov(rd, wide ? slot(a) : slot32(a));
  apply(wide ? slot(b) : slot32(b));
  return true;
}

// Float arithmetic straight into the result's xmm register, when it has one. Where that is
// the right operand's register, addition and multiplication take their operands the other
// way round: the value is the same, and with two NaN operands the result is a NaN either way
// (its payload is not specified, and the interpreter's follows its C++ compiler's choice).
bool Code::emit_float_in_place(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b) {
  const Xbyak::Xmm* xd = xreg_of(dst);
  if (xd == nullptr) return false;
  const bool f64 = op == Op::kF64Add || op == Op::kF64Sub || op == Op::kF64Mul || op == Op::kF64Div;
  const Xbyak::Xmm* xb = xreg_of(b);
  if (xb != nullptr && xb->getIdx() == xd->getIdx() && a != b) {
    const bool commutes =
        op == Op::kF32Add || op == Op::kF32Mul || op == Op::kF64Add || op == Op::kF64Mul;
    if (!commutes) return false;
    std::swap(a, b);
  } else {
    fload(*xd, a, f64);
  }
  const Opnd src = fsrc(b, f64);
  switch (op) {
    case Op::kF32Add:
      addss(*xd, src);
      break;
    case Op::kF32Sub:
      subss(*xd, src);
      break;
    case Op::kF32Mul:
      mulss(*xd, src);
      break;
    case Op::kF32Div:
      divss(*xd, src);
      break;
    case Op::kF64Add:
      addsd(*xd, src);
      break;
    case Op::kF64Sub:
      subsd(*xd, src);
      break;
    case Op::kF64Mul:
      mulsd(*xd, src);
      break;
    default:
      divsd(*xd, src);
      break;
  }
  return true;
}

void Code::emit_binary(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t b) {
  if (emit_binary_in_place(op, dst, a, b)) return;
  switch (op) {
    case Op::kF32Add:
    case Op::kF32Sub:
    case Op::kF32Mul:
    case Op::kF32Div:
    case Op::kF64Add:
    case Op::kF64Sub:
    case Op::kF64Mul:
    case Op::kF64Div:
      if (emit_float_in_place(op, dst, a, b)) return;
      break;
    default:
      break;
  }
  const bool wide = is_i64(op);
  const Xbyak::Reg& acc =
      wide ? static_cast<const Xbyak::Reg&>(rax) : static_cast<const Xbyak::Reg&>(eax);
  auto ob = [&] { return wide ? slot(b) : slot32(b); };  // integer paths only
  if (auto cc = int_cond(op)) {
    mov(acc, wide ? slot(a) : slot32(a));
    cmp(acc, ob());
    switch (*cc) {
      case Cond::kE:
        sete(cl);
        break;
      case Cond::kNE:
        setne(cl);
        break;
      case Cond::kL:
        setl(cl);
        break;
      case Cond::kB:
        setb(cl);
        break;
      case Cond::kG:
        setg(cl);
        break;
      case Cond::kA:
        seta(cl);
        break;
      case Cond::kLE:
        setle(cl);
        break;
      case Cond::kBE:
        setbe(cl);
        break;
      case Cond::kGE:
        setge(cl);
        break;
      case Cond::kAE:
        setae(cl);
        break;
    }
    movzx(ecx, cl);
    st64(dst, rcx);
    return;
  }
  switch (op) {
    case Op::kI32Add:
    case Op::kI64Add:
      mov(acc, wide ? slot(a) : slot32(a));
      add(acc, ob());
      break;
    case Op::kI32Sub:
    case Op::kI64Sub:
      mov(acc, wide ? slot(a) : slot32(a));
      sub(acc, ob());
      break;
    case Op::kI32Mul:
    case Op::kI64Mul:
      mov(acc, wide ? slot(a) : slot32(a));
      imul(acc, ob());
      break;
    case Op::kI32And:
    case Op::kI64And:
      mov(acc, wide ? slot(a) : slot32(a));
      and_(acc, ob());
      break;
    case Op::kI32Or:
    case Op::kI64Or:
      mov(acc, wide ? slot(a) : slot32(a));
      or_(acc, ob());
      break;
    case Op::kI32Xor:
    case Op::kI64Xor:
      mov(acc, wide ? slot(a) : slot32(a));
      xor_(acc, ob());
      break;
    case Op::kI32Shl:
    case Op::kI64Shl:
    case Op::kI32ShrS:
    case Op::kI64ShrS:
    case Op::kI32ShrU:
    case Op::kI64ShrU:
    case Op::kI32Rotl:
    case Op::kI64Rotl:
    case Op::kI32Rotr:
    case Op::kI64Rotr:
      // x86 masks the count to the operand width, exactly as wasm does.
      ld64(rcx, b);
      mov(acc, wide ? slot(a) : slot32(a));
      switch (op) {
        case Op::kI32Shl:
        case Op::kI64Shl:
          shl(acc, cl);
          break;
        case Op::kI32ShrS:
        case Op::kI64ShrS:
          sar(acc, cl);
          break;
        case Op::kI32ShrU:
        case Op::kI64ShrU:
          shr(acc, cl);
          break;
        case Op::kI32Rotl:
        case Op::kI64Rotl:
          rol(acc, cl);
          break;
        default:
          ror(acc, cl);
          break;
      }
      break;
    case Op::kF32Add:
    case Op::kF32Sub:
    case Op::kF32Mul:
    case Op::kF32Div:
      fload(xmm0, a, false);
      switch (op) {
        case Op::kF32Add:
          addss(xmm0, fsrc(b, false));
          break;
        case Op::kF32Sub:
          subss(xmm0, fsrc(b, false));
          break;
        case Op::kF32Mul:
          mulss(xmm0, fsrc(b, false));
          break;
        default:
          divss(xmm0, fsrc(b, false));
          break;
      }
      fstore(dst, xmm0, false);
      return;
    case Op::kF64Add:
    case Op::kF64Sub:
    case Op::kF64Mul:
    case Op::kF64Div:
      fload(xmm0, a, true);
      switch (op) {
        case Op::kF64Add:
          addsd(xmm0, fsrc(b, true));
          break;
        case Op::kF64Sub:
          subsd(xmm0, fsrc(b, true));
          break;
        case Op::kF64Mul:
          mulsd(xmm0, fsrc(b, true));
          break;
        default:
          divsd(xmm0, fsrc(b, true));
          break;
      }
      fstore(dst, xmm0, true);
      return;
    case Op::kF32Eq:
    case Op::kF32Ne:
    case Op::kF32Lt:
    case Op::kF32Gt:
    case Op::kF32Le:
    case Op::kF32Ge:
    case Op::kF64Eq:
    case Op::kF64Ne:
    case Op::kF64Lt:
    case Op::kF64Gt:
    case Op::kF64Le:
    case Op::kF64Ge: {
      const bool f64 = op >= Op::kF64Eq;
      auto load = [&](std::uint32_t s) { fload(xmm0, s, f64); };
      auto cmpw = [&](std::uint32_t s) {
        f64 ? ucomisd(xmm0, fsrc(s, true)) : ucomiss(xmm0, fsrc(s, false));
      };
      switch (op) {
        case Op::kF32Eq:
        case Op::kF64Eq:
          load(a);
          cmpw(b);
          sete(al);
          setnp(cl);
          and_(cl, al);
          break;
        case Op::kF32Ne:
        case Op::kF64Ne:
          load(a);
          cmpw(b);
          setne(al);
          setp(cl);
          or_(cl, al);
          break;
        case Op::kF32Lt:
        case Op::kF64Lt:
          load(b);
          cmpw(a);
          seta(cl);
          break;  // b > a
        case Op::kF32Gt:
        case Op::kF64Gt:
          load(a);
          cmpw(b);
          seta(cl);
          break;
        case Op::kF32Le:
        case Op::kF64Le:
          load(b);
          cmpw(a);
          setae(cl);
          break;  // b >= a
        default:
          load(a);
          cmpw(b);
          setae(cl);
          break;
      }
      movzx(ecx, cl);
      st64(dst, rcx);
      return;
    }
    case Op::kI32DivS:
    case Op::kI32RemS:
    case Op::kI64DivS:
    case Op::kI64RemS:
    case Op::kI32DivU:
    case Op::kI32RemU:
    case Op::kI64DivU:
    case Op::kI64RemU: {
      const bool rem =
          op == Op::kI32RemS || op == Op::kI64RemS || op == Op::kI32RemU || op == Op::kI64RemU;
      const bool sign =
          op == Op::kI32DivS || op == Op::kI64DivS || op == Op::kI32RemS || op == Op::kI64RemS;
      const Xbyak::Reg& divisor =
          wide ? static_cast<const Xbyak::Reg&>(rcx) : static_cast<const Xbyak::Reg&>(ecx);
      const Xbyak::Reg& rdx_w =
          wide ? static_cast<const Xbyak::Reg&>(rdx) : static_cast<const Xbyak::Reg&>(edx);
      Label done, normal;
      mov(divisor, ob());
      mov(acc, wide ? slot(a) : slot32(a));
      if (rdx_held_) mov(r13, rdx);
      test(divisor, divisor);
      jump_trap(kCcE, TrapKind::kIntegerDivideByZero);
      if (sign) {
        // INT_MIN / -1 overflows (a trap for div, 0 for rem); idiv would fault on it.
        cmp(divisor, 0xFFFFFFFFu);  // sign-extended for 64-bit divisors
        jne(normal);
        if (rem) {
          xor_(eax, eax);
          jmp(done);
        } else {
          if (wide) {
            mov(rdx, 0x8000000000000000ull);
            cmp(rax, rdx);
          } else {
            cmp(eax, 0x80000000u);
          }
          jump_trap(kCcE, TrapKind::kIntegerOverflow);
        }
        L(normal);
        wide ? cqo() : cdq();
        idiv(divisor);
      } else {
        xor_(edx, edx);
        div(divisor);
      }
      if (rem) mov(acc, rdx_w);
      L(done);
      if (rdx_held_) mov(rdx, r13);
      break;
    }
    default:
      emit_num_call(op, dst, a, b, false);
      return;
  }
  st64(dst, rax);
}

void Code::emit_binary_imm(Op op, std::uint32_t dst, std::uint32_t a, std::uint32_t imm) {
  const Op base = base_of_imm(op);
  const bool wide = is_i64(op);
  const auto v = static_cast<std::int32_t>(imm);
  const Xbyak::Reg64* d = reg_of(dst);
  const bool in_place =
      d != nullptr && !int_cond(base) && base != Op::kI32Mul && base != Op::kI64Mul;
  const Xbyak::Reg acc_reg =
      in_place
          ? (wide ? static_cast<const Xbyak::Reg&>(*d) : static_cast<const Xbyak::Reg&>(d->cvt32()))
          : (wide ? static_cast<const Xbyak::Reg&>(rax) : static_cast<const Xbyak::Reg&>(eax));
  const Xbyak::Reg& acc = acc_reg;
  if (!in_place || reg_of(a) == nullptr || reg_of(a)->getIdx() != d->getIdx()) {
    mov(acc, wide ? slot(a) : slot32(a));
  }
  if (auto cc = int_cond(base)) {
    cmp(acc, imm);
    switch (*cc) {
      case Cond::kE:
        sete(cl);
        break;
      case Cond::kNE:
        setne(cl);
        break;
      case Cond::kL:
        setl(cl);
        break;
      case Cond::kB:
        setb(cl);
        break;
      case Cond::kG:
        setg(cl);
        break;
      case Cond::kA:
        seta(cl);
        break;
      case Cond::kLE:
        setle(cl);
        break;
      case Cond::kBE:
        setbe(cl);
        break;
      case Cond::kGE:
        setge(cl);
        break;
      case Cond::kAE:
        setae(cl);
        break;
    }
    movzx(ecx, cl);
    st64(dst, rcx);
    return;
  }
  const int count = static_cast<int>(imm & (wide ? 63u : 31u));
  switch (base) {
    case Op::kI32Add:
    case Op::kI64Add:
      add(acc, imm);
      break;
    case Op::kI32Sub:
    case Op::kI64Sub:
      sub(acc, imm);
      break;
    case Op::kI32Mul:
    case Op::kI64Mul:
      imul(acc, acc, v);
      break;
    case Op::kI32And:
    case Op::kI64And:
      and_(acc, imm);
      break;
    case Op::kI32Or:
    case Op::kI64Or:
      or_(acc, imm);
      break;
    case Op::kI32Xor:
    case Op::kI64Xor:
      xor_(acc, imm);
      break;
    case Op::kI32Shl:
    case Op::kI64Shl:
      shl(acc, count);
      break;
    case Op::kI32ShrS:
    case Op::kI64ShrS:
      sar(acc, count);
      break;
    case Op::kI32ShrU:
    case Op::kI64ShrU:
      shr(acc, count);
      break;
    case Op::kI32Rotl:
    case Op::kI64Rotl:
      rol(acc, count);
      break;
    case Op::kI32Rotr:
    case Op::kI64Rotr:
      ror(acc, count);
      break;
    default:
      emit_num_call(op, dst, a, imm, true);
      return;
  }
  if (!in_place) st64(dst, rax);
}

void Code::emit_unary(Op op, std::uint32_t dst, std::uint32_t a) {
  switch (op) {
    case Op::kI32Eqz:
      xor_(ecx, ecx);
      cmp(slot32(a), 0);
      sete(cl);
      st64(dst, rcx);
      return;
    case Op::kI64Eqz:
      xor_(ecx, ecx);
      cmp(slot(a), 0);
      sete(cl);
      st64(dst, rcx);
      return;
    case Op::kI64ExtendI32S:
      movsxd(rax, slot32(a));
      break;
    case Op::kI64ExtendI32U:
      ld32(eax, a);
      break;
    case Op::kI32Extend8S:
      if (xreg_of(a) != nullptr) {
        ld32(eax, a);
        movsx(eax, al);
      } else if (const Xbyak::Reg64* r = reg_of(a)) {
        movsx(eax, r->cvt8());
      } else {
        movsx(eax, byte[rbx + static_cast<std::size_t>(a) * 8]);
      }
      break;
    case Op::kI32Extend16S:
      if (xreg_of(a) != nullptr) {
        ld32(eax, a);
        movsx(eax, ax);
      } else if (const Xbyak::Reg64* r = reg_of(a)) {
        movsx(eax, r->cvt16());
      } else {
        movsx(eax, word[rbx + static_cast<std::size_t>(a) * 8]);
      }
      break;
    case Op::kI64Extend8S:
      if (xreg_of(a) != nullptr) {
        ld32(eax, a);
        movsx(rax, al);
      } else if (const Xbyak::Reg64* r = reg_of(a)) {
        movsx(rax, r->cvt8());
      } else {
        movsx(rax, byte[rbx + static_cast<std::size_t>(a) * 8]);
      }
      break;
    case Op::kI64Extend16S:
      if (xreg_of(a) != nullptr) {
        ld32(eax, a);
        movsx(rax, ax);
      } else if (const Xbyak::Reg64* r = reg_of(a)) {
        movsx(rax, r->cvt16());
      } else {
        movsx(rax, word[rbx + static_cast<std::size_t>(a) * 8]);
      }
      break;
    case Op::kI64Extend32S:
      movsxd(rax, slot32(a));
      break;
    case Op::kF32Abs:
      ld32(eax, a);
      and_(eax, 0x7FFFFFFF);
      break;
    case Op::kF32Neg:
      ld32(eax, a);
      xor_(eax, 0x80000000);
      break;
    case Op::kF64Abs:
      ld64(rax, a);
      btr(rax, 63);
      break;
    case Op::kF64Neg:
      ld64(rax, a);
      btc(rax, 63);
      break;
    case Op::kF32Sqrt:
      sqrtss(xmm0, fsrc(a, false));
      movd(eax, xmm0);
      break;
    case Op::kF64Sqrt:
      if (const Xbyak::Xmm* xd = xreg_of(dst)) {  // the whole slot is written: no stale half
        sqrtsd(*xd, fsrc(a, true));
        return;
      }
      sqrtsd(xmm0, fsrc(a, true));
      movq(rax, xmm0);
      break;
    case Op::kF64ConvertI32S:
      movsxd(rax, slot32(a));
      cvtsi2sd(xmm0, rax);
      movq(rax, xmm0);
      break;
    case Op::kF64ConvertI32U:
      ld32(eax, a);
      cvtsi2sd(xmm0, rax);
      movq(rax, xmm0);
      break;
    case Op::kF64ConvertI64S:
      ld64(rax, a);
      cvtsi2sd(xmm0, rax);
      movq(rax, xmm0);
      break;
    case Op::kF32ConvertI32S:
      movsxd(rax, slot32(a));
      cvtsi2ss(xmm0, rax);
      movd(eax, xmm0);
      break;
    case Op::kF32ConvertI64S:
      ld64(rax, a);
      cvtsi2ss(xmm0, rax);
      movd(eax, xmm0);
      break;
    case Op::kF64PromoteF32:
      cvtss2sd(xmm0, fsrc(a, false));
      movq(rax, xmm0);
      break;
    case Op::kF32DemoteF64:
      cvtsd2ss(xmm0, fsrc(a, true));
      movd(eax, xmm0);
      break;
    default:
      emit_num_call(op, dst, a, 0, false);
      return;
  }
  st64(dst, rax);
}

// --- vectors ----------------------------------------------------------------------------------

// Vector slots stay in memory (choose_registers leaves them out), so a vector operand is read
// with an unaligned load into xmm0 or xmm1, the two scratch registers, and the result stored
// back the same way. Instructions without a short SSE4.1 sequence call exec_simd, the
// interpreter's own definition.
bool Code::emit_simd_inline(const std::uint32_t* pc) {
  const std::uint32_t dst = pc[1];
  const std::uint32_t vop = pc[2];
  const std::uint32_t a = pc[3];
  const std::uint32_t b = pc[4];
  const std::uint32_t c = pc[5];
  const std::uint32_t imm = pc[6];
  const bool memory0 = pc[7] == 0;
  auto vec = [this](std::uint32_t s) { return xword[rbx + static_cast<std::size_t>(s) * 8]; };
  // Vector operands from their register, when they have one, or from memory.
  auto ld = [&](const Xbyak::Xmm& x, std::uint32_t s) {
    if (const Xbyak::Xmm* r = vreg_of(s)) {
      if (r->getIdx() != x.getIdx()) movaps(x, *r);
    } else {
      movdqu(x, vec(s));
    }
  };
  // A vector result goes to memory always (see choose_registers), and to its register.
  auto out = [&](const Xbyak::Xmm& x) {
    if (const Xbyak::Xmm* r = vreg_of(dst)) {
      if (r->getIdx() != x.getIdx()) movaps(*r, x);
    }
    if (written_through(dst)) movdqu(vec(dst), x);
    sync_halves(dst, x);
  };
  // a in xmm0, b in xmm1, `op` leaves the result in xmm0.
  auto bin = [&](auto op) {
    ld(xmm0, a);
    ld(xmm1, b);
    op();
    out(xmm0);
    return true;
  };
  // The same with the operands swapped.
  auto bin_swapped = [&](auto op) {
    ld(xmm0, b);
    ld(xmm1, a);
    op();
    out(xmm0);
    return true;
  };
  auto un = [&](auto op) {
    ld(xmm0, a);
    op();
    out(xmm0);
    return true;
  };
  auto invert = [&] {  // xmm0 = ~xmm0, clobbering xmm1
    pcmpeqd(xmm1, xmm1);
    pxor(xmm0, xmm1);
  };
  auto boolean = [&](auto test) {  // i32 result from flags set by `test`
    ld(xmm0, a);
    test();
    movzx(ecx, cl);
    st64(dst, rcx);
    return true;
  };
  // Effective address of a memory-0 access in rax (checked), as mem_at() expects.
  auto address = [&](std::uint32_t width) {
    emit_address(a, imm, width);
    return mem_at(imm);
  };
  switch (vop) {
    case kSimdSelect: {
      Label keep;
      ld(xmm0, a);
      ld32(eax, c);
      test(eax, eax);
      jnz(keep);
      ld(xmm0, b);
      L(keep);
      out(xmm0);
      return true;
    }
    case kSimdGlobalGet:
    case kSimdGlobalSet:
      static_assert(offsetof(GlobalObj, hi) == offsetof(GlobalObj, value) + 8);
      mov(rax, qword[rbp + offsetof(InstanceData, global_table)]);
      mov(rax, qword[rax + static_cast<std::size_t>(imm) * 8]);
      if (vop == kSimdGlobalGet) {
        movdqu(xmm0, xword[rax + offsetof(GlobalObj, value)]);
        out(xmm0);
      } else {
        ld(xmm0, a);
        movdqu(xword[rax + offsetof(GlobalObj, value)], xmm0);
      }
      return true;
    case 0x0C:  // stored whole, like every vector, so a later vector load is forwarded
      mov(rax, static_cast<std::uint64_t>(pc[8]) | (static_cast<std::uint64_t>(pc[9]) << 32));
      movq(xmm0, rax);
      mov(rax, static_cast<std::uint64_t>(pc[10]) | (static_cast<std::uint64_t>(pc[11]) << 32));
      pinsrq(xmm0, rax, 1);
      out(xmm0);
      return true;
    default:
      break;
  }
  if (memory0) {
    switch (vop) {
      case 0x00:
        movdqu(xmm0, xword[address(16)]);
        out(xmm0);
        return true;
      case 0x0B: {
        const Xbyak::RegExp at = address(16);
        ld(xmm0, b);
        movdqu(xword[at], xmm0);
        return true;
      }
      case 0x01:
        pmovsxbw(xmm0, qword[address(8)]);
        out(xmm0);
        return true;
      case 0x02:
        pmovzxbw(xmm0, qword[address(8)]);
        out(xmm0);
        return true;
      case 0x03:
        pmovsxwd(xmm0, qword[address(8)]);
        out(xmm0);
        return true;
      case 0x04:
        pmovzxwd(xmm0, qword[address(8)]);
        out(xmm0);
        return true;
      case 0x05:
        pmovsxdq(xmm0, qword[address(8)]);
        out(xmm0);
        return true;
      case 0x06:
        pmovzxdq(xmm0, qword[address(8)]);
        out(xmm0);
        return true;
      case 0x09:
        movd(xmm0, dword[address(4)]);
        pshufd(xmm0, xmm0, 0);
        out(xmm0);
        return true;
      case 0x0A:
        movq(xmm0, qword[address(8)]);
        punpcklqdq(xmm0, xmm0);
        out(xmm0);
        return true;
      case 0x5C:
        movd(xmm0, dword[address(4)]);
        out(xmm0);
        return true;
      case 0x5D:
        movq(xmm0, qword[address(8)]);
        out(xmm0);
        return true;
      case 0x07:
        movzx(eax, byte[address(1)]);
        movd(xmm0, eax);
        pxor(xmm1, xmm1);
        pshufb(xmm0, xmm1);
        out(xmm0);
        return true;
      case 0x08:
        movzx(eax, word[address(2)]);
        movd(xmm0, eax);
        pshuflw(xmm0, xmm0, 0);
        pshufd(xmm0, xmm0, 0);
        out(xmm0);
        return true;
      case 0x54:
      case 0x55:
      case 0x56:
      case 0x57:
      case 0x58:
      case 0x59:
      case 0x5A:
      case 0x5B: {
        const std::uint32_t log2 = (vop - 0x54) % 4;
        const Xbyak::RegExp at = address(1u << log2);
        const auto lane = static_cast<std::uint8_t>(c);
        ld(xmm0, b);
        if (vop < 0x58) {
          if (log2 == 0) pinsrb(xmm0, byte[at], lane);
          if (log2 == 1) pinsrw(xmm0, word[at], lane);
          if (log2 == 2) pinsrd(xmm0, dword[at], lane);
          if (log2 == 3) pinsrq(xmm0, qword[at], lane);
          out(xmm0);
        } else {
          if (log2 == 0) pextrb(byte[at], xmm0, lane);
          if (log2 == 1) pextrw(word[at], xmm0, lane);
          if (log2 == 2) pextrd(dword[at], xmm0, lane);
          if (log2 == 3) pextrq(qword[at], xmm0, lane);
        }
        return true;
      }
      default:
        break;
    }
  }
  // xmm1 = the 16 bytes lo, hi
  auto constant = [&](std::uint64_t lo, std::uint64_t hi) {
    mov(rax, lo);
    movq(xmm1, rax);
    mov(rax, hi);
    pinsrq(xmm1, rax, 1);
  };
  // Float lanes from and to slots kept in xmm registers, without a trip through a general
  // register (the high bits of such a register are free, as for any float slot).
  if (const Xbyak::Xmm* x = xreg_of(a); x != nullptr && (vop == 0x13 || vop == 0x14)) {
    movaps(xmm0, *x);
    if (vop == 0x13) {
      pshufd(xmm0, xmm0, 0);
    } else {
      punpcklqdq(xmm0, xmm0);
    }
    out(xmm0);
    return true;
  }
  if (const Xbyak::Xmm* x = xreg_of(dst); x != nullptr && (vop == 0x1F || vop == 0x21)) {
    ld(xmm0, a);
    if (vop == 0x1F) {
      pshufd(xmm0, xmm0, static_cast<std::uint8_t>(c));
    } else if (c == 1) {
      pshufd(xmm0, xmm0, 0xEE);
    }
    movaps(*x, xmm0);
    return true;
  }
  if (const Xbyak::Xmm* x = xreg_of(b); x != nullptr && (vop == 0x20 || vop == 0x22)) {
    ld(xmm0, a);
    if (vop == 0x20) {
      insertps(xmm0, *x, static_cast<std::uint8_t>(c << 4));
    } else if (c == 0) {
      movsd(xmm0, *x);
    } else {
      movlhps(xmm0, *x);
    }
    out(xmm0);
    return true;
  }
  switch (vop) {
    case 0x0D: {
      // Lanes from a where the index is below 16, from b for the rest: pshufb of each with a
      // mask whose other entries have the top bit set (giving 0), then or.
      std::uint8_t idx[16];
      std::memcpy(idx, pc + 8, 16);
      std::uint8_t mask_a[16], mask_b[16];
      bool uses_b = false;
      for (int i = 0; i < 16; ++i) {
        mask_a[i] = idx[i] < 16 ? idx[i] : 0x80;
        mask_b[i] = idx[i] >= 16 ? static_cast<std::uint8_t>(idx[i] - 16) : 0x80;
        uses_b = uses_b || idx[i] >= 16;
      }
      std::uint64_t w[4];
      std::memcpy(w, mask_a, 16);
      std::memcpy(w + 2, mask_b, 16);
      ld(xmm0, a);
      constant(w[0], w[1]);
      pshufb(xmm0, xmm1);
      if (uses_b) {
        sub(rsp, 16);
        movdqu(xword[rsp], xmm0);
        ld(xmm0, b);
        constant(w[2], w[3]);
        pshufb(xmm0, xmm1);
        movdqu(xmm1, xword[rsp]);
        por(xmm0, xmm1);
        add(rsp, 16);
      }
      out(xmm0);
      return true;
    }
    case 0x0E:  // swizzle: indices of 16 and up select 0, as pshufb does once saturated
      ld(xmm0, a);
      ld(xmm1, b);
      sub(rsp, 16);
      movdqu(xword[rsp], xmm0);
      mov(rax, 0x7070707070707070ull);
      movq(xmm0, rax);
      punpcklqdq(xmm0, xmm0);
      paddusb(xmm1, xmm0);  // 16 and up get the top bit
      movdqu(xmm0, xword[rsp]);
      add(rsp, 16);
      pshufb(xmm0, xmm1);
      out(xmm0);
      return true;
    // i8x16 shifts: a 16-bit shift, then the bits that crossed between bytes masked off
    case 0x6B:
    case 0x6D: {
      ld32(ecx, b);
      and_(ecx, 7);
      movd(xmm1, ecx);
      ld(xmm0, a);
      mov(eax, 0xFF);
      if (vop == 0x6B) {
        psllw(xmm0, xmm1);
        shl(eax, cl);
      } else {
        psrlw(xmm0, xmm1);
        shr(eax, cl);
      }
      movzx(eax, al);
      imul(eax, eax, 0x01010101);
      movd(xmm1, eax);
      pshufd(xmm1, xmm1, 0);
      pand(xmm0, xmm1);
      out(xmm0);
      return true;
    }
    // splats
    case 0x0F:
      ld32(eax, a);
      movd(xmm0, eax);
      pxor(xmm1, xmm1);
      pshufb(xmm0, xmm1);
      out(xmm0);
      return true;
    case 0x10:
      ld32(eax, a);
      movd(xmm0, eax);
      pshuflw(xmm0, xmm0, 0);
      pshufd(xmm0, xmm0, 0);
      out(xmm0);
      return true;
    case 0x11:
    case 0x13:
      ld32(eax, a);
      movd(xmm0, eax);
      pshufd(xmm0, xmm0, 0);
      out(xmm0);
      return true;
    case 0x12:
    case 0x14:
      ld64(rax, a);
      movq(xmm0, rax);
      punpcklqdq(xmm0, xmm0);
      out(xmm0);
      return true;
    // lanes
    case 0x15:
    case 0x16:
      ld(xmm0, a);
      pextrb(eax, xmm0, static_cast<std::uint8_t>(c));
      if (vop == 0x15) movsx(eax, al);
      st64(dst, rax);
      return true;
    case 0x18:
    case 0x19:
      ld(xmm0, a);
      pextrw(eax, xmm0, static_cast<std::uint8_t>(c));
      if (vop == 0x18) movsx(eax, ax);
      st64(dst, rax);
      return true;
    case 0x1B:
    case 0x1F:
      ld(xmm0, a);
      pextrd(eax, xmm0, static_cast<std::uint8_t>(c));
      st64(dst, rax);
      return true;
    case 0x1D:
    case 0x21:
      ld(xmm0, a);
      pextrq(rax, xmm0, static_cast<std::uint8_t>(c));
      st64(dst, rax);
      return true;
    case 0x17:
    case 0x1A:
    case 0x1C:
    case 0x20:
      ld(xmm0, a);
      ld32(ecx, b);
      if (vop == 0x17) {
        pinsrb(xmm0, ecx, static_cast<std::uint8_t>(c));
      } else if (vop == 0x1A) {
        pinsrw(xmm0, ecx, static_cast<std::uint8_t>(c));
      } else {
        pinsrd(xmm0, ecx, static_cast<std::uint8_t>(c));
      }
      out(xmm0);
      return true;
    case 0x1E:
    case 0x22:
      ld(xmm0, a);
      ld64(rcx, b);
      pinsrq(xmm0, rcx, static_cast<std::uint8_t>(c));
      out(xmm0);
      return true;
    // integer compares
    case 0x23:
      return bin([&] { pcmpeqb(xmm0, xmm1); });
    case 0x24:
      return bin([&] {
        pcmpeqb(xmm0, xmm1);
        invert();
      });
    case 0x25:
      return bin_swapped([&] { pcmpgtb(xmm0, xmm1); });
    case 0x27:
      return bin([&] { pcmpgtb(xmm0, xmm1); });
    case 0x29:
      return bin([&] {
        pcmpgtb(xmm0, xmm1);
        invert();
      });
    case 0x2B:
      return bin_swapped([&] {
        pcmpgtb(xmm0, xmm1);
        invert();
      });
    case 0x2D:
      return bin([&] { pcmpeqw(xmm0, xmm1); });
    case 0x2E:
      return bin([&] {
        pcmpeqw(xmm0, xmm1);
        invert();
      });
    case 0x2F:
      return bin_swapped([&] { pcmpgtw(xmm0, xmm1); });
    case 0x31:
      return bin([&] { pcmpgtw(xmm0, xmm1); });
    case 0x33:
      return bin([&] {
        pcmpgtw(xmm0, xmm1);
        invert();
      });
    case 0x35:
      return bin_swapped([&] {
        pcmpgtw(xmm0, xmm1);
        invert();
      });
    case 0x37:
      return bin([&] { pcmpeqd(xmm0, xmm1); });
    case 0x38:
      return bin([&] {
        pcmpeqd(xmm0, xmm1);
        invert();
      });
    case 0x39:
      return bin_swapped([&] { pcmpgtd(xmm0, xmm1); });
    case 0x3B:
      return bin([&] { pcmpgtd(xmm0, xmm1); });
    case 0x3D:
      return bin([&] {
        pcmpgtd(xmm0, xmm1);
        invert();
      });
    case 0x3F:
      return bin_swapped([&] {
        pcmpgtd(xmm0, xmm1);
        invert();
      });
    // Unsigned: a >= b exactly where max(a, b) == a, a <= b where min(a, b) == a.
    case 0x26:  // lt_u: not ge_u
      return bin([&] {
        pmaxub(xmm1, xmm0);
        pcmpeqb(xmm0, xmm1);
        invert();
      });
    case 0x28:  // gt_u: not le_u
      return bin([&] {
        pminub(xmm1, xmm0);
        pcmpeqb(xmm0, xmm1);
        invert();
      });
    case 0x2A:
      return bin([&] {
        pminub(xmm1, xmm0);
        pcmpeqb(xmm0, xmm1);
      });
    case 0x2C:
      return bin([&] {
        pmaxub(xmm1, xmm0);
        pcmpeqb(xmm0, xmm1);
      });
    case 0x30:
      return bin([&] {
        pmaxuw(xmm1, xmm0);
        pcmpeqw(xmm0, xmm1);
        invert();
      });
    case 0x32:
      return bin([&] {
        pminuw(xmm1, xmm0);
        pcmpeqw(xmm0, xmm1);
        invert();
      });
    case 0x34:
      return bin([&] {
        pminuw(xmm1, xmm0);
        pcmpeqw(xmm0, xmm1);
      });
    case 0x36:
      return bin([&] {
        pmaxuw(xmm1, xmm0);
        pcmpeqw(xmm0, xmm1);
      });
    case 0x3A:
      return bin([&] {
        pmaxud(xmm1, xmm0);
        pcmpeqd(xmm0, xmm1);
        invert();
      });
    case 0x3C:
      return bin([&] {
        pminud(xmm1, xmm0);
        pcmpeqd(xmm0, xmm1);
        invert();
      });
    case 0x3E:
      return bin([&] {
        pminud(xmm1, xmm0);
        pcmpeqd(xmm0, xmm1);
      });
    case 0x40:
      return bin([&] {
        pmaxud(xmm1, xmm0);
        pcmpeqd(xmm0, xmm1);
      });
    case 0xD6:
      return bin([&] { pcmpeqq(xmm0, xmm1); });
    case 0xD7:
      return bin([&] {
        pcmpeqq(xmm0, xmm1);
        invert();
      });
    // float compares (gt and ge as lt and le with the operands swapped)
    case 0x41:
      return bin([&] { cmpps(xmm0, xmm1, 0); });
    case 0x42:
      return bin([&] { cmpps(xmm0, xmm1, 4); });
    case 0x43:
      return bin([&] { cmpps(xmm0, xmm1, 1); });
    case 0x44:
      return bin_swapped([&] { cmpps(xmm0, xmm1, 1); });
    case 0x45:
      return bin([&] { cmpps(xmm0, xmm1, 2); });
    case 0x46:
      return bin_swapped([&] { cmpps(xmm0, xmm1, 2); });
    case 0x47:
      return bin([&] { cmppd(xmm0, xmm1, 0); });
    case 0x48:
      return bin([&] { cmppd(xmm0, xmm1, 4); });
    case 0x49:
      return bin([&] { cmppd(xmm0, xmm1, 1); });
    case 0x4A:
      return bin_swapped([&] { cmppd(xmm0, xmm1, 1); });
    case 0x4B:
      return bin([&] { cmppd(xmm0, xmm1, 2); });
    case 0x4C:
      return bin_swapped([&] { cmppd(xmm0, xmm1, 2); });
    // bitwise
    case 0x4D:
      return un([&] { invert(); });
    case 0x4E:
      return bin([&] { pand(xmm0, xmm1); });
    case 0x4F:
      return bin_swapped([&] { pandn(xmm0, xmm1); });  // ~b & a
    case 0x50:
      return bin([&] { por(xmm0, xmm1); });
    case 0x51:
      return bin([&] { pxor(xmm0, xmm1); });
    case 0x52:  // b ^ ((a ^ b) & c)
      ld(xmm0, a);
      ld(xmm1, b);
      pxor(xmm0, xmm1);
      ld(xmm1, c);
      pand(xmm0, xmm1);
      ld(xmm1, b);
      pxor(xmm0, xmm1);
      out(xmm0);
      return true;
    case 0x53:
      return boolean([&] {
        ptest(xmm0, xmm0);
        setnz(cl);
      });
    case 0x63:
    case 0x83:
    case 0xA3:
    case 0xC3:
      return boolean([&] {
        pxor(xmm1, xmm1);
        if (vop == 0x63) pcmpeqb(xmm1, xmm0);
        if (vop == 0x83) pcmpeqw(xmm1, xmm0);
        if (vop == 0xA3) pcmpeqd(xmm1, xmm0);
        if (vop == 0xC3) pcmpeqq(xmm1, xmm0);
        ptest(xmm1, xmm1);
        setz(cl);
      });
    case 0x64:
      ld(xmm0, a);
      pmovmskb(eax, xmm0);
      st64(dst, rax);
      return true;
    case 0x84:
      ld(xmm0, a);
      packsswb(xmm0, xmm0);
      pmovmskb(eax, xmm0);
      movzx(eax, al);
      st64(dst, rax);
      return true;
    case 0xA4:
      ld(xmm0, a);
      movmskps(eax, xmm0);
      st64(dst, rax);
      return true;
    case 0xC4:
      ld(xmm0, a);
      movmskpd(eax, xmm0);
      st64(dst, rax);
      return true;
    // integer arithmetic
    case 0x60:
      return un([&] { pabsb(xmm0, xmm0); });
    case 0x80:
      return un([&] { pabsw(xmm0, xmm0); });
    case 0xA0:
      return un([&] { pabsd(xmm0, xmm0); });
    case 0x61:
    case 0x81:
    case 0xA1:
    case 0xC1:
      ld(xmm1, a);
      pxor(xmm0, xmm0);
      if (vop == 0x61) psubb(xmm0, xmm1);
      if (vop == 0x81) psubw(xmm0, xmm1);
      if (vop == 0xA1) psubd(xmm0, xmm1);
      if (vop == 0xC1) psubq(xmm0, xmm1);
      out(xmm0);
      return true;
    case 0x65:
      return bin([&] { packsswb(xmm0, xmm1); });
    case 0x66:
      return bin([&] { packuswb(xmm0, xmm1); });
    case 0x85:
      return bin([&] { packssdw(xmm0, xmm1); });
    case 0x86:
      return bin([&] { packusdw(xmm0, xmm1); });
    case 0x6E:
      return bin([&] { paddb(xmm0, xmm1); });
    case 0x6F:
      return bin([&] { paddsb(xmm0, xmm1); });
    case 0x70:
      return bin([&] { paddusb(xmm0, xmm1); });
    case 0x71:
      return bin([&] { psubb(xmm0, xmm1); });
    case 0x72:
      return bin([&] { psubsb(xmm0, xmm1); });
    case 0x73:
      return bin([&] { psubusb(xmm0, xmm1); });
    case 0x76:
      return bin([&] { pminsb(xmm0, xmm1); });
    case 0x77:
      return bin([&] { pminub(xmm0, xmm1); });
    case 0x78:
      return bin([&] { pmaxsb(xmm0, xmm1); });
    case 0x79:
      return bin([&] { pmaxub(xmm0, xmm1); });
    case 0x7B:
      return bin([&] { pavgb(xmm0, xmm1); });
    case 0x8E:
      return bin([&] { paddw(xmm0, xmm1); });
    case 0x8F:
      return bin([&] { paddsw(xmm0, xmm1); });
    case 0x90:
      return bin([&] { paddusw(xmm0, xmm1); });
    case 0x91:
      return bin([&] { psubw(xmm0, xmm1); });
    case 0x92:
      return bin([&] { psubsw(xmm0, xmm1); });
    case 0x93:
      return bin([&] { psubusw(xmm0, xmm1); });
    case 0x95:
      return bin([&] { pmullw(xmm0, xmm1); });
    case 0x96:
      return bin([&] { pminsw(xmm0, xmm1); });
    case 0x97:
      return bin([&] { pminuw(xmm0, xmm1); });
    case 0x98:
      return bin([&] { pmaxsw(xmm0, xmm1); });
    case 0x99:
      return bin([&] { pmaxuw(xmm0, xmm1); });
    case 0x9B:
      return bin([&] { pavgw(xmm0, xmm1); });
    case 0xAE:
      return bin([&] { paddd(xmm0, xmm1); });
    case 0xB1:
      return bin([&] { psubd(xmm0, xmm1); });
    case 0xB5:
      return bin([&] { pmulld(xmm0, xmm1); });
    case 0xB6:
      return bin([&] { pminsd(xmm0, xmm1); });
    case 0xB7:
      return bin([&] { pminud(xmm0, xmm1); });
    case 0xB8:
      return bin([&] { pmaxsd(xmm0, xmm1); });
    case 0xB9:
      return bin([&] { pmaxud(xmm0, xmm1); });
    case 0xBA:
      return bin([&] { pmaddwd(xmm0, xmm1); });
    case 0xCE:
      return bin([&] { paddq(xmm0, xmm1); });
    case 0xD1:
      return bin([&] { psubq(xmm0, xmm1); });
    // Extended multiplies: both halves widened, then multiplied at the wider width.
    case 0x9C:
    case 0x9D:
    case 0x9E:
    case 0x9F:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    case 0xBF:
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xDF: {
      const bool high = (vop & 1) != 0;
      const bool is_signed = (vop & 2) == 0;
      const std::uint32_t width = vop < 0xA0 ? 8 : vop < 0xC0 ? 16 : 32;
      auto widen = [&](const Xbyak::Xmm& x) {
        if (high) psrldq(x, 8);
        if (width == 8) is_signed ? pmovsxbw(x, x) : pmovzxbw(x, x);
        if (width == 16) is_signed ? pmovsxwd(x, x) : pmovzxwd(x, x);
        if (width == 32) is_signed ? pmovsxdq(x, x) : pmovzxdq(x, x);
      };
      return bin([&] {
        widen(xmm0);
        widen(xmm1);
        if (width == 8) pmullw(xmm0, xmm1);
        if (width == 16) pmulld(xmm0, xmm1);
        if (width == 32) is_signed ? pmuldq(xmm0, xmm1) : pmuludq(xmm0, xmm1);
      });
    }
    // Pairwise adds: a multiply-add against ones.
    case 0x7C:  // signed bytes: pmaddubsw takes its first operand unsigned, so ones go first
      ld(xmm1, a);
      mov(eax, 0x01010101);
      movd(xmm0, eax);
      pshufd(xmm0, xmm0, 0);
      pmaddubsw(xmm0, xmm1);
      out(xmm0);
      return true;
    case 0x7D:
      return un([&] {
        mov(eax, 0x01010101);
        movd(xmm1, eax);
        pshufd(xmm1, xmm1, 0);
        pmaddubsw(xmm0, xmm1);
      });
    case 0x7E:
      return un([&] {
        mov(eax, 0x00010001);
        movd(xmm1, eax);
        pshufd(xmm1, xmm1, 0);
        pmaddwd(xmm0, xmm1);
      });
    // widening
    case 0x87:
      return un([&] { pmovsxbw(xmm0, xmm0); });
    case 0x88:
      return un([&] {
        psrldq(xmm0, 8);
        pmovsxbw(xmm0, xmm0);
      });
    case 0x89:
      return un([&] { pmovzxbw(xmm0, xmm0); });
    case 0x8A:
      return un([&] {
        psrldq(xmm0, 8);
        pmovzxbw(xmm0, xmm0);
      });
    case 0xA7:
      return un([&] { pmovsxwd(xmm0, xmm0); });
    case 0xA8:
      return un([&] {
        psrldq(xmm0, 8);
        pmovsxwd(xmm0, xmm0);
      });
    case 0xA9:
      return un([&] { pmovzxwd(xmm0, xmm0); });
    case 0xAA:
      return un([&] {
        psrldq(xmm0, 8);
        pmovzxwd(xmm0, xmm0);
      });
    case 0xC7:
      return un([&] { pmovsxdq(xmm0, xmm0); });
    case 0xC8:
      return un([&] {
        psrldq(xmm0, 8);
        pmovsxdq(xmm0, xmm0);
      });
    case 0xC9:
      return un([&] { pmovzxdq(xmm0, xmm0); });
    case 0xCA:
      return un([&] {
        psrldq(xmm0, 8);
        pmovzxdq(xmm0, xmm0);
      });
    // shifts by a scalar count, masked to the lane width as wasm does
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0xAB:
    case 0xAC:
    case 0xAD:
    case 0xCB:
    case 0xCD: {
      const std::uint32_t mask = vop < 0xA0 ? 15 : vop < 0xC0 ? 31 : 63;
      ld32(ecx, b);
      and_(ecx, mask);
      movd(xmm1, ecx);
      ld(xmm0, a);
      switch (vop) {
        case 0x8B:
          psllw(xmm0, xmm1);
          break;
        case 0x8C:
          psraw(xmm0, xmm1);
          break;
        case 0x8D:
          psrlw(xmm0, xmm1);
          break;
        case 0xAB:
          pslld(xmm0, xmm1);
          break;
        case 0xAC:
          psrad(xmm0, xmm1);
          break;
        case 0xAD:
          psrld(xmm0, xmm1);
          break;
        case 0xCB:
          psllq(xmm0, xmm1);
          break;
        default:
          psrlq(xmm0, xmm1);
          break;
      }
      out(xmm0);
      return true;
    }
    // floats: rounding, sign, arithmetic, pseudo-min/max, conversions
    case 0x67:
      return un([&] { roundps(xmm0, xmm0, 2); });
    case 0x68:
      return un([&] { roundps(xmm0, xmm0, 1); });
    case 0x69:
      return un([&] { roundps(xmm0, xmm0, 3); });
    case 0x6A:
      return un([&] { roundps(xmm0, xmm0, 0); });
    case 0x74:
      return un([&] { roundpd(xmm0, xmm0, 2); });
    case 0x75:
      return un([&] { roundpd(xmm0, xmm0, 1); });
    case 0x7A:
      return un([&] { roundpd(xmm0, xmm0, 3); });
    case 0x94:
      return un([&] { roundpd(xmm0, xmm0, 0); });
    case 0xE0:
      return un([&] {
        pcmpeqd(xmm1, xmm1);
        psrld(xmm1, 1);
        pand(xmm0, xmm1);
      });
    case 0xE1:
      return un([&] {
        pcmpeqd(xmm1, xmm1);
        pslld(xmm1, 31);
        pxor(xmm0, xmm1);
      });
    case 0xEC:
      return un([&] {
        pcmpeqd(xmm1, xmm1);
        psrlq(xmm1, 1);
        pand(xmm0, xmm1);
      });
    case 0xED:
      return un([&] {
        pcmpeqd(xmm1, xmm1);
        psllq(xmm1, 63);
        pxor(xmm0, xmm1);
      });
    case 0xE3:
      return un([&] { sqrtps(xmm0, xmm0); });
    case 0xEF:
      return un([&] { sqrtpd(xmm0, xmm0); });
    case 0xE4:
      return bin([&] { addps(xmm0, xmm1); });
    case 0xE5:
      return bin([&] { subps(xmm0, xmm1); });
    case 0xE6:
      return bin([&] { mulps(xmm0, xmm1); });
    case 0xE7:
      return bin([&] { divps(xmm0, xmm1); });
    case 0xEA:  // pmin: b < a ? b : a, which is minps with b first
      return bin_swapped([&] { minps(xmm0, xmm1); });
    case 0xEB:
      return bin_swapped([&] { maxps(xmm0, xmm1); });
    case 0xF0:
      return bin([&] { addpd(xmm0, xmm1); });
    case 0xF1:
      return bin([&] { subpd(xmm0, xmm1); });
    case 0xF2:
      return bin([&] { mulpd(xmm0, xmm1); });
    case 0xF3:
      return bin([&] { divpd(xmm0, xmm1); });
    case 0xF6:
      return bin_swapped([&] { minpd(xmm0, xmm1); });
    case 0xF7:
      return bin_swapped([&] { maxpd(xmm0, xmm1); });
    case 0xFA:
      return un([&] { cvtdq2ps(xmm0, xmm0); });
    case 0xFE:
      return un([&] { cvtdq2pd(xmm0, xmm0); });
    case 0x5E:
      return un([&] { cvtpd2ps(xmm0, xmm0); });
    case 0x5F:
      return un([&] { cvtps2pd(xmm0, xmm0); });
    default:
      return false;
  }
}

// --- control ----------------------------------------------------------------------------------

void Code::emit_jump_to(std::uint32_t target) { jump_to(kJmp, target); }

void Code::emit_call(const std::uint32_t* pc) {
  const std::uint32_t f = pc[1];
  const std::size_t shift = static_cast<std::size_t>(pc[2]) * 8;
  spill();
  if (f >= num_imported_) {
    if (shift) add(rbx, static_cast<std::uint32_t>(shift));
    to_function(true, f - num_imported_);
  } else {
    mov(rax, qword[rbp + offsetof(InstanceData, func_table)]);
    mov(rax, qword[rax + static_cast<std::size_t>(f) * 8]);
    if (shift) add(rbx, static_cast<std::uint32_t>(shift));
    call_back(call_any_offset_);
  }
  if (shift) sub(rbx, static_cast<std::uint32_t>(shift));
  reload();
}

// A tail call moves the arguments down to slot 0 and leaves this function's native frame
// before jumping to the callee, so endless tail recursion within a module runs in constant
// native and slot stack. A callee that is not this module's own code (an import, or another
// instance's function reached through a table) is called, and its results returned, instead.
void Code::emit_tail_call(const std::uint32_t* pc) {
  const auto op = static_cast<Op>(pc[0]);
  const bool indirect = op == Op::kReturnCallIndirect;
  const std::uint32_t base = indirect ? pc[4] : pc[2];
  const std::size_t shift = static_cast<std::size_t>(base) * 8;
  spill();
  auto move_args = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      mov(rcx, qword[rbx + shift + static_cast<std::size_t>(i) * 8]);
      mov(qword[rbx + static_cast<std::size_t>(i) * 8], rcx);
    }
  };
  auto leave = [&] {
    inc(ctx(offsetof(JitContext, depth_left)));
    add(rsp, kFrameAdjust);
  };
  // The call-and-return path for callees outside this module's code; rax = FunctionObj*.
  auto call_then_return = [&] {
    if (shift) add(rbx, static_cast<std::uint32_t>(shift));
    call_back(call_any_offset_);
    if (shift) sub(rbx, static_cast<std::uint32_t>(shift));
    // Results are in the callee's first slots, which are where the arguments were.
    const std::uint32_t n = num_results_;
    for (std::uint32_t i = 0; i < n && shift; ++i) {
      mov(rcx, qword[rbx + shift + static_cast<std::size_t>(i) * 8]);
      mov(qword[rbx + static_cast<std::size_t>(i) * 8], rcx);
    }
    leave();
    ret();
  };
  if (!indirect) {
    const std::uint32_t f = pc[1];
    if (f >= num_imported_) {
      move_args(tail_params_.at(f - num_imported_));
      leave();
      to_function(false, f - num_imported_);
      return;
    }
    mov(rax, qword[rbp + offsetof(InstanceData, func_table)]);
    mov(rax, qword[rax + static_cast<std::size_t>(f) * 8]);
    call_then_return();
    return;
  }
  mov(Abi::arg(0), r15);
  mov(Abi::arg(1), rbp);
  mov(Abi::arg(2), reinterpret_cast<std::uint64_t>(pc));
  mov(Abi::arg(3), rbx);
  call_fn(reinterpret_cast<const void*>(&resolve_indirect));
  test(rax, rax);
  jump_back(kCcE, trap_from_ctx_offset_);
  // Same instance and compiled: jump to its code; anything else goes through a call.
  Label other;
  cmp(qword[rax + offsetof(FunctionObj, instance)], rbp);
  jne(other);
  mov(rdx, qword[rax + offsetof(FunctionObj, jit_entry)]);
  test(rdx, rdx);
  jz(other);
  move_args(slot_count(types_->at(pc[1]).params));  // through rcx
  leave();
  jmp(rdx);
  L(other);
  call_then_return();
}

void Code::emit_op(const std::uint32_t* pc, std::uint32_t pos) {
  const auto op = static_cast<Op>(pc[0]);
  auto rel = [&](int i) { return pos + pc[i]; };  // offsets wrap like the interpreter's pc += off
  switch (op) {
    case Op::kUnreachable:
      jump_trap(kJmp, TrapKind::kUnreachable);
      return;
    case Op::kBr:
      emit_jump_to(rel(1));
      return;
    case Op::kBrIf:
      cmp(slot32(pc[1]), 0);
      jump_to(kCcNE, rel(2));
      return;
    case Op::kBrUnless:
      cmp(slot32(pc[1]), 0);
      jump_to(kCcE, rel(2));
      return;
    case Op::kBrTable: {
      // A table of 32-bit offsets from the table itself: position independent, so nothing
      // needs relocating when the buffer moves.
      const std::uint32_t n = pc[2];
      Label table;
      ld32(eax, pc[1]);
      mov(ecx, n);
      cmp(eax, ecx);
      cmova(eax, ecx);
      lea(rcx, ptr[rip + table]);
      movsxd(rax, dword[rcx + rax * 4]);
      add(rax, rcx);
      jmp(rax);
      align(4);
      L(table);
      const auto base = static_cast<std::uint32_t>(getSize());
      for (std::uint32_t i = 0; i <= n; ++i) {
        const std::uint32_t target = rel(3 + static_cast<int>(i));
        if (target - begin_ >= pos_offsets_.size())
          throw std::logic_error("branch out of its function");
        const auto at = static_cast<std::uint32_t>(getSize());
        if (target <= pos_) {
          dd(pos_offsets_[target - begin_] - base);
        } else {
          fixups_.push_back({at, base, target});
          dd(0);
        }
      }
      return;
    }
    case Op::kCopy:
      // Straight between a general register and wherever the other slot is, when one has one.
      if (const Xbyak::Reg64* rd = reg_of(pc[1])) {
        ld64(*rd, pc[2]);
        return;
      }
      if (const Xbyak::Reg64* rs = reg_of(pc[2])) {
        st64(pc[1], *rs);
        return;
      }
      ld64(rax, pc[2]);
      st64(pc[1], rax);
      return;
    case Op::kCopy2:
      ld64(rax, pc[2]);
      st64(pc[1], rax);
      ld64(rax, pc[4]);
      st64(pc[3], rax);
      return;
    case Op::kConst32:
      if (const Xbyak::Reg64* r = reg_of(pc[1])) {
        mov(r->cvt32(), pc[2]);
        return;
      }
      mov(eax, pc[2]);
      st64(pc[1], rax);
      return;
    case Op::kConst64:
      if (const Xbyak::Reg64* r = reg_of(pc[1])) {
        mov(*r, static_cast<std::uint64_t>(pc[2]) | (static_cast<std::uint64_t>(pc[3]) << 32));
        return;
      }
      mov(rax, static_cast<std::uint64_t>(pc[2]) | (static_cast<std::uint64_t>(pc[3]) << 32));
      st64(pc[1], rax);
      return;
    case Op::kSelect:
      ld64(rax, pc[2]);
      cmp(slot32(pc[4]), 0);
      cmovz(rax, slot(pc[3]));
      st64(pc[1], rax);
      return;
    case Op::kGlobalGet:
      mov(rax, qword[rbp + offsetof(InstanceData, global_table)]);
      mov(rax, qword[rax + static_cast<std::size_t>(pc[2]) * 8]);
      mov(rax, qword[rax + offsetof(GlobalObj, value)]);
      st64(pc[1], rax);
      return;
    case Op::kGlobalSet:
      mov(rax, qword[rbp + offsetof(InstanceData, global_table)]);
      mov(rax, qword[rax + static_cast<std::size_t>(pc[1]) * 8]);
      ld64(rcx, pc[2]);
      mov(qword[rax + offsetof(GlobalObj, value)], rcx);
      return;
    case Op::kCall:
      emit_call(pc);
      return;
    case Op::kCallIndirect: {
      const std::size_t shift = static_cast<std::size_t>(pc[4]) * 8;
      spill();
      mov(Abi::arg(0), r15);
      mov(Abi::arg(1), rbp);
      mov(Abi::arg(2), reinterpret_cast<std::uint64_t>(pc));
      mov(Abi::arg(3), rbx);
      call_fn(reinterpret_cast<const void*>(&resolve_indirect));
      test(rax, rax);
      jump_back(kCcE, trap_from_ctx_offset_);
      if (shift) add(rbx, static_cast<std::uint32_t>(shift));
      call_back(call_any_offset_);
      if (shift) sub(rbx, static_cast<std::uint32_t>(shift));
      reload();
      return;
    }
    case Op::kReturnCall:
    case Op::kReturnCallIndirect:
      emit_tail_call(pc);
      return;
    case Op::kReturn:
      // Results go back in the first slots, in memory.
      for (const auto& [slot_index, r] : regs_) {
        if (slot_index < num_results_) mov(mem64(slot_index), kAllocatable[r]);
      }
      for (const auto& [slot_index, r] : xregs_) {
        if (slot_index < num_results_) movq(mem64(slot_index), kXmmAllocatable[r]);
      }
      for (std::uint32_t slot_index : exclusive_) {
        const Xbyak::Xmm* x = vreg_of(slot_index);
        if (x != nullptr && slot_index < num_results_) {
          movdqu(xword[rbx + static_cast<std::size_t>(slot_index) * 8], *x);
        }
      }
      inc(ctx(offsetof(JitContext, depth_left)));
      add(rsp, kFrameAdjust);
      ret();
      return;
    case Op::kLoopHeader:
      emit_epoch_check();
      emit_fuel(pc[1]);
      return;
    case Op::kFuel:
      emit_fuel(pc[1]);
      return;
    case Op::kMemorySize:
      if (guard_) {  // r13 is a scratch register in guarded code
        mov(rax, qword[rbp + offsetof(InstanceData, memory0)]);
        mov(rax, qword[rax + offsetof(MemoryObj, size)]);
      } else {
        mov(rax, qword[r13 + offsetof(MemoryObj, size)]);
      }
      shr(rax, 16);
      st64(pc[1], rax);
      return;
    case Op::kRefFunc:
      mov(rax, qword[rbp + offsetof(InstanceData, func_table)]);
      mov(rax, qword[rax + static_cast<std::size_t>(pc[2]) * 8]);
      st64(pc[1], rax);
      return;
    case Op::kRefIsNull:
      xor_(ecx, ecx);
      cmp(slot(pc[2]), 0);
      sete(cl);
      st64(pc[1], rcx);
      return;
#define VQ_CASE(name) case Op::k##name:
      VQ_LOAD_OPS(VQ_CASE)
#undef VQ_CASE
      emit_load(op, pc[1], pc[2], pc[3]);
      return;
    case Op::kStore8:
    case Op::kStore16:
    case Op::kStore32:
    case Op::kStore64:
      emit_store(op, pc[1], pc[2], pc[3]);
      return;
#define VQ_CASE(name)    \
  case Op::k##name##Add: \
  case Op::k##name##AddImm:
      VQ_LOAD_OPS(VQ_CASE)
#undef VQ_CASE
      {
        // The sum is written to its slot before the access is checked, as in the interpreter,
        // unless the loaded value replaces it there: a trap ends the run, leaving the frame
        // unread.
        Op load = Op::kLoadI32;
        bool imm = false;
#define VQ_CASE(name)                                        \
  if (op == Op::k##name##Add || op == Op::k##name##AddImm) { \
    load = Op::k##name;                                      \
    imm = op == Op::k##name##AddImm;                         \
  }
        VQ_LOAD_OPS(VQ_CASE)
#undef VQ_CASE
        // Guarded code with the sum's slot in a general register computes the sum there and
        // indexes memory with it: a 32-bit result clears the register's upper half.
        const Xbyak::Reg64* rs = reg_of(pc[2]);
        const Xbyak::Reg64* ra = reg_of(pc[3]);
        const Xbyak::Reg64* rb = imm ? nullptr : reg_of(pc[4]);
        if (guard_ && rs != nullptr && pc[5] <= 0x7FFFFFFFu && ra != nullptr &&
            (imm || rb != nullptr)) {
          if (imm) {
            // The low 32 bits of the sum are the same with the immediate sign-extended.
            lea(rs->cvt32(), ptr[*ra + static_cast<std::size_t>(static_cast<std::int64_t>(
                                           static_cast<std::int32_t>(pc[4])))]);
          } else {
            lea(rs->cvt32(), ptr[*ra + *rb]);
          }
          emit_load_from_ea(load, pc[1], pc[5], *rs);
          return;
        }
        ld32(eax, pc[3]);
        if (imm) {
          add(eax, pc[4]);
        } else {
          add(eax, slot32(pc[4]));
        }
        if (pc[2] != pc[1]) st64(pc[2], rax);
        emit_checked_ea(pc[5], load_width(load));
        emit_load_from_ea(load, pc[1], pc[5]);
        return;
      }
#define VQ_CASE(name, store)                       \
  case Op::k##name##Then##store:                   \
    emit_binary(Op::k##name, pc[1], pc[2], pc[3]); \
    emit_store(Op::k##store, pc[4], pc[1], pc[5]); \
    return;
      VQ_BINOP_STORE_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(code, name, in, out) case Op::k##name:
      VQ_WASM_UNARY_OPS(VQ_CASE)
#undef VQ_CASE
      emit_unary(op, pc[1], pc[2]);
      return;
#define VQ_CASE(code, name, in, out) case Op::k##name:
      VQ_WASM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
      emit_binary(op, pc[1], pc[2], pc[3]);
      return;
#define VQ_CASE(name) case Op::k##name##Imm:
      VQ_IMM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
      emit_binary_imm(op, pc[1], pc[2], pc[3]);
      return;
#define VQ_CASE(name) \
  case Op::kBr##name: \
  case Op::kBr##name##Imm:
      VQ_CMP_BRANCH_OPS(VQ_CASE)
#undef VQ_CASE
      {
        bool imm = false;
        Cond cc = Cond::kE;
#define VQ_CASE(name)                                    \
  if (op == Op::kBr##name || op == Op::kBr##name##Imm) { \
    cc = *int_cond(Op::k##name);                         \
    imm = op == Op::kBr##name##Imm;                      \
  }
        VQ_CMP_BRANCH_OPS(VQ_CASE)
#undef VQ_CASE
        // The left operand is compared where it lives when a general register holds it.
        const Xbyak::Reg64* ra = reg_of(pc[1]);
        const Xbyak::Reg32 left = ra != nullptr ? ra->cvt32() : eax;
        if (ra == nullptr) ld32(eax, pc[1]);
        if (imm) {
          cmp(left, pc[2]);
        } else {
          cmp(left, slot32(pc[2]));
        }
        static constexpr std::uint8_t kCodes[] = {kCcE, kCcNE, kCcL,  kCcB,  kCcG,
                                                  kCcA, kCcLE, kCcBE, kCcGE, kCcAE};
        jump_to(kCodes[static_cast<std::size_t>(cc)], rel(3));
        return;
      }
    case Op::kCopy128: {
      const Xbyak::Xmm* from = vreg_of(pc[2]);
      const Xbyak::Xmm* to = vreg_of(pc[1]);
      if (from == nullptr) {
        movdqu(to != nullptr ? *to : xmm0, xword[rbx + static_cast<std::size_t>(pc[2]) * 8]);
      } else if (to != nullptr) {
        if (to->getIdx() != from->getIdx()) movaps(*to, *from);
      }
      const Xbyak::Xmm& value = to != nullptr ? *to : from != nullptr ? *from : xmm0;
      if (written_through(pc[1])) movdqu(xword[rbx + static_cast<std::size_t>(pc[1]) * 8], value);
      sync_halves(pc[1], value);
      return;
    }
    case Op::kSimd:
      if (emit_simd_inline(pc)) return;
      emit_helper_call(pc, misc_helper(op));
      return;
    case Op::kCount:
      break;
    default: {
      MiscHelper fn = misc_helper(op);
      if (fn == nullptr) break;
      emit_helper_call(pc, fn);
      return;
    }
  }
  throw std::runtime_error("no machine code for internal opcode " + std::to_string(pc[0]));
}

void Code::emit_helper_call(const std::uint32_t* pc, MiscHelper fn) {
  spill();
  mov(Abi::arg(0), r15);
  mov(Abi::arg(1), rbp);
  mov(Abi::arg(2), reinterpret_cast<std::uint64_t>(pc));
  mov(Abi::arg(3), rbx);
  call_fn(reinterpret_cast<const void*>(fn));
  test(eax, eax);
  jump_back(kCcNE, trap_exit_offset_);
  reload();
}

// The slots a vector instruction reads or writes as scalars.
void simd_scalar_slots(const std::uint32_t* pc, std::vector<std::uint32_t>& out) {
  const std::uint32_t sub = pc[2];
  if (sub == kSimdSelect) return out.push_back(pc[5]);
  if (sub == kSimdGlobalGet || sub == kSimdGlobalSet) return;
  switch (simd_info(sub).shape) {
    case SimdShape::kLoad:
    case SimdShape::kLoadLane:
    case SimdShape::kStore:
    case SimdShape::kStoreLane:
    case SimdShape::kSplat:
      out.push_back(pc[3]);
      break;
    case SimdShape::kExtract:
    case SimdShape::kTest:
      out.push_back(pc[1]);
      break;
    case SimdShape::kReplace:
    case SimdShape::kShift:
      out.push_back(pc[4]);
      break;
    default:
      break;
  }
}

// The first slots of the vectors an instruction reads or writes whole.
void simd_vector_slots(const std::uint32_t* pc, std::vector<std::uint32_t>& out) {
  const std::uint32_t sub = pc[2];
  auto v = [&](int i) { out.push_back(pc[i]); };
  if (sub == kSimdSelect) {
    v(1);
    v(3);
    v(4);
    return;
  }
  if (sub == kSimdGlobalGet) return v(1);
  if (sub == kSimdGlobalSet) return v(3);
  switch (simd_info(sub).shape) {
    case SimdShape::kLoad:
    case SimdShape::kConst:
    case SimdShape::kSplat:
      v(1);
      break;
    case SimdShape::kLoadLane:
      v(1);
      v(4);
      break;
    case SimdShape::kStore:
    case SimdShape::kStoreLane:
      v(4);
      break;
    case SimdShape::kShuffle:
    case SimdShape::kBinary:
      v(1);
      v(3);
      v(4);
      break;
    case SimdShape::kExtract:
    case SimdShape::kTest:
      v(3);
      break;
    case SimdShape::kReplace:
    case SimdShape::kUnary:
    case SimdShape::kShift:
      v(1);
      v(3);
      break;
    case SimdShape::kTernary:
      v(1);
      v(3);
      v(4);
      v(5);
      break;
    case SimdShape::kNone:
      break;
  }
}

Use unary_use(Op op) {
  switch (op) {
    case Op::kF32Sqrt:
    case Op::kF64Sqrt:
    case Op::kF64PromoteF32:
    case Op::kF32DemoteF64:
      return Use::kFloat;
    case Op::kI32Eqz:
    case Op::kI64Eqz:
    case Op::kI64ExtendI32S:
    case Op::kI32Extend8S:
    case Op::kI32Extend16S:
    case Op::kI64Extend8S:
    case Op::kI64Extend16S:
    case Op::kI64Extend32S:
    case Op::kF64ConvertI32S:
    case Op::kF32ConvertI32S:
      return Use::kInt;
    default:
      return Use::kMove;  // the rest read a whole slot, or go through a helper after a spill
  }
}

// Operand use of a binary instruction (its result is always stored whole).
Use binary_use(Op op) {
  switch (op) {
    case Op::kF32Add:
    case Op::kF32Sub:
    case Op::kF32Mul:
    case Op::kF32Div:
    case Op::kF64Add:
    case Op::kF64Sub:
    case Op::kF64Mul:
    case Op::kF64Div:
    case Op::kF32Eq:
    case Op::kF32Ne:
    case Op::kF32Lt:
    case Op::kF32Gt:
    case Op::kF32Le:
    case Op::kF32Ge:
    case Op::kF64Eq:
    case Op::kF64Ne:
    case Op::kF64Lt:
    case Op::kF64Gt:
    case Op::kF64Le:
    case Op::kF64Ge:
      return Use::kFloat;
    case Op::kF32Min:
    case Op::kF32Max:
    case Op::kF32Copysign:
    case Op::kF64Min:
    case Op::kF64Max:
    case Op::kF64Copysign:
      return Use::kMove;
    default:
      return Use::kInt;
  }
}

bool float_result(Op op) {
  switch (op) {
    case Op::kF32Add:
    case Op::kF32Sub:
    case Op::kF32Mul:
    case Op::kF32Div:
    case Op::kF64Add:
    case Op::kF64Sub:
    case Op::kF64Mul:
    case Op::kF64Div:
      return true;
    default:
      return false;
  }
}

// The frame slots an instruction names, with their use (calls and helpers read the frame in
// memory after a spill and are left out).
void slot_operands(const std::uint32_t* pc, Operands& out) {
  out.n = 0;
  auto take = [&](int i, Use u) { out.at[out.n++] = {pc[i], u}; };
  const auto op = static_cast<Op>(pc[0]);
  switch (op) {
    case Op::kBrIf:
    case Op::kBrUnless:
    case Op::kBrTable:
      take(1, Use::kInt);
      return;
    case Op::kConst32:
    case Op::kConst64:
    case Op::kGlobalGet:
    case Op::kMemorySize:
    case Op::kRefFunc:
      take(1, Use::kMove);
      return;
    case Op::kGlobalSet:
      take(2, Use::kMove);
      return;
    case Op::kCopy:
      take(1, Use::kMove);
      take(2, Use::kMove);
      return;
    case Op::kRefIsNull:
      take(1, Use::kMove);
      take(2, Use::kInt);
      return;
    case Op::kSelect:
      take(1, Use::kMove);
      take(2, Use::kMove);
      take(3, Use::kInt);
      take(4, Use::kInt);
      return;
    case Op::kCopy2:
      for (int i = 1; i <= 4; ++i) take(i, Use::kMove);
      return;
    case Op::kStore8:
    case Op::kStore16:
    case Op::kStore32:
    case Op::kStore64:
      take(1, Use::kMove);
      take(2, Use::kMove);
      return;
    default:
      break;
  }
  switch (op) {
#define VQ_CASE(name)       \
  case Op::k##name:         \
    take(1, Use::kMove);    \
    take(2, Use::kMove);    \
    return;                 \
  case Op::k##name##Add:    \
    take(1, Use::kMove);    \
    take(2, Use::kMove);    \
    take(3, Use::kMove);    \
    take(4, Use::kInt);     \
    return;                 \
  case Op::k##name##AddImm: \
    take(1, Use::kMove);    \
    take(2, Use::kMove);    \
    take(3, Use::kMove);    \
    return;
    VQ_LOAD_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(name, store)                                       \
  case Op::k##name##Then##store:                                   \
    take(1, float_result(Op::k##name) ? Use::kFloat : Use::kMove); \
    take(2, binary_use(Op::k##name));                              \
    take(3, binary_use(Op::k##name));                              \
    take(4, Use::kMove);                                           \
    return;
    VQ_BINOP_STORE_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(code, name, in, out) \
  case Op::k##name:                  \
    take(1, Use::kMove);             \
    take(2, unary_use(op));          \
    return;
    VQ_WASM_UNARY_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(code, name, in, out)                      \
  case Op::k##name:                                       \
    take(1, float_result(op) ? Use::kFloat : Use::kMove); \
    take(2, binary_use(op));                              \
    take(3, binary_use(op));                              \
    return;
    VQ_WASM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(name)    \
  case Op::k##name##Imm: \
    take(1, Use::kMove); \
    take(2, Use::kInt);  \
    return;
    VQ_IMM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(name)      \
  case Op::kBr##name:      \
    take(1, Use::kMove);   \
    take(2, Use::kInt);    \
    return;                \
  case Op::kBr##name##Imm: \
    take(1, Use::kMove);   \
    return;
    VQ_CMP_BRANCH_OPS(VQ_CASE)
#undef VQ_CASE
    default:
      return;
  }
}

// Gives the most used slots registers for the whole function, uses inside loops counting
// more: a slot keeps its register everywhere, so branches need no moves.
void Code::choose_registers(const std::uint32_t* code, std::uint32_t begin, std::uint32_t end,
                            const CompiledFunc& f) {
  regs_.clear();
  xregs_.clear();
  vregs_.clear();
  exclusive_.clear();
  // Loop depth per position: every backward branch covers [target, branch].
  std::vector<std::int32_t>& depth = scratch_.depth;
  depth.assign(end - begin + 1, 0);
  for (std::uint32_t pos = begin; pos < end;) {
    const std::uint32_t* pc = code + pos;
    const auto op = static_cast<Op>(pc[0]);
    auto back = [&](int i) {
      const std::uint32_t target = pos + pc[i];
      if (target < pos && target >= begin) {
        ++depth[target - begin];
        --depth[pos - begin + 1];
      }
    };
    switch (op) {
      case Op::kBr:
        back(1);
        break;
      case Op::kBrIf:
      case Op::kBrUnless:
        back(2);
        break;
      case Op::kBrTable:
        for (std::uint32_t i = 0; i <= pc[2]; ++i) back(3 + static_cast<int>(i));
        break;
#define VQ_CASE(name)      \
  case Op::kBr##name:      \
  case Op::kBr##name##Imm: \
    back(3);               \
    break;
        VQ_CMP_BRANCH_OPS(VQ_CASE)
#undef VQ_CASE
      default:
        break;
    }
    pos += static_cast<std::uint32_t>(op_length(pc));
  }
  // Per frame slot (slots past the frame are left out): the use weights, the weight of a
  // vector starting there, and whether an instruction uses the slot alone.
  const std::uint32_t n = f.frame_slots;
  std::vector<Weight>& weight = scratch_.weight;
  weight.assign(n, Weight{});
  std::vector<std::uint64_t>& vector_weight = scratch_.vector_weight;
  vector_weight.assign(n, 0);
  std::vector<std::uint8_t>& scalar = scratch_.scalar;
  scalar.assign(n, 0);
  Operands operands;
  std::vector<std::uint32_t>& vector_slots = scratch_.vector_slots;  // first slots of vectors
  std::vector<std::uint32_t>& scalar_slots = scratch_.scalar_slots;
  std::int32_t d = 0;
  std::uint32_t last = begin;
  for (std::uint32_t pos = begin; pos < end;) {
    for (; last <= pos; ++last) d += depth[last - begin];
    const std::uint32_t* pc = code + pos;
    const std::uint64_t w = std::uint64_t{1} << (3 * std::min(d, 6));
    if (static_cast<Op>(pc[0]) == Op::kSimd) {
      vector_slots.clear();
      scalar_slots.clear();
      simd_vector_slots(pc, vector_slots);
      simd_scalar_slots(pc, scalar_slots);
      for (std::uint32_t v : vector_slots) {
        if (v < n) vector_weight[v] += w;
      }
      for (std::uint32_t v : scalar_slots) {
        if (v < n) scalar[v] = 1;
      }
    }
    if (static_cast<Op>(pc[0]) == Op::kCopy128) {
      if (pc[1] < n) vector_weight[pc[1]] += w;
      if (pc[2] < n) vector_weight[pc[2]] += w;
    }
    slot_operands(pc, operands);
    for (const auto& [s, use] : operands) {
      if (s >= n) continue;
      scalar[s] = 1;
      Weight& sw = weight[s];
      sw.total += w;
      if (use == Use::kInt) sw.as_int += w;
      if (use == Use::kFloat) sw.as_float += w;
    }
    pos += static_cast<std::uint32_t>(op_length(pc));
  }
  // Slots only floats and whole moves touch go to xmm registers, the rest to general ones;
  // guarded code can read an xmm slot as an integer (slot()), so there a slot used more as a
  // float than as an integer goes to an xmm register too: operand-stack slots hold addresses
  // and floats by turns, and the general registers are few.
  // A vector may get an xmm register: its uses read the register, and every write goes to the
  // register and through to memory, so memory is always current (spills skip vectors; calls
  // and helpers read memory, and the register is loaded again after them); scalar registers of
  // its slots take its halves too (sync_halves). A slot that holds scalars, or half of another
  // vector, at other times is thus no obstacle: the vector register's value is dead then.
  auto& ints = scratch_.ints;
  auto& floats = scratch_.floats;
  auto& vectors = scratch_.vectors;
  ints.clear();
  floats.clear();
  vectors.clear();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    if (vector_weight[s] >= 2) vectors.emplace_back(vector_weight[s], s);
  }
  // A vector whose slots never hold anything else that code reads in place needs no writes
  // through: its register is stored at spills instead.
  for (const auto& [w, s] : vectors) {
    if (scalar[s] || scalar[s + 1]) continue;
    if (vector_weight[s + 1] || (s > 0 && vector_weight[s - 1])) continue;
    exclusive_.push_back(s);
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    const Weight& w = weight[s];
    if (w.total < 2) continue;
    const bool to_xmm = w.as_float > 0 && (w.as_int == 0 || (guard_ && w.as_float > 2 * w.as_int));
    (to_xmm ? floats : ints).emplace_back(w.total, s);
  }
  std::sort(ints.begin(), ints.end(), std::greater<>());
  std::sort(floats.begin(), floats.end(), std::greater<>());
  std::sort(vectors.begin(), vectors.end(), std::greater<>());
  const std::size_t general = guard_ ? std::size(kAllocatable) : kUnguardedAllocatable;
  for (std::size_t i = 0; i < ints.size() && i < general; ++i) regs_.set(ints[i].second, i);
  rdx_held_ = ints.size() > kUnguardedAllocatable && general > kUnguardedAllocatable;
  // Floats and vectors share the xmm registers, the heavier uses first.
  std::size_t fi = 0, vi = 0;
  for (std::size_t r = 0; r < std::size(kXmmAllocatable); ++r) {
    const bool take_float =
        fi < floats.size() && (vi >= vectors.size() || floats[fi].first >= vectors[vi].first);
    if (take_float) {
      xregs_.set(floats[fi++].second, r);
    } else if (vi < vectors.size()) {
      vregs_.set(vectors[vi++].second, r);
    } else {
      break;
    }
  }
}

void Code::emit_function(const ModuleDesc& m, const CompiledCode& cc, std::size_t index) {
  (void)m;
  const CompiledFunc& f = cc.funcs[index];
  const std::uint32_t begin = f.entry;
  const auto end = index + 1 < cc.funcs.size() ? cc.funcs[index + 1].entry
                                               : static_cast<std::uint32_t>(cc.code.size());
  const std::uint32_t* code = cc.code.data();
  epoch_slow_.clear();
  fixups_.clear();
  begin_ = begin;
  pos_offsets_.resize(end - begin + 1);
  choose_registers(code, begin, end, f);
  num_results_ = f.num_results;

  align(16);
  entries_[index] = getSize();
  // Entry checks in the interpreter's order: depth and frame room, then the epoch.
  sub(rsp, kFrameAdjust);
  cmp(ctx(offsetof(JitContext, depth_left)), 0);
  jump_trap(kCcE, TrapKind::kCallStackExhausted);
  lea(rax, qword[rbx + static_cast<std::size_t>(f.frame_slots) * 8]);
  cmp(rax, ctx(offsetof(JitContext, stack_end)));
  jump_trap(kCcA, TrapKind::kCallStackExhausted);
  cmp(rsp, ctx(offsetof(JitContext, native_limit)));
  jump_trap(kCcB, TrapKind::kCallStackExhausted);
  emit_epoch_check();
  dec(ctx(offsetof(JitContext, depth_left)));
  const std::uint32_t zeroed = f.num_locals - f.num_params;
  if (zeroed > 0) {
    xor_(eax, eax);
    if (zeroed <= 16) {
      for (std::uint32_t i = f.num_params; i < f.num_locals; ++i) mov(mem64(i), rax);
    } else {
      Label loop;
      lea(rcx, qword[rbx + static_cast<std::size_t>(f.num_params) * 8]);
      mov(edx, zeroed);
      L(loop);
      mov(qword[rcx], rax);
      add(rcx, 8);
      dec(edx);
      jnz(loop);
    }
  }
  reload();
  for (std::uint32_t pos = begin; pos < end;) {
    const std::uint32_t* pc = code + pos;
    pos_ = pos;
    pos_offsets_[pos - begin] = static_cast<std::uint32_t>(getSize());
    try {
      emit_op(pc, pos);
    } catch (const std::logic_error& e) {
      throw std::logic_error(std::string(e.what()) + " (internal opcode " + std::to_string(pc[0]) +
                             ")");
    }
    pos += static_cast<std::uint32_t>(op_length(pc));
  }
  pos_ = end;
  pos_offsets_[end - begin] = static_cast<std::uint32_t>(getSize());
  for (const Fixup& fx : fixups_) {
    const std::uint32_t dest = pos_offsets_[fx.target - begin];
    if (fx.base == 0) {
      patch_rel32(fx.at, dest);
    } else {
      rewrite(fx.at, dest - fx.base, 4);
    }
  }
  for (const auto& [slow, back] : epoch_slow_) {
    patch_rel32(slow, getSize());
    call_back(epoch_wait_offset_);
    jump_back(kJmp, back);
  }
}

void Code::generate(const ModuleDesc& m, const CompiledCode& cc) {
  num_imported_ = m.num_imported_funcs;
  types_ = &m.types;
  for (const CompiledFunc& f : cc.funcs) tail_params_.push_back(f.num_params);
  entries_.assign(cc.funcs.size(), kNoEntry);
  emit_runtime();
  for (std::size_t i = 0; i < cc.funcs.size(); ++i) emit_function(m, cc, i);
  for (const auto& [at, f] : call_fixups_) patch_rel32(at, entries_[f]);
  readyRE();
  if (guard_) {
    const auto begin = reinterpret_cast<std::uintptr_t>(getCode());
    guard_->publish(
        begin, begin + getSize(),
        reinterpret_cast<std::uintptr_t>(trap_label(TrapKind::kMemoryOutOfBounds).getAddress()));
  }
}

}  // namespace

bool available() { return true; }

namespace {
std::atomic<bool> g_hide_sse41{false};

bool sse41_present() {
  if (g_hide_sse41.load(std::memory_order_relaxed)) return false;
  static const bool present = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_SSE4_1) != 0;
  }();
  return present;
}
}  // namespace

std::optional<std::string> unsupported(const CompiledCode& code) {
  if ((code.features & kFeatureSimd) != 0 && !sse41_present()) {
    return std::string("the processor lacks SSE4.1, which compiled vector code needs");
  }
  return std::nullopt;
}

void hide_sse41_for_testing(bool hide) { g_hide_sse41.store(hide, std::memory_order_relaxed); }

std::uint64_t guarded_reservation() { return guard::handler_ready() ? guard::kReservation : 0; }

base::Result<std::shared_ptr<const JitCode>> compile(const ModuleDesc& m, const CompiledCode& code,
                                                     Bounds bounds) {
  try {
    // Machine code takes about four bytes per word of internal code; a little more room
    // than that saves copying the buffer as it grows. Whole pages: where the buffer comes from
    // the heap (Windows), its pages turn read-only and executable, so none may be shared.
    constexpr std::size_t kPage = 4096;
    const std::size_t size_hint = (code.code.size() * 5 / kPage + 1) * kPage;
    auto out = std::make_shared<Code>(bounds == Bounds::kGuardWherePossible && guard::usable()
                                          ? guard::Registration::acquire()
                                          : std::nullopt,
                                      size_hint);
    out->generate(m, code);
    return std::shared_ptr<const JitCode>(std::move(out));
  } catch (const Xbyak::Error& e) {
    return base::Error(std::string("code generator: ") + e.what());
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

std::optional<Trap> invoke(Store& store, FunctionObj* entry, std::uint64_t* args) {
  StoreImpl& s = store.impl();
  if (s.running) return Trap{TrapKind::kHostError, "re-entrant call into the store", 0};
  if (s.stack.empty()) {
    s.stack.resize(s.config.max_stack_slots);
    s.frames.resize(s.config.max_call_depth);
  }
  s.running = true;
  struct Running {
    StoreImpl& s;
    ~Running() { s.running = false; }
  } running{s};
  const std::size_t n = std::max(slot_count(entry->type.params), slot_count(entry->type.results));
  if (n > s.stack.size())
    return Trap{TrapKind::kCallStackExhausted, describe(TrapKind::kCallStackExhausted), 0};
  std::copy(args, args + slot_count(entry->type.params), s.stack.data());

  std::optional<Trap> host_trap;
  JitContext ctx{};
  ctx.fuel = s.fuel_enabled ? s.fuel : std::numeric_limits<std::int64_t>::max();
  static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
  ctx.epoch = reinterpret_cast<const std::uint64_t*>(&s.epoch);
  ctx.deadline = s.epoch_deadline;
  ctx.stack_end = s.stack.data() + s.stack.size();
  ctx.depth_left = s.config.max_call_depth;
  // Room below the deepest compiled frame for host functions and the helpers they call.
  constexpr std::uintptr_t kHostReserve = 256 * 1024;
  std::uintptr_t floor = native_stack_floor();
  const auto here = reinterpret_cast<std::uintptr_t>(&ctx);
  if (floor == 0 || floor > here) floor = here > (1u << 20) ? here - (1u << 20) : 0;
  ctx.native_limit = floor + kHostReserve;
  ctx.store = &store;
  ctx.s = &s;
  ctx.host_trap = &host_trap;

  const auto& code = static_cast<const Code&>(*entry->instance->module->jit);
  if (code.guarded()) guard::ensure_alt_stack();
  const std::uint32_t rc = code.enter()(&ctx, entry, s.stack.data());
  s.fuel = ctx.fuel;
  if (rc == kHostTrap) return host_trap;
  if (rc != 0) {
    auto k = static_cast<TrapKind>(rc);
    return Trap{k, describe(k), 0};
  }
  std::copy(s.stack.data(), s.stack.data() + slot_count(entry->type.results), args);
  return std::nullopt;
}

}  // namespace velloquin::wasm::jit

#else  // not x86-64: the interpreter runs everything

namespace velloquin::wasm::jit {

bool available() { return false; }

std::optional<std::string> unsupported(const CompiledCode&) { return std::nullopt; }

void hide_sse41_for_testing(bool) {}

std::uint64_t guarded_reservation() { return 0; }

base::Result<std::shared_ptr<const JitCode>> compile(const ModuleDesc&, const CompiledCode&,
                                                     Bounds) {
  return base::Error("machine code generation needs an x86-64 build");
}

std::optional<Trap> invoke(Store&, FunctionObj*, std::uint64_t*) {
  return Trap{TrapKind::kHostError, "machine code cannot run on this architecture", 0};
}

}  // namespace velloquin::wasm::jit

#endif
