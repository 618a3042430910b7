// The internal code the compiler emits and the interpreter runs. Each instruction is a 32-bit
// opcode followed by 32-bit operands: frame slot indices, immediates, or branch offsets relative
// to the instruction's first word. One row per numeric instruction feeds validator, compiler and
// interpreter alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wasm/types.hpp"

namespace velloquin::wasm {

// Numeric instructions that read one or two operand slots and write one result slot:
// X(wasm opcode, Name, operand type, result type). 0xFCxx are the 0xFC-prefixed ones.
// clang-format off
#define VQ_WASM_UNARY_OPS(X)             \
  X(0x45, I32Eqz, kI32, kI32)            \
  X(0x50, I64Eqz, kI64, kI32)            \
  X(0x67, I32Clz, kI32, kI32)            \
  X(0x68, I32Ctz, kI32, kI32)            \
  X(0x69, I32Popcnt, kI32, kI32)         \
  X(0x79, I64Clz, kI64, kI64)            \
  X(0x7A, I64Ctz, kI64, kI64)            \
  X(0x7B, I64Popcnt, kI64, kI64)         \
  X(0x8B, F32Abs, kF32, kF32)            \
  X(0x8C, F32Neg, kF32, kF32)            \
  X(0x8D, F32Ceil, kF32, kF32)           \
  X(0x8E, F32Floor, kF32, kF32)          \
  X(0x8F, F32Trunc, kF32, kF32)          \
  X(0x90, F32Nearest, kF32, kF32)        \
  X(0x91, F32Sqrt, kF32, kF32)           \
  X(0x99, F64Abs, kF64, kF64)            \
  X(0x9A, F64Neg, kF64, kF64)            \
  X(0x9B, F64Ceil, kF64, kF64)           \
  X(0x9C, F64Floor, kF64, kF64)          \
  X(0x9D, F64Trunc, kF64, kF64)          \
  X(0x9E, F64Nearest, kF64, kF64)        \
  X(0x9F, F64Sqrt, kF64, kF64)           \
  X(0xA8, I32TruncF32S, kF32, kI32)      \
  X(0xA9, I32TruncF32U, kF32, kI32)      \
  X(0xAA, I32TruncF64S, kF64, kI32)      \
  X(0xAB, I32TruncF64U, kF64, kI32)      \
  X(0xAC, I64ExtendI32S, kI32, kI64)     \
  X(0xAD, I64ExtendI32U, kI32, kI64)     \
  X(0xAE, I64TruncF32S, kF32, kI64)      \
  X(0xAF, I64TruncF32U, kF32, kI64)      \
  X(0xB0, I64TruncF64S, kF64, kI64)      \
  X(0xB1, I64TruncF64U, kF64, kI64)      \
  X(0xB2, F32ConvertI32S, kI32, kF32)    \
  X(0xB3, F32ConvertI32U, kI32, kF32)    \
  X(0xB4, F32ConvertI64S, kI64, kF32)    \
  X(0xB5, F32ConvertI64U, kI64, kF32)    \
  X(0xB6, F32DemoteF64, kF64, kF32)      \
  X(0xB7, F64ConvertI32S, kI32, kF64)    \
  X(0xB8, F64ConvertI32U, kI32, kF64)    \
  X(0xB9, F64ConvertI64S, kI64, kF64)    \
  X(0xBA, F64ConvertI64U, kI64, kF64)    \
  X(0xBB, F64PromoteF32, kF32, kF64)     \
  X(0xC0, I32Extend8S, kI32, kI32)       \
  X(0xC1, I32Extend16S, kI32, kI32)      \
  X(0xC2, I64Extend8S, kI64, kI64)       \
  X(0xC3, I64Extend16S, kI64, kI64)      \
  X(0xC4, I64Extend32S, kI64, kI64)      \
  X(0xFC00, I32TruncSatF32S, kF32, kI32) \
  X(0xFC01, I32TruncSatF32U, kF32, kI32) \
  X(0xFC02, I32TruncSatF64S, kF64, kI32) \
  X(0xFC03, I32TruncSatF64U, kF64, kI32) \
  X(0xFC04, I64TruncSatF32S, kF32, kI64) \
  X(0xFC05, I64TruncSatF32U, kF32, kI64) \
  X(0xFC06, I64TruncSatF64S, kF64, kI64) \
  X(0xFC07, I64TruncSatF64U, kF64, kI64)
// clang-format on

// clang-format off
#define VQ_WASM_BINARY_OPS(X)      \
  X(0x46, I32Eq, kI32, kI32)       \
  X(0x47, I32Ne, kI32, kI32)       \
  X(0x48, I32LtS, kI32, kI32)      \
  X(0x49, I32LtU, kI32, kI32)      \
  X(0x4A, I32GtS, kI32, kI32)      \
  X(0x4B, I32GtU, kI32, kI32)      \
  X(0x4C, I32LeS, kI32, kI32)      \
  X(0x4D, I32LeU, kI32, kI32)      \
  X(0x4E, I32GeS, kI32, kI32)      \
  X(0x4F, I32GeU, kI32, kI32)      \
  X(0x51, I64Eq, kI64, kI32)       \
  X(0x52, I64Ne, kI64, kI32)       \
  X(0x53, I64LtS, kI64, kI32)      \
  X(0x54, I64LtU, kI64, kI32)      \
  X(0x55, I64GtS, kI64, kI32)      \
  X(0x56, I64GtU, kI64, kI32)      \
  X(0x57, I64LeS, kI64, kI32)      \
  X(0x58, I64LeU, kI64, kI32)      \
  X(0x59, I64GeS, kI64, kI32)      \
  X(0x5A, I64GeU, kI64, kI32)      \
  X(0x5B, F32Eq, kF32, kI32)       \
  X(0x5C, F32Ne, kF32, kI32)       \
  X(0x5D, F32Lt, kF32, kI32)       \
  X(0x5E, F32Gt, kF32, kI32)       \
  X(0x5F, F32Le, kF32, kI32)       \
  X(0x60, F32Ge, kF32, kI32)       \
  X(0x61, F64Eq, kF64, kI32)       \
  X(0x62, F64Ne, kF64, kI32)       \
  X(0x63, F64Lt, kF64, kI32)       \
  X(0x64, F64Gt, kF64, kI32)       \
  X(0x65, F64Le, kF64, kI32)       \
  X(0x66, F64Ge, kF64, kI32)       \
  X(0x6A, I32Add, kI32, kI32)      \
  X(0x6B, I32Sub, kI32, kI32)      \
  X(0x6C, I32Mul, kI32, kI32)      \
  X(0x6D, I32DivS, kI32, kI32)     \
  X(0x6E, I32DivU, kI32, kI32)     \
  X(0x6F, I32RemS, kI32, kI32)     \
  X(0x70, I32RemU, kI32, kI32)     \
  X(0x71, I32And, kI32, kI32)      \
  X(0x72, I32Or, kI32, kI32)       \
  X(0x73, I32Xor, kI32, kI32)      \
  X(0x74, I32Shl, kI32, kI32)      \
  X(0x75, I32ShrS, kI32, kI32)     \
  X(0x76, I32ShrU, kI32, kI32)     \
  X(0x77, I32Rotl, kI32, kI32)     \
  X(0x78, I32Rotr, kI32, kI32)     \
  X(0x7C, I64Add, kI64, kI64)      \
  X(0x7D, I64Sub, kI64, kI64)      \
  X(0x7E, I64Mul, kI64, kI64)      \
  X(0x7F, I64DivS, kI64, kI64)     \
  X(0x80, I64DivU, kI64, kI64)     \
  X(0x81, I64RemS, kI64, kI64)     \
  X(0x82, I64RemU, kI64, kI64)     \
  X(0x83, I64And, kI64, kI64)      \
  X(0x84, I64Or, kI64, kI64)       \
  X(0x85, I64Xor, kI64, kI64)      \
  X(0x86, I64Shl, kI64, kI64)      \
  X(0x87, I64ShrS, kI64, kI64)     \
  X(0x88, I64ShrU, kI64, kI64)     \
  X(0x89, I64Rotl, kI64, kI64)     \
  X(0x8A, I64Rotr, kI64, kI64)     \
  X(0x92, F32Add, kF32, kF32)      \
  X(0x93, F32Sub, kF32, kF32)      \
  X(0x94, F32Mul, kF32, kF32)      \
  X(0x95, F32Div, kF32, kF32)      \
  X(0x96, F32Min, kF32, kF32)      \
  X(0x97, F32Max, kF32, kF32)      \
  X(0x98, F32Copysign, kF32, kF32) \
  X(0xA0, F64Add, kF64, kF64)      \
  X(0xA1, F64Sub, kF64, kF64)      \
  X(0xA2, F64Mul, kF64, kF64)      \
  X(0xA3, F64Div, kF64, kF64)      \
  X(0xA4, F64Min, kF64, kF64)      \
  X(0xA5, F64Max, kF64, kF64)      \
  X(0xA6, F64Copysign, kF64, kF64)
// clang-format on

// Binary operations that also come in a form whose right operand is an immediate, because
// loops and address arithmetic use them with constants all the time.
// One formatting of this list is not stable under clang-format.
// clang-format off
#define VQ_IMM_BINARY_OPS(X)                                                                   \
  X(I32Add)                                                                                    \
  X(I32Sub)                                                                                    \
  X(I32Mul)                                                                                    \
  X(I32And) X(I32Or) X(I32Xor) X(I32Shl) X(I32ShrS) X(I32ShrU) X(I32Rotl) X(I32Rotr) X(I32Eq)  \
      X(I32Ne) X(I32LtS) X(I32LtU) X(I32GtS) X(I32GtU) X(I32LeS) X(I32LeU) X(I32GeS) X(I32GeU) \
          X(I64Add) X(I64Sub) X(I64Mul) X(I64And) X(I64Or) X(I64Xor) X(I64Shl) X(I64ShrS)      \
              X(I64ShrU) X(I64Rotl) X(I64Rotr) X(I64Eq) X(I64Ne) X(I64LtS) X(I64LtU) X(I64GtS) \
                  X(I64GtU) X(I64LeS) X(I64LeU) X(I64GeS) X(I64GeU)
// clang-format on

// Compare-and-branch fusions: a compare whose only use is the following br_if or if. Each
// comes with a form whose right operand is an immediate (kBrI32LtSImm).
// clang-format off
#define VQ_CMP_BRANCH_OPS(X) \
  X(I32Eq) X(I32Ne) X(I32LtS) X(I32LtU) X(I32GtS) X(I32GtU) X(I32LeS) X(I32LeU) X(I32GeS) X(I32GeU)
// clang-format on

// Operands, in order after the opcode word:
//   unary: dst, a        binary: dst, a, b        binary-immediate: dst, a, imm(32 or 2x32)
//   Br: offset   BrIf/BrUnless: cond, offset   BrTable: index, n, n+1 offsets
//   Copy: dst, src   Const32: dst, v   Const64: dst, lo, hi   Select: dst, a, b, cond
//   loads: dst, addr, offset   stores: addr, value, offset
//   fused add-and-load: dst, sum slot, a, b (slot, or immediate for ...AddImm), offset
//   fused operation-and-store: dst, a, b, addr, offset   Copy2: dst, src, dst2, src2
//   Call: function index, arg base   CallIndirect: type index, table, index slot, arg base
//   LoopHeader: fuel   Fuel: amount
//   ReturnCall: function index, arg base   ReturnCallIndirect: as CallIndirect
//   Simd, MemoryN: see simd.hpp   Copy128: dst, src (a vector's two slots at once)
// clang-format off
#define VQ_CONTROL_OPS(X)                                                                        \
  X(Unreachable)                                                                                 \
  X(Br)                                                                                          \
  X(BrIf)                                                                                        \
  X(BrUnless)                                                                                    \
  X(BrTable) X(Copy) X(Const32) X(Const64) X(Select) X(GlobalGet) X(GlobalSet) X(Call)           \
      X(CallIndirect) X(Return) X(LoopHeader) X(Fuel) X(LoadI32) X(LoadI64) X(Load8S32)          \
          X(Load8S64) X(Load8U) X(Load16S32) X(Load16S64) X(Load16U) X(Load32S64) X(Store8)      \
              X(Store16) X(Store32) X(Store64) X(MemorySize) X(MemoryGrow) X(MemoryInit)         \
                  X(DataDrop) X(MemoryCopy) X(MemoryFill) X(TableGet) X(TableSet) X(TableInit)   \
                      X(ElemDrop) X(TableCopy) X(TableGrow) X(TableSize) X(TableFill) X(RefFunc) \
                          X(RefIsNull) X(Copy2) X(Simd) X(MemoryN) X(ReturnCall)              \
                              X(ReturnCallIndirect) X(Copy128)
// clang-format on

// Loads whose address is an i32.add emitted just before: the sum is still written to its slot
// (it may be a local the program reads again), and the load needs no dispatch of its own.
// clang-format off
#define VQ_LOAD_OPS(X) \
  X(LoadI32)           \
  X(LoadI64) X(Load8S32) X(Load8S64) X(Load8U) X(Load16S32) X(Load16S64) X(Load16U) X(Load32S64)
// clang-format on

// A binary operation whose result is stored right away: X(operation, store).
// clang-format off
#define VQ_BINOP_STORE_OPS(X)                                                                   \
  X(F64Add, Store64)                                                                            \
  X(F64Sub, Store64)                                                                            \
  X(F64Mul, Store64)                                                                            \
  X(F32Add, Store32)                                                                            \
  X(F32Mul, Store32) X(I32Add, Store32) X(I32Sub, Store32) X(I32And, Store32) X(I32Or, Store32) \
      X(I32Xor, Store32) X(I64Add, Store64) X(I64Or, Store64) X(I64Xor, Store64)
// clang-format on

enum class Op : std::uint32_t {
#define VQ_ENUM(name) k##name,
#define VQ_ENUM_NUM(code, name, in, out) k##name,
#define VQ_ENUM_IMM(name) k##name##Imm,
#define VQ_ENUM_BR(name) kBr##name, kBr##name##Imm,
#define VQ_ENUM_LOAD(name) k##name##Add, k##name##AddImm,
#define VQ_ENUM_STORE(name, store) k##name##Then##store,
  VQ_CONTROL_OPS(VQ_ENUM) VQ_WASM_UNARY_OPS(VQ_ENUM_NUM) VQ_WASM_BINARY_OPS(VQ_ENUM_NUM)
      VQ_IMM_BINARY_OPS(VQ_ENUM_IMM) VQ_CMP_BRANCH_OPS(VQ_ENUM_BR) VQ_LOAD_OPS(VQ_ENUM_LOAD)
          VQ_BINOP_STORE_OPS(VQ_ENUM_STORE)
#undef VQ_ENUM_LOAD
#undef VQ_ENUM_STORE
#undef VQ_ENUM
#undef VQ_ENUM_NUM
#undef VQ_ENUM_IMM
#undef VQ_ENUM_BR
              kCount
};

// Words taken by the instruction at `pc` (opcode included), while its opcode is still an Op.
std::size_t op_length(const std::uint32_t* pc);

// Replaces every opcode word with the interpreter's handler for it (see dispatch_offsets), so
// dispatch is one load and an indirect jump. `offsets` is indexed by Op.
void thread_code(std::vector<std::uint32_t>& code, const std::vector<std::int32_t>& offsets);

struct CompiledFunc {
  std::uint32_t entry = 0;  // index of the first word in the module's code
  std::uint32_t type_index = 0;
  std::uint32_t num_params = 0;
  std::uint32_t num_results = 0;
  std::uint32_t num_locals = 0;   // parameters included
  std::uint32_t frame_slots = 0;  // locals + deepest operand stack, and room for the results
};

}  // namespace velloquin::wasm
