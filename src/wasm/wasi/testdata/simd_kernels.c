// Vector kernels written with the wasm SIMD intrinsics, built with -msimd128: integer and float
// lanes, shuffles, saturating and widening arithmetic, compares and masks. Prints one line that
// must be the same on every tier.
#include <stdint.h>
#include <stdio.h>
#include <wasm_simd128.h>

static int32_t ints[1024];
static float floats[1024];
static uint8_t bytes[4096];

int main(void) {
  for (int i = 0; i < 1024; i++) {
    ints[i] = i * 7 - 3000;
    floats[i] = (float)i * 0.25f - 100.0f;
  }
  for (int i = 0; i < 4096; i++) bytes[i] = (uint8_t)(i * 37 + (i >> 5));

  v128_t acc = wasm_i32x4_splat(0);
  v128_t mx = wasm_i32x4_splat(INT32_MIN);
  for (int i = 0; i < 1024; i += 4) {
    v128_t v = wasm_v128_load(&ints[i]);
    acc = wasm_i32x4_add(acc, wasm_i32x4_mul(v, wasm_i32x4_splat(3)));
    mx = wasm_i32x4_max(mx, v);
  }
  int32_t sum = wasm_i32x4_extract_lane(acc, 0) + wasm_i32x4_extract_lane(acc, 1) +
                wasm_i32x4_extract_lane(acc, 2) + wasm_i32x4_extract_lane(acc, 3);

  v128_t fa = wasm_f32x4_splat(0.0f);
  for (int i = 0; i < 1024; i += 4) {
    v128_t v = wasm_v128_load(&floats[i]);
    fa = wasm_f32x4_add(fa, wasm_f32x4_mul(v, wasm_f32x4_abs(v)));
  }
  float fsum = wasm_f32x4_extract_lane(fa, 0) + wasm_f32x4_extract_lane(fa, 1) +
               wasm_f32x4_extract_lane(fa, 2) + wasm_f32x4_extract_lane(fa, 3);

  // Byte lanes: saturating adds, a reversing shuffle, compares counted through bitmasks.
  uint32_t bits = 0, sat = 0;
  for (int i = 0; i < 4096; i += 16) {
    v128_t b = wasm_v128_load(&bytes[i]);
    v128_t r = wasm_i8x16_shuffle(b, b, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    v128_t s = wasm_u8x16_add_sat(b, r);
    bits += (uint32_t)__builtin_popcount(wasm_i8x16_bitmask(wasm_u8x16_gt(b, r)));
    v128_t wide = wasm_u16x8_extend_low_u8x16(s);
    sat += (uint32_t)wasm_u16x8_extract_lane(wide, 3) + wasm_u8x16_extract_lane(s, 15);
  }
  printf("simd sum=%d max=%d fsum=%.3f bits=%u sat=%u\n", sum, wasm_i32x4_extract_lane(mx, 2),
         (double)fsum, bits, sat);
  return 0;
}
