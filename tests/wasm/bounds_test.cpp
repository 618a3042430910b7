// Memory bounds on both tiers: every access width at and one past the accessible end, before
// and after memory.grow, static offsets beyond 2 GiB, many threads faulting at once, and the
// compiled tier's two ways of checking (guard regions with a fault handler, or a compare per
// access when no guard region could be reserved).
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "tests/wasm/fixture.hpp"
#include "wasm/engine.hpp"
#include "wasm/jit/jit.hpp"
#include "wasm/runtime.hpp"

namespace velloquin::wasm {
namespace {

using testing_support::kTiers;
using testing_support::tier_name;

constexpr std::uint32_t kPage = 65536;

struct Access {
  const char* name;
  std::uint32_t width;
  bool store;
};

const Access kAccesses[] = {
    {"i32.load", 4, false},     {"i64.load", 8, false},     {"f32.load", 4, false},
    {"f64.load", 8, false},     {"i32.load8_s", 1, false},  {"i32.load8_u", 1, false},
    {"i32.load16_s", 2, false}, {"i32.load16_u", 2, false}, {"i64.load8_s", 1, false},
    {"i64.load8_u", 1, false},  {"i64.load16_s", 2, false}, {"i64.load16_u", 2, false},
    {"i64.load32_s", 4, false}, {"i64.load32_u", 4, false}, {"i32.store", 4, true},
    {"i64.store", 8, true},     {"f32.store", 4, true},     {"f64.store", 8, true},
    {"i32.store8", 1, true},    {"i32.store16", 2, true},   {"i64.store8", 1, true},
    {"i64.store16", 2, true},   {"i64.store32", 4, true},
};

// An instance of the bounds fixture in its own store.
struct Bench {
  Store store;
  Instance* inst = nullptr;
  explicit Bench(const Engine& engine) : store(engine) {}
  base::Result<std::vector<Value>> call(const char* name, std::vector<Value> args) {
    return inst->call(store, name, args);
  }
  MemoryView memory() { return store.memory_view(*inst->get_export("memory")); }
};

// Empty when the access behaved: in bounds up to the end, a trap from one byte past it, and a
// trapping store leaves the bytes it would have covered unchanged.
std::string check_access(Bench& b, const Access& a, std::uint32_t pages) {
  const std::uint32_t end = pages * kPage;
  auto at = [&](std::uint64_t addr) {
    return b.call(a.name, {Value::i32(static_cast<std::uint32_t>(addr))});
  };
  for (std::uint64_t addr :
       {std::uint64_t{end} - a.width + 1, std::uint64_t{end}, std::uint64_t{0xFFFFFFFF}}) {
    auto r = at(addr);
    if (r) return "no trap at " + std::to_string(addr);
    if (trap_kind(r.error()) != TrapKind::kMemoryOutOfBounds)
      return "wrong trap: " + r.error().chain();
  }
  const MemoryView m = b.memory();
  for (std::uint32_t i = end - a.width; i < end; ++i) {
    if (m.data[i] != 0) return "a trapping store wrote byte " + std::to_string(i);
  }
  auto r = at(end - a.width);
  if (!r) return "trap at the last " + std::to_string(a.width) + " bytes: " + r.error().chain();
  if (a.store) {
    for (std::uint32_t i = end - a.width; i < end; ++i) {
      if (b.memory().data[i] != 0xFF) return "store missed byte " + std::to_string(i);
    }
  }
  return {};
}

class Bounds : public testing::TestWithParam<Tier> {};

TEST_P(Bounds, EveryWidthEndsExactlyAtTheMemoryEndBeforeAndAfterGrow) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "bounds");
  for (const Access& a : kAccesses) {
    SCOPED_TRACE(a.name);
    Bench b(engine);
    auto inst = Linker().instantiate(b.store, *module);
    ASSERT_TRUE(inst) << inst.error().chain();
    b.inst = *inst;
    if (GetParam() == Tier::kJit && jit::guarded_reservation() > 0) {
      ASSERT_TRUE(b.inst->data().memory0->guarded)
          << "the compiled tier should run on guard regions here";
    }
    EXPECT_EQ(check_access(b, a, 1), "");
    auto grown = b.call("grow", {Value::i32(1)});
    ASSERT_TRUE(grown);
    ASSERT_EQ((*grown)[0].as_u32(), 1u);
    EXPECT_EQ(check_access(b, a, 2), "");
  }
}

