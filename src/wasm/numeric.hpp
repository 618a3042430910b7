// Each numeric instruction as a small pure function. Functions that can trap set `trap` and
// return a dummy value; the others leave it alone, so the interpreter's check folds away.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "wasm/types.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace velloquin::wasm::num {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using f32 = float;
using f64 = double;

// How a value of each type sits in a 64-bit slot. Readers use only the low half of 32-bit
// types, so writers need not clear the high half.
template <ValType>
struct Slot;
// Reading an i32 keeps only the low 32 bits of the slot, so 0xFFFFFFFF00000005 reads as 5. Writing
// zero-extends the value.
template <>
struct Slot<ValType::kI32> {
  using T = u32;
  static T get(u64 s) { return static_cast<u32>(s); }
  static u64 put(T v) { return v; }
};
template <>
struct Slot<ValType::kI64> {
  using T = u64;
  static T get(u64 s) { return s; }
  static u64 put(T v) { return v; }
};
// An f32 is kept as its raw bit pattern in the low half of the slot. Because bit_cast copies bits
// exactly, NaN payloads and the sign of zero survive a put followed by a get.
template <>
struct Slot<ValType::kF32> {
  using T = f32;
  static T get(u64 s) { return std::bit_cast<f32>(static_cast<u32>(s)); }
  static u64 put(T v) { return std::bit_cast<u32>(v); }
};
template <>
struct Slot<ValType::kF64> {
  using T = f64;
  static T get(u64 s) { return std::bit_cast<f64>(s); }
  static u64 put(T v) { return std::bit_cast<u64>(v); }
};

// Every comparison yields 1 or 0 as a u32 and never traps. Signed variants reinterpret the same
// bits, so I32LtS(0xFFFFFFFF, 0) is 1 (-1 < 0) while I32LtU gives 0. For floats, any NaN operand
// makes each comparison false except Ne, which is true.
#define VQ_CMP(name, T, expr) \
  inline u32 name(T a, T b, TrapKind&) { return (expr) ? 1u : 0u; }
VQ_CMP(I32Eq, u32, a == b)
VQ_CMP(I32Ne, u32, a != b)
VQ_CMP(I32LtS, u32, static_cast<i32>(a) < static_cast<i32>(b))
VQ_CMP(I32LtU, u32, a < b)
VQ_CMP(I32GtS, u32, static_cast<i32>(a) > static_cast<i32>(b))
VQ_CMP(I32GtU, u32, a > b)
VQ_CMP(I32LeS, u32, static_cast<i32>(a) <= static_cast<i32>(b))
VQ_CMP(I32LeU, u32, a <= b)
VQ_CMP(I32GeS, u32, static_cast<i32>(a) >= static_cast<i32>(b))
VQ_CMP(I32GeU, u32, a >= b)
VQ_CMP(I64Eq, u64, a == b)
VQ_CMP(I64Ne, u64, a != b)
VQ_CMP(I64LtS, u64, static_cast<i64>(a) < static_cast<i64>(b))
VQ_CMP(I64LtU, u64, a < b)
VQ_CMP(I64GtS, u64, static_cast<i64>(a) > static_cast<i64>(b))
VQ_CMP(I64GtU, u64, a > b)
VQ_CMP(I64LeS, u64, static_cast<i64>(a) <= static_cast<i64>(b))
VQ_CMP(I64LeU, u64, a <= b)
VQ_CMP(I64GeS, u64, static_cast<i64>(a) >= static_cast<i64>(b))
VQ_CMP(I64GeU, u64, a >= b)
VQ_CMP(F32Eq, f32, a == b)
VQ_CMP(F32Ne, f32, a != b)
VQ_CMP(F32Lt, f32, a < b)
VQ_CMP(F32Gt, f32, a > b)
VQ_CMP(F32Le, f32, a <= b)
VQ_CMP(F32Ge, f32, a >= b)
VQ_CMP(F64Eq, f64, a == b)
VQ_CMP(F64Ne, f64, a != b)
VQ_CMP(F64Lt, f64, a < b)
VQ_CMP(F64Gt, f64, a > b)
VQ_CMP(F64Le, f64, a <= b)
VQ_CMP(F64Ge, f64, a >= b)
#undef VQ_CMP

#define VQ_BIN(name, T, expr) \
  inline T name(T a, T b, TrapKind&) { return (expr); }
