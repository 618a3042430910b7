// Budgets: fuel, epoch deadlines driven from other threads, and store limits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/wasm/fixture.hpp"
#include "wasm/engine.hpp"

namespace velloquin::wasm {
namespace {

using namespace std::chrono_literals;

// A flag one thread raises and another waits for, with a generous bound.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return raised_; });
  }
  bool raised() {
    std::lock_guard lock(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The budget fixture's host side: "started" raises a signal, "keep_going" asks a predicate.
Linker budget_linker(
    Signal& started, std::function<bool()> keep_going = [] { return true; }) {
  Linker l;
  l.define_func("env", "started", FuncType{},
                [&started](Caller&, std::span<const std::uint64_t>,
                           std::span<std::uint64_t>) -> std::optional<Trap> {
                  started.raise();
                  return std::nullopt;
                });
  l.define_func("env", "keep_going", FuncType{{}, {ValType::kI32}},
                [keep_going](Caller&, std::span<const std::uint64_t>,
                             std::span<std::uint64_t> r) -> std::optional<Trap> {
                  r[0] = keep_going() ? 1 : 0;
                  return std::nullopt;
                });
  return l;
}

using testing_support::kTiers;
using testing_support::tier_name;

class Fuel : public testing::TestWithParam<Tier> {};
class Epoch : public testing::TestWithParam<Tier> {};

TEST_P(Fuel, EndlessLoopRunsOutOfFuel) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "budget");
  Store store(engine);
  Signal started;
  auto inst = budget_linker(started).instantiate(store, *module);
  ASSERT_TRUE(inst) << inst.error().chain();
  store.set_fuel(100'000);
  auto r = (*inst)->call(store, "spin", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(trap_kind(r.error()), TrapKind::kOutOfFuel);
  EXPECT_LT(store.fuel_remaining().value(), 10u) << "the loop must have used up the budget";
}

TEST_P(Fuel, ZeroTrapsBeforeAnyInstruction) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "budget");
  Store store(engine);
  Signal started;
  auto inst = budget_linker(started).instantiate(store, *module);
  ASSERT_TRUE(inst);
  store.set_fuel(0);
  auto r = (*inst)->call(store, "set_then_spin", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(trap_kind(r.error()), TrapKind::kOutOfFuel);
  store.set_fuel(100);
  auto flag = (*inst)->call(store, "flag", {});
  ASSERT_TRUE(flag);
  EXPECT_EQ((*flag)[0].as_u32(), 0u) << "global.set ran although no fuel was left";
}

// "three" is i32.const, i32.const, i32.add, end: four instructions.
TEST_P(Fuel, ChargesOneUnitPerInstruction) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "budget");
  for (std::uint64_t fuel : {4u, 3u}) {
    Store store(engine);
    Signal started;
    auto inst = budget_linker(started).instantiate(store, *module);
    ASSERT_TRUE(inst);
    store.set_fuel(fuel);
    auto r = (*inst)->call(store, "three", {});
    if (fuel == 4) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ((*r)[0].as_u32(), 3u);
      EXPECT_EQ(store.fuel_remaining(), 0u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(trap_kind(r.error()), TrapKind::kOutOfFuel);
    }
  }
}

TEST_P(Epoch, DeadlinePassedFromAnotherThreadStopsTheLoop) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "budget");
  Store store(engine);
  Signal started;
  auto inst = budget_linker(started).instantiate(store, *module);
  ASSERT_TRUE(inst);
  store.set_epoch_deadline(1);
  std::thread ticker([&] {
    if (started.wait()) store.increment_epoch();
  });
  auto r = (*inst)->call(store, "spin", {});
  ticker.join();
  ASSERT_TRUE(started.raised()) << "the loop never started";
  ASSERT_FALSE(r);
  EXPECT_EQ(trap_kind(r.error()), TrapKind::kEpochDeadline);
}