struct IndexCase {
  const char* name;
  const char* func;
  std::vector<Value> args;
  bool traps;
};

TEST_P(Bounds, StaticOffsetsAndIndexSums) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "bounds");
  Bench b(engine);
  auto inst = Linker().instantiate(b.store, *module);
  ASSERT_TRUE(inst);
  b.inst = *inst;
  for (std::uint32_t pages : {1u, 4u}) {  // and again at the memory's maximum
    ASSERT_TRUE(b.call("grow", {Value::i32(pages == 1 ? 0 : 3)}));
    const std::uint32_t end = pages * kPage;
    const IndexCase cases[] = {
        {"offset past 2 GiB", "i64.load big offset", {Value::i32(0)}, true},
        {"offset past 2 GiB, highest index", "i64.load big offset", {Value::i32(0xFFFFFFFF)}, true},
        {"offset near 4 GiB", "i32.store big offset", {Value::i32(0)}, true},
        {"offset near 4 GiB, highest index",
         "i32.store big offset",
         {Value::i32(0xFFFFFFFF)},
         true},
        {"sum at the end", "i32.load sum", {Value::i32(end - 8), Value::i32(4)}, false},
        {"sum one past the end", "i32.load sum", {Value::i32(end - 4), Value::i32(1)}, true},
        {"sum wraps to 0", "i32.load sum", {Value::i32(0xFFFFFFFF), Value::i32(1)}, false},
        {"sum wraps past the end",
         "i32.load sum",
         {Value::i32(0x80000000), Value::i32(0x80000000 + end)},
         true},
    };
    for (const IndexCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = b.call(c.func, c.args);
      if (c.traps) {
        ASSERT_FALSE(r);
        EXPECT_EQ(trap_kind(r.error()), TrapKind::kMemoryOutOfBounds);
      } else {
        EXPECT_TRUE(r) << r.error().chain();
      }
    }
  }
}

// Each thread runs its own store; faults arrive on several threads at once and each must end
// its own run only.
TEST_P(Bounds, ThreadsFaultIndependently) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "bounds");
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bench b(engine);
      auto inst = Linker().instantiate(b.store, *module);
      if (!inst) {
        failures[t] = inst.error().chain();
        return;
      }
      b.inst = *inst;
      for (int i = 0; i < 200 && failures[t].empty(); ++i) {
        // In bounds: 16 loads a page apart, all zero.
        auto ok = b.call("sweep", {Value::i32(0), Value::i32(4096), Value::i32(16)});
        if (!ok || (*ok)[0].as_u64() != 0) failures[t] = "in-bounds sweep failed";
        // Walks off the end a few loads in.
        auto off = b.call("sweep", {Value::i32(kPage - 24), Value::i32(8), Value::i32(16)});
        if (off || trap_kind(off.error()) != TrapKind::kMemoryOutOfBounds)
          failures[t] = "sweep past the end did not trap";
        // Runs normally right after the trap.
        auto after = b.call("i64.load", {Value::i32(kPage - 8)});
        if (!after) failures[t] = "load after a trap failed";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Tiers, Bounds, testing::ValuesIn(kTiers),
                         [](const auto& p) { return tier_name(p.param); });