VQ_BIN(I32Add, u32, a + b)
VQ_BIN(I32Sub, u32, a - b)
VQ_BIN(I32Mul, u32, a* b)
VQ_BIN(I32And, u32, a& b)
VQ_BIN(I32Or, u32, a | b)
VQ_BIN(I32Xor, u32, a ^ b)
VQ_BIN(I32Shl, u32, a << (b & 31))
VQ_BIN(I32ShrS, u32, static_cast<u32>(static_cast<i32>(a) >> (b & 31)))
VQ_BIN(I32ShrU, u32, a >> (b & 31))
VQ_BIN(I32Rotl, u32, std::rotl(a, static_cast<int>(b & 31)))
VQ_BIN(I32Rotr, u32, std::rotr(a, static_cast<int>(b & 31)))
VQ_BIN(I64Add, u64, a + b)
VQ_BIN(I64Sub, u64, a - b)
VQ_BIN(I64Mul, u64, a* b)
VQ_BIN(I64And, u64, a& b)
VQ_BIN(I64Or, u64, a | b)
VQ_BIN(I64Xor, u64, a ^ b)
VQ_BIN(I64Shl, u64, a << (b & 63))
VQ_BIN(I64ShrS, u64, static_cast<u64>(static_cast<i64>(a) >> (b & 63)))
VQ_BIN(I64ShrU, u64, a >> (b & 63))
VQ_BIN(I64Rotl, u64, std::rotl(a, static_cast<int>(b & 63)))
VQ_BIN(I64Rotr, u64, std::rotr(a, static_cast<int>(b & 63)))
VQ_BIN(F32Add, f32, a + b)
VQ_BIN(F32Sub, f32, a - b)
VQ_BIN(F32Mul, f32, a* b)
VQ_BIN(F32Div, f32, a / b)
VQ_BIN(F64Add, f64, a + b)
VQ_BIN(F64Sub, f64, a - b)
VQ_BIN(F64Mul, f64, a* b)
VQ_BIN(F64Div, f64, a / b)
#undef VQ_BIN

template <typename S, typename U>
inline U div_s(U a, U b, TrapKind& trap) {
  // The zero test must run before the division, because integer division by zero is undefined in
  // C++.
  if (b == 0) {
    trap = TrapKind::kIntegerDivideByZero;
    return 0;
  }
  // The only signed quotient that does not fit is MIN / -1. For i32 that is 0x80000000 /
  // 0xFFFFFFFF, whose result 2^31 exceeds INT_MAX, so it traps as overflow instead of dividing.
  if (static_cast<S>(a) == std::numeric_limits<S>::min() && static_cast<S>(b) == -1) {
    trap = TrapKind::kIntegerOverflow;
    return 0;
  }
  // C++ division truncates toward zero, so for i32, -7 / 2 gives -3, returned as 0xFFFFFFFD.
  return static_cast<U>(static_cast<S>(a) / static_cast<S>(b));
}
template <typename S, typename U>
inline U rem_s(U a, U b, TrapKind& trap) {
  // A zero divisor traps, as in division. Unlike division, remainder has no overflow trap.
  if (b == 0) {
    trap = TrapKind::kIntegerDivideByZero;
    return 0;
  }
  if (static_cast<S>(b) == -1) return 0;  // also avoids INT_MIN % -1, which is undefined in C++
  // The remainder takes the sign of the dividend: -7 % 2 is -1, returned as 0xFFFFFFFF for i32.
  return static_cast<U>(static_cast<S>(a) % static_cast<S>(b));
}
template <typename U>
inline U div_u(U a, U b, TrapKind& trap) {
  // Unsigned division can only fail on a zero divisor, since every quotient fits in U.
  if (b == 0) {
    trap = TrapKind::kIntegerDivideByZero;
    return 0;
  }
  return a / b;
}
template <typename U>
inline U rem_u(U a, U b, TrapKind& trap) {
  if (b == 0) {
    trap = TrapKind::kIntegerDivideByZero;
    return 0;
  }
  return a % b;
}
// The explicit signed type S picks the signed view, and U is deduced from the unsigned arguments.
// The i64 wrappers reuse the same templates at 64 bits.
inline u32 I32DivS(u32 a, u32 b, TrapKind& t) { return div_s<i32>(a, b, t); }
inline u32 I32DivU(u32 a, u32 b, TrapKind& t) { return div_u(a, b, t); }
inline u32 I32RemS(u32 a, u32 b, TrapKind& t) { return rem_s<i32>(a, b, t); }
inline u32 I32RemU(u32 a, u32 b, TrapKind& t) { return rem_u(a, b, t); }
inline u64 I64DivS(u64 a, u64 b, TrapKind& t) { return div_s<i64>(a, b, t); }
inline u64 I64DivU(u64 a, u64 b, TrapKind& t) { return div_u(a, b, t); }
inline u64 I64RemS(u64 a, u64 b, TrapKind& t) { return rem_s<i64>(a, b, t); }
inline u64 I64RemU(u64 a, u64 b, TrapKind& t) { return rem_u(a, b, t); }

