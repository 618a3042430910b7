// Validates function bodies and compiles them into slot-addressed internal code in one walk:
// the operand-stack heights that type checking tracks are exactly what slot assignment needs.
//
// Each operand-stack position has a fixed frame slot (locals first, then the stack). Values
// pushed by local.get and constants stay "lazy" on the compile-time stack until an instruction
// consumes them, so `local.get a; local.get b; i32.add; local.set c` becomes one add that reads
// a and b and writes c. Lazy entries are materialised into their slots wherever control flow
// merges, since only their slots are the same on every path.
#include "wasm/compiler.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "wasm/reader.hpp"
#include "wasm/simd.hpp"

namespace velloquin::wasm {
namespace {

using base::Error;
using base::Result;

// Carries a validation or compile error out of any depth of the walk through fail(); compile()
// appends the byte offset and rethrows it, and compile_module turns it into an Error naming the
// function.
struct CompileFailure {
  std::string message;
};

// Every check in the compiler reports through this, so a failing instruction leaves code_ and the
// compiler's state partly written; compile_module then returns the error and makes no further use
// of them.
[[noreturn]] void fail(std::string message) { throw CompileFailure{std::move(message)}; }

// How a compile-time stack entry holds its value: already in its own slot, still only a reference
// to a local's slot, or still an unemitted constant.
enum class EntryKind : std::uint8_t { kSlot, kLocal, kConst };

// One operand-stack position; its type can be kUnknown for values made up in unreachable code.
struct Entry {
  ValType type;
  EntryKind kind = EntryKind::kSlot;
  std::uint32_t local = 0;  // kLocal: the local's first slot
  std::uint64_t value = 0;  // kConst
  std::uint32_t slot = 0;   // the first slot of this stack position
};

// kElse marks an if whose else has been seen, so a second else fails and op_end skips the check
// that parameters equal results.
enum class CtrlKind : std::uint8_t { kFunc, kBlock, kLoop, kIf, kElse };

// A branch offset word to fill in once a forward label's position is known.
struct Fixup {
  std::uint32_t op_pos;  // offsets are relative to the branch instruction's first word
  std::uint32_t field_pos;
};

// One entry per open block, loop or if, with the function body itself as the bottom entry.
struct Ctrl {
  CtrlKind kind = CtrlKind::kBlock;
  std::vector<ValType> params;
  std::vector<ValType> results;
  // Operand-stack size below the block's parameters; values under it belong to enclosing blocks
  // and cannot be popped inside this one.
  std::uint32_t height = 0;
  bool unreachable = false;  // the operand stack is polymorphic (validation)
  bool dead = false;         // no code is emitted (nothing can reach here)
  // Position of the LoopHeader instruction; backward branches target the header itself, so every
  // iteration passes through it.
  std::uint32_t loop_pos = 0;
  // Forward branches to this block's end, including the then-arm's exit jump; op_end patches them
  // all when it binds the label.
  std::vector<Fixup> fixups;
  // Set while an if's false branch points nowhere yet: op_else aims it at the else-arm, or op_end
  // at the end when there is no else.
  bool has_else_fixup = false;
  Fixup else_fixup{};
};

// The compare with the opposite outcome, for branching around code instead of into it.
Op inverted_compare(Op op) {
  // Example: a br_if fed by i32.lt_s that must first copy values to its target becomes kBrI32GeS
  // over the copies and jump, so the jump runs only when a < b. Opcodes without a pair come back
  // unchanged.
  switch (op) {
#define VQ_PAIR(a, b)       \
  case Op::kBr##a:          \
    return Op::kBr##b;      \
  case Op::kBr##b:          \
    return Op::kBr##a;      \
  case Op::kBr##a##Imm:     \
    return Op::kBr##b##Imm; \
  case Op::kBr##b##Imm:     \
    return Op::kBr##a##Imm;
    VQ_PAIR(I32Eq, I32Ne)
    VQ_PAIR(I32LtS, I32GeS)
    VQ_PAIR(I32LtU, I32GeU)
    VQ_PAIR(I32GtS, I32LeS)
    VQ_PAIR(I32GtU, I32LeU)
#undef VQ_PAIR
    case Op::kBrIf:
      return Op::kBrUnless;
    case Op::kBrUnless:
      return Op::kBrIf;
    default:
      return op;
  }
}

// The fused compare-and-branch for a compare instruction, if there is one. i32.eqz becomes a
// plain "branch unless" on its operand.
std::optional<Op> branch_form(Op op) {
  // A compare with an immediate right operand maps to the Imm branch form, so `x < 10` feeding a
  // branch becomes a single kBrI32LtSImm.
  switch (op) {
#define VQ_CASE(name)     \
  case Op::k##name:       \
    return Op::kBr##name; \
  case Op::k##name##Imm:  \
    return Op::kBr##name##Imm;
    VQ_CMP_BRANCH_OPS(VQ_CASE)
#undef VQ_CASE
    case Op::kI32Eqz:
      // eqz is true when its operand is zero, so branching on it is branching unless the operand
      // is nonzero, with the operand as the condition.
      return Op::kBrUnless;
    default:
      return std::nullopt;
  }
}

std::optional<Op> imm_form(Op op) {
  // Only ops listed in VQ_IMM_BINARY_OPS have a form taking the right operand as an immediate
  // word; every other op yields nullopt.
  switch (op) {
#define VQ_CASE(name) \
  case Op::k##name:   \
    return Op::k##name##Imm;
    VQ_IMM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
    default:
      return std::nullopt;
  }
}

// Declared ahead so step() can append the name of an unimplemented proposal to its illegal-opcode
// error.
std::string unsupported_feature(std::uint32_t op);

// Compiles one function body into the module's shared code vector: compile() lays out the locals
// and pushes the function's control entry, then step() runs once per instruction until the final
// end. compile_module makes one instance per function; the instances share only the code vector
// and the feature bitmask.
class FunctionCompiler {
 public:
  FunctionCompiler(const ModuleDesc& m, const std::vector<bool>& refs, const CompileOptions& opt,
                   std::vector<std::uint32_t>& code)
      : m_(m), refs_(refs), opt_(opt), code_(code) {}

  // Appends the function's code to code_ and fills `out`; throws CompileFailure on invalid input.
  void compile(std::uint32_t func_index, CompiledFunc& out);

 private:
  // --- operand stack -----------------------------------------------------------------------
  // The first slot of stack position `pos` (at most one past the top): positions follow the
  // locals, each as wide as its type.
  std::uint32_t slot_of(std::size_t pos) const {
    // Example: with locals taking slots 0..2, position 0 starts at slot 3; if that position holds
    // a v128 (two slots), position 1 starts at slot 5.
    if (pos == 0) return num_local_slots_;
    const Entry& below = vals_[pos - 1];
    return below.slot + slot_width(below.type);
  }
  // Whether code for the innermost control entry is being dropped; emit() writes nothing while
  // this holds, though type checking goes on.
  bool dead() const { return ctrls_.back().dead; }

  // Every push records the highest slot used, which later becomes the frame size; the 1,000,000
  // cap fails a function before its frame can grow past that.
  void push_entry(Entry e) {
    e.slot = slot_of(vals_.size());
    vals_.push_back(e);
    max_slot_ = std::max<std::size_t>(max_slot_, e.slot + slot_width(e.type));
    if (max_slot_ > 1'000'000) fail("operand stack too deep");
  }
  void push(ValType t) { push_entry({t}); }
  // Pushes a lazy read of the local at `local_slot`; nothing is emitted until the value is
  // consumed or materialised.
  void push_local(ValType t, std::uint32_t local_slot) {
    push_entry({t, EntryKind::kLocal, local_slot});
  }
  // The constant is kept as raw bits and emitted only if some instruction needs it in a slot.
  void push_const(ValType t, std::uint64_t v) { push_entry({t, EntryKind::kConst, 0, v}); }

  // Pops one entry, checking its type; in unreachable code an empty stack yields kUnknown.
  Entry pop_entry(ValType expect = ValType::kUnknown) {
    // At the block's height the stack is empty for this block; in unreachable code the pop still
    // succeeds with the expected type, or kUnknown, which is how the polymorphic stack is
    // validated.
    Ctrl& c = ctrls_.back();
    if (vals_.size() == c.height) {
      if (c.unreachable) return {expect};
      fail("type mismatch: operand stack underflow");
    }
    Entry e = vals_.back();
    vals_.pop_back();
    // kUnknown on either side matches anything, so values made up in unreachable code pass any
    // type check.
    if (expect != ValType::kUnknown && e.type != ValType::kUnknown && e.type != expect) {
      fail(std::string("type mismatch: expected ") + to_string(expect) + ", got " +
           to_string(e.type));
    }
    return e;
  }

  // Puts the entry at stack position `pos` into its own slot.
  void materialise(std::size_t pos) {
    // A local is copied and a constant emitted into the entry's own slot; kSlot entries emit
    // nothing. In dead code emit writes nothing, but the entry still becomes kSlot.
    Entry& e = vals_[pos];
    if (e.kind == EntryKind::kLocal) {
      emit_move(e.slot, e.local, e.type);
    } else if (e.kind == EntryKind::kConst) {
      emit_const(e.slot, e.type, e.value);
    }
    e.kind = EntryKind::kSlot;
  }
  // Used where control merges; every lazy entry on the stack is moved into its slot, including
  // those below the current block's height.
  void materialise_all() {
    for (std::size_t i = 0; i < vals_.size(); ++i) materialise(i);
  }
  void materialise_top(std::size_t n) {
    // When n exceeds the stack size, as can happen in unreachable code, only the entries that
    // exist are materialised.
    for (std::size_t i = vals_.size() - std::min(n, vals_.size()); i < vals_.size(); ++i) {
      materialise(i);
    }
  }

  ValType peek_type(std::size_t depth) const {
    // Depth 0 is the top; depths reaching at or below the block's height report kUnknown, so
    // select in unreachable code can take its type from whichever operand is known.
    std::size_t avail = vals_.size() - ctrls_.back().height;
    return depth < avail ? vals_[vals_.size() - 1 - depth].type : ValType::kUnknown;
  }

  // Conversions that keep the bits: the value stays where it is under its new type.
  void reinterpret(ValType from, ValType to) {
    // Nothing is emitted: the slot or local already holds the right bits, so the entry only
    // changes its type, and no compare is fused across the change.
    bool had = vals_.size() > ctrls_.back().height;
    Entry e = pop_entry(from);
    e.type = to;
    vals_.push_back(e);
    if (!had) e.kind = EntryKind::kSlot;
    last_compare_ = 0;
  }

