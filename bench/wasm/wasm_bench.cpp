// Engine micro-benchmarks on each tier: compiling the workload modules (bytes of module per
// second), the cost of a host-to-wasm call, and a whole tiny task (compile, instantiate, call).
// Whole-program speed against native is scripts/bench-wasm's job.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <benchmark/benchmark.h>

#include "wasm/engine.hpp"

namespace {

using namespace velloquin::wasm;

std::vector<std::uint8_t> workload(const std::string& name) {
  std::ifstream in(
      std::filesystem::path(VELLOQUIN_SHARED_DIR) / "workloads" / "wasm" / (name + ".wasm"),
      std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The module named by VELLOQUIN_BENCH_MODULE: scripts/bench-wasm builds a large one with clang.
std::vector<std::uint8_t> named_module() {
  const char* path = std::getenv("VELLOQUIN_BENCH_MODULE");
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decode, validate and compile one of the workload modules, or with "" the named one.
void BM_Compile(benchmark::State& state, const std::string& name, Tier tier) {
  auto bytes = name.empty() ? named_module() : workload(name);
  if (bytes.empty()) {
    state.SkipWithError(name.empty() ? "skipped: VELLOQUIN_BENCH_MODULE names no module"
                                     : "skipped: the shared workloads are absent");
    return;
  }
  Engine engine(EngineConfig{.tier = tier});
  for (auto _ : state) {
    auto m = Module::compile(engine, bytes);
    if (!m) state.SkipWithError(m.error().chain().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_Compile, sha256_interp, std::string("sha256"), Tier::kInterpreter);
BENCHMARK_CAPTURE(BM_Compile, sha256_jit, std::string("sha256"), Tier::kJit);
BENCHMARK_CAPTURE(BM_Compile, lz_interp, std::string("lz"), Tier::kInterpreter);
BENCHMARK_CAPTURE(BM_Compile, lz_jit, std::string("lz"), Tier::kJit);
BENCHMARK_CAPTURE(BM_Compile, named_interp, std::string(), Tier::kInterpreter)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compile, named_jit, std::string(), Tier::kJit)->Unit(benchmark::kMillisecond);

// (module (func (export "id") (param i32) (result i32) local.get 0))
const std::vector<std::uint8_t> kIdentity = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01,
                                             0x06, 0x01, 0x60, 0x01, 0x7F, 0x01, 0x7F, 0x03, 0x02,
                                             0x01, 0x00, 0x07, 0x06, 0x01, 0x02, 0x69, 0x64, 0x00,
                                             0x00, 0x0A, 0x06, 0x01, 0x04, 0x00, 0x20, 0x00, 0x0B};

void BM_HostToWasmCall(benchmark::State& state, Tier tier) {
  Engine engine(EngineConfig{.tier = tier});
  auto m = Module::compile(engine, kIdentity);
  Store store(engine);
  auto inst = Linker().instantiate(store, *m);
  if (!m || !inst) {
    state.SkipWithError("identity module did not load");
    return;
  }
  auto f = (*inst)->get_export("id");
  Value arg = Value::i32(7);
  for (auto _ : state) {
    auto r = store.call(*f, std::span(&arg, 1));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_HostToWasmCall, interp, Tier::kInterpreter);
BENCHMARK_CAPTURE(BM_HostToWasmCall, jit, Tier::kJit);

// Per-task overhead: everything a task with a trivial module costs, from bytes to result.
void BM_TinyTask(benchmark::State& state, Tier tier) {
  Engine engine(EngineConfig{.tier = tier});
  Value arg = Value::i32(7);
  for (auto _ : state) {
    auto m = Module::compile(engine, kIdentity);
    Store store(engine);
    auto inst = Linker().instantiate(store, *m);
    if (!m || !inst) {
      state.SkipWithError("identity module did not load");
      return;
    }
    auto r = store.call(*(*inst)->get_export("id"), std::span(&arg, 1));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_TinyTask, interp, Tier::kInterpreter);
BENCHMARK_CAPTURE(BM_TinyTask, jit, Tier::kJit);

}  // namespace

BENCHMARK_MAIN();
