// Value types, function types, limits, runtime values and traps: the vocabulary every stage shares.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velloquin::wasm {

enum class ValType : std::uint8_t {
  kI32 = 0x7F,
  kI64 = 0x7E,
  kF32 = 0x7D,
  kF64 = 0x7C,
  kFuncRef = 0x70,
  kExternRef = 0x6F,
  kV128 = 0x7B,
  kUnknown = 0x00,  // the validator's polymorphic stack entry after unreachable code
};

inline bool is_ref(ValType t) { return t == ValType::kFuncRef || t == ValType::kExternRef; }

// Frame slots are 64 bits wide; a 128-bit vector takes two consecutive ones, low half first.
inline std::uint32_t slot_width(ValType t) { return t == ValType::kV128 ? 2u : 1u; }
inline std::uint32_t slot_count(const std::vector<ValType>& types) {
  std::uint32_t n = 0;
  for (ValType t : types) n += slot_width(t);
  return n;
}
const char* to_string(ValType t);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};
std::string to_string(const FuncType& t);

struct Limits {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
};

struct TableType {
  ValType elem = ValType::kFuncRef;
  Limits limits;
};

struct MemoryType {
  Limits limits;  // in 64 KiB pages
};

struct GlobalType {
  ValType type = ValType::kI32;
  bool mut = false;
};

enum class ExternKind : std::uint8_t { kFunc = 0, kTable = 1, kMemory = 2, kGlobal = 3 };
const char* to_string(ExternKind k);

constexpr std::uint64_t kPageBytes = 65536;
constexpr std::uint64_t kMaxPages = 65536;  // 4 GiB: the 32-bit address space

// A runtime value as the API sees it. References are opaque bits: a function reference is the
// address of the store's function object (0 = null); an extern reference n is stored as n + 1.
struct Value {
  ValType type = ValType::kI32;
  std::uint64_t bits = 0;
  std::uint64_t hi = 0;  // the upper half of a v128; zero for every other type

  static Value i32(std::uint32_t v) { return {ValType::kI32, v}; }
  static Value i64(std::uint64_t v) { return {ValType::kI64, v}; }
  static Value f32(float v) { return {ValType::kF32, std::bit_cast<std::uint32_t>(v)}; }
  static Value f64(double v) { return {ValType::kF64, std::bit_cast<std::uint64_t>(v)}; }
  static Value f32_bits(std::uint32_t b) { return {ValType::kF32, b}; }
  static Value f64_bits(std::uint64_t b) { return {ValType::kF64, b}; }
  static Value null_ref(ValType t) { return {t, 0}; }
  static Value extern_ref(std::uint64_t n) { return {ValType::kExternRef, n + 1}; }
  static Value v128(std::uint64_t lo, std::uint64_t high) { return {ValType::kV128, lo, high}; }

  std::uint32_t as_u32() const { return static_cast<std::uint32_t>(bits); }
  std::uint64_t as_u64() const { return bits; }
  bool is_null() const { return bits == 0; }
};

// Why a run stopped early. The first three are budget and exit outcomes; the rest are the
// traps the WebAssembly semantics define, each with its conventional description.
enum class TrapKind : std::uint8_t {
  kOutOfFuel = 1,
  kEpochDeadline,
  kExit,
  kUnreachable,
  kMemoryOutOfBounds,
  kTableOutOfBounds,
  kUndefinedElement,
  kUninitializedElement,
  kIndirectCallTypeMismatch,
  kIntegerDivideByZero,
  kIntegerOverflow,
  kInvalidConversion,
  kCallStackExhausted,
  kHostError,
};
const char* describe(TrapKind k);

struct Trap {
  TrapKind kind = TrapKind::kUnreachable;
  std::string message;
  std::uint32_t exit_code = 0;  // only for kExit
};

// Errors that stand for a trap carry a code in this category, so callers can tell
// "the program trapped" from "the call was wrong" without parsing messages.
const std::error_category& trap_category();
inline std::error_code make_error_code(TrapKind k) {
  return {static_cast<int>(k), trap_category()};
}
}  // namespace velloquin::wasm