// min/max: NaN in, NaN out; -0 is below +0.
template <typename F>
inline F fmin(F a, F b) {
  // When either operand is NaN, the sum is NaN, so the result is a NaN rather than the other
  // operand.
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // +0 and -0 compare equal, so the sign bit decides. fmin(+0, -0) and fmin(-0, +0) both return
  // -0.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <typename F>
inline F fmax(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // Mirror of fmin: when a is -0, b is returned, so fmax(-0, +0) is +0.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
inline f32 F32Min(f32 a, f32 b, TrapKind&) { return fmin(a, b); }
inline f32 F32Max(f32 a, f32 b, TrapKind&) { return fmax(a, b); }
inline f64 F64Min(f64 a, f64 b, TrapKind&) { return fmin(a, b); }
inline f64 F64Max(f64 a, f64 b, TrapKind&) { return fmax(a, b); }
// Sign operations work on the bits so that NaN payloads pass through untouched.
inline f32 F32Copysign(f32 a, f32 b, TrapKind&) {
  // Takes the magnitude bits of a and only the sign bit of b. For example, copysign(1.5f, -0.0f)
  // is -1.5f, and a NaN in a keeps its payload.
  return std::bit_cast<f32>((std::bit_cast<u32>(a) & 0x7FFFFFFFu) |
                            (std::bit_cast<u32>(b) & 0x80000000u));
}
inline f64 F64Copysign(f64 a, f64 b, TrapKind&) {
  return std::bit_cast<f64>((std::bit_cast<u64>(a) & 0x7FFFFFFFFFFFFFFFull) |
                            (std::bit_cast<u64>(b) & 0x8000000000000000ull));
}

// Both widths produce a u32, because the test result is always an i32.
inline u32 I32Eqz(u32 a, TrapKind&) { return a == 0 ? 1u : 0u; }
inline u32 I64Eqz(u64 a, TrapKind&) { return a == 0 ? 1u : 0u; }
// std::countl_zero and std::countr_zero are defined for zero, so Clz(0) and Ctz(0) return the full
// width, 32.
inline u32 I32Clz(u32 a, TrapKind&) { return static_cast<u32>(std::countl_zero(a)); }
inline u32 I32Ctz(u32 a, TrapKind&) { return static_cast<u32>(std::countr_zero(a)); }
inline u32 I32Popcnt(u32 a, TrapKind&) { return static_cast<u32>(std::popcount(a)); }
// The 64-bit counts return u64 and give 64 for an input of 0.
inline u64 I64Clz(u64 a, TrapKind&) { return static_cast<u64>(std::countl_zero(a)); }
inline u64 I64Ctz(u64 a, TrapKind&) { return static_cast<u64>(std::countr_zero(a)); }
inline u64 I64Popcnt(u64 a, TrapKind&) { return static_cast<u64>(std::popcount(a)); }
// Clearing the sign bit turns -0 into +0 and leaves a NaN payload unchanged.
inline f32 F32Abs(f32 a, TrapKind&) {
  return std::bit_cast<f32>(std::bit_cast<u32>(a) & 0x7FFFFFFFu);
}
// Flipping the sign bit also negates zero and NaN, which arithmetic negation would not guarantee.
inline f32 F32Neg(f32 a, TrapKind&) {
  return std::bit_cast<f32>(std::bit_cast<u32>(a) ^ 0x80000000u);
}
// Rounding may hand a signalling NaN back unchanged; adding it to itself quiets it.
inline f32 F32Ceil(f32 a, TrapKind&) { return std::isnan(a) ? a + a : std::ceil(a); }
inline f32 F32Floor(f32 a, TrapKind&) { return std::isnan(a) ? a + a : std::floor(a); }
inline f32 F32Trunc(f32 a, TrapKind&) { return std::isnan(a) ? a + a : std::trunc(a); }
// nearbyint follows the current rounding mode. Under the default round-to-nearest, ties go to
// even: 2.5 becomes 2.0 and 3.5 becomes 4.0.
inline f32 F32Nearest(f32 a, TrapKind&) { return std::isnan(a) ? a + a : std::nearbyint(a); }
// The hardware's square root: correctly rounded and quieting. Some C libraries (mingw's) take
// a path through extended precision that rounds twice and hands signalling NaNs back unchanged.
inline f32 exact_sqrt(f32 a) {
#if defined(__x86_64__) || defined(_M_X64)
  // _mm_set_ss loads a into the low lane, sqrt_ss takes the root of that lane only, and cvtss
  // reads it back.
  return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(a)));
#else
  // On other targets the result depends on the C library's std::sqrt.
  return std::sqrt(a);
#endif
}
inline f64 exact_sqrt(f64 a) {
#if defined(__x86_64__) || defined(_M_X64)
  // sqrt_sd takes the root of the second argument's low lane and the upper lane of the first, so
  // passing v twice is enough.
  const __m128d v = _mm_set_sd(a);
  return _mm_cvtsd_f64(_mm_sqrt_sd(v, v));
#else
  return std::sqrt(a);
#endif
}
inline f32 F32Sqrt(f32 a, TrapKind&) { return exact_sqrt(a); }
inline f64 F64Abs(f64 a, TrapKind&) {
  return std::bit_cast<f64>(std::bit_cast<u64>(a) & 0x7FFFFFFFFFFFFFFFull);
}
inline f64 F64Neg(f64 a, TrapKind&) {
  return std::bit_cast<f64>(std::bit_cast<u64>(a) ^ 0x8000000000000000ull);
}
inline f64 F64Ceil(f64 a, TrapKind&) { return std::isnan(a) ? a + a : std::ceil(a); }
inline f64 F64Floor(f64 a, TrapKind&) { return std::isnan(a) ? a + a : std::floor(a); }
inline f64 F64Trunc(f64 a, TrapKind&) { return std::isnan(a) ? a + a : std::trunc(a); }
inline f64 F64Nearest(f64 a, TrapKind&) { return std::isnan(a) ? a + a : std::nearbyint(a); }
inline f64 F64Sqrt(f64 a, TrapKind&) { return exact_sqrt(a); }

