#!/usr/bin/env python3
"""Writes a large, deterministic C program to stdout: a few thousand functions of varied shape
(integer and float loops, switches, table lookups, calls, memory traffic), so that clang turns it
into a WebAssembly module of several hundred KB for measuring how fast the engine compiles.

usage: gen_large_c.py [--functions N] [--seed S]
With no arguments the program's main returns at once; with any argument it runs every function
and prints a checksum, so the module is also a correctness check of the tiers.
"""
import argparse
import random


def function(i, rng):
    kind = rng.randrange(6)
    callee = f"f{rng.randrange(i)}" if i > 0 and rng.random() < 0.5 else None
    call = f"acc ^= {callee}(x + {rng.randrange(1, 100)}u, n / 2);" if callee else ""
    k = [rng.randrange(1, 1 << 16) for _ in range(8)]
    if kind == 0:
        body = f"""
  uint32_t acc = {k[0]}u;
  for (uint32_t j = 0; j < n; j++) {{
    acc = acc * {k[1]}u + (x ^ j);
    acc ^= acc >> {rng.randrange(1, 31)};
    if (acc & {k[2]}u) acc += {k[3]}u; else acc -= j * {k[4]}u;
  }}
  {call}
  return acc;"""
    elif kind == 1:
        cases = "\n".join(f"      case {c}: acc = acc * {k[c % 8]}u + {rng.randrange(1000)}u; break;"
                          for c in range(rng.randrange(4, 12)))
        body = f"""
  uint32_t acc = x;
  for (uint32_t j = 0; j < n; j++) {{
    switch ((acc + j) % 13) {{
{cases}
      default: acc ^= j << {rng.randrange(1, 16)}; break;
    }}
  }}
  {call}
  return acc;"""
    elif kind == 2:
        body = f"""
  double a = {rng.random():.6f} + x, b = {rng.random():.6f};
  for (uint32_t j = 0; j < n; j++) {{
    a = a * {0.5 + rng.random() / 2:.6f} + b;
    b = b * {rng.random():.6f} - a * {rng.random() / 8:.6f};
    if (a > 1e6) a = a / 1024.0;
  }}
  uint32_t acc = (uint32_t)(int64_t)(a + b);
  {call}
  return acc;"""
    elif kind == 3:
        body = f"""
  uint32_t acc = x;
  for (uint32_t j = 0; j < n; j++) {{
    uint32_t slot = (acc + j * {k[0]}u) % SCRATCH;
    scratch[slot] = scratch[slot] * {k[1]}u + acc;
    acc += scratch[(slot + {k[2]}u) % SCRATCH] ^ {k[3]}u;
  }}
  {call}
  return acc;"""
    elif kind == 4:
        body = f"""
  uint64_t acc = ((uint64_t)x << 32) | {k[0]}u;
  for (uint32_t j = 0; j < n; j++) {{
    acc ^= acc << {rng.randrange(1, 63)};
    acc ^= acc >> {rng.randrange(1, 63)};
    acc += (uint64_t)j * {k[1]}u;
  }}
  {call}
  return (uint32_t)(acc ^ (acc >> 32));"""
    else:
        body = f"""
  uint32_t acc = x, lo = 0, hi = n + {k[0] % 50}u;
  while (lo < hi) {{
    uint32_t mid = lo + (hi - lo) / 2;
    if (((mid * {k[1]}u) ^ acc) & 1) lo = mid + 1; else hi = mid;
    acc = acc * {k[2]}u + mid;
  }}
  {call}
  return acc + lo;"""
    return f"__attribute__((noinline)) uint32_t f{i}(uint32_t x, uint32_t n) {{{body}\n}}\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--functions", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=16)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    out = ["#include <stdint.h>", "#include <stdio.h>", "#define SCRATCH 4096",
           "static uint32_t scratch[SCRATCH];"]
    for i in range(args.functions):
        out.append(f"uint32_t f{i}(uint32_t x, uint32_t n);")
    for i in range(args.functions):
        out.append(function(i, rng))
    table = ", ".join(f"f{i}" for i in range(args.functions))
    out.append(f"static uint32_t (*const all[])(uint32_t, uint32_t) = {{{table}}};")
    out.append("""int main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) return 0;
  uint32_t sum = 0;
  for (unsigned i = 0; i < sizeof all / sizeof all[0]; i++) sum = sum * 31u + all[i](i, 8);
  printf("%u\\n", sum);
  return 0;
}""")
    print("\n".join(out))


if __name__ == "__main__":
    main()