  // Pops an operand and returns the slot that holds it.
  std::uint32_t pop_slot(ValType expect) {
    // A constant has no slot, so it is emitted into its own slot first; a lazy local is read
    // straight from the local's slot with no copy.
    if (vals_.size() > ctrls_.back().height && vals_.back().kind == EntryKind::kConst) {
      materialise(vals_.size() - 1);
    }
    Entry e = pop_entry(expect);
    if (e.kind == EntryKind::kLocal) return e.local;
    return e.slot;
  }

  // Pushes a result computed into its slot; the emitter may later retarget it to a local.
  std::uint32_t push_def(ValType t) {
    // The slot returned is the new top's own; emit_def records where it was written, so local.set
    // or a return can rewrite that word.
    push(t);
    return vals_.back().slot;
  }

  void emit_const(std::uint32_t dst, ValType t, std::uint64_t v) {
    // i32 and f32 fit one word; every other type goes as a low and a high word.
    if (t == ValType::kI32 || t == ValType::kF32) {
      emit(Op::kConst32, dst, static_cast<std::uint32_t>(v));
    } else {
      emit(Op::kConst64, dst, static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
    }
  }

  // --- emission ------------------------------------------------------------------------------
  // A whole value from one slot (pair) to another.
  // Vectors move whole: machine code reading a vector just written in two halves would stall.
  void emit_move(std::uint32_t dst, std::uint32_t src, ValType t) {
    // A slot width of 2 means a v128, which Copy128 moves in one instruction.
    if (slot_width(t) == 2) {
      emit(Op::kCopy128, dst, src);
    } else {
      emit_copy(dst, src);
    }
  }

  // Two copies in a row (rotating locals, say) become one instruction.
  void emit_copy(std::uint32_t dst, std::uint32_t src) {
    // Merging needs the last instruction to be a Copy that ends exactly at the end of code_, with
    // no label bound since; a label in between could be jumped to, skipping the first copy.
    // Example: Copy d1 s1 followed by a request for d2 s2 becomes Copy2 d1 s1 d2 s2.
    if (!dead() && last_op_pos_ != kNoOp && code_.size() == last_op_pos_ + 3 &&
        code_[last_op_pos_] == static_cast<std::uint32_t>(Op::kCopy)) {
      std::uint32_t pos = last_op_pos_;
      code_[pos] = static_cast<std::uint32_t>(Op::kCopy2);
      code_.push_back(dst);
      code_.push_back(src);
      last_def_ = 0;
      last_compare_ = 0;
      last_op_pos_ = pos;
      return;
    }
    emit(Op::kCopy, dst, src);
  }

  template <typename... Words>
  std::uint32_t emit(Op op, Words... words) {
    // last_def_ and last_compare_ are cleared even in dead code, because the instruction now
    // ending the code is not the one that made the top value. Returns 0 in dead code, so callers
    // check dead() before using the position.
    last_def_ = 0;
    last_compare_ = 0;
    if (dead()) return 0;
    auto pos = static_cast<std::uint32_t>(code_.size());
    last_op_pos_ = pos;
    code_.push_back(static_cast<std::uint32_t>(op));
    (code_.push_back(static_cast<std::uint32_t>(words)), ...);
    // The cap keeps every word position far below the 32-bit range that positions, fixups and
    // relative offsets use.
    if (code_.size() > (1u << 30)) fail("function too large");
    return pos;
  }

  // Emits an instruction whose first operand is the destination slot of a new top value.
  template <typename... Words>
  void emit_def(Op op, ValType result, Words... words) {
    // Pushing first yields the destination slot; last_def_ = pos + 1 is that destination word, and
    // last_def_height_ ties it to this stack depth so any later push or pop invalidates it.
    std::uint32_t dst = push_def(result);
    std::uint32_t pos = emit(op, dst, words...);
    if (!dead()) {
      last_def_ = pos + 1;
      last_def_height_ = vals_.size();
    }
  }

  void begin_fuel_block() {
    // Starts a straight-line run: step() adds one to this Fuel word per wasm instruction until the
    // next label, so the instruction ends up holding the run's instruction count. fuel_pos_ 0
    // means nothing is counted.
    if (!opt_.consume_fuel || dead()) {
      fuel_pos_ = 0;
      return;
    }
    std::uint32_t pos = emit(Op::kFuel, 0u);
    fuel_pos_ = pos + 1;
  }

  // True when the top of the stack is the result of a compare emitted just now.
  bool fusable_compare() const {
    // All must hold: a fusable compare was emitted last, the top is its slot result at the same
    // depth, the compare is still in code_, and it has a branch form. Any emit, label or local.set
    // clears last_compare_, so none of these may come between.
    return last_compare_ != 0 && !dead() && vals_.size() > ctrls_.back().height &&
           vals_.back().kind == EntryKind::kSlot && last_def_ != 0 &&
           last_def_height_ == vals_.size() && code_.size() > last_compare_ &&
           branch_form(static_cast<Op>(code_[last_compare_])).has_value();
  }

  // Removes the compare just emitted and returns its branch form and operands (the second
  // operand is absent for i32.eqz).
  struct FusedCompare {
    Op branch;
    std::uint32_t a, b;
    bool unary;
  };
  FusedCompare take_compare() {
    // A compare's layout is op, dst, a[, b]: a is word 2 and b word 3, where b is the immediate
    // for the Imm forms. Truncating code_ at the compare removes it, so its result slot is never
    // written; the caller then pops the i32 entry it left.
    auto op = static_cast<Op>(code_[last_compare_]);
    FusedCompare f{*branch_form(op), code_[last_compare_ + 2], 0, op == Op::kI32Eqz};
    if (!f.unary) f.b = code_[last_compare_ + 3];
    code_.resize(last_compare_);
    last_compare_ = 0;
    return f;
  }

  // Emits a fused branch; returns the position of its offset word.
  std::uint32_t emit_fused(Op branch, const FusedCompare& f, std::uint32_t& op_pos) {
    // A fused branch's layout is op, a, [b,] offset, so the offset field is word 2 for the eqz
    // form and word 3 otherwise.
    if (f.unary) {
      op_pos = emit(branch, f.a, 0u);
      return op_pos + 2;
    }
    op_pos = emit(branch, f.a, f.b, 0u);
    return op_pos + 3;
  }

  void bind_label() {
    // Called where a branch can land: code there may be entered without running the instruction
    // just before, so no fusion or copy merge may look back across it.
    last_def_ = 0;
    last_compare_ = 0;
    last_op_pos_ = kNoOp;
  }

  // Offsets are relative to the branch's first word: a branch at word 100 to a label at word 140
  // stores 40.
  void patch(const Fixup& f, std::uint32_t target) { code_[f.field_pos] = target - f.op_pos; }

  // --- control -------------------------------------------------------------------------------
  const std::vector<ValType>& label_types(const Ctrl& c) const {
    // A branch to a loop goes back to its start and carries the loop's parameters; to any other
    // block it goes to the end and carries the results.
    return c.kind == CtrlKind::kLoop ? c.params : c.results;
  }

  Ctrl& label(std::uint32_t depth) {
    // Depth 0 is the innermost entry; the function body is the deepest valid label.
    if (depth >= ctrls_.size()) fail("unknown label " + std::to_string(depth));
    return ctrls_[ctrls_.size() - 1 - depth];
  }

  void set_unreachable() {
    // Runs after br, br_table, return, unreachable and tail calls: drops this block's values,
    // makes the stack polymorphic and stops emission until the block ends or its else begins.
    // fuel_pos_ 0 keeps dead instructions from being counted.
    Ctrl& c = ctrls_.back();
    vals_.resize(c.height);
    c.unreachable = true;
    c.dead = true;
    fuel_pos_ = 0;
  }

  void read_block_type(std::vector<ValType>& params, std::vector<ValType>& results) {
    // Block types come as s33: -64 (byte 0x40) is the empty type; other negatives are one-byte
    // value types recovered from the low seven bits, e.g. byte 0x7F reads as -1 and -1 & 0x7F is
    // 0x7F; non-negative values index the type section.
    std::int64_t bt = in_->var_s33();
    if (!in_->ok()) fail(in_->error());
    if (bt == -64) return;
    if (bt < 0) {
      auto b = static_cast<std::uint8_t>(bt & 0x7F);
      switch (b) {
        case 0x7F:
        case 0x7E:
        case 0x7D:
        case 0x7C:
        case 0x7B:
        case 0x70:
        case 0x6F:
          results.push_back(static_cast<ValType>(b));
          return;
        default:
          fail("malformed block type");
      }
    }
    // A type index is the only form that allows parameters or several results, so it marks the
    // multi-value feature.
    if (static_cast<std::uint64_t>(bt) >= m_.types.size())
      fail("unknown type " + std::to_string(bt));
    const FuncType& t = m_.types[static_cast<std::size_t>(bt)];
    params = t.params;
    results = t.results;
    *features_ |= kFeatureMultiValue;
  }

  // Pops `types` (checking them) and returns the stack position of the first popped value.
  std::size_t pop_types(const std::vector<ValType>& types) {
    // Pops the last type first since it is on top; the returned position is where the first popped
    // value sat, which calls use as their argument base.
    for (std::size_t i = types.size(); i-- > 0;) pop_entry(types[i]);
    return vals_.size();
  }

  // Checks that the top of the stack matches `types` without changing it.
  void check_top(const std::vector<ValType>& types) {
    // Compares from the top down without popping, so branches that fall through keep their values;
    // in unreachable code a short stack ends the check without error.
    const Ctrl& c = ctrls_.back();
    std::size_t avail = vals_.size() - c.height;
    for (std::size_t k = 0; k < types.size(); ++k) {
      if (k >= avail) {
        if (c.unreachable) return;
        fail("type mismatch: not enough operands for branch");
      }
      ValType got = vals_[vals_.size() - 1 - k].type;
      ValType want = types[types.size() - 1 - k];
      if (got != ValType::kUnknown && got != want) fail("type mismatch in branch operands");
    }
  }

  // Emits the copies that move the top `n` values to the label's slots. Returns false when
  // nothing needs moving. The sources sit at or above the targets (or in locals, which no
  // target overlaps), so copying from the bottom up is safe.
  bool emit_branch_copies(const Ctrl& target, std::size_t n, bool dry_run) {
    // The targets are the label's slots: slot 0 onward for the function, whose results live there,
    // otherwise the slots starting at the block's height. A value already in its target slot costs
    // nothing, and dry_run only reports whether any copy would be emitted.
    std::size_t first = vals_.size() - n;
    std::uint32_t dst = target.kind == CtrlKind::kFunc ? 0 : slot_of(target.height);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = vals_[first + i];
      const std::uint32_t here = dst;
      dst += slot_width(e.type);
      if (e.kind == EntryKind::kSlot && e.slot == here) continue;
      any = true;
      if (dry_run) continue;
      if (e.kind == EntryKind::kConst) {
        emit_const(here, e.type, e.value);
      } else if (e.kind == EntryKind::kLocal) {
        emit_move(here, e.local, e.type);
      } else {
        emit_move(here, e.slot, e.type);
      }
    }
    return any;
  }