// Float to integer: `lo` and `hi` are exclusive bounds of the values that truncate into range.
template <typename I, typename F>
inline I trunc_checked(F a, F lo, F hi, TrapKind& trap) {
  // NaN is tested first because it fails both range comparisons below and would otherwise be
  // reported as overflow instead of as an invalid conversion.
  if (std::isnan(a)) {
    trap = TrapKind::kInvalidConversion;
    return 0;
  }
  // The bounds are exclusive. For I32TruncF32S, -2147483648.0f lies above lo and truncates to
  // INT_MIN, while 2147483648.0f equals hi and traps. For the unsigned forms, lo is -1, so -0.9
  // truncates to 0 and is accepted, but -1.0 traps.
  if (!(a > lo && a < hi)) {
    trap = TrapKind::kIntegerOverflow;
    return 0;
  }
  // This cast happens only after the range check, because converting an out-of-range float to an
  // integer is undefined in C++.
  return static_cast<I>(a);
}
template <typename I, typename F>
inline I trunc_sat(F a, F lo, F hi) {
  // The saturating forms never trap: NaN gives 0, values at or below lo clamp to the type's
  // minimum, and values at or above hi clamp to its maximum. For example, I32TruncSatF32U(-5.0f)
  // is 0 and I32TruncSatF32U(1e10f) is 0xFFFFFFFF.
  if (std::isnan(a)) return 0;
  if (!(a > lo)) return std::numeric_limits<I>::min();
  if (!(a < hi)) return std::numeric_limits<I>::max();
  return static_cast<I>(a);
}
// The signed result is stored as its two's-complement bits, so -1.5f truncates to -1 and returns
// 0xFFFFFFFF.
inline u32 I32TruncF32S(f32 a, TrapKind& t) {
  return static_cast<u32>(trunc_checked<i32>(a, -2147483904.0f, 2147483648.0f, t));
}
inline u32 I32TruncF32U(f32 a, TrapKind& t) {
  return trunc_checked<u32>(a, -1.0f, 4294967296.0f, t);
}
inline u32 I32TruncF64S(f64 a, TrapKind& t) {
  // With f64 the lower bound -2147483649.0 is exact, so -2147483648.9 passes the check and
  // truncates to INT_MIN.
  return static_cast<u32>(trunc_checked<i32>(a, -2147483649.0, 2147483648.0, t));
}
inline u32 I32TruncF64U(f64 a, TrapKind& t) { return trunc_checked<u32>(a, -1.0, 4294967296.0, t); }
inline u64 I64TruncF32S(f32 a, TrapKind& t) {
  return static_cast<u64>(
      trunc_checked<i64>(a, -9223373136366403584.0f, 9223372036854775808.0f, t));
}
inline u64 I64TruncF32U(f32 a, TrapKind& t) {
  return trunc_checked<u64>(a, -1.0f, 18446744073709551616.0f, t);
}
inline u64 I64TruncF64S(f64 a, TrapKind& t) {
  return static_cast<u64>(trunc_checked<i64>(a, -9223372036854777856.0, 9223372036854775808.0, t));
}
inline u64 I64TruncF64U(f64 a, TrapKind& t) {
  return trunc_checked<u64>(a, -1.0, 18446744073709551616.0, t);
}
inline u32 I32TruncSatF32S(f32 a, TrapKind&) {
  return static_cast<u32>(trunc_sat<i32>(a, -2147483904.0f, 2147483648.0f));
}
inline u32 I32TruncSatF32U(f32 a, TrapKind&) { return trunc_sat<u32>(a, -1.0f, 4294967296.0f); }
inline u32 I32TruncSatF64S(f64 a, TrapKind&) {
  return static_cast<u32>(trunc_sat<i32>(a, -2147483649.0, 2147483648.0));
}
inline u32 I32TruncSatF64U(f64 a, TrapKind&) { return trunc_sat<u32>(a, -1.0, 4294967296.0); }
inline u64 I64TruncSatF32S(f32 a, TrapKind&) {
  return static_cast<u64>(trunc_sat<i64>(a, -9223373136366403584.0f, 9223372036854775808.0f));
}
inline u64 I64TruncSatF32U(f32 a, TrapKind&) {
  return trunc_sat<u64>(a, -1.0f, 18446744073709551616.0f);
}
inline u64 I64TruncSatF64S(f64 a, TrapKind&) {
  return static_cast<u64>(trunc_sat<i64>(a, -9223372036854777856.0, 9223372036854775808.0));
}
inline u64 I64TruncSatF64U(f64 a, TrapKind&) {
  return trunc_sat<u64>(a, -1.0, 18446744073709551616.0);
}

