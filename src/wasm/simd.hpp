// Fixed-width 128-bit vector instructions: what each 0xFD-prefixed opcode takes and gives (for
// validation and compilation), and their execution over frame slots, shared by the interpreter
// and, for the instructions it does not inline, the compiling tier.
#pragma once

#include <cstdint>

#include "wasm/types.hpp"

namespace velloquin::wasm {

struct InstanceData;

enum class SimdShape : std::uint8_t {
  kNone,       // not an instruction
  kLoad,       // [i32] -> [v128], memarg
  kLoadLane,   // [i32 v128] -> [v128], memarg and lane
  kStore,      // [i32 v128] -> [], memarg
  kStoreLane,  // [i32 v128] -> [], memarg and lane
  kConst,      // [] -> [v128], 16 bytes
  kShuffle,    // [v128 v128] -> [v128], 16 lane indices
  kExtract,    // [v128] -> [scalar], lane
  kReplace,    // [v128 scalar] -> [v128], lane
  kSplat,      // [scalar] -> [v128]
  kUnary,      // [v128] -> [v128]
  kBinary,     // [v128 v128] -> [v128]
  kTernary,    // [v128 v128 v128] -> [v128]
  kTest,       // [v128] -> [i32]
  kShift,      // [v128 i32] -> [v128]
};

struct SimdInfo {
  SimdShape shape = SimdShape::kNone;
  ValType scalar = ValType::kI32;  // extract, replace, splat
  std::uint8_t lanes = 0;          // lane count for lane immediates
  std::uint8_t align = 0;          // natural alignment (log2) of memory accesses
};

SimdInfo simd_info(std::uint32_t sub);

// Pseudo sub-opcodes for vector forms of generic instructions, above every real one.
constexpr std::uint32_t kSimdSelect = 0x1000;     // dst, a, b, cond (in c)
constexpr std::uint32_t kSimdGlobalGet = 0x1001;  // dst, global in imm
constexpr std::uint32_t kSimdGlobalSet = 0x1002;  // value in a, global in imm

// Internal instruction layout of Op::kSimd (kSimdWords words):
//   [op, dst, sub, a, b, c, imm, memory, k0, k1, k2, k3]
// a, b and c are slots (c is the lane for lane instructions); imm is a memory offset or a
// global index; k0..k3 hold the 16 bytes of a constant or shuffle.
constexpr std::size_t kSimdWords = 12;

// Runs one kSimd instruction; 0, or the TrapKind it traps with.
std::uint32_t exec_simd(InstanceData* inst, const std::uint32_t* pc, std::uint64_t* fp);

// Internal instruction Op::kMemoryN for any memory other than memory 0 (kMemoryNWords words):
//   [op, dst, wasm opcode, a, b, c, imm, memory, memory2]
// Loads: dst, address a, offset imm. Stores: address a, value b, offset imm. memory.size: dst.
// memory.grow: dst, delta a. memory.init: a, b, c and the segment in imm. memory.copy: a, b, c
// from memory2 to memory. memory.fill: a, b, c. Opcodes are the wasm ones (0xFC-prefixed ones
// as 0xFCxx).
constexpr std::size_t kMemoryNWords = 9;
std::uint32_t exec_memory_n(InstanceData* inst, const std::uint32_t* pc, std::uint64_t* fp);

}  // namespace velloquin::wasm