// Two stores run one module at the same time; only the first one's epoch passes its deadline.
// The second keeps looping until the first has trapped, then returns normally.
TEST_P(Epoch, StoresKeepSeparateDeadlines) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "budget");
  Signal first_started, second_started, first_done;
  Store first(engine), second(engine);
  auto a = budget_linker(first_started).instantiate(first, *module);
  auto b = budget_linker(second_started, [&] {
             return !first_done.raised();
           }).instantiate(second, *module);
  ASSERT_TRUE(a && b);
  first.set_epoch_deadline(1);
  second.set_epoch_deadline(1);

  base::Result<std::vector<Value>> second_result = base::Error("not run");
  std::thread runner([&] { second_result = (*b)->call(second, "spin_until_told", {}); });
  ASSERT_TRUE(second_started.wait());
  std::thread ticker([&] {
    if (first_started.wait()) first.increment_epoch();
  });
  auto first_result = (*a)->call(first, "spin", {});
  first_done.raise();
  ticker.join();
  runner.join();

  ASSERT_FALSE(first_result);
  EXPECT_EQ(trap_kind(first_result.error()), TrapKind::kEpochDeadline);
  ASSERT_TRUE(second_result) << second_result.error().chain();
  EXPECT_GE((*second_result)[0].as_u32(), 1u);
  EXPECT_EQ(second.epoch(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tiers, Fuel, testing::ValuesIn(kTiers),
                         [](const auto& p) { return tier_name(p.param); });
INSTANTIATE_TEST_SUITE_P(Tiers, Epoch, testing::ValuesIn(kTiers),
                         [](const auto& p) { return tier_name(p.param); });

// Fuel is charged per straight-line run, so where a run stops depends on how the code was cut
// into runs: both tiers must stop at the same point and leave the same fuel, for every budget
// from none to enough, through loops, calls, a host call and an early return.
TEST(TiersAgree, OnFuelLeftAndTheResultForEveryBudget) {
  Engine interp(EngineConfig{.tier = Tier::kInterpreter});
  Engine jit(EngineConfig{.tier = Tier::kJit});
  auto bytes = testing_support::fixture_bytes("budget");
  if (!bytes) GTEST_SKIP() << "skipped: fixture budget.wasm was not built (no wat2wasm)";
  auto mi = Module::compile(interp, *bytes);
  auto mj = Module::compile(jit, *bytes);
  ASSERT_TRUE(mi && mj);
  struct Outcome {
    bool ok;
    std::uint32_t value;
    std::optional<TrapKind> trap;
    std::optional<std::uint64_t> fuel_left;
    std::uint32_t global;
    bool operator==(const Outcome&) const = default;
  };
  auto run = [](const Engine& engine, const Module& module, std::uint64_t fuel) {
    Store store(engine);
    Signal started;
    auto inst = budget_linker(started).instantiate(store, module);
    EXPECT_TRUE(inst);
    store.set_fuel(fuel);
    Value arg = Value::i32(6);
    auto r = (*inst)->call(store, "work", std::span(&arg, 1));
    const auto fuel_left = store.fuel_remaining();
    store.set_fuel(100);
    auto g = (*inst)->call(store, "flag", {});
    return Outcome{bool(r), r ? (*r)[0].as_u32() : 0, r ? std::nullopt : trap_kind(r.error()),
                   fuel_left, g ? (*g)[0].as_u32() : 0xDEAD};
  };
  bool finished = false;
  for (std::uint64_t fuel = 0; fuel < 400 && !finished; ++fuel) {
    Outcome a = run(interp, *mi, fuel);
    Outcome b = run(jit, *mj, fuel);
    ASSERT_EQ(a, b) << "with fuel " << fuel << ": interpreter "
                    << (a.ok ? "returned " : "trapped, ") << a.value << " leaving "
                    << a.fuel_left.value_or(0) << "; compiled "
                    << (b.ok ? "returned " : "trapped, ") << b.value << " leaving "
                    << b.fuel_left.value_or(0);
    finished = a.ok;
  }
  EXPECT_TRUE(finished) << "400 units should be enough for the whole call";
}

// Pausing from another thread: the loop stops at its next check and makes no progress while
// paused, whether the pause came before the call or during it; then either a resume lets it
// finish, or a deadline jump (how a cancellation ends a run) ends it although still paused.
struct PauseCase {
  const char* name;
  bool pause_before_call;
  bool end_by_deadline;
};

class Pause : public testing::TestWithParam<Tier> {};

TEST_P(Pause, StopsAtTheNextCheckAndEndsByResumeOrDeadline) {
  const PauseCase cases[] = {
      {"paused while looping, resumed", false, false},
      {"paused while looping, deadline jump", false, true},
      {"paused before the call, resumed", true, false},
      {"paused before the call, deadline jump", true, true},
  };
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "budget");
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(engine);
    Signal started;
    std::atomic<std::uint64_t> iterations{0};
    std::atomic<std::uint64_t> stop_at{~std::uint64_t{0}};
    auto inst = budget_linker(started, [&] {
                  return ++iterations < stop_at.load();
                }).instantiate(store, *module);
    ASSERT_TRUE(inst);
    store.set_epoch_deadline(1'000);
    if (c.pause_before_call) store.pause();

    base::Result<std::vector<Value>> result = base::Error("not run");
    std::thread runner([&] { result = (*inst)->call(store, "spin_until_told", {}); });
    if (!c.pause_before_call) {
      ASSERT_TRUE(started.wait());
      const auto bound = std::chrono::steady_clock::now() + 60s;
      while (iterations.load() < 1'000 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
      }
      store.pause();
    }
    EXPECT_TRUE(store.paused());
    // At most the iteration in flight when the pause came completes.
    const std::uint64_t at_pause = iterations.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(iterations.load(), at_pause + 1);
    if (c.pause_before_call) {
      EXPECT_FALSE(started.raised());
    }

    if (c.end_by_deadline) {
      for (int i = 0; i < 1'000; ++i) store.increment_epoch();
      runner.join();
      ASSERT_FALSE(result);
      EXPECT_EQ(trap_kind(result.error()), TrapKind::kEpochDeadline);
      EXPECT_TRUE(store.paused());
    } else {
      stop_at = iterations.load() + 50;
      store.resume();
      runner.join();
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_GE((*result)[0].as_u32(), 50u);
      EXPECT_FALSE(store.paused());
    }
    EXPECT_EQ(store.epoch(), c.end_by_deadline ? 1'000u : 0u);
  }
}

// A run that waits in a pause goes on exactly where it stopped: pausing and resuming many
// times while "churn" holds its state in registers, then ending it by the deadline, leaves the
// state a clean run of as many rounds reaches.
TEST_P(Pause, ResumedRunKeepsItsState) {
  Engine engine(EngineConfig{.tier = GetParam()});
  VQ_LOAD_FIXTURE(module, "budget");
  Store store(engine);
  Signal started;
  auto inst = budget_linker(started).instantiate(store, *module);
  ASSERT_TRUE(inst);
  store.set_epoch_deadline(1);
  base::Result<std::vector<Value>> result = base::Error("not run");
  std::thread runner([&] {
    const Value endless[] = {Value::i64(0)};
    result = (*inst)->call(store, "churn", endless);
  });
  const bool began = started.wait();
  for (int i = 0; began && i < 50; ++i) {
    store.pause();
    // Gives the run time to reach a check and wait there; how many pauses it meets only
    // changes how much this covers, not what it asserts. Short sleeps, not counted yields:
    // on a loaded machine each yield can hand a whole time slice to another program.
    std::this_thread::sleep_for(2ms);
    store.resume();
    std::this_thread::sleep_for(1ms);
  }
  store.increment_epoch();
  runner.join();
  ASSERT_TRUE(began);
  ASSERT_FALSE(result);
  ASSERT_EQ(trap_kind(result.error()), TrapKind::kEpochDeadline);

  auto global = [&](Instance& in, Store& st, const char* name) {
    return st.global_value(*in.get_export(name)).as_u64();
  };
  const std::uint64_t rounds = global(**inst, store, "rounds");
  ASSERT_GT(rounds, 0u);

  Store clean(engine);
  Signal clean_started;
  auto reference = budget_linker(clean_started).instantiate(clean, *module);
  ASSERT_TRUE(reference);
  const Value limit[] = {Value::i64(rounds)};
  auto r = (*reference)->call(clean, "churn", limit);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(global(**reference, clean, "rounds"), rounds);
  EXPECT_EQ(global(**reference, clean, "mix"), global(**inst, store, "mix"));
  EXPECT_EQ(global(**reference, clean, "fmix"), global(**inst, store, "fmix"));
}

INSTANTIATE_TEST_SUITE_P(Tiers, Pause, testing::ValuesIn(kTiers),
                         [](const auto& p) { return tier_name(p.param); });

struct GrowCase {
  const char* name;
  std::uint32_t delta;
  std::uint32_t result;  // what memory.grow returns
  std::uint32_t pages_after;
};

// The fixture's memory starts at 1 page; the store allows 4.
const GrowCase kGrowCases[] = {
    {"ZeroReturnsSize", 0, 1, 1},
    {"UpToTheCeiling", 3, 1, 4},
    {"OnePastTheCeiling", 4, 0xFFFFFFFF, 1},
    {"Huge", 0x10000, 0xFFFFFFFF, 1},
};

class MemoryCeiling : public testing::TestWithParam<std::tuple<Tier, GrowCase>> {};

TEST_P(MemoryCeiling, GrowRespectsTheStoreLimit) {
  const GrowCase& c = std::get<1>(GetParam());
  Engine engine(EngineConfig{.tier = std::get<0>(GetParam())});
  VQ_LOAD_FIXTURE(module, "budget");
  StoreLimits limits;
  limits.max_memory_bytes = 4 * kPageBytes;
  Store store(engine, limits);
  Signal started;
  auto inst = budget_linker(started).instantiate(store, *module);
  ASSERT_TRUE(inst);
  Value arg = Value::i32(c.delta);
  auto r = (*inst)->call(store, "grow", std::span(&arg, 1));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)[0].as_u32(), c.result);
  auto size = (*inst)->call(store, "size", {});
  ASSERT_TRUE(size);
  EXPECT_EQ((*size)[0].as_u32(), c.pages_after);
}

