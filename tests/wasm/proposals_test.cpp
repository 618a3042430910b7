// What the spec scripts cannot show: endless tail recursion ends at the fuel and epoch budgets
// on both tiers (never in stack exhaustion), modules with vector code fall back to the
// interpreter where the processor lacks SSE4.1, the features a module is reported to use, and
// the error naming a feature the engine lacks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wasm/fixture.hpp"
#include "wasm/engine.hpp"
#include "wasm/jit/jit.hpp"

namespace velloquin::wasm {
namespace {

using testing_support::kTiers;
using testing_support::tier_name;

// The fixture's host side: "tick" advances the store's epoch.
Linker tick_linker(Store& store) {
  Linker l;
  l.define_func("host", "tick", FuncType{},
                [&store](Caller&, std::span<const std::uint64_t>,
                         std::span<std::uint64_t>) -> std::optional<Trap> {
                  store.increment_epoch();
                  return std::nullopt;
                });
  return l;
}

struct Budget {
  const char* name;
  bool fuel;  // else the epoch deadline
};

class EndlessTailCalls : public testing::TestWithParam<std::tuple<Tier, const char*, Budget>> {};

TEST_P(EndlessTailCalls, StopAtTheBudgetNotTheStack) {
  const auto& [tier, entry, budget] = GetParam();
  Engine engine(EngineConfig{.consume_fuel = budget.fuel, .tier = tier});
  VQ_LOAD_FIXTURE(module, "proposals");
  Store store(engine);
  Linker linker = tick_linker(store);
  auto inst = linker.instantiate(store, *module);
  ASSERT_TRUE(inst) << inst.error().chain();
  // Far more calls than the call-depth limit (20000) before the budget runs out.
  if (budget.fuel) {
    store.set_fuel(5'000'000);
  } else {
    store.set_epoch_deadline(1);  // reached when the module ticks, after 1000 calls
  }
  auto r = (*inst)->call(store, entry, std::vector<Value>{Value::i32(0)});
  ASSERT_FALSE(r);
  ASSERT_TRUE(trap_kind(r.error()));
  EXPECT_EQ(*trap_kind(r.error()), budget.fuel ? TrapKind::kOutOfFuel : TrapKind::kEpochDeadline)
      << r.error().chain();
  if (budget.fuel) {  // what is left is less than one straight-line run of the function
    EXPECT_LT(store.fuel_remaining().value_or(1000), 20u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, EndlessTailCalls,
    testing::Combine(testing::ValuesIn(kTiers), testing::Values("spin", "ping"),
                     testing::Values(Budget{"Fuel", true}, Budget{"Epoch", false})),
    [](const auto& p) {
      return std::string(tier_name(std::get<0>(p.param))) + "_" + std::get<1>(p.param) + "_" +
             std::get<2>(p.param).name;
    });

// Fills memory with 0..n-1 and sums it with vector code; the same answer wherever it runs.
void expect_vector_sum(Store& store, Instance& inst) {
  ASSERT_TRUE(inst.call(store, "fill", std::vector<Value>{Value::i32(400)}));
  auto r = inst.call(store, "vsum", std::vector<Value>{Value::i32(400)});
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].as_u32(), 399u * 400u / 2u);
}

TEST(VectorCode, RunsOnTheInterpreterWithoutSse41) {
  if (!jit::available()) GTEST_SKIP() << "skipped: no compiling tier on this architecture";
  Engine engine(EngineConfig{.tier = Tier::kJit});
  auto bytes = testing_support::fixture_bytes("proposals");
  if (!bytes) GTEST_SKIP() << "skipped: fixture proposals.wasm was not built (no wat2wasm)";
  jit::hide_sse41_for_testing(true);
  auto without = Module::compile(engine, *bytes);
  jit::hide_sse41_for_testing(false);
  ASSERT_TRUE(without) << without.error().chain();
  EXPECT_FALSE(without->runs_machine_code());
  auto with = Module::compile(engine, *bytes);
  ASSERT_TRUE(with) << with.error().chain();
  EXPECT_TRUE(with->runs_machine_code());
  for (const Module* m : {&*without, &*with}) {
    Store store(engine);
    Linker linker = tick_linker(store);
    auto inst = linker.instantiate(store, *m);
    ASSERT_TRUE(inst) << inst.error().chain();
    expect_vector_sum(store, **inst);
  }
}

TEST(VectorCode, ValuesCrossTheApiWhole) {
  for (Tier tier : kTiers) {
    Engine engine(EngineConfig{.tier = tier});
    Store store(engine);
    const Value v = Value::v128(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
    Extern g = store.create_global({ValType::kV128, true}, v);
    const Value back = store.global_value(g);
    EXPECT_EQ(back.type, ValType::kV128);
    EXPECT_EQ(back.bits, v.bits);
    EXPECT_EQ(back.hi, v.hi);
  }
}

// A module header, then sections.
std::vector<std::uint8_t> wasm_binary(std::vector<std::uint8_t> sections) {
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  out.insert(out.end(), sections.begin(), sections.end());
  return out;
}

// One function of type [] -> [] whose body is `code` (without the final end).
std::vector<std::uint8_t> function_module(std::vector<std::uint8_t> code) {
  std::vector<std::uint8_t> body = {0x00};  // no locals
  body.insert(body.end(), code.begin(), code.end());
  body.push_back(0x0B);
  std::vector<std::uint8_t> s = {0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00};
  s.push_back(0x0A);
  s.push_back(static_cast<std::uint8_t>(body.size() + 2));
  s.push_back(0x01);
  s.push_back(static_cast<std::uint8_t>(body.size()));
  s.insert(s.end(), body.begin(), body.end());
  return wasm_binary(s);
}

struct Unsupported {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* feature;
};

TEST(Features, AModuleUsingAMissingFeatureFailsNamingIt) {
  const Unsupported cases[] = {
      {"shared memory", wasm_binary({0x05, 0x04, 0x01, 0x03, 0x01, 0x01}), "threads"},
      {"64-bit memory", wasm_binary({0x05, 0x03, 0x01, 0x04, 0x01}), "memory64"},
      {"tag section", wasm_binary({0x0D, 0x03, 0x01, 0x00, 0x00}), "exception-handling"},
      {"throw", function_module({0x08, 0x00}), "exception-handling"},
      {"atomic fence", function_module({0xFE, 0x03, 0x00}), "threads"},
      {"relaxed min", function_module({0xFD, 0x8D, 0x02}), "relaxed-simd"},
      {"call_ref", function_module({0x14, 0x00}), "function-references"},
      {"struct.new", function_module({0xFB, 0x00, 0x00}), "gc"},
  };
  Engine engine;
  for (const Unsupported& c : cases) {
    auto m = Module::compile(engine, c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().chain().find(std::string("the ") + c.feature + " feature"),
              std::string::npos)
        << c.name << ": " << m.error().chain();
  }
}

TEST(Features, ListsWhatTheModuleUses) {
  Engine engine;
  VQ_LOAD_FIXTURE(module, "proposals");
  EXPECT_EQ(module->features(), (std::vector<std::string>{"simd", "tail-call"}));
  auto plain = Module::compile(engine, function_module({0x01}));
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_TRUE(plain->features().empty());
  // v128.const in a global initialiser, and i32.add there.
  auto globals = Module::compile(
      engine, wasm_binary({0x06, 0x1E, 0x02,  // globals
                           0x7B, 0x00, 0xFD, 0x0C, 1,    2,    3,    4,   5,  6,    7,
                           8,    9,    10,   11,   12,   13,   14,   15,  16, 0x0B,  // v128
                           0x7F, 0x00, 0x41, 0x01, 0x41, 0x02, 0x6A, 0x0B}));        // i32
  ASSERT_TRUE(globals) << globals.error().chain();
  EXPECT_EQ(globals->features(), (std::vector<std::string>{"simd", "extended-const"}));
}

}  // namespace
}  // namespace velloquin::wasm