// Sign extension through i32: 0x80000000 becomes 0xFFFFFFFF80000000.
inline u64 I64ExtendI32S(u32 a, TrapKind&) {
  return static_cast<u64>(static_cast<i64>(static_cast<i32>(a)));
}
// Implicit widening of the unsigned value zero-fills the high half.
inline u64 I64ExtendI32U(u32 a, TrapKind&) { return a; }
// Integers wider than the 24-bit significand round under the current mode. With the default mode,
// 16777217 becomes 16777216.0f.
inline f32 F32ConvertI32S(u32 a, TrapKind&) { return static_cast<f32>(static_cast<i32>(a)); }
inline f32 F32ConvertI32U(u32 a, TrapKind&) { return static_cast<f32>(a); }
inline f32 F32ConvertI64S(u64 a, TrapKind&) { return static_cast<f32>(static_cast<i64>(a)); }
inline f32 F32ConvertI64U(u64 a, TrapKind&) { return static_cast<f32>(a); }
inline f32 F32DemoteF64(f64 a, TrapKind&) { return static_cast<f32>(a); }
inline f64 F64ConvertI32S(u32 a, TrapKind&) { return static_cast<f64>(static_cast<i32>(a)); }
inline f64 F64ConvertI32U(u32 a, TrapKind&) { return static_cast<f64>(a); }
inline f64 F64ConvertI64S(u64 a, TrapKind&) { return static_cast<f64>(static_cast<i64>(a)); }
inline f64 F64ConvertI64U(u64 a, TrapKind&) { return static_cast<f64>(a); }
inline f64 F64PromoteF32(f32 a, TrapKind&) { return static_cast<f64>(a); }
// Only the low byte counts, and its bit 7 is copied upward: 0x000000FF becomes 0xFFFFFFFF, while
// 0x0000017F becomes 0x7F.
inline u32 I32Extend8S(u32 a, TrapKind&) {
  return static_cast<u32>(static_cast<i32>(static_cast<std::int8_t>(a)));
}
inline u32 I32Extend16S(u32 a, TrapKind&) {
  return static_cast<u32>(static_cast<i32>(static_cast<std::int16_t>(a)));
}
// As in the i32 forms, the bits above the low 8 or 16 are discarded before the sign is extended
// across all 64.
inline u64 I64Extend8S(u64 a, TrapKind&) {
  return static_cast<u64>(static_cast<i64>(static_cast<std::int8_t>(a)));
}
inline u64 I64Extend16S(u64 a, TrapKind&) {
  return static_cast<u64>(static_cast<i64>(static_cast<std::int16_t>(a)));
}
// 0x0000000080000000 becomes 0xFFFFFFFF80000000, matching I64ExtendI32S but starting from an i64
// operand.
inline u64 I64Extend32S(u64 a, TrapKind&) {
  return static_cast<u64>(static_cast<i64>(static_cast<i32>(a)));
}

}  // namespace velloquin::wasm::num