  // Copies to the results (slots 0..n-1) and returns.
  void emit_return() {
    std::size_t n = func_results_->size();
    if (n == 1 && vals_.back().kind == EntryKind::kSlot && last_def_ != 0 &&
        last_def_height_ == vals_.size()) {
      // Example: `local.get 0; local.get 1; i32.add; return` rewrites the add's destination to
      // slot 0, the result slot, so no copy is needed.
      code_[last_def_] = 0;  // the instruction that made the result writes it in place
      emit(Op::kReturn);
      return;
    }
    // With one result nothing can be overwritten before it is read; with more, a result slot
    // may be a local that a later result still reads, so those values move to the stack first.
    if (n > 1) {
      for (std::size_t i = vals_.size() - n; i < vals_.size(); ++i) {
        if (vals_[i].kind == EntryKind::kLocal) materialise(i);
      }
    }
    // ctrls_[0] is the function entry, so the copies target slots starting at 0.
    emit_branch_copies(ctrls_[0], n, false);
    emit(Op::kReturn);
  }

  // Emits an unconditional jump to `target` (values already in place).
  void emit_jump(Ctrl& target) {
    // A function-level target ends in Return rather than a branch.
    if (target.kind == CtrlKind::kFunc) {
      emit(Op::kReturn);
      return;
    }
    std::uint32_t pos = emit(Op::kBr, 0u);
    // In dead code emit wrote nothing, so no offset may be filled in or recorded.
    if (dead()) return;
    if (target.kind == CtrlKind::kLoop) {
      // A loop's label is bound already, so the backward offset is written now as an unsigned
      // difference: a loop at word 50 and a branch at word 80 give 50 - 80 as a uint32.
      code_[pos + 1] = target.loop_pos - pos;
    } else {
      target.fixups.push_back({pos, pos + 1});
    }
  }

  // Points the branch field at `target`'s label, now or when the label is bound.
  void branch_field(Ctrl& target, std::uint32_t op_pos, std::uint32_t field_pos) {
    // Same rule as emit_jump, for branches whose offset word is not the second word of the
    // instruction.
    if (target.kind == CtrlKind::kLoop) {
      code_[field_pos] = target.loop_pos - op_pos;
    } else {
      target.fixups.push_back({op_pos, field_pos});
    }
  }

  void op_block(CtrlKind kind);
  void op_else();
  void op_end();
  void op_br(std::uint32_t depth);
  void op_br_if(std::uint32_t depth);
  void op_br_table();
  void op_call(std::uint32_t func);
  void op_call_indirect();
  void op_local_set(std::uint32_t local, bool tee);
  void op_unary(Op op, ValType in, ValType out);
  void op_binary(Op op, ValType in, ValType out);
  void op_load(Op op, ValType result, std::uint32_t natural_align_log2);
  void op_store(Op op, ValType value, std::uint32_t natural_align_log2);
  void op_prefixed();
  void op_simd();
  void op_return_call(std::uint32_t func);
  void op_return_call_indirect();
  bool step();

  // Alignment and offset; bit 6 of the alignment says a memory index follows it.
  std::uint32_t memarg(std::uint32_t natural, std::uint32_t& memory) {
    // Bit 6 (0x40) of the alignment flags the multi-memory encoding, after which a memory index
    // follows. Example: align 0x42 means alignment 2^2 in the memory that the next LEB names.
    std::uint32_t align = in_->var_u32();
    memory = 0;
    if (align & 0x40) {
      align &= ~0x40u;
      memory = in_->var_u32();
    }
    std::uint32_t offset = in_->var_u32();
    if (!in_->ok()) fail(in_->error());
    need_memory(memory);
    // Alignment is a log2: for an i32 load natural is 2, so 0..2 pass and 3 (eight bytes) fails.
    if (align > natural) fail("alignment must not be larger than natural");
    return offset;
  }
  void need_memory(std::uint32_t memory) {
    // Any memory but 0 marks the multi-memory feature; the instruction handlers then use the
    // generic MemoryN form for it.
    if (memory >= m_.memories.size()) fail("unknown memory " + std::to_string(memory));
    if (memory != 0) *features_ |= kFeatureMultiMemory;
  }
  // The memory index of memory.size, grow, fill, copy and init: one byte, where a module
  // without multiple memories has its reserved zero byte (longer encodings stay malformed).
  std::uint32_t memory_index() {
    // A byte with bit 7 set would start a longer LEB encoding, which is rejected, so only indices
    // 0..127 are accepted here.
    std::uint8_t b = in_->u8();
    if (!in_->ok()) fail(in_->error());
    if (b & 0x80) fail("zero byte expected");
    need_memory(b);
    return b;
  }
  void zero_byte() {
    std::uint8_t b = in_->u8();
    if (!in_->ok()) fail(in_->error());
    if (b != 0) fail("zero byte expected");
  }
  std::uint32_t u32() {
    // Reads a LEB u32 immediate, turning a reader failure into a compile failure.
    std::uint32_t v = in_->var_u32();
    if (!in_->ok()) fail(in_->error());
    return v;
  }
  const TableType& table(std::uint32_t t) {
    // Bounds-checks a table index and returns its type, whose element type drives operand typing.
    if (t >= m_.tables.size()) fail("unknown table " + std::to_string(t));
    return m_.tables[t];
  }
  void need_data_count(std::uint32_t seg) {
    // memory.init and data.drop need the data count section, and the segment index is checked
    // against that count.
    if (!m_.data_count) fail("data count section required");
    if (seg >= *m_.data_count) fail("unknown data segment " + std::to_string(seg));
  }
  std::uint32_t elem_seg(std::uint32_t seg) {
    // Bounds-checks an element segment index against the module's element segments and returns it
    // unchanged.
    if (seg >= m_.elems.size()) fail("unknown elem segment " + std::to_string(seg));
    return seg;
  }

  // The opcode byte just read; MemoryN instructions carry it as an operand to name which access
  // they perform.
  std::uint32_t wasm_op_ = 0;  // the opcode being compiled
  // Points at compile_module's result bitmask: each instruction that needs a proposal ORs its bit
  // in.
  std::uint32_t* features_ = nullptr;

 public:
  // Must be called before compile(), since step() writes through this pointer without a check.
  void set_features(std::uint32_t* f) { features_ = f; }

 private:
  const ModuleDesc& m_;
  // Indexed by function: true when ref.func may name that function.
  const std::vector<bool>& refs_;
  const CompileOptions& opt_;
  // The module's code vector, shared by every function; each function's code starts where the
  // previous one ended.
  std::vector<std::uint32_t>& code_;
  // Points at compile()'s local reader while a function is being compiled.
  ByteReader* in_ = nullptr;

