// Vector instructions over frame slots, lane by lane in portable C++: the reference the
// compiling tier's inline SSE code is held to.
#include "wasm/simd.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "wasm/numeric.hpp"
#include "wasm/runtime.hpp"

namespace velloquin::wasm {

// Sorts a SIMD sub-opcode into its operand shape and, where the executor needs them, a scalar
// type, a lane count and a size field; exec_simd decodes with the result. The explicit cases run
// first because some of them, such as 0x9A and 0xBB, sit inside the ranges tested further down and
// must override them with the empty result.
SimdInfo simd_info(std::uint32_t sub) {
  using S = SimdShape;
  using V = ValType;
  // Inclusive range test on sub.
  auto is = [&](std::uint32_t lo, std::uint32_t hi) { return sub >= lo && sub <= hi; };
  switch (sub) {
    case 0x00:
      // For loads the last field is the base-2 logarithm of the bytes load_bytes reports: 4 here
      // for the 16-byte load, 0 for the one-byte splat load below, 3 for the eight-byte ones.
      return {S::kLoad, V::kI32, 0, 4};
    case 0x07:
      return {S::kLoad, V::kI32, 0, 0};
    case 0x08:
      return {S::kLoad, V::kI32, 0, 1};
    case 0x09:
    case 0x5C:
      return {S::kLoad, V::kI32, 0, 2};
    case 0x0A:
    case 0x5D:
      return {S::kLoad, V::kI32, 0, 3};
    case 0x0B:
      return {S::kStore, V::kI32, 0, 4};
    case 0x0C:
      return {S::kConst};
    case 0x0D:
      return {S::kShuffle};
    case 0x0F:
    // The i8x16, i16x8 and i32x4 splats all take their scalar from an i32 slot, so one entry
    // serves all three.
    case 0x10:
    case 0x11:
      return {S::kSplat, V::kI32};
    case 0x12:
      return {S::kSplat, V::kI64};
    case 0x13:
      return {S::kSplat, V::kF32};
    case 0x14:
      return {S::kSplat, V::kF64};
    case 0x15:
    case 0x16:
      return {S::kExtract, V::kI32, 16};
    case 0x17:
      // Replace entries carry the lane count, from which exec_simd derives the lane width as 16 /
      // lanes: 8 lanes give 2-byte lanes.
      return {S::kReplace, V::kI32, 16};
    case 0x18:
    case 0x19:
      return {S::kExtract, V::kI32, 8};
    case 0x1A:
      return {S::kReplace, V::kI32, 8};
    case 0x1B:
      return {S::kExtract, V::kI32, 4};
    case 0x1C:
      return {S::kReplace, V::kI32, 4};
    case 0x1D:
      return {S::kExtract, V::kI64, 2};
    case 0x1E:
      return {S::kReplace, V::kI64, 2};
    case 0x1F:
      return {S::kExtract, V::kF32, 4};
    case 0x20:
      return {S::kReplace, V::kF32, 4};
    case 0x21:
      return {S::kExtract, V::kF64, 2};
    case 0x22:
      return {S::kReplace, V::kF64, 2};
    case 0x52:
      return {S::kTernary};
    case 0x53:
    case 0x63:
    case 0x64:
    case 0x83:
    case 0x84:
    case 0xA3:
    case 0xA4:
    case 0xC3:
    case 0xC4:
      return {S::kTest};
    case 0x54:
      // Lane loads and stores pair a lane count with the same size field as plain loads: 16
      // one-byte lanes with 0, down to 2 eight-byte lanes with 3.
      return {S::kLoadLane, V::kI32, 16, 0};
    case 0x55:
      return {S::kLoadLane, V::kI32, 8, 1};
    case 0x56:
      return {S::kLoadLane, V::kI32, 4, 2};
    case 0x57:
      return {S::kLoadLane, V::kI32, 2, 3};
    case 0x58:
      return {S::kStoreLane, V::kI32, 16, 0};
    case 0x59:
      return {S::kStoreLane, V::kI32, 8, 1};
    case 0x5A:
      return {S::kStoreLane, V::kI32, 4, 2};
    case 0x5B:
      return {S::kStoreLane, V::kI32, 2, 3};
    case 0x6B:
    case 0x6C:
    case 0x6D:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0xAB:
    case 0xAC:
    case 0xAD:
    case 0xCB:
    case 0xCC:
    case 0xCD:
      return {S::kShift};
    case 0x9A:
    case 0xA2:
    case 0xA5:
    case 0xA6:
    case 0xAF:
    case 0xB0:
    case 0xB2:
    case 0xB3:
    case 0xB4:
    case 0xBB:
    case 0xC2:
    case 0xC5:
    case 0xC6:
    case 0xCF:
    case 0xD0:
    case 0xD2:
    case 0xD3:
    case 0xD4:
    case 0xE2:
    case 0xEE:
      // These get an empty SimdInfo; 0x9A and 0xBB would otherwise fall into the binary ranges
      // below.
      return {};
    default:
      break;
  }
  // The six widening loads, each of which reads 8 bytes.
  if (is(0x01, 0x06)) return {S::kLoad, V::kI32, 0, 3};
  // Unary: not, float rounding and conversions, abs/neg/popcnt, extends, pairwise adds.
  if (sub == 0x4D || is(0x5E, 0x62) || is(0x67, 0x6A) || sub == 0x74 || sub == 0x75 ||
      sub == 0x7A || is(0x7C, 0x81) || sub == 0x94 || is(0x87, 0x8A) || sub == 0xA0 ||
      sub == 0xA1 || is(0xA7, 0xAA) || sub == 0xC0 || sub == 0xC1 || is(0xC7, 0xCA) ||
      sub == 0xE0 || sub == 0xE1 || sub == 0xE3 || sub == 0xEC || sub == 0xED || sub == 0xEF ||
      is(0xF8, 0xFF)) {
    // Tested before the binary ranges because 0x4D lies inside 0x23..0x51 and must stay unary.
    return {S::kUnary};
  }
  if (is(0x0E, 0x0E) || is(0x23, 0x51) || is(0x65, 0x66) || is(0x6E, 0x73) || is(0x76, 0x79) ||
      sub == 0x7B || sub == 0x82 || sub == 0x85 || sub == 0x86 || is(0x8E, 0x93) ||
      is(0x95, 0x9F) || sub == 0xAE || sub == 0xB1 || is(0xB5, 0xBF) || sub == 0xCE ||
      sub == 0xD1 || is(0xD5, 0xDF) || is(0xE4, 0xEB) || is(0xF0, 0xF7)) {
    // Two operand slots, one result; binary() picks the operation.
    return {S::kBinary};
  }
  // Sub-opcodes in no list get the empty result as well.
  return {};
}

namespace {

using num::f32;
using num::f64;
using num::i32;
using num::i64;
using num::u32;
using num::u64;
using i8 = std::int8_t;
using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;

// A 128-bit value as raw bytes; every lane view is made by copying, never by casting this array.
struct V128 {
  std::uint8_t b[16];
};

// A vector occupies two consecutive 8-byte frame slots, s and s + 1; memcpy moves them without
// breaking aliasing rules.
V128 get(const std::uint64_t* fp, std::uint32_t s) {
  V128 v;
  std::memcpy(v.b, fp + s, 16);
  return v;
}
void put(std::uint64_t* fp, std::uint32_t s, const V128& v) { std::memcpy(fp + s, v.b, 16); }

// 16 eight-bit lanes, 8 sixteen-bit, 4 thirty-two-bit or 2 sixty-four-bit.
template <typename T>
using Lanes = std::array<T, 16 / sizeof(T)>;

// Reinterprets the 16 bytes in host byte order, lane 0 at the lowest address.
template <typename T>
Lanes<T> lanes(const V128& v) {
  Lanes<T> out;
  std::memcpy(out.data(), v.b, 16);
  return out;
}
template <typename T>
V128 pack(const Lanes<T>& l) {
  V128 v;
  std::memcpy(v.b, l.data(), 16);
  return v;
}

// The static_cast narrows whatever the lambda returns back to the lane type, which matters where
// promotion widened it: negating an i8 lane of -128 yields int 128, stored back as -128.
template <typename T, typename F>
V128 map1(const V128& a, F f) {
  auto x = lanes<T>(a);
  Lanes<T> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<T>(f(x[i]));
  return pack<T>(r);
}
template <typename T, typename F>
V128 map2(const V128& a, const V128& b, F f) {
  auto x = lanes<T>(a);
  auto y = lanes<T>(b);
  Lanes<T> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<T>(f(x[i], y[i]));
  return pack<T>(r);
}
// Lane-wise compare: all ones where true. T is the compared type, M the mask lane.
template <typename T, typename F>
V128 cmp(const V128& a, const V128& b, F f) {
  using M = std::conditional_t<
      sizeof(T) == 1, u8,
      std::conditional_t<sizeof(T) == 2, u16, std::conditional_t<sizeof(T) == 4, u32, u64>>>;
  auto x = lanes<T>(a);
  auto y = lanes<T>(b);
  Lanes<M> r;
  // For u8 and u16 masks ~M{0} is an int after promotion, so it is cast back to M before storing.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = f(x[i], y[i]) ? static_cast<M>(~M{0}) : M{0};
  return pack<M>(r);
}

// Clamps into T's range. Every T used with it is at most 32 bits wide, so an i64 holds any sum,
// difference or product passed in: sat<u8>(300) is 255 and sat<u8>(-10) is 0.
template <typename T>
T sat(i64 v) {
  if (v < static_cast<i64>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v > static_cast<i64>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Narrowing: the lanes of a then b, each saturated into the narrower type N.
template <typename W, typename N>
V128 narrow(const V128& a, const V128& b) {
  auto x = lanes<W>(a);
  auto y = lanes<W>(b);
  Lanes<N> r;
  // Lanes of a fill the low half and lanes of b the high half; narrowing i16 to u8 turns -5 into 0
  // and 300 into 255.
  for (std::size_t i = 0; i < x.size(); ++i) {
    r[i] = sat<N>(x[i]);
    r[i + x.size()] = sat<N>(y[i]);
  }
  return pack<N>(r);
}

// Widening of the low or high half: N narrow lanes to W wide ones.
template <typename N, typename W>
V128 extend(const V128& a, bool high) {
  auto x = lanes<N>(a);
  Lanes<W> r;
  // With high set the source index starts at r.size(): for i8 to i16, r has 8 lanes, so the high
  // variant reads x[8..15].
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<W>(x[i + (high ? r.size() : 0)]);
  return pack<W>(r);
}

// Both factors are widened before the multiply, so the product always fits W: -128 * -128 is 16384
// in i16, and unsigned halves stay unsigned, so 65535 * 65535 is computed in u32.
template <typename N, typename W>
V128 extmul(const V128& a, const V128& b, bool high) {
  auto x = lanes<N>(a);
  auto y = lanes<N>(b);
  Lanes<W> r;
  const std::size_t off = high ? r.size() : 0;
  for (std::size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<W>(static_cast<W>(x[i + off]) * static_cast<W>(y[i + off]));
  return pack<W>(r);
}

// Adds neighbouring lanes 2i and 2i+1 in the wide type: two i8 lanes of -128 give -256, which fits
// i16.
template <typename N, typename W>
V128 pairwise(const V128& a) {
  auto x = lanes<N>(a);
  Lanes<W> r;
  for (std::size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<W>(static_cast<W>(x[2 * i]) + static_cast<W>(x[2 * i + 1]));
  return pack<W>(r);
}

// Bit i of the result is the sign bit of lane i, read through the signed view; an 8-bit-lane mask
// uses 16 bits, a 64-bit-lane mask 2.
template <typename T>
u32 bitmask(const V128& a) {
  using S = std::make_signed_t<T>;
  auto x = lanes<S>(a);
  u32 m = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] < 0) m |= 1u << i;
  return m;
}

// 1 only when no lane is zero; a single zero lane gives 0.
template <typename T>
u32 all_true(const V128& a) {
  for (T v : lanes<T>(a))
    if (v == 0) return 0;
  return 1;
}

// The count is reduced modulo the lane width, so shifting 8-bit lanes by 9 shifts by 1. kind 0
// shifts left, 1 shifts right through the signed view (arithmetic), 2 shifts right unsigned
// (logical).
template <typename T>
V128 shift(const V128& a, u32 count, int kind) {
  constexpr u32 bits = sizeof(T) * 8;
  const u32 n = count & (bits - 1);
  using S = std::make_signed_t<T>;
  return map1<T>(a, [&](T v) -> T {
    // For u8 and u16 lanes the shift runs in int after promotion; map1 drops the bits pushed above
    // the lane.
    if (kind == 0) return static_cast<T>(v << n);
    if (kind == 1) return static_cast<T>(static_cast<S>(v) >> n);
    return static_cast<T>(v >> n);
  });
}

// The integer lane operations that every lane width shares, sub-opcodes relative to the
// width's add: add, add_sat_s, add_sat_u, sub, sub_sat_s, sub_sat_u.
template <typename T>
V128 add_sub(const V128& a, const V128& b, int which) {
  using S = std::make_signed_t<T>;
  switch (which) {
    case 0:
      return map2<T>(a, b, [](T x, T y) { return static_cast<T>(x + y); });
    case 1:
      // The saturating cases compute exactly in i64 and clamp: u8 200 + 100 gives 255, u8 10 - 20
      // gives 0, i8 100 + 100 gives 127.
      return map2<S>(a, b, [](S x, S y) { return sat<S>(i64{x} + i64{y}); });
    case 2:
      return map2<T>(a, b, [](T x, T y) { return sat<T>(i64{x} + i64{y}); });
    case 3:
      return map2<T>(a, b, [](T x, T y) { return static_cast<T>(x - y); });
    case 4:
      return map2<S>(a, b, [](S x, S y) { return sat<S>(i64{x} - i64{y}); });
    default:
      return map2<T>(a, b, [](T x, T y) { return sat<T>(i64{x} - i64{y}); });
  }
}

// The ten integer compares: eq ne lt_s lt_u gt_s gt_u le_s le_u ge_s ge_u.
template <typename T>
V128 int_cmp(const V128& a, const V128& b, std::uint32_t which) {
  using S = std::make_signed_t<T>;
  // which counts from the width's eq, so the u8 compares occupy 0x23..0x2C. Signed cases view
  // lanes as S; the mask lane keeps the same width either way.
  switch (which) {
    case 0:
      return cmp<T>(a, b, [](T x, T y) { return x == y; });
    case 1:
      return cmp<T>(a, b, [](T x, T y) { return x != y; });
    case 2:
      return cmp<S>(a, b, [](S x, S y) { return x < y; });
    case 3:
      return cmp<T>(a, b, [](T x, T y) { return x < y; });
    case 4:
      return cmp<S>(a, b, [](S x, S y) { return x > y; });
    case 5:
      return cmp<T>(a, b, [](T x, T y) { return x > y; });
    case 6:
      return cmp<S>(a, b, [](S x, S y) { return x <= y; });
    case 7:
      return cmp<T>(a, b, [](T x, T y) { return x <= y; });
    case 8:
      return cmp<S>(a, b, [](S x, S y) { return x >= y; });
    default:
      return cmp<T>(a, b, [](T x, T y) { return x >= y; });
  }
}

// eq ne lt gt le ge
template <typename F>
V128 float_cmp(const V128& a, const V128& b, std::uint32_t which) {
  // A NaN in either lane makes every compare false except ne, which comes out true, as C++ float
  // comparison gives.
  switch (which) {
    case 0:
      return cmp<F>(a, b, [](F x, F y) { return x == y; });
    case 1:
      return cmp<F>(a, b, [](F x, F y) { return x != y; });
    case 2:
      return cmp<F>(a, b, [](F x, F y) { return x < y; });
    case 3:
      return cmp<F>(a, b, [](F x, F y) { return x > y; });
    case 4:
      return cmp<F>(a, b, [](F x, F y) { return x <= y; });
    default:
      return cmp<F>(a, b, [](F x, F y) { return x >= y; });
  }
}

// add sub mul div min max pmin pmax, numbered from the width's add.
template <typename F>
V128 float_arith(const V128& a, const V128& b, std::uint32_t which) {
  switch (which) {
    case 0:
      return map2<F>(a, b, [](F x, F y) { return x + y; });
    case 1:
      return map2<F>(a, b, [](F x, F y) { return x - y; });
    case 2:
      return map2<F>(a, b, [](F x, F y) { return x * y; });
    case 3:
      return map2<F>(a, b, [](F x, F y) { return x / y; });
    case 4:
      // min and max go through num's helpers rather than the plain compares that pmin and pmax
      // use.
      return map2<F>(a, b, [](F x, F y) { return num::fmin(x, y); });
    case 5:
      return map2<F>(a, b, [](F x, F y) { return num::fmax(x, y); });
    case 6:
      // pmin takes y only when y < x holds strictly, so equal values or a NaN in either operand
      // give x; pmax below likewise keeps x unless x < y.
      return map2<F>(a, b, [](F x, F y) { return y < x ? y : x; });
    default:
      return map2<F>(a, b, [](F x, F y) { return x < y ? y : x; });
  }
}

// Sign operations on the bits, so NaN payloads pass through.
template <typename U>
V128 sign_op(const V128& a, bool neg) {
  // The top bit of the lane, e.g. 0x80000000 for u32; abs clears it and neg flips it, leaving
  // every other bit as it was.
  constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
  return map1<U>(a,
                 [&](U x) { return neg ? static_cast<U>(x ^ sign) : static_cast<U>(x & ~sign); });
}

// Unary operations by sub-opcode. tk only collects what the scalar helpers report and is never
// read here; the result is always just the vector.
V128 unary(std::uint32_t sub, const V128& a) {
  TrapKind tk{};
  switch (sub) {
    case 0x4D:
      return map1<u64>(a, [](u64 x) { return ~x; });
    case 0x5E: {  // f32x4.demote_f64x2_zero
      auto x = lanes<f64>(a);
      // The two f64 lanes become lanes 0 and 1; lanes 2 and 3 are zero.
      Lanes<f32> r{static_cast<f32>(x[0]), static_cast<f32>(x[1]), 0.0f, 0.0f};
      return pack<f32>(r);
    }
    case 0x5F: {  // f64x2.promote_low_f32x4
      auto x = lanes<f32>(a);
      // Only f32 lanes 0 and 1 are promoted; lanes 2 and 3 are ignored.
      Lanes<f64> r{static_cast<f64>(x[0]), static_cast<f64>(x[1])};
      return pack<f64>(r);
    }
    case 0x60:
      // abs of -128 gives int 128, which map1 stores back as -128.
      return map1<i8>(a, [](i8 x) { return x < 0 ? -x : x; });
    case 0x61:
      // Negation in unsigned arithmetic; map1 keeps the low 8 bits, so 1 becomes 0xFF.
      return map1<u8>(a, [](u8 x) { return 0u - x; });
    case 0x62:
      return map1<u8>(a, [](u8 x) { return std::popcount(x); });
    case 0x67:
      return map1<f32>(a, [&](f32 x) { return num::F32Ceil(x, tk); });
    case 0x68:
      return map1<f32>(a, [&](f32 x) { return num::F32Floor(x, tk); });
    case 0x69:
      return map1<f32>(a, [&](f32 x) { return num::F32Trunc(x, tk); });
    case 0x6A:
      return map1<f32>(a, [&](f32 x) { return num::F32Nearest(x, tk); });
    case 0x74:
      return map1<f64>(a, [&](f64 x) { return num::F64Ceil(x, tk); });
    case 0x75:
      return map1<f64>(a, [&](f64 x) { return num::F64Floor(x, tk); });
    case 0x7A:
      return map1<f64>(a, [&](f64 x) { return num::F64Trunc(x, tk); });
    case 0x94:
      return map1<f64>(a, [&](f64 x) { return num::F64Nearest(x, tk); });
    case 0x7C:
      return pairwise<i8, i16>(a);
    case 0x7D:
      return pairwise<u8, u16>(a);
    case 0x7E:
      return pairwise<i16, i32>(a);
    case 0x7F:
      return pairwise<u16, u32>(a);
    case 0x80:
      return map1<i16>(a, [](i16 x) { return x < 0 ? -x : x; });
    case 0x81:
      return map1<u16>(a, [](u16 x) { return 0u - x; });
    case 0x87:
      return extend<i8, i16>(a, false);
    case 0x88:
      return extend<i8, i16>(a, true);
    case 0x89:
      return extend<u8, u16>(a, false);
    case 0x8A:
      return extend<u8, u16>(a, true);
    case 0xA0:
      // The i32 abs negates in unsigned arithmetic, so 0x80000000 stays 0x80000000 without signed
      // overflow.
      return map1<u32>(a, [](u32 x) { return static_cast<i32>(x) < 0 ? 0u - x : x; });
    case 0xA1:
      return map1<u32>(a, [](u32 x) { return 0u - x; });
    case 0xA7:
      return extend<i16, i32>(a, false);
    case 0xA8:
      return extend<i16, i32>(a, true);
    case 0xA9:
      return extend<u16, u32>(a, false);
    case 0xAA:
      return extend<u16, u32>(a, true);
    case 0xC0:
      return map1<u64>(a, [](u64 x) { return static_cast<i64>(x) < 0 ? 0u - x : x; });
    case 0xC1:
      return map1<u64>(a, [](u64 x) { return 0u - x; });
    case 0xC7:
      return extend<i32, i64>(a, false);
    case 0xC8:
      return extend<i32, i64>(a, true);
    case 0xC9:
      return extend<u32, u64>(a, false);
    case 0xCA:
      return extend<u32, u64>(a, true);
    case 0xE0:
      return sign_op<u32>(a, false);
    case 0xE1:
      return sign_op<u32>(a, true);
    case 0xE3:
      return map1<f32>(a, [](f32 x) { return std::sqrt(x); });
    case 0xEC:
      return sign_op<u64>(a, false);
    case 0xED:
      return sign_op<u64>(a, true);
    case 0xEF:
      return map1<f64>(a, [](f64 x) { return std::sqrt(x); });
    case 0xF8: {
      auto x = lanes<f32>(a);
      Lanes<u32> r;
      // Each f32 lane goes through num's saturating truncation to a 32-bit integer, stored as its
      // bits.
      for (std::size_t i = 0; i < 4; ++i) r[i] = num::I32TruncSatF32S(x[i], tk);
      return pack<u32>(r);
    }
    case 0xF9: {
      auto x = lanes<f32>(a);
      Lanes<u32> r;
      for (std::size_t i = 0; i < 4; ++i) r[i] = num::I32TruncSatF32U(x[i], tk);
      return pack<u32>(r);
    }
    case 0xFA: {
      auto x = lanes<u32>(a);
      Lanes<f32> r;
      for (std::size_t i = 0; i < 4; ++i) r[i] = num::F32ConvertI32S(x[i], tk);
      return pack<f32>(r);
    }
    case 0xFB: {
      auto x = lanes<u32>(a);
      Lanes<f32> r;
      for (std::size_t i = 0; i < 4; ++i) r[i] = num::F32ConvertI32U(x[i], tk);
      return pack<f32>(r);
    }
    case 0xFC:
    case 0xFD: {
      auto x = lanes<f64>(a);
      // Only lanes 0 and 1 receive results; lanes 2 and 3 keep the zeros of the initialiser.
      Lanes<u32> r{0, 0, 0, 0};
      for (std::size_t i = 0; i < 2; ++i)
        r[i] = sub == 0xFC ? num::I32TruncSatF64S(x[i], tk) : num::I32TruncSatF64U(x[i], tk);
      return pack<u32>(r);
    }
    case 0xFE:
    case 0xFF: {
      // Only the low two i32 lanes are converted; each fills one f64 lane.
      auto x = lanes<u32>(a);
      Lanes<f64> r;
      for (std::size_t i = 0; i < 2; ++i)
        r[i] = sub == 0xFE ? num::F64ConvertI32S(x[i], tk) : num::F64ConvertI32U(x[i], tk);
      return pack<f64>(r);
    }
    default:
      // Any other sub returns its operand unchanged.
      return a;
  }
}

// Lane-wise binary operations. The range tests dispatch families laid out at fixed offsets from
// their first sub-opcode, e.g. 0x25 is u8 compare 2, lt_s; the switch handles the rest one by one.
V128 binary(std::uint32_t sub, const V128& a, const V128& b) {
  if (sub >= 0x23 && sub <= 0x2C) return int_cmp<u8>(a, b, sub - 0x23);
  if (sub >= 0x2D && sub <= 0x36) return int_cmp<u16>(a, b, sub - 0x2D);
  if (sub >= 0x37 && sub <= 0x40) return int_cmp<u32>(a, b, sub - 0x37);
  if (sub >= 0x41 && sub <= 0x46) return float_cmp<f32>(a, b, sub - 0x41);
  if (sub >= 0x47 && sub <= 0x4C) return float_cmp<f64>(a, b, sub - 0x47);
  if (sub >= 0x6E && sub <= 0x73) return add_sub<u8>(a, b, static_cast<int>(sub - 0x6E));
  if (sub >= 0x8E && sub <= 0x93) return add_sub<u16>(a, b, static_cast<int>(sub - 0x8E));
  if (sub >= 0xE4 && sub <= 0xEB) return float_arith<f32>(a, b, sub - 0xE4);
  if (sub >= 0xF0 && sub <= 0xF7) return float_arith<f64>(a, b, sub - 0xF0);
  switch (sub) {
    case 0x0E: {  // swizzle: out-of-range indices give 0
      Lanes<u8> r;
      // Each byte of b indexes a's bytes; an index of 16 or more, say 200, gives zero.
      for (std::size_t i = 0; i < 16; ++i) r[i] = b.b[i] < 16 ? a.b[b.b[i]] : u8{0};
      return pack<u8>(r);
    }
    case 0x4E:
      return map2<u64>(a, b, [](u64 x, u64 y) { return x & y; });
    case 0x4F:
      return map2<u64>(a, b, [](u64 x, u64 y) { return x & ~y; });
    case 0x50:
      return map2<u64>(a, b, [](u64 x, u64 y) { return x | y; });
    case 0x51:
      return map2<u64>(a, b, [](u64 x, u64 y) { return x ^ y; });
    case 0x65:
      return narrow<i16, i8>(a, b);
    case 0x66:
      return narrow<i16, u8>(a, b);
    case 0x85:
      return narrow<i32, i16>(a, b);
    case 0x86:
      return narrow<i32, u16>(a, b);
    case 0x76:
      return map2<i8>(a, b, [](i8 x, i8 y) { return x < y ? x : y; });
    case 0x77:
      return map2<u8>(a, b, [](u8 x, u8 y) { return x < y ? x : y; });
    case 0x78:
      return map2<i8>(a, b, [](i8 x, i8 y) { return x > y ? x : y; });
    case 0x79:
      return map2<u8>(a, b, [](u8 x, u8 y) { return x > y ? x : y; });
    case 0x7B:
      // Rounding average computed in u32 so the sum cannot wrap: 255 and 0 give 128.
      return map2<u8>(a, b, [](u8 x, u8 y) { return (u32{x} + u32{y} + 1) / 2; });
    case 0x82:  // q15mulr_sat_s
      // Rounding Q15 multiply: only -32768 * -32768 leaves i16, giving (2^30 + 0x4000) >> 15 =
      // 32768, which saturates to 32767.
      return map2<i16>(a, b,
                       [](i16 x, i16 y) { return sat<i16>((i64{x} * i64{y} + 0x4000) >> 15); });
    case 0x95:
      // The product is taken in u32: multiplying two u16 directly promotes to int, and 65535 *
      // 65535 does not fit an int.
      return map2<u16>(a, b, [](u16 x, u16 y) { return static_cast<u16>(u32{x} * u32{y}); });
    case 0x96:
      return map2<i16>(a, b, [](i16 x, i16 y) { return x < y ? x : y; });
    case 0x97:
      return map2<u16>(a, b, [](u16 x, u16 y) { return x < y ? x : y; });
    case 0x98:
      return map2<i16>(a, b, [](i16 x, i16 y) { return x > y ? x : y; });
    case 0x99:
      return map2<u16>(a, b, [](u16 x, u16 y) { return x > y ? x : y; });
    case 0x9B:
      return map2<u16>(a, b, [](u16 x, u16 y) { return (u32{x} + u32{y} + 1) / 2; });
    case 0x9C:
      return extmul<i8, i16>(a, b, false);
    case 0x9D:
      return extmul<i8, i16>(a, b, true);
    case 0x9E:
      return extmul<u8, u16>(a, b, false);
    case 0x9F:
      return extmul<u8, u16>(a, b, true);
    case 0xAE:
      return map2<u32>(a, b, [](u32 x, u32 y) { return x + y; });
    case 0xB1:
      return map2<u32>(a, b, [](u32 x, u32 y) { return x - y; });
    case 0xB5:
      return map2<u32>(a, b, [](u32 x, u32 y) { return x * y; });
    case 0xB6:
      return map2<i32>(a, b, [](i32 x, i32 y) { return x < y ? x : y; });
    case 0xB7:
      return map2<u32>(a, b, [](u32 x, u32 y) { return x < y ? x : y; });
    case 0xB8:
      return map2<i32>(a, b, [](i32 x, i32 y) { return x > y ? x : y; });
    case 0xB9:
      return map2<u32>(a, b, [](u32 x, u32 y) { return x > y ? x : y; });
    case 0xBA: {  // i32x4.dot_i16x8_s
      auto x = lanes<i16>(a);
      auto y = lanes<i16>(b);
      Lanes<u32> r;
      for (std::size_t i = 0; i < 4; ++i) {
        // Each i16 product fits i32, but two products of -32768 * -32768 sum to 2^31, so they are
        // added as u32 and wrap to 0x80000000.
        r[i] = static_cast<u32>(i32{x[2 * i]} * i32{y[2 * i]}) +
               static_cast<u32>(i32{x[2 * i + 1]} * i32{y[2 * i + 1]});
      }
      return pack<u32>(r);
    }
    case 0xBC:
      return extmul<i16, i32>(a, b, false);
    case 0xBD:
      return extmul<i16, i32>(a, b, true);
    case 0xBE:
      return extmul<u16, u32>(a, b, false);
    case 0xBF:
      return extmul<u16, u32>(a, b, true);
    case 0xCE:
      return map2<u64>(a, b, [](u64 x, u64 y) { return x + y; });
    case 0xD1:
      return map2<u64>(a, b, [](u64 x, u64 y) { return x - y; });
    case 0xD5:
      return map2<u64>(a, b, [](u64 x, u64 y) { return x * y; });
    case 0xD6:
      // The 64-bit lanes have eq, ne and the four signed orderings only, each through cmp with a
      // 64-bit mask.
      return cmp<u64>(a, b, [](u64 x, u64 y) { return x == y; });
    case 0xD7:
      return cmp<u64>(a, b, [](u64 x, u64 y) { return x != y; });
    case 0xD8:
      return cmp<i64>(a, b, [](i64 x, i64 y) { return x < y; });
    case 0xD9:
      return cmp<i64>(a, b, [](i64 x, i64 y) { return x > y; });
    case 0xDA:
      return cmp<i64>(a, b, [](i64 x, i64 y) { return x <= y; });
    case 0xDB:
      return cmp<i64>(a, b, [](i64 x, i64 y) { return x >= y; });
    case 0xDC:
      return extmul<i32, i64>(a, b, false);
    case 0xDD:
      return extmul<i32, i64>(a, b, true);
    case 0xDE:
      return extmul<u32, u64>(a, b, false);
    case 0xDF:
      return extmul<u32, u64>(a, b, true);
    default:
      // Any other sub returns a unchanged.
      return a;
  }
}

MemoryObj* memory_of(InstanceData* inst, std::uint32_t index) { return inst->memories[index]; }

// The effective address of an access of `n` bytes, or nullptr when it is out of bounds.
std::uint8_t* at(MemoryObj* m, std::uint64_t addr, std::uint64_t offset, std::uint64_t n) {
  // addr and offset each come from 32-bit values at every call here, so ea + n cannot wrap; a
  // 65536-byte memory refuses an 8-byte access at 65530 because 65538 exceeds size.
  const std::uint64_t ea = addr + offset;
  if (ea + n > m->size) return nullptr;
  return m->data + ea;
}

// The trap code the exec functions return; 0 means the instruction completed.
constexpr std::uint32_t kOutOfBounds = static_cast<std::uint32_t>(TrapKind::kMemoryOutOfBounds);

// Fills out from p for a load sub-opcode. The caller has already checked load_bytes(sub) bytes
// against the memory, and each case reads no more than that count.
std::uint32_t simd_load(std::uint32_t sub, std::uint8_t* p, V128& out) {
  // Reads 8 bytes into the first half of a narrow array and widens each: 8 i8 to 8 i16, 4 i16 to 4
  // i32, 2 i32 to 2 i64.
  auto widen = [&]<typename N, typename W>() {
    Lanes<N> x{};
    std::memcpy(x.data(), p, 8);
    Lanes<W> r;
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<W>(x[i]);
    out = pack<W>(r);
  };
  // Reads one T and repeats it in every lane, e.g. 16 copies of a byte.
  auto splat = [&]<typename T>() {
    T v;
    std::memcpy(&v, p, sizeof(T));
    Lanes<T> r;
    r.fill(v);
    out = pack<T>(r);
  };
  // Zeroing first leaves the upper bytes clear for 0x5C and 0x5D, which copy only 4 or 8 bytes.
  std::memset(out.b, 0, 16);
  switch (sub) {
    case 0x00:
      std::memcpy(out.b, p, 16);
      break;
    case 0x01:
      widen.template operator()<i8, i16>();
      break;
    case 0x02:
      widen.template operator()<u8, u16>();
      break;
    case 0x03:
      widen.template operator()<i16, i32>();
      break;
    case 0x04:
      widen.template operator()<u16, u32>();
      break;
    case 0x05:
      widen.template operator()<i32, i64>();
      break;
    case 0x06:
      widen.template operator()<u32, u64>();
      break;
    case 0x07:
      splat.template operator()<u8>();
      break;
    case 0x08:
      splat.template operator()<u16>();
      break;
    case 0x09:
      splat.template operator()<u32>();
      break;
    case 0x0A:
      splat.template operator()<u64>();
      break;
    case 0x5C:
      std::memcpy(out.b, p, 4);
      break;
    case 0x5D:
      std::memcpy(out.b, p, 8);
      break;
    default:
      break;
  }
  // Always 0; bounds were settled by the caller.
  return 0;
}

// The bytes each load reads, which exec_simd checks before calling simd_load; the default of 8
// covers the six widening loads, 0x0A and 0x5D.
std::uint64_t load_bytes(std::uint32_t sub) {
  switch (sub) {
    case 0x00:
      return 16;
    case 0x07:
      return 1;
    case 0x08:
      return 2;
    case 0x09:
    case 0x5C:
      return 4;
    default:
      return 8;
  }
}

}  // namespace

// Runs one SIMD instruction on frame slots: pc[1] is the destination slot, pc[2] the sub-opcode,
// pc[3] and pc[4] operand slots, pc[5] a third slot or a lane index, pc[6] an offset or global
// index, pc[7] a memory index and pc + 8 a 16-byte immediate. Returns 0, or kOutOfBounds when an
// access leaves memory.
std::uint32_t exec_simd(InstanceData* inst, const std::uint32_t* pc, std::uint64_t* fp) {
  const std::uint32_t dst = pc[1];
  const std::uint32_t sub = pc[2];
  const std::uint32_t a = pc[3];
  const std::uint32_t b = pc[4];
  const std::uint32_t c = pc[5];
  const std::uint32_t imm = pc[6];
  // The instructions vectorised loops use most, ahead of the general decoding below.
  switch (sub) {
    case 0x00:
    case 0x0B: {
      MemoryObj* m = inst->memories[pc[7]];
      // The address is the slot's low 32 bits plus a 32-bit offset, so the sum cannot wrap and one
      // compare covers all 16 bytes.
      const std::uint64_t ea = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[a])) + imm;
      if (ea + 16 > m->size) return kOutOfBounds;
      if (sub == 0x00) {
        std::memcpy(fp + dst, m->data + ea, 16);
      } else {
        // A store takes its vector from slot b; slot a holds the address.
        std::memcpy(m->data + ea, fp + b, 16);
      }
      return 0;
    }
    case 0xF0:
      put(fp, dst, map2<f64>(get(fp, a), get(fp, b), [](f64 x, f64 y) { return x + y; }));
      return 0;
    case 0xF2:
      put(fp, dst, map2<f64>(get(fp, a), get(fp, b), [](f64 x, f64 y) { return x * y; }));
      return 0;
    case 0xE4:
      put(fp, dst, map2<f32>(get(fp, a), get(fp, b), [](f32 x, f32 y) { return x + y; }));
      return 0;
    case 0xE6:
      put(fp, dst, map2<f32>(get(fp, a), get(fp, b), [](f32 x, f32 y) { return x * y; }));
      return 0;
    case 0xAE:
      put(fp, dst, map2<u32>(get(fp, a), get(fp, b), [](u32 x, u32 y) { return x + y; }));
      return 0;
    default:
      break;
  }
  switch (sub) {
    // The condition is the low 32 bits of slot c: nonzero keeps a, zero takes b.
    case kSimdSelect:
      if (static_cast<std::uint32_t>(fp[c]) != 0) {
        // When dst and a are the same slot there is nothing to copy.
        if (dst != a) put(fp, dst, get(fp, a));
      } else {
        put(fp, dst, get(fp, b));
      }
      return 0;
    case kSimdGlobalGet: {
      GlobalObj* g = inst->globals[imm];
      // A v128 global keeps its low 8 bytes in value and its high 8 in hi, matching the two frame
      // slots.
      fp[dst] = g->value;
      fp[dst + 1] = g->hi;
      return 0;
    }
    case kSimdGlobalSet: {
      GlobalObj* g = inst->globals[imm];
      g->value = fp[a];
      g->hi = fp[a + 1];
      return 0;
    }
    case 0x0C:
      // The constant sits inline in the code, four words after the instruction's header.
      std::memcpy(fp + dst, pc + 8, 16);
      return 0;
    case 0x0D: {
      const V128 x = get(fp, a);
      const V128 y = get(fp, b);
      std::uint8_t idx[16];
      std::memcpy(idx, pc + 8, 16);
      V128 r;
      // Indices 0-15 pick bytes of a and 16-31 bytes of b: index 17 gives b's byte 1.
      for (std::size_t i = 0; i < 16; ++i) r.b[i] = idx[i] < 16 ? x.b[idx[i]] : y.b[idx[i] - 16];
      put(fp, dst, r);
      return 0;
    }
    default:
      break;
  }
  // Everything the two switches above did not take is decoded by its shape.
  const SimdInfo info = simd_info(sub);
  switch (info.shape) {
    case SimdShape::kLoad: {
      // Length from load_bytes, address from the slot's low 32 bits plus the offset.
      const std::uint64_t n = load_bytes(sub);
      std::uint8_t* p = at(memory_of(inst, pc[7]), static_cast<std::uint32_t>(fp[a]), imm, n);
      if (p == nullptr) return kOutOfBounds;
      V128 r;
      simd_load(sub, p, r);
      put(fp, dst, r);
      return 0;
    }
    case SimdShape::kStore: {
      std::uint8_t* p = at(memory_of(inst, pc[7]), static_cast<std::uint32_t>(fp[a]), imm, 16);
      if (p == nullptr) return kOutOfBounds;
      std::memcpy(p, fp + b, 16);
      return 0;
    }
    case SimdShape::kLoadLane:
    case SimdShape::kStoreLane: {
      // Lane width from the lane count: 8 lanes give 2 bytes, placed at c * 2, so a 16-bit lane
      // access on lane 3 moves bytes 6 and 7.
      const std::uint64_t n = 16u / info.lanes;
      std::uint8_t* p = at(memory_of(inst, pc[7]), static_cast<std::uint32_t>(fp[a]), imm, n);
      if (p == nullptr) return kOutOfBounds;
      // Slot b holds the vector: the source of a lane store, or for a lane load the vector whose
      // other lanes are kept.
      V128 v = get(fp, b);
      if (info.shape == SimdShape::kStoreLane) {
        std::memcpy(p, v.b + c * n, n);
      } else {
        std::memcpy(v.b + c * n, p, n);
        put(fp, dst, v);
      }
      return 0;
    }
    case SimdShape::kSplat: {
      const std::uint64_t s = fp[a];
      // r starts zero and map1 ignores each lane's old value, filling every lane with the low bits
      // of s.
      V128 r{};
      switch (sub) {
        case 0x0F:
          r = map1<u8>(r, [&](u8) { return static_cast<u8>(s); });
          break;
        case 0x10:
          r = map1<u16>(r, [&](u16) { return static_cast<u16>(s); });
          break;
        // The f32 splat shares the 32-bit path: the slot's low 32 bits are the float's bits.
        case 0x11:
        case 0x13:
          r = map1<u32>(r, [&](u32) { return static_cast<u32>(s); });
          break;
        default:
          r = map1<u64>(r, [&](u64) { return s; });
          break;
      }
      put(fp, dst, r);
      return 0;
    }
    case SimdShape::kExtract: {
      const V128 v = get(fp, a);
      std::uint64_t out = 0;
      switch (sub) {
        case 0x15:
          // Sign-extends the byte to 32 bits, then goes through u32 so the slot's upper half stays
          // zero: byte 0xFF gives 0x00000000FFFFFFFF.
          out = static_cast<u32>(static_cast<i32>(static_cast<i8>(v.b[c])));
          break;
        case 0x16:
          out = v.b[c];
          break;
        case 0x18:
          out = static_cast<u32>(static_cast<i32>(lanes<i16>(v)[c]));
          break;
        case 0x19:
          out = lanes<u16>(v)[c];
          break;
        case 0x1B:
        case 0x1F:
          out = lanes<u32>(v)[c];
          break;
        default:
          // The default covers the two 64-bit extracts, i64 and f64.
          out = lanes<u64>(v)[c];
          break;
      }
      fp[dst] = out;
      return 0;
    }
    case SimdShape::kReplace: {
      V128 v = get(fp, a);
      // The replacement scalar comes from slot b; only its low n bytes are used.
      const std::uint64_t s = fp[b];
      const std::size_t n = 16u / info.lanes;
      std::memcpy(v.b + c * n, &s, n);  // little-endian: the low bytes of the slot
      put(fp, dst, v);
      return 0;
    }
    case SimdShape::kUnary:
      put(fp, dst, unary(sub, get(fp, a)));
      return 0;
    case SimdShape::kBinary:
      put(fp, dst, binary(sub, get(fp, a), get(fp, b)));
      return 0;
    case SimdShape::kTernary: {  // v128.bitselect
      const auto x = lanes<u64>(get(fp, a));
      const auto y = lanes<u64>(get(fp, b));
      const auto m = lanes<u64>(get(fp, c));
      Lanes<u64> r;
      // Takes each bit from a where the mask in c has a 1, otherwise from b.
      for (std::size_t i = 0; i < 2; ++i) r[i] = (x[i] & m[i]) | (y[i] & ~m[i]);
      put(fp, dst, pack<u64>(r));
      return 0;
    }
    case SimdShape::kTest: {
      const V128 v = get(fp, a);
      std::uint32_t out = 0;
      switch (sub) {
        case 0x53:
          // Any-true needs no lane view: it ORs the two slots directly.
          out = (fp[a] | fp[a + 1]) != 0 ? 1u : 0u;
          break;
        case 0x63:
          out = all_true<u8>(v);
          break;
        case 0x64:
          out = bitmask<u8>(v);
          break;
        case 0x83:
          out = all_true<u16>(v);
          break;
        case 0x84:
          out = bitmask<u16>(v);
          break;
        case 0xA3:
          out = all_true<u32>(v);
          break;
        case 0xA4:
          out = bitmask<u32>(v);
          break;
        case 0xC3:
          out = all_true<u64>(v);
          break;
        default:
          // The default is the 64-bit-lane bitmask, 0xC4.
          out = bitmask<u64>(v);
          break;
      }
      fp[dst] = out;
      return 0;
    }
    case SimdShape::kShift: {
      const V128 v = get(fp, a);
      // The count is the low 32 bits of slot b; shift() reduces it modulo the lane width.
      const auto n = static_cast<u32>(fp[b]);
      // The shifts of the four widths start at 0x6B, 0x8B, 0xAB and 0xCB, 0x20 apart, so the
      // remainder gives the kind: 0xAD gives 2, logical right.
      const int kind = static_cast<int>((sub - 0x6B) % 0x20);  // shl, shr_s, shr_u
      V128 r;
      // The width follows from which 0x20-wide block sub falls in.
      if (sub < 0x80) {
        r = shift<u8>(v, n, kind);
      } else if (sub < 0xA0) {
        r = shift<u16>(v, n, kind);
      } else if (sub < 0xC0) {
        r = shift<u32>(v, n, kind);
      } else {
        r = shift<u64>(v, n, kind);
      }
      put(fp, dst, r);
      return 0;
    }
    default:
      // Other shapes report success without acting.
      return 0;
  }
}

// Runs one scalar memory instruction on memory pc[7], keyed by its opcode in pc[2], with bulk
// instructions given as 0xFC-prefixed values such as 0xFC08. Operands are slots pc[3..5], read as
// zero-extended 32-bit values; returns 0 or kOutOfBounds.
std::uint32_t exec_memory_n(InstanceData* inst, const std::uint32_t* pc, std::uint64_t* fp) {
  const std::uint32_t dst = pc[1];
  const std::uint32_t op = pc[2];
  MemoryObj* m = inst->memories[pc[7]];
  const auto av = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc[3]]));
  const auto bv = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc[4]]));
  const auto cv = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fp[pc[5]]));
  const std::uint32_t imm = pc[6];
  // Reads a T and converts it to R before widening to 64 bits, so R picks the extension: i8
  // through u32 sign-extends into 32 bits only, giving 0x00000000FFFFFFFF for byte 0xFF, while i8
  // through i64 sign-extends across all 64.
  auto load = [&]<typename T, typename R>() -> std::uint32_t {
    std::uint8_t* p = at(m, av, imm, sizeof(T));
    if (p == nullptr) return kOutOfBounds;
    T v;
    std::memcpy(&v, p, sizeof(T));
    fp[dst] = static_cast<std::uint64_t>(static_cast<R>(v));
    return 0;
  };
  auto store = [&](std::uint64_t n) -> std::uint32_t {
    std::uint8_t* p = at(m, av, imm, n);
    if (p == nullptr) return kOutOfBounds;
    // Stores the full slot rather than bv, which keeps only 32 bits, so 8-byte stores get their
    // upper half; memcpy takes the slot's low n bytes on a little-endian host.
    const std::uint64_t v = fp[pc[4]];
    std::memcpy(p, &v, n);
    return 0;
  };
  switch (op) {
    case 0x28:
    case 0x2A:
    case 0x35:
      // 0x28, 0x2A and 0x35 all read 4 bytes and zero-extend.
      return load.template operator()<u32, u32>();
    case 0x29:
    case 0x2B:
      return load.template operator()<u64, u64>();
    case 0x2C:
      return load.template operator()<i8, u32>();
    case 0x2D:
    case 0x31:
      return load.template operator()<u8, u64>();
    case 0x2E:
      return load.template operator()<i16, u32>();
    case 0x2F:
    case 0x33:
      return load.template operator()<u16, u64>();
    case 0x30:
      return load.template operator()<i8, i64>();
    case 0x32:
      return load.template operator()<i16, i64>();
    case 0x34:
      return load.template operator()<i32, i64>();
    case 0x36:
    case 0x38:
    case 0x3E:
      return store(4);
    case 0x37:
    case 0x39:
      return store(8);
    case 0x3A:
    case 0x3C:
      return store(1);
    case 0x3B:
    case 0x3D:
      return store(2);
    case 0x3F:
      // The current size in pages.
      fp[dst] = m->size / kPageBytes;
      return 0;
    case 0x40:
      // grow returns the old page count or -1; the u32 cast turns -1 into 0xFFFFFFFF, the 32-bit
      // -1 result.
      fp[dst] = static_cast<std::uint32_t>(m->grow(av));
      return 0;
    case 0xFC08: {
      const auto& bytes = inst->module->desc.datas[imm].bytes;
      // A dropped segment counts as empty, so only a zero-length init from offset 0 still
      // succeeds.
      const std::uint64_t avail = inst->data_dropped[imm] ? 0 : bytes.size();
      // Both ranges are checked before anything is written; each sum adds two 32-bit values and
      // cannot wrap.
      if (bv + cv > avail || av + cv > m->size) return kOutOfBounds;
      // Zero-length copies skip memcpy, so it never receives the data pointer of an empty vector.
      if (cv) std::memcpy(m->data + av, bytes.data() + bv, cv);
      return 0;
    }
    case 0xFC0A: {
      // The source memory index is pc[8]; m, from pc[7], is the destination.
      MemoryObj* src = inst->memories[pc[8]];
      if (bv + cv > src->size || av + cv > m->size) return kOutOfBounds;
      // memmove because source and destination overlap when both ranges lie in the same memory.
      if (cv) std::memmove(m->data + av, src->data + bv, cv);
      return 0;
    }
    case 0xFC0B:
      if (av + cv > m->size) return kOutOfBounds;
      // The fill value is the low byte of the second operand; a the destination, c the count.
      if (cv) std::memset(m->data + av, static_cast<int>(bv & 0xFF), cv);
      return 0;
    default:
      // Other opcodes do nothing and report success.
      return 0;
  }
}

}  // namespace velloquin::wasm