// The fallback and the chaining of faults are checked with POSIX address-space limits and
// signals; Windows has no such limits, and its faults go to a vectored handler instead.
#if !defined(_WIN32)
std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Run in a child process: lowers the address-space limit so no guard region fits, then checks
// that a module compiled before (its code relies on guard regions) and one compiled after
// both get memories without them and still trap at every width. Exits 0 when all held.
[[noreturn]] void bounds_without_guard_regions(const std::vector<std::uint8_t>& bytes) {
  Engine engine(EngineConfig{.tier = Tier::kJit});
  auto before = Module::compile(engine, bytes);
  if (!before) std::_Exit(2);
  const rlimit limit{address_space_in_use() + (std::uint64_t{2} << 30), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  auto after = Module::compile(engine, bytes);
  if (!after) std::_Exit(4);
  for (const Module* m : {&*before, &*after}) {
    for (const Access& a : kAccesses) {
      Bench b(engine);
      auto inst = Linker().instantiate(b.store, *m);
      if (!inst) std::_Exit(5);
      b.inst = *inst;
      if (b.inst->data().memory0->guarded) std::_Exit(6);
      // Other data may lie where a guard region would be: accesses must not reach it.
      std::uint8_t* const near = b.inst->data().memory0->data + 0xFFFFF000u;
      void* decoy = mmap(near, 8192, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      const std::string why = check_access(b, a, 1);
      if (decoy != MAP_FAILED) munmap(decoy, 8192);
      if (!why.empty()) {
        std::fprintf(stderr, "%s: %s\n", a.name, why.c_str());
        std::_Exit(7);
      }
    }
  }
  std::_Exit(0);
}

TEST(BoundsFallback, ExplicitChecksWhenNoGuardRegionFits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Engine engine(EngineConfig{.tier = Tier::kJit});
  if (!jit::available()) GTEST_SKIP() << "no compiling tier on this processor";
  VQ_LOAD_FIXTURE(module, "bounds");
  EXPECT_EXIT(bounds_without_guard_regions(*module_bytes), testing::ExitedWithCode(0), "");
}

// A fault that is not an access of compiled code to its memory reaches the handler that was
// installed before the engine's.
TEST(BoundsFallback, OtherFaultsReachThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Engine engine(EngineConfig{.tier = Tier::kJit});
  if (!jit::available()) GTEST_SKIP() << "no compiling tier on this processor";
  // Nothing may be compiled before the child installs its handler, so only the bytes here.
  auto bytes = testing_support::fixture_bytes("bounds");
  if (!bytes) GTEST_SKIP() << "skipped: fixture bounds.wasm was not built (no wat2wasm)";
  auto fault_after_a_run = [&] {
    struct sigaction sa {};
    sa.sa_handler = [](int) { std::_Exit(42); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    // Compiling and running on the compiled tier installs the engine's handler over it.
    auto module = Module::compile(engine, *bytes);
    if (!module) std::_Exit(2);
    Bench b(engine);
    auto inst = Linker().instantiate(b.store, *module);
    if (!inst) std::_Exit(2);
    b.inst = *inst;
    if (b.call("i32.load", {Value::i32(kPage)})) std::_Exit(3);
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(p) = 1;
    std::_Exit(4);
  };
  EXPECT_EXIT(fault_after_a_run(), testing::ExitedWithCode(42), "");
}

// With no handler before the engine's, a SIGSEGV that is not an access of compiled code takes
// the default action, also when another process sent it.
TEST(BoundsFallback, OtherFaultsWithoutPreviousHandlerEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Engine engine(EngineConfig{.tier = Tier::kJit});
  if (!jit::available()) GTEST_SKIP() << "no compiling tier on this processor";
  auto bytes = testing_support::fixture_bytes("bounds");
  if (!bytes) GTEST_SKIP() << "skipped: fixture bounds.wasm was not built (no wat2wasm)";
  auto sent_after_a_run = [&] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGSEGV, &dfl, nullptr);  // whatever a sanitizer installed
    auto module = Module::compile(engine, *bytes);
    if (!module) std::_Exit(2);
    Bench b(engine);
    auto inst = Linker().instantiate(b.store, *module);
    if (!inst) std::_Exit(2);
    b.inst = *inst;
    if (b.call("i32.load", {Value::i32(kPage)})) std::_Exit(3);
    kill(getpid(), SIGSEGV);
    std::_Exit(4);
  };
  EXPECT_EXIT(sent_after_a_run(), testing::KilledBySignal(SIGSEGV), "");
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace velloquin::wasm