  std::vector<ValType> locals_;
  std::vector<std::uint32_t> local_slots_;  // first slot of each local
  std::size_t num_locals_ = 0;
  // Total slots of all locals; the operand stack's first position starts here.
  std::uint32_t num_local_slots_ = 0;
  const std::vector<ValType>* func_results_ = nullptr;
  // The compile-time operand stack, one Entry per value; a v128 takes one Entry but two slots.
  std::vector<Entry> vals_;
  // Open control entries, innermost last; ctrls_[0] is the function body.
  std::vector<Ctrl> ctrls_;
  // Highest slot used plus one, raised by every push; it becomes the frame size.
  std::size_t max_slot_ = 0;
  std::uint32_t fuel_pos_ = 0;  // word holding the running fuel charge, 0 if none
  std::uint32_t last_def_ = 0;  // dst word of the instruction that made the top, 0 if none
  // vals_.size() when last_def_ was set: the top is that instruction's result only while the size
  // is unchanged.
  std::size_t last_def_height_ = 0;
  std::uint32_t last_compare_ = 0;  // position of a just-emitted fusable compare, 0 if none
  // Means no instruction may be merged with, because none was emitted or a label was bound since.
  static constexpr std::uint32_t kNoOp = ~0u;
  std::uint32_t last_op_pos_ = kNoOp;  // the instruction emitted last since the last label
};

void FunctionCompiler::op_block(CtrlKind kind) {
  Ctrl c;
  c.kind = kind;
  read_block_type(c.params, c.results);
  // The condition's slot when the if's compare is not fused.
  std::uint32_t cond = 0;
  std::optional<FusedCompare> fused;
  if (kind == CtrlKind::kIf) {
    // A compare feeding the `if` becomes an inverted compare-and-branch around the then-arm.
    if (fusable_compare()) {
      fused = take_compare();
      // The fused compare's i32 result never existed in a slot; this only pops its entry.
      pop_entry(ValType::kI32);
    } else {
      cond = pop_slot(ValType::kI32);
    }
  }
  check_top(c.params);
  // Control flow merges at the block's labels, where only slots agree on every path.
  materialise_all();
  // The params are popped and pushed again as slot entries at the same positions, so the block's
  // height sits just below them and the body sees them as its own values.
  pop_types(c.params);
  c.height = static_cast<std::uint32_t>(vals_.size());
  for (const ValType t : c.params) push(t);
  // A block inside dead code is dead too, and stays so through its else and end.
  const bool was_dead = dead();
  c.dead = was_dead;
  if (kind == CtrlKind::kLoop) {
    // The header's fuel operand starts at 0 and is counted up by step() while fuel_pos_ points at
    // it, up to the next label.
    std::uint32_t pos = emit(Op::kLoopHeader, 0u);
    c.loop_pos = pos;
    ctrls_.push_back(std::move(c));
    bind_label();
    fuel_pos_ = (opt_.consume_fuel && !was_dead) ? pos + 1 : 0;
    return;
  }
  if (kind == CtrlKind::kIf && !was_dead) {
    std::uint32_t pos;
    if (!fused) {
      // The then-arm is skipped when the condition is zero; op_else or op_end patches the offset.
      pos = emit(Op::kBrUnless, cond, 0u);
      c.else_fixup = {pos, pos + 2};
    } else {
      // The inverted compare jumps over the then-arm exactly when the original compare is false.
      std::uint32_t field = emit_fused(inverted_compare(fused->branch), *fused, pos);
      c.else_fixup = {pos, field};
    }
    c.has_else_fixup = true;
  }
  ctrls_.push_back(std::move(c));
  if (kind == CtrlKind::kIf) {
    // Binding keeps later code from fusing with the branch just emitted, and the then-arm gets its
    // own fuel run since it may be skipped.
    bind_label();
    begin_fuel_block();
  }
}

void FunctionCompiler::op_else() {
  // c stays a reference into ctrls_, which this method never resizes.
  Ctrl& c = ctrls_.back();
  if (c.kind != CtrlKind::kIf) fail("else without if");
  // Both arms must leave their results in the same slots, so lazy values are moved into their
  // slots first.
  materialise_all();
  pop_types(c.results);
  if (vals_.size() != c.height) fail("type mismatch: values remain at end of then-arm");
  for (const ValType t : c.results) push(t);
  vals_.resize(c.height);
  if (!dead()) {
    // The then-arm ends with a jump over the else-arm to the block's end.
    std::uint32_t pos = emit(Op::kBr, 0u);
    c.fixups.push_back({pos, pos + 1});
  }
  c.kind = CtrlKind::kElse;
  c.unreachable = false;
  // If the if was dead no false branch was emitted and the else-arm is dead too; otherwise the
  // else-arm is live even when the then-arm ended in br.
  c.dead = !c.has_else_fixup;
  if (c.has_else_fixup) {
    // The if's false branch now lands at the first word of the else-arm.
    patch(c.else_fixup, static_cast<std::uint32_t>(code_.size()));
    c.has_else_fixup = false;
  }
  // The else-arm starts again from the block's parameters.
  for (const ValType t : c.params) push(t);
  bind_label();
  begin_fuel_block();
}

void FunctionCompiler::op_end() {
  Ctrl& c = ctrls_.back();
  // Without an else, the false path carries the parameters straight to the end, so they must equal
  // the results.
  if (c.kind == CtrlKind::kIf && c.params != c.results) {
    fail("type mismatch: if without else must leave its parameters unchanged");
  }
  // Materialise the block's results while the block's own reachability still applies.
  materialise_all();
  pop_types(c.results);
  if (vals_.size() != c.height) fail("type mismatch: values remain at end of block");
  for (const ValType t : c.results) push(t);
  // The function's end returns its results; popping the last entry makes step() report the end of
  // the body.
  if (c.kind == CtrlKind::kFunc) {
    if (!dead()) emit_return();
    ctrls_.pop_back();
    return;
  }
  auto here = static_cast<std::uint32_t>(code_.size());
  // Anything besides fall-through that reaches the end: a forward branch to the block, the
  // then-arm's exit jump, or an if's false branch.
  bool has_label = !c.fixups.empty() || c.has_else_fixup;
  for (const Fixup& f : c.fixups) patch(f, here);
  if (c.has_else_fixup) patch(c.else_fixup, here);
  bool reachable = !dead() || has_label;
  vals_.resize(c.height);
  // The results are moved out before pop_back destroys c, then pushed in the enclosing block as
  // slot entries.
  std::vector<ValType> results = std::move(c.results);
  ctrls_.pop_back();
  for (const ValType t : results) push(t);
  bind_label();
  if (!reachable) {
    // Nothing reaches past this block, so the rest of the enclosing one emits no code; it
    // still type-checks normally, with the block's results on the stack.
    ctrls_.back().dead = true;
    fuel_pos_ = 0;
    return;
  }
  // Code after a label may be entered by a branch, so it starts a new fuel run; pure fall-through
  // keeps counting in the run already open.
  if (has_label) begin_fuel_block();
}

void FunctionCompiler::op_br(std::uint32_t depth) {
  Ctrl& target = label(depth);
  const auto& types = label_types(target);
  check_top(types);
  // A branch to the function body is a return; any other target gets its values copied into place,
  // then a jump.
  if (!dead()) {
    if (target.kind == CtrlKind::kFunc) {
      emit_return();
    } else {
      emit_branch_copies(target, types.size(), false);
      emit_jump(target);
    }
  }
  // Popping only after emission keeps the values visible to the copy code, which reads them from
  // the top of vals_.
  pop_types(types);
  set_unreachable();
}

void FunctionCompiler::op_br_if(std::uint32_t depth) {
  Ctrl& target = label(depth);
  const auto& types = label_types(target);
  // A compare that only feeds this br_if fuses into it.
  std::optional<FusedCompare> fused;
  std::uint32_t cond = 0;
  if (fusable_compare()) {
    fused = take_compare();
    pop_entry(ValType::kI32);
  } else {
    cond = pop_slot(ValType::kI32);
  }
  check_top(types);
  // In unreachable code the stack may hold fewer values than the label's types; popping and
  // pushing them fills the stack with those types for what follows.
  if (vals_.size() - ctrls_.back().height < types.size()) {
    // Unreachable code: br_if still leaves the label's types on the stack.
    pop_types(types);
    for (const ValType t : types) push(t);
  }
  if (!dead()) {
    // A return always needs its own instruction, so a function-level target never becomes a plain
    // conditional branch.
    bool moves = target.kind == CtrlKind::kFunc || emit_branch_copies(target, types.size(), true);
    // Example: br_if to a block whose result already sits in its target slot emits one BrIf, or
    // one fused compare-branch, and nothing else.
    if (!moves) {
      std::uint32_t pos;
      if (fused) {
        std::uint32_t field = emit_fused(fused->branch, *fused, pos);
        branch_field(target, pos, field);
      } else {
        pos = emit(Op::kBrIf, cond, 0u);
        branch_field(target, pos, pos + 2);
      }
    } else {
      // Otherwise the copies and jump are skipped by an inverted branch when the condition is
      // false, so they run only on the taken path.
      std::uint32_t pos;
      Fixup skip;
      if (fused) {
        std::uint32_t field = emit_fused(inverted_compare(fused->branch), *fused, pos);
        skip = {pos, field};
      } else {
        pos = emit(Op::kBrUnless, cond, 0u);
        skip = {pos, pos + 2};
      }
      if (target.kind == CtrlKind::kFunc) {
        // The values stay on the stack for the fall-through path, so copy without popping.
        std::size_t n = types.size();
        // emit_return may materialise locals among the results; those copies run only on the taken
        // path, so the fall-through must keep the entries as they were.
        std::vector<Entry> saved(vals_.end() - static_cast<std::ptrdiff_t>(n), vals_.end());
        emit_return();
        std::copy(saved.begin(), saved.end(), vals_.end() - static_cast<std::ptrdiff_t>(n));
      } else {
        emit_branch_copies(target, types.size(), false);
        emit_jump(target);
      }
      // The skip lands right after the jump, where the fall-through continues.
      patch(skip, static_cast<std::uint32_t>(code_.size()));
    }
    // That point is a branch target, so a label is bound there and a new fuel run begins.
    bind_label();
    begin_fuel_block();
  }
}

void FunctionCompiler::op_br_table() {
  std::uint32_t n = u32();
  // n counts the labels besides the default; 65,520 caps the table's size.
  if (n > 65'520) fail("br_table too large");
  // Each depth takes at least one byte, so a count beyond the bytes left cannot be read; checking
  // first avoids allocating for it.
  if (n > in_->remaining()) fail("unexpected end");
  // depths[n] is the default label.
  std::vector<std::uint32_t> depths(n + 1);
  for (std::uint32_t i = 0; i <= n; ++i) depths[i] = u32();
  std::uint32_t index = pop_slot(ValType::kI32);
  // Every label must share the default's arity, and each label's types are also checked against
  // the stack.
  std::size_t arity = label_types(label(depths[n])).size();
  for (std::uint32_t d : depths) {
    const auto& types = label_types(label(d));
    if (types.size() != arity) fail("type mismatch: br_table labels differ in arity");
    check_top(types);
  }
  if (!dead()) {
    // Lazy values are moved into slots once here, so every target's copies read the same slots.
    materialise_top(arity);
    std::uint32_t pos = emit(Op::kBrTable, index, n);
    // Reserves n + 1 offset words after the index and count; each is filled in below or by a
    // fixup.
    for (std::uint32_t i = 0; i <= n; ++i) code_.push_back(0);
    for (std::uint32_t i = 0; i <= n; ++i) {
      Ctrl& target = label(depths[i]);
      std::uint32_t field = pos + 3 + i;
      bool moves = target.kind == CtrlKind::kFunc || emit_branch_copies(target, arity, true);
      if (!moves) {
        branch_field(target, pos, field);
        continue;
      }
      // A target needing moves gets a stub appended after the table: its offset points at the
      // stub, which copies and then jumps or returns.
      code_[field] = static_cast<std::uint32_t>(code_.size()) - pos;
      if (target.kind == CtrlKind::kFunc) {
        emit_return();
      } else {
        emit_branch_copies(target, arity, false);
        emit_jump(target);
      }
    }
  }
  pop_types(label_types(label(depths[n])));
  set_unreachable();
}

void FunctionCompiler::op_call(std::uint32_t func) {
  if (func >= m_.func_types.size()) fail("unknown function " + std::to_string(func));
  const FuncType& t = m_.types[m_.func_types[func]];
  // The arguments must sit in consecutive stack slots, so lazy ones are materialised; the call's
  // second operand is the slot where the first argument begins, and the results, pushed from that
  // same position, start at that slot too.
  check_top(t.params);
  materialise_top(t.params.size());
  std::size_t base = pop_types(t.params);
  emit(Op::kCall, func, slot_of(base));
  for (ValType r : t.results) push(r);
}

void FunctionCompiler::op_call_indirect() {
  std::uint32_t type_index = u32();
  std::uint32_t table_index = u32();
  if (type_index >= m_.types.size()) fail("unknown type " + std::to_string(type_index));
  if (table(table_index).elem != ValType::kFuncRef)
    fail("type mismatch: call_indirect needs a funcref table");
  const FuncType& t = m_.types[type_index];
  // The table index is above the arguments on the stack, so it is popped first.
  std::uint32_t index = pop_slot(ValType::kI32);
  check_top(t.params);
  materialise_top(t.params.size());
  std::size_t base = pop_types(t.params);
  emit(Op::kCallIndirect, type_index, table_index, index, slot_of(base));
  for (ValType r : t.results) push(r);
}

void FunctionCompiler::op_local_set(std::uint32_t index, bool tee) {
  if (index >= num_locals_) fail("unknown local " + std::to_string(index));
  ValType t = locals_[index];
  const std::uint32_t local = local_slots_[index];
  // An empty stack is only valid in unreachable code, where pop_entry accepts it and nothing is
  // emitted.
  if (vals_.size() == ctrls_.back().height) {
    pop_entry(t);  // fails unless unreachable
    if (tee) push(t);
    return;
  }
  // Values still waiting to read this local must be read before it changes.
  for (std::size_t i = 0; i + 1 < vals_.size(); ++i) {
    // Example: in `local.get x; local.get x; i32.const 1; i32.add; local.set x` the lower lazy x
    // is copied into its slot first, since afterwards it would read the new value.
    if (vals_[i].kind == EntryKind::kLocal && vals_[i].local == local) materialise(i);
  }
  Entry top = vals_.back();
  // If the last instruction wrote the top at this depth, its destination word can name the local
  // instead, saving a copy. Any materialise above cleared last_def_, so this rewrite never happens
  // while an older value still had to be saved.
  bool retarget =
      top.kind == EntryKind::kSlot && last_def_ != 0 && last_def_height_ == vals_.size();
  std::uint32_t def = last_def_;
  pop_entry(t);
  if (!dead()) {
    if (top.kind == EntryKind::kConst) {
      emit_const(local, t, top.value);
    } else if (top.kind == EntryKind::kLocal) {
      // Setting a local to its own value emits nothing.
      if (top.local != local) emit_move(local, top.local, t);
    } else if (retarget) {
      code_[def] = local;
    } else {
      emit_move(local, top.slot, t);
    }
  }
  last_def_ = 0;
  last_compare_ = 0;
  // tee leaves a lazy read of the local on the stack, not a copy.
  if (tee) push_local(t, local);
}

void FunctionCompiler::op_unary(Op op, ValType in, ValType out) {
  std::uint32_t a = pop_slot(in);
  emit_def(op, out, a);
  // last_def_ - 1 is the compare's opcode word, which take_compare reads back if a branch follows.
  if (!dead() && op == Op::kI32Eqz) last_compare_ = last_def_ - 1;
}

void FunctionCompiler::op_binary(Op op, ValType in, ValType out) {
  // A constant right operand is folded into an immediate word when the op has an Imm form.
  bool has_b = vals_.size() > ctrls_.back().height;
  if (has_b && vals_.back().kind == EntryKind::kConst) {
    auto imm = imm_form(op);
    std::uint64_t v = vals_.back().value;
    // i64 constants fit only if sign-extending their low 32 bits gives them back: -5 fits, 2^32
    // does not, since its low word 0 extends to 0.
    bool fits = in == ValType::kI32 || static_cast<std::int64_t>(v) ==
                                           static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    if (imm && fits) {
      // The constant's entry is dropped without ever being emitted.
      pop_entry(in);
      std::uint32_t a = pop_slot(in);
      emit_def(*imm, out, a, static_cast<std::uint32_t>(v));
      if (!dead() && branch_form(*imm)) last_compare_ = last_def_ - 1;
      return;
    }
  }
  // b is on top, so it is popped before a.
  std::uint32_t b = pop_slot(in);
  std::uint32_t a = pop_slot(in);
  emit_def(op, out, a, b);
  if (!dead() && branch_form(op)) last_compare_ = last_def_ - 1;
}

void FunctionCompiler::op_load(Op op, ValType result, std::uint32_t natural) {
  std::uint32_t memory = 0;
  std::uint32_t offset = memarg(natural, memory);
  std::uint32_t addr = pop_slot(ValType::kI32);
  // Memories other than 0 use the generic MemoryN instruction, which carries the wasm opcode and
  // the memory index.
  if (memory != 0) {
    emit_def(Op::kMemoryN, result, wasm_op_, addr, 0u, 0u, offset, memory, 0u);
    return;
  }
  // An address computed by the add just before folds into the load.
  if (!dead() && last_op_pos_ != kNoOp && code_.size() == last_op_pos_ + 4 &&
      code_[last_op_pos_ + 1] == addr) {
    // The match needs the add (four words, destination at word 1) to be the last instruction and
    // to have written the address slot. Example: `local.get p; i32.const 8; i32.add; local.tee q;
    // i32.load` writes the sum to q and loads from it in one kLoadI32AddImm.
    auto add = static_cast<Op>(code_[last_op_pos_]);
    if (add == Op::kI32Add || add == Op::kI32AddImm) {
      std::uint32_t a = code_[last_op_pos_ + 2];
      std::uint32_t b = code_[last_op_pos_ + 3];
      // The add is taken off the end and re-emitted as part of the load, which still writes the
      // sum into addr.
      code_.resize(last_op_pos_);
      Op fused = op;
      switch (op) {
#define VQ_CASE(name)                                                    \
  case Op::k##name:                                                      \
    fused = add == Op::kI32Add ? Op::k##name##Add : Op::k##name##AddImm; \
    break;
        VQ_LOAD_OPS(VQ_CASE)
#undef VQ_CASE
        default:
          break;
      }
      emit_def(fused, result, addr, a, b, offset);
      return;
    }
  }
  emit_def(op, result, addr, offset);
}

void FunctionCompiler::op_store(Op op, ValType value, std::uint32_t natural) {
  std::uint32_t memory = 0;
  std::uint32_t offset = memarg(natural, memory);
  // The value is above the address on the stack, so it is popped first.
  std::uint32_t v = pop_slot(value);
  std::uint32_t addr = pop_slot(ValType::kI32);
  if (memory != 0) {
    emit(Op::kMemoryN, 0u, wasm_op_, addr, v, 0u, offset, memory, 0u);
    return;
  }
  // A value computed by the operation just before is stored by that same instruction.
  if (!dead() && last_op_pos_ != kNoOp && code_.size() == last_op_pos_ + 4 &&
      code_[last_op_pos_ + 1] == v) {
    // Example: an f64.add whose result goes straight into f64.store becomes kF64AddThenStore64,
    // which still writes the sum to its slot v.
    auto prev = static_cast<Op>(code_[last_op_pos_]);
    std::optional<Op> fused;
#define VQ_CASE(name, store) \
  if (prev == Op::k##name && op == Op::k##store) fused = Op::k##name##Then##store;
    VQ_BINOP_STORE_OPS(VQ_CASE)
#undef VQ_CASE
    if (fused) {
      std::uint32_t a = code_[last_op_pos_ + 2];
      std::uint32_t b = code_[last_op_pos_ + 3];
      code_.resize(last_op_pos_);
      emit(*fused, v, a, b, addr, offset);
      return;
    }
  }
  emit(op, addr, v, offset);
}

void FunctionCompiler::op_prefixed() {
  std::uint32_t sub = u32();
  // Sub-opcodes 0..7 are saturating conversions, 8..14 bulk memory, and higher ones the table
  // instructions of reference types.
  if (sub < 8) {
    *features_ |= kFeatureSaturatingConversions;
  } else if (sub <= 14) {
    *features_ |= kFeatureBulkMemory;
  } else {
    *features_ |= kFeatureReferenceTypes;
  }
  switch (sub) {
    // The operands are pushed as destination, source, count, so they are popped in reverse.
    case 8: {  // memory.init
      std::uint32_t seg = u32();
      std::uint32_t memory = memory_index();
      need_data_count(seg);
      std::uint32_t n = pop_slot(ValType::kI32);
      std::uint32_t s = pop_slot(ValType::kI32);
      std::uint32_t d = pop_slot(ValType::kI32);
      if (memory != 0) {
        // MemoryN's fixed operand order: destination, wasm opcode, three operands, segment or
        // offset, memory, second memory.
        emit(Op::kMemoryN, 0u, 0xFC08u, d, s, n, seg, memory, 0u);
      } else {
        emit(Op::kMemoryInit, seg, d, s, n);
      }
      return;
    }
    // data.drop takes only a segment index, checked against the data count.
    case 9: {
      std::uint32_t seg = u32();
      need_data_count(seg);
      emit(Op::kDataDrop, seg);
      return;
    }
    case 10: {
      // memory.copy names the destination memory first, then the source.
      std::uint32_t dm = memory_index();
      std::uint32_t sm = memory_index();
      std::uint32_t n = pop_slot(ValType::kI32);
      std::uint32_t s = pop_slot(ValType::kI32);
      std::uint32_t d = pop_slot(ValType::kI32);
      if (dm != 0 || sm != 0) {
        emit(Op::kMemoryN, 0u, 0xFC0Au, d, s, n, 0u, dm, sm);
      } else {
        emit(Op::kMemoryCopy, d, s, n);
      }
      return;
    }
    case 11: {
      std::uint32_t memory = memory_index();
      std::uint32_t n = pop_slot(ValType::kI32);
      std::uint32_t v = pop_slot(ValType::kI32);
      std::uint32_t d = pop_slot(ValType::kI32);
      if (memory != 0) {
        emit(Op::kMemoryN, 0u, 0xFC0Bu, d, v, n, 0u, memory, 0u);
      } else {
        emit(Op::kMemoryFill, d, v, n);
      }
      return;
    }
    case 12: {  // table.init elem table
      std::uint32_t seg = elem_seg(u32());
      std::uint32_t t = u32();
      // The segment's element type must match the table's.
      if (table(t).elem != m_.elems[seg].type) fail("type mismatch: table.init element type");
      std::uint32_t n = pop_slot(ValType::kI32);
      std::uint32_t s = pop_slot(ValType::kI32);
      std::uint32_t d = pop_slot(ValType::kI32);
      emit(Op::kTableInit, t, seg, d, s, n);
      return;
    }
    case 13:
      emit(Op::kElemDrop, elem_seg(u32()));
      return;
    case 14: {  // table.copy dst src
      std::uint32_t dt = u32();
      std::uint32_t st = u32();
      if (table(dt).elem != table(st).elem) fail("type mismatch: table.copy element types");
      std::uint32_t n = pop_slot(ValType::kI32);
      std::uint32_t s = pop_slot(ValType::kI32);
      std::uint32_t d = pop_slot(ValType::kI32);
      emit(Op::kTableCopy, dt, st, d, s, n);
      return;
    }
    // table.grow's result is an i32 pushed as a new def; its initial value must have the table's
    // element type.
    case 15: {
      std::uint32_t t = u32();
      ValType et = table(t).elem;
      std::uint32_t n = pop_slot(ValType::kI32);
      std::uint32_t init = pop_slot(et);
      emit_def(Op::kTableGrow, ValType::kI32, t, init, n);
      return;
    }
    case 16: {
      std::uint32_t t = u32();
      // Called only to bounds-check the index.
      table(t);
      emit_def(Op::kTableSize, ValType::kI32, t);
      return;
    }
    // table.fill's operands sit as index, value, count, so they are popped in reverse.
    case 17: {
      std::uint32_t t = u32();
      ValType et = table(t).elem;
      std::uint32_t n = pop_slot(ValType::kI32);
      std::uint32_t v = pop_slot(et);
      std::uint32_t i = pop_slot(ValType::kI32);
      emit(Op::kTableFill, t, i, v, n);
      return;
    }
    default:
      break;
  }
  // Anything else must be a saturating conversion, found in the unary list under 0xFC00 | sub.
  switch (0xFC00u | sub) {
#define VQ_CASE(code, name, in, out)                  \
  case (code):                                        \
    op_unary(Op::k##name, ValType::in, ValType::out); \
    return;
    VQ_WASM_UNARY_OPS(VQ_CASE)
#undef VQ_CASE
    default:
      fail("illegal opcode 0xfc " + std::to_string(sub));
  }
}

void FunctionCompiler::op_simd() {
  const std::uint32_t sub = u32();
  *features_ |= kFeatureSimd;
  // simd_info gives the operand shape, lane count, alignment and scalar type for the sub-opcode.
  const SimdInfo info = simd_info(sub);
  auto lane = [&] {
    std::uint8_t l = in_->u8();
    if (!in_->ok()) fail(in_->error());
    // Lane immediates are one byte and must be below the shape's lane count, e.g. below 4 for
    // i32x4.
    if (l >= info.lanes) fail("invalid lane index");
    return static_cast<std::uint32_t>(l);
  };
  std::uint32_t k[4] = {0, 0, 0, 0};
  auto bytes16 = [&] {
    for (std::uint32_t& w : k) {
      // The 16 immediate bytes are read as four fixed 32-bit words.
      w = in_->u32_fixed();
      if (!in_->ok()) fail(in_->error());
    }
  };
  constexpr ValType v = ValType::kV128;
  std::uint32_t memory = 0;
  // Every Simd instruction has the same operand layout (dst, sub, a, b, lane or third operand,
  // offset, memory, four immediate words), with zeros where unused, so its length is the single
  // constant kSimdWords.
  switch (info.shape) {
    case SimdShape::kNone:
      // Sub-opcodes 0x100..0x113 get an error naming relaxed-simd; other unknown ones get the
      // plain message.
      if (sub >= 0x100 && sub <= 0x113) {
        fail("illegal opcode 0xfd " + std::to_string(sub) +
             " (the module uses the relaxed-simd feature, which this engine does not support)");
      }
      fail("illegal opcode 0xfd " + std::to_string(sub));
    case SimdShape::kLoad: {
      const std::uint32_t off = memarg(info.align, memory);
      const std::uint32_t a = pop_slot(ValType::kI32);
      emit_def(Op::kSimd, v, sub, a, 0u, 0u, off, memory, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kLoadLane: {
      const std::uint32_t off = memarg(info.align, memory);
      const std::uint32_t l = lane();
      const std::uint32_t b = pop_slot(v);
      const std::uint32_t a = pop_slot(ValType::kI32);
      emit_def(Op::kSimd, v, sub, a, b, l, off, memory, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kStore:
    case SimdShape::kStoreLane: {
      const std::uint32_t off = memarg(info.align, memory);
      const std::uint32_t l = info.shape == SimdShape::kStoreLane ? lane() : 0u;
      const std::uint32_t b = pop_slot(v);
      const std::uint32_t a = pop_slot(ValType::kI32);
      emit(Op::kSimd, 0u, sub, a, b, l, off, memory, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kConst:
      bytes16();
      emit_def(Op::kSimd, v, sub, 0u, 0u, 0u, 0u, 0u, k[0], k[1], k[2], k[3]);
      return;
    case SimdShape::kShuffle: {
      bytes16();
      for (std::uint32_t w : k) {
        for (int i = 0; i < 4; ++i) {
          // Shuffle lanes index the 32 bytes of both operands together, so each byte must be below
          // 32.
          if (((w >> (8 * i)) & 0xFF) >= 32) fail("invalid lane index");
        }
      }
      const std::uint32_t b = pop_slot(v);
      const std::uint32_t a = pop_slot(v);
      emit_def(Op::kSimd, v, sub, a, b, 0u, 0u, 0u, k[0], k[1], k[2], k[3]);
      return;
    }
    case SimdShape::kExtract: {
      const std::uint32_t l = lane();
      const std::uint32_t a = pop_slot(v);
      // The extracted lane's result has the shape's scalar type, not v128.
      emit_def(Op::kSimd, info.scalar, sub, a, 0u, l, 0u, 0u, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kReplace: {
      const std::uint32_t l = lane();
      const std::uint32_t b = pop_slot(info.scalar);
      const std::uint32_t a = pop_slot(v);
      emit_def(Op::kSimd, v, sub, a, b, l, 0u, 0u, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kSplat: {
      const std::uint32_t a = pop_slot(info.scalar);
      emit_def(Op::kSimd, v, sub, a, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kUnary:
    case SimdShape::kTest: {
      const std::uint32_t a = pop_slot(v);
      emit_def(Op::kSimd, info.shape == SimdShape::kTest ? ValType::kI32 : v, sub, a, 0u, 0u, 0u,
               0u, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kBinary:
    case SimdShape::kShift: {
      // A shift count is an i32; the shifted value is the v128 under it.
      const std::uint32_t b = pop_slot(info.shape == SimdShape::kShift ? ValType::kI32 : v);
      const std::uint32_t a = pop_slot(v);
      emit_def(Op::kSimd, v, sub, a, b, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
      return;
    }
    case SimdShape::kTernary: {
      const std::uint32_t c = pop_slot(v);
      const std::uint32_t b = pop_slot(v);
      const std::uint32_t a = pop_slot(v);
      emit_def(Op::kSimd, v, sub, a, b, c, 0u, 0u, 0u, 0u, 0u, 0u);
      return;
    }
  }
}

void FunctionCompiler::op_return_call(std::uint32_t func) {
  *features_ |= kFeatureTailCall;
  if (func >= m_.func_types.size()) fail("unknown function " + std::to_string(func));
  const FuncType& t = m_.types[m_.func_types[func]];
  // A tail call returns the callee's results as the caller's own, so the result types must be
  // equal.
  if (t.results != *func_results_) fail("type mismatch: return_call results differ");
  check_top(t.params);
  materialise_top(t.params.size());
  std::size_t base = pop_types(t.params);
  emit(Op::kReturnCall, func, slot_of(base));
  set_unreachable();
}

void FunctionCompiler::op_return_call_indirect() {
  *features_ |= kFeatureTailCall;
  std::uint32_t type_index = u32();
  std::uint32_t table_index = u32();
  if (type_index >= m_.types.size()) fail("unknown type " + std::to_string(type_index));
  if (table(table_index).elem != ValType::kFuncRef)
    fail("type mismatch: return_call_indirect needs a funcref table");
  const FuncType& t = m_.types[type_index];
  if (t.results != *func_results_) fail("type mismatch: return_call_indirect results differ");
  std::uint32_t index = pop_slot(ValType::kI32);
  check_top(t.params);
  materialise_top(t.params.size());
  std::size_t base = pop_types(t.params);
  emit(Op::kReturnCallIndirect, type_index, table_index, index, slot_of(base));
  set_unreachable();
}

// Names the proposal an opcode belongs to when the engine does not implement it.
std::string unsupported_feature(std::uint32_t op) {
  // Opcodes it does not name get an empty suffix, so their error reads as a plain illegal opcode.
  const char* name = nullptr;
  switch (op) {
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x18:
    case 0x19:
    case 0x1F:
      name = "exception-handling";
      break;
    case 0x14:
    case 0x15:
    case 0xD3:
    case 0xD4:
    case 0xD5:
    case 0xD6:
      name = "function-references";
      break;
    case 0xFB:
      name = "gc";
      break;
    case 0xFE:
      name = "threads";
      break;
    default:
      return "";
  }
  return std::string(" (the module uses the ") + name +
         " feature, which this engine does not support)";
}

// Compiles one instruction; returns false after the function's final `end`.
bool FunctionCompiler::step() {
  std::uint32_t op = in_->u8();
  if (!in_->ok()) fail("unexpected end of function body");
  wasm_op_ = op;
  // Opcodes that exist only with a proposal mark its feature bit; prefixed opcodes are marked in
  // op_prefixed and op_simd.
  if (op >= 0xC0 && op <= 0xC4) {
    *features_ |= kFeatureSignExtension;
  } else if (op == 0x1C || op == 0x25 || op == 0x26 || (op >= 0xD0 && op <= 0xD2)) {
    *features_ |= kFeatureReferenceTypes;
  }
  // Each wasm instruction adds one to the open run's fuel word, including block, end and
  // instructions that emit nothing.
  if (fuel_pos_ != 0 && !dead()) ++code_[fuel_pos_];
  switch (op) {
    case 0x00:
      emit(Op::kUnreachable);
      set_unreachable();
      break;
    case 0x01:
      // nop emits nothing.
      break;
    case 0x02:
      op_block(CtrlKind::kBlock);
      break;
    case 0x03:
      op_block(CtrlKind::kLoop);
      break;
    case 0x04:
      op_block(CtrlKind::kIf);
      break;
    case 0x05:
      op_else();
      break;
    case 0x0B:
      op_end();
      // The function's own end pops the last control entry, which stops the loop in compile().
      return !ctrls_.empty();
    case 0x0C:
      op_br(u32());
      break;
    case 0x0D:
      op_br_if(u32());
      break;
    case 0x0E:
      op_br_table();
      break;
    case 0x0F:
      // return is a branch to the outermost label, the function body.
      op_br(static_cast<std::uint32_t>(ctrls_.size() - 1));
      break;
    case 0x10:
      op_call(u32());
      break;
    case 0x11:
      op_call_indirect();
      break;
    case 0x12:
      op_return_call(u32());
      break;
    case 0x13:
      op_return_call_indirect();
      break;
    case 0x1A:
      // A lazy local or constant disappears without code; a slot value is just left behind.
      pop_entry();
      break;
    case 0x1B:
    case 0x1C: {
      ValType want = ValType::kUnknown;
      // The typed select lists exactly one value type.
      if (op == 0x1C) {
        std::uint32_t n = u32();
        if (n != 1) fail("invalid result arity for select");
        std::uint8_t b = in_->u8();
        if (b != 0x7F && b != 0x7E && b != 0x7D && b != 0x7C && b != 0x7B && b != 0x70 &&
            b != 0x6F) {
          fail("malformed value type");
        }
        want = static_cast<ValType>(b);
      }
      std::uint32_t cond = pop_slot(ValType::kI32);
      ValType tb = peek_type(0);
      ValType ta = peek_type(1);
      ValType result = want;
      // An untyped select needs numeric operands of one type; the result takes whichever operand
      // type is known.
      if (want == ValType::kUnknown) {
        if ((tb != ValType::kUnknown && is_ref(tb)) || (ta != ValType::kUnknown && is_ref(ta))) {
          fail("type mismatch: select without type needs numeric operands");
        }
        if (ta != ValType::kUnknown && tb != ValType::kUnknown && ta != tb) {
          fail("type mismatch: select operands differ");
        }
        result = tb != ValType::kUnknown ? tb : ta;
      }
      std::uint32_t b = pop_slot(result);
      std::uint32_t a = pop_slot(result);
      // A v128 select goes through the Simd instruction, since kSelect takes one condition over
      // non-vector slots.
      if (result == ValType::kV128) {
        emit_def(Op::kSimd, result, kSimdSelect, a, b, cond, 0u, 0u, 0u, 0u, 0u, 0u);
      } else {
        emit_def(Op::kSelect, result, a, b, cond);
      }
      break;
    }
    case 0x20: {
      std::uint32_t x = u32();
      if (x >= num_locals_) fail("unknown local " + std::to_string(x));
      // local.get emits nothing; the value stays a lazy read of the local's slot.
      push_local(locals_[x], local_slots_[x]);
      break;
    }
    case 0x21:
      op_local_set(u32(), false);
      break;
    case 0x22:
      op_local_set(u32(), true);
      break;
    case 0x23: {
      std::uint32_t g = u32();
      if (g >= m_.globals.size()) fail("unknown global " + std::to_string(g));
      // A v128 global moves through the Simd instruction rather than GlobalGet.
      if (m_.globals[g].type == ValType::kV128) {
        emit_def(Op::kSimd, ValType::kV128, kSimdGlobalGet, 0u, 0u, 0u, g, 0u, 0u, 0u, 0u, 0u);
      } else {
        emit_def(Op::kGlobalGet, m_.globals[g].type, g);
      }
      break;
    }
    case 0x24: {
      std::uint32_t g = u32();
      if (g >= m_.globals.size()) fail("unknown global " + std::to_string(g));
      // Only mutable globals can be set.
      if (!m_.globals[g].mut) fail("global is immutable");
      std::uint32_t v = pop_slot(m_.globals[g].type);
      if (m_.globals[g].type == ValType::kV128) {
        emit(Op::kSimd, 0u, kSimdGlobalSet, v, 0u, 0u, g, 0u, 0u, 0u, 0u, 0u);
      } else {
        emit(Op::kGlobalSet, g, v);
      }
      break;
    }
    case 0x25: {
      std::uint32_t t = u32();
      ValType et = table(t).elem;
      std::uint32_t i = pop_slot(ValType::kI32);
      emit_def(Op::kTableGet, et, t, i);
      break;
    }
    case 0x26: {
      std::uint32_t t = u32();
      ValType et = table(t).elem;
      std::uint32_t v = pop_slot(et);
      std::uint32_t i = pop_slot(ValType::kI32);
      emit(Op::kTableSet, t, i, v);
      break;
    }
    case 0x28:
      op_load(Op::kLoadI32, ValType::kI32, 2);
      break;
    case 0x29:
      op_load(Op::kLoadI64, ValType::kI64, 3);
      break;
    case 0x2A:
      // Loads of the same width share one op whatever the type: f32.load uses kLoadI32 and
      // f64.load kLoadI64, since only the bits move.
      op_load(Op::kLoadI32, ValType::kF32, 2);
      break;
    case 0x2B:
      op_load(Op::kLoadI64, ValType::kF64, 3);
      break;
    case 0x2C:
      op_load(Op::kLoad8S32, ValType::kI32, 0);
      break;
    case 0x2D:
      op_load(Op::kLoad8U, ValType::kI32, 0);
      break;
    case 0x2E:
      op_load(Op::kLoad16S32, ValType::kI32, 1);
      break;
    case 0x2F:
      op_load(Op::kLoad16U, ValType::kI32, 1);
      break;
    case 0x30:
      op_load(Op::kLoad8S64, ValType::kI64, 0);
      break;
    case 0x31:
      // The unsigned narrow loads into i64 reuse Load8U and Load16U, and i64.load32_u reuses
      // kLoadI32.
      op_load(Op::kLoad8U, ValType::kI64, 0);
      break;
    case 0x32:
      op_load(Op::kLoad16S64, ValType::kI64, 1);
      break;
    case 0x33:
      op_load(Op::kLoad16U, ValType::kI64, 1);
      break;
    case 0x34:
      op_load(Op::kLoad32S64, ValType::kI64, 2);
      break;
    case 0x35:
      op_load(Op::kLoadI32, ValType::kI64, 2);
      break;
    case 0x36:
      // Stores are chosen by width only; f32 and the narrowing i64 stores share the integer ops.
      op_store(Op::kStore32, ValType::kI32, 2);
      break;
    case 0x37:
      op_store(Op::kStore64, ValType::kI64, 3);
      break;
    case 0x38:
      op_store(Op::kStore32, ValType::kF32, 2);
      break;
    case 0x39:
      op_store(Op::kStore64, ValType::kF64, 3);
      break;
    case 0x3A:
      op_store(Op::kStore8, ValType::kI32, 0);
      break;
    case 0x3B:
      op_store(Op::kStore16, ValType::kI32, 1);
      break;
    case 0x3C:
      op_store(Op::kStore8, ValType::kI64, 0);
      break;
    case 0x3D:
      op_store(Op::kStore16, ValType::kI64, 1);
      break;
    case 0x3E:
      op_store(Op::kStore32, ValType::kI64, 2);
      break;
    case 0x3F: {
      // memory.size has no operands; for memory 0 only its destination slot is written.
      std::uint32_t memory = memory_index();
      if (memory != 0) {
        emit_def(Op::kMemoryN, ValType::kI32, 0x3Fu, 0u, 0u, 0u, 0u, memory, 0u);
      } else {
        emit_def(Op::kMemorySize, ValType::kI32);
      }
      break;
    }
    case 0x40: {
      std::uint32_t memory = memory_index();
      std::uint32_t n = pop_slot(ValType::kI32);
      if (memory != 0) {
        emit_def(Op::kMemoryN, ValType::kI32, 0x40u, n, 0u, 0u, 0u, memory, 0u);
      } else {
        emit_def(Op::kMemoryGrow, ValType::kI32, n);
      }
      break;
    }
    case 0x41: {
      // Constants are pushed lazily and emitted only where a slot must hold them; the i32 is kept
      // as its 32-bit pattern in the 64-bit value.
      std::int32_t v = in_->var_s32();
      if (!in_->ok()) fail(in_->error());
      push_const(ValType::kI32, static_cast<std::uint32_t>(v));
      break;
    }
    case 0x42: {
      std::int64_t v = in_->var_s64();
      if (!in_->ok()) fail(in_->error());
      push_const(ValType::kI64, static_cast<std::uint64_t>(v));
      break;
    }
    case 0x43: {
      // Float constants are read as raw bit patterns and never converted.
      std::uint32_t v = in_->u32_fixed();
      if (!in_->ok()) fail(in_->error());
      push_const(ValType::kF32, v);
      break;
    }
    case 0x44: {
      std::uint64_t v = in_->u64_fixed();
      if (!in_->ok()) fail(in_->error());
      push_const(ValType::kF64, v);
      break;
    }
    // Conversions that keep the bits: the slot already holds the answer.
    case 0xA7:
      reinterpret(ValType::kI64, ValType::kI32);
      break;
    case 0xBC:
      reinterpret(ValType::kF32, ValType::kI32);
      break;
    case 0xBD:
      reinterpret(ValType::kF64, ValType::kI64);
      break;
    case 0xBE:
      reinterpret(ValType::kI32, ValType::kF32);
      break;
    case 0xBF:
      reinterpret(ValType::kI64, ValType::kF64);
      break;
#define VQ_CASE(code, name, in, out)                  \
  case (code):                                        \
    op_unary(Op::k##name, ValType::in, ValType::out); \
    break;
      VQ_WASM_UNARY_OPS(VQ_CASE)
#undef VQ_CASE
#define VQ_CASE(code, name, in, out)                   \
  case (code):                                         \
    op_binary(Op::k##name, ValType::in, ValType::out); \
    break;
      VQ_WASM_BINARY_OPS(VQ_CASE)
#undef VQ_CASE
    case 0xD0: {
      // A null reference is a lazy constant 0 of the given reference type.
      std::uint8_t b = in_->u8();
      if (b != 0x70 && b != 0x6F) fail("malformed reference type");
      push_const(static_cast<ValType>(b), 0);
      break;
    }
    case 0xD1: {
      // The operand can be any reference type, so it is checked here and popped untyped.
      if (vals_.size() > ctrls_.back().height) {
        ValType t = vals_.back().type;
        if (t != ValType::kUnknown && !is_ref(t))
          fail("type mismatch: ref.is_null needs a reference");
      }
      std::uint32_t a = pop_slot(ValType::kUnknown);
      emit_def(Op::kRefIsNull, ValType::kI32, a);
      break;
    }
    case 0xD2: {
      std::uint32_t f = u32();
      if (f >= m_.func_types.size()) fail("unknown function " + std::to_string(f));
      // ref.func may only name functions that refs_ marks as declared.
      if (!refs_[f]) fail("undeclared function reference");
      emit_def(Op::kRefFunc, ValType::kFuncRef, f);
      break;
    }
    case 0xFC:
      op_prefixed();
      break;
    case 0xFD:
      op_simd();
      break;
    default:
      fail("illegal opcode " + std::to_string(op) + unsupported_feature(op));
  }
  return true;
}

void FunctionCompiler::compile(std::uint32_t func_index, CompiledFunc& out) {
  // func_index counts imported functions, which have no body, hence the subtraction.
  const std::uint32_t type_index = m_.func_types[func_index];
  const FuncType& type = m_.types[type_index];
  const FunctionBody& body = m_.bodies[func_index - m_.num_imported_funcs];
  // Parameters come first among the locals, so the arguments sit in slots 0 onward.
  locals_ = type.params;
  locals_.insert(locals_.end(), body.locals.begin(), body.locals.end());
  num_locals_ = locals_.size();
  local_slots_.clear();
  std::uint32_t next_slot = 0;
  // Example: locals (i32, v128, i64) get slots 0, 1 and 3, and num_local_slots_ becomes 4.
  for (ValType t : locals_) {
    local_slots_.push_back(next_slot);
    next_slot += slot_width(t);
  }
  num_local_slots_ = next_slot;
  max_slot_ = next_slot;
  func_results_ = &type.results;
  ByteReader in(std::span<const std::uint8_t>(m_.bytes).subspan(body.code_begin,
                                                                body.code_end - body.code_begin),
                body.code_begin);
  in_ = &in;
  out.entry = static_cast<std::uint32_t>(code_.size());
  out.type_index = type_index;
  out.num_params = slot_count(type.params);
  out.num_results = slot_count(type.results);
  out.num_locals = num_local_slots_;
  // The function's control entry has height 0 and carries the function's results as its label
  // types.
  Ctrl fc;
  fc.kind = CtrlKind::kFunc;
  fc.results = type.results;
  ctrls_.push_back(std::move(fc));
  // The function body opens the first fuel run.
  begin_fuel_block();
  try {
    while (step()) {
    }
  } catch (CompileFailure& f) {
    // The reader's position at the failure is added to the message before it goes on.
    f.message += " at byte " + std::to_string(in.offset());
    throw;
  }
  // step() stops at the body's final end, so any bytes left after it are an error.
  if (!in.at_end()) fail("section size mismatch: bytes after the function's end");
  // The frame must also hold the results, which are written to slots 0 onward.
  std::size_t frame = std::max<std::size_t>(max_slot_, out.num_results);
  if (frame > 1'000'000) fail("function frame too large");
  out.frame_slots = static_cast<std::uint32_t>(frame);
}

}  // namespace

std::size_t op_length(const std::uint32_t* pc) {
  // Must agree word for word with what the emitters write, since thread_code steps from opcode to
  // opcode with it. Example: kBrTable with n = 3 takes 4 + 3 = 7 words: opcode, index, n and four
  // offsets.
  const auto op = static_cast<Op>(pc[0]);
  switch (op) {
    case Op::kUnreachable:
    case Op::kReturn:
      return 1;
    case Op::kBr:
    case Op::kLoopHeader:
    case Op::kFuel:
    case Op::kMemorySize:
    case Op::kDataDrop:
    case Op::kElemDrop:
      return 2;
    case Op::kBrIf:
    case Op::kBrUnless:
    case Op::kCopy:
    case Op::kConst32:
    case Op::kGlobalGet:
    case Op::kGlobalSet:
    case Op::kCall:
    case Op::kMemoryGrow:
    case Op::kTableSize:
    case Op::kRefFunc:
    case Op::kRefIsNull:
      return 3;
    case Op::kBrTable:
      return 4 + static_cast<std::size_t>(pc[2]);
    case Op::kConst64:
    case Op::kMemoryCopy:
    case Op::kMemoryFill:
    case Op::kTableGet:
    case Op::kTableSet:
    case Op::kStore8:
    case Op::kStore16:
    case Op::kStore32:
    case Op::kStore64:
      return 4;
    case Op::kReturnCall:
    case Op::kCopy128:
      return 3;
    case Op::kSimd:
      return kSimdWords;
    case Op::kMemoryN:
      return kMemoryNWords;
    case Op::kSelect:
    case Op::kReturnCallIndirect:
    case Op::kCallIndirect:
    case Op::kMemoryInit:
    case Op::kTableGrow:
    case Op::kTableFill:
    case Op::kCopy2:
      return 5;
    case Op::kTableInit:
    case Op::kTableCopy:
      return 6;
#define VQ_LEN(name) \
  case Op::k##name:  \
    return 4;
      VQ_LOAD_OPS(VQ_LEN)
#undef VQ_LEN
#define VQ_LEN(code, name, in, out) \
  case Op::k##name:                 \
    return 3;
      VQ_WASM_UNARY_OPS(VQ_LEN)
#undef VQ_LEN
#define VQ_LEN(code, name, in, out) \
  case Op::k##name:                 \
    return 4;
      VQ_WASM_BINARY_OPS(VQ_LEN)
#undef VQ_LEN
#define VQ_LEN(name)     \
  case Op::k##name##Imm: \
    return 4;
      VQ_IMM_BINARY_OPS(VQ_LEN)
#undef VQ_LEN
#define VQ_LEN(name)       \
  case Op::kBr##name:      \
  case Op::kBr##name##Imm: \
    return 4;
      VQ_CMP_BRANCH_OPS(VQ_LEN)
#undef VQ_LEN
#define VQ_LEN(name)        \
  case Op::k##name##Add:    \
  case Op::k##name##AddImm: \
    return 6;
      VQ_LOAD_OPS(VQ_LEN)
#undef VQ_LEN
#define VQ_LEN(name, store)      \
  case Op::k##name##Then##store: \
    return 6;
      VQ_BINOP_STORE_OPS(VQ_LEN)
#undef VQ_LEN
    case Op::kCount:
      // kCount is no instruction; falling out of the switch gives 1.
      break;
  }
  return 1;
}

void thread_code(std::vector<std::uint32_t>& code, const std::vector<std::int32_t>& offsets) {
  // The length is read before the opcode word is overwritten; afterwards the code holds handler
  // offsets and cannot be walked with op_length again.
  for (std::size_t i = 0; i < code.size();) {
    std::size_t len = op_length(code.data() + i);
    code[i] = static_cast<std::uint32_t>(offsets[code[i]]);
    i += len;
  }
}

std::vector<std::string> feature_names(std::uint32_t features) {
  static const char* const kNames[] = {
      "simd",           "tail-call",      "multi-memory",
      "extended-const", "bulk-memory",    "reference-types",
      "multi-value",    "sign-extension", "saturating-float-to-int",
      "mutable-globals"};
  std::vector<std::string> out;
  // Bit i of the mask names kNames[i]; names come out in bit order.
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (features & (1u << i)) out.emplace_back(kNames[i]);
  }
  return out;
}

namespace {

// What the module uses outside function bodies.
std::uint32_t module_features(const ModuleDesc& m) {
  std::uint32_t f = 0;
  auto type = [&](ValType t) {
    if (t == ValType::kV128) f |= kFeatureSimd;
    // externref marks reference types; funcref alone does not.
    if (t == ValType::kExternRef) f |= kFeatureReferenceTypes;
  };
  for (const FuncType& t : m.types) {
    for (ValType v : t.params) type(v);
    for (ValType v : t.results) type(v);
    if (t.results.size() > 1) f |= kFeatureMultiValue;
  }
  for (const GlobalType& g : m.globals) type(g.type);
  for (const FunctionBody& b : m.bodies) {
    for (ValType v : b.locals) type(v);
  }
  for (const TableType& t : m.tables) type(t.elem);
  // More than one table needs reference types.
  if (m.tables.size() > 1) f |= kFeatureReferenceTypes;
  if (m.memories.size() > 1) f |= kFeatureMultiMemory;
  // A data count section, or any segment that is not active, needs bulk memory.
  if (m.data_count) f |= kFeatureBulkMemory;
  for (const DataSegment& d : m.datas) {
    if (d.mode != SegmentMode::kActive) f |= kFeatureBulkMemory;
  }
  for (const ElemSegment& e : m.elems) {
    if (e.mode != SegmentMode::kActive) f |= kFeatureBulkMemory;
  }
  for (const Import& im : m.imports) {
    // Importing or exporting a mutable global needs the mutable-globals feature.
    if (im.kind == ExternKind::kGlobal && im.global.mut) f |= kFeatureMutableGlobals;
  }
  for (const Export& e : m.exports) {
    if (e.kind == ExternKind::kGlobal && e.index < m.globals.size() && m.globals[e.index].mut) {
      f |= kFeatureMutableGlobals;
    }
  }
  // Arithmetic in a constant expression; v128.const there.
  auto expr = [&](const ConstExpr& e) {
    for (std::size_t i = 0; i < e.code.size(); ++i) {
      const std::uint8_t op = e.code[i];
      if (op == 0x6A || op == 0x6B || op == 0x6C || op == 0x7C || op == 0x7D || op == 0x7E) {
        // Only an opcode position counts: immediates are skipped below.
        f |= kFeatureExtendedConst;
      }
      // Each opcode's immediates are skipped so their bytes are never read as opcodes. Example:
      // i32.const 300 is 0x41 0xAC 0x02: the loop steps past 0xAC, whose high bit is set, then
      // past 0x02.
      switch (op) {
        case 0x41:
        case 0x42:
        case 0x23:
        case 0xD2:
          while (i + 1 < e.code.size() && (e.code[i + 1] & 0x80)) ++i;
          ++i;
          break;
        case 0x43:
          i += 4;
          break;
        case 0x44:
          i += 8;
          break;
        case 0xD0:
          ++i;
          break;
        case 0xFD:
          f |= kFeatureSimd;
          // 0xFD is followed by v128.const's one-byte sub-opcode and its 16 bytes.
          i += 17;
          break;
        default:
          break;
      }
    }
  };
  for (const GlobalDef& g : m.global_defs) expr(g.init);
  for (const ElemSegment& e : m.elems) {
    expr(e.offset);
    for (const ConstExpr& item : e.items) expr(item);
  }
  for (const DataSegment& d : m.datas) expr(d.offset);
  return f;
}

}  // namespace

Result<CompiledCode> compile_module(const ModuleDesc& m, const CompileOptions& options) {
  CompiledCode out;
  // The module's other sections are validated first, which fills declared_refs for ref.func
  // checks.
  if (auto r = validate_module(m, out.declared_refs); !r) return r.error().wrap("invalid module");
  out.features = module_features(m);
  out.funcs.resize(m.bodies.size());
  // About one word of internal code per byte of body: reserving that up front saves copying
  // the code as it grows, and pages past what is used are never touched.
  std::size_t body_bytes = 0;
  for (const FunctionBody& b : m.bodies) body_bytes += b.code_end - b.code_begin;
  out.code.reserve(body_bytes + 64);
  for (std::size_t i = 0; i < m.bodies.size(); ++i) {
    auto index = static_cast<std::uint32_t>(m.num_imported_funcs + i);
    // A fresh compiler per function; all of them append to out.code and OR into out.features.
    FunctionCompiler fc(m, out.declared_refs, options, out.code);
    fc.set_features(&out.features);
    try {
      fc.compile(index, out.funcs[i]);
    } catch (const CompileFailure& f) {
      // The index reported counts imported functions as well.
      return Error(f.message).wrap("invalid function " + std::to_string(index));
    }
  }
  return out;
}

}  // namespace velloquin::wasm