INSTANTIATE_TEST_SUITE_P(Store, MemoryCeiling,
                         testing::Combine(testing::ValuesIn(kTiers), testing::ValuesIn(kGrowCases)),
                         [](const auto& p) {
                           return std::string(tier_name(std::get<0>(p.param))) +
                                  std::get<1>(p.param).name;
                         });

// Table elements take memory as linear memory does: both draw on the store's one budget, here
// 4 pages (262144 bytes). The fixture takes 65536 + 8000 of it at instantiation, which leaves
// 188608 bytes: 23576 elements or 2 pages and 7192 elements.
struct BudgetStep {
  const char* call;
  std::uint32_t arg;
  std::uint32_t result;  // what the grow returns
};

struct BudgetCase {
  const char* name;
  std::vector<BudgetStep> steps;
  std::uint32_t table_after;
  std::uint32_t pages_after;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

const BudgetCase kBudgetCases[] = {
    {"TableUpToTheBudget", {{"grow_table", 23576, 0}, {"grow_table", 1, 0xFFFFFFFF}}, 23576, 1},
    {"TableOnePastTheBudget", {{"grow_table", 23577, 0xFFFFFFFF}}, 0, 1},
    {"TableBelowItsOwnLimitStillPastTheBudget", {{"grow_table", 1'000'000, 0xFFFFFFFF}}, 0, 1},
    {"MemoryLeavesLessForTheTable",
     {{"grow_memory", 2, 1}, {"grow_table", 7193, 0xFFFFFFFF}, {"grow_table", 7192, 0}},
     7192,
     3},
    {"TableLeavesLessForTheMemory",
     {{"grow_table", 1, 0}, {"grow_memory", 3, 0xFFFFFFFF}, {"grow_memory", 2, 1}},
     1,
     3},
};

class MemoryBudget : public testing::TestWithParam<std::tuple<Tier, BudgetCase>> {};

TEST_P(MemoryBudget, TablesAndMemoryGrowWithinOneBudget) {
  const BudgetCase& c = std::get<1>(GetParam());
  Engine engine(EngineConfig{.tier = std::get<0>(GetParam())});
  VQ_LOAD_FIXTURE(module, "tables");
  StoreLimits limits;
  limits.memory_budget_bytes = 4 * kPageBytes;
  Store store(engine, limits);
  auto inst = Linker().instantiate(store, *module);
  ASSERT_TRUE(inst) << inst.error().chain();
  for (const BudgetStep& step : c.steps) {
    const Value arg = Value::i32(step.arg);
    auto r = (*inst)->call(store, step.call, std::span(&arg, 1));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ((*r)[0].as_u32(), step.result) << step.call << " " << step.arg;
  }
  auto table = (*inst)->call(store, "table_size", {});
  auto pages = (*inst)->call(store, "memory_size", {});
  ASSERT_TRUE(table && pages);
  EXPECT_EQ((*table)[0].as_u32(), c.table_after);
  EXPECT_EQ((*pages)[0].as_u32(), c.pages_after);
}

INSTANTIATE_TEST_SUITE_P(Store, MemoryBudget,
                         testing::Combine(testing::ValuesIn(kTiers),
                                          testing::ValuesIn(kBudgetCases)),
                         [](const auto& p) {
                           return std::string(tier_name(std::get<0>(p.param))) +
                                  std::get<1>(p.param).name;
                         });

TEST(StoreLimits, SeventeenthInstanceIsRefused) {
  Engine engine;
  VQ_LOAD_FIXTURE(module, "budget");
  StoreLimits limits;
  limits.max_memories = 100;
  Store store(engine, limits);
  Signal started;
  Linker linker = budget_linker(started);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(linker.instantiate(store, *module)) << "instance " << i;
  auto extra = linker.instantiate(store, *module);
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().chain(), testing::HasSubstr("too many instances"));
}

TEST(StoreLimits, FifthMemoryIsRefused) {
  Engine engine;
  VQ_LOAD_FIXTURE(module, "budget");
  Store store(engine);
  Signal started;
  Linker linker = budget_linker(started);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(linker.instantiate(store, *module)) << "instance " << i;
  auto extra = linker.instantiate(store, *module);
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().chain(), testing::HasSubstr("too many memories"));
}

}  // namespace
}  // namespace velloquin::wasm
