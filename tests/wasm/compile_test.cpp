// The compiler's operand tricks (lazy locals, retargeted results, fused compares and address
// adds) against cases where a naive version computes the wrong value.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tests/wasm/fixture.hpp"
#include "wasm/engine.hpp"
#include "wasm/jit/jit.hpp"
#include "wasm/runtime.hpp"

namespace velloquin::wasm {
namespace {

// One call to a compiled export: arguments and expected results are raw 32-bit patterns, passed in
// as i32 and read back with as_u32, so a negative i32 appears as its two's-complement value,
// 0xFFFFFFFF for -1.
struct CallCase {
  const char* name;
  const char* export_name;
  std::vector<std::uint32_t> args;
  std::vector<std::uint32_t> results;
};

// Cases that share an export, such as classify, br_if_value, count, load_wrapped and table_walk,
// probe inputs on either side of a compare boundary, a taken or untaken branch, or an address
// wrap.
const CallCase kCases[] = {
    {"SwapReadsBeforeOverwriting", "swap", {1, 2}, {2, 1}},
    {"OldValueSurvivesAssignment", "old_then_new", {5}, {0xFFFFFFA1}},
    {"TeeOfSelfSum", "tee_self", {3}, {36}},
    {"BrIfTakenCarriesValue", "br_if_value", {5, 1}, {5}},
    {"BrIfNotTakenSeesNewLocal", "br_if_value", {5, 0}, {7}},
    {"SignedCompareBelow", "classify", {0xFFFFFFF6}, {1}},
    {"SignedCompareBoundary", "classify", {0xFFFFFFFB}, {2}},
    {"UnsignedCompareAbove", "classify", {11}, {2}},
    {"UnsignedCompareBoundary", "classify", {10}, {3}},
    {"AddressAddWrapsBeforeOffset", "load_wrapped", {0xFFFFFFFF}, {3}},
    {"AddressAddPlain", "load_wrapped", {0}, {4}},
    {"FusedLoadKeepsTeedSum", "load_tee", {1}, {9}},
    {"LoopRunsToZero", "count", {5}, {10}},
    {"LoopRunsNever", "count", {0}, {0}},
    {"FloatHeavySlotsKeepTheirIntegerUses", "axpy_mixed", {100}, {3140938813}},
    {"BranchTableBackwardThenForward", "table_walk", {4}, {100601}},
    {"BranchTableBackwardThenOut", "table_walk", {2}, {600}},
    {"BranchTableFallsOutOfTheBlock", "table_walk", {0}, {100597}},
    {"AddressAddsWrapInRegisters", "walk_wrapped", {16, 5}, {1437}},
    {"DivisionAmidCrowdedRegisters", "crowded_divide", {1000}, {2568330383}},
};

// Each case runs once per tier in kTiers, so the interpreter and the compiler must both reach the
// listed results.
class CompiledCode : public testing::TestWithParam<std::tuple<Tier, CallCase>> {};

TEST_P(CompiledCode, ComputesTheRightValue) {
  const CallCase& c = std::get<1>(GetParam());
  Engine engine(EngineConfig{.tier = std::get<0>(GetParam())});
  VQ_LOAD_FIXTURE(module, "compile_cases");
  Store store(engine);
  // The compile_cases fixture is instantiated with an empty Linker, so it must need no imports.
  auto inst = Linker().instantiate(store, *module);
  ASSERT_TRUE(inst) << inst.error().chain();
  std::vector<Value> args;
  for (std::uint32_t a : c.args) args.push_back(Value::i32(a));
  auto r = (*inst)->call(store, c.export_name, args);
  ASSERT_TRUE(r) << r.error().chain();
  std::vector<std::uint32_t> got;
  for (const Value& v : *r) got.push_back(v.as_u32());
  // Comparing whole vectors also checks how many results came back, not only their values.
  EXPECT_EQ(got, c.results);
}

// Test names join tier and case, such as JitSwapReadsBeforeOverwriting, so case names must stay
// unique and made of letters and digits for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Compiler, CompiledCode,
                         testing::Combine(testing::ValuesIn(testing_support::kTiers),
                                          testing::ValuesIn(kCases)),
                         [](const auto& p) {
                           return std::string(testing_support::tier_name(std::get<0>(p.param))) +
                                  std::get<1>(p.param).name;
                         });

#if defined(__linux__)
// The permissions of the mapping holding `p`, as /proc/self/maps shows them ("r-xp").
std::string mapping_permissions(const void* p) {
  // Each maps line starts with a hex range "lo-hi", whose end is exclusive, then the permission
  // field; the first range that holds the address gives the answer.
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const auto dash = range.find('-');
    const std::uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (lo <= at && at < hi) return perms;
  }
  // Reached when no listed range holds the address; the caller then sees a string that cannot
  // equal "r-x".
  return "unmapped";
}
#elif defined(_WIN32)
// The same for the pages holding `p`, from VirtualQuery's protection.
std::string mapping_permissions(const void* p) {
  MEMORY_BASIC_INFORMATION info{};
  // VirtualQuery returns 0 on failure, and reserved or free pages have no protection worth
  // reading, so both count as unmapped.
  if (VirtualQuery(p, &info, sizeof info) == 0 || info.State != MEM_COMMIT) return "unmapped";
  // The low byte holds the base protection; higher modifier bits such as PAGE_GUARD or
  // PAGE_NOCACHE are masked off so they do not hide it. The strings mirror the first three letters
  // of the Linux form, so the test compares one value on both systems.
  switch (info.Protect & 0xFF) {
    case PAGE_READONLY:
      return "r--";
    case PAGE_READWRITE:
      return "rw-";
    case PAGE_EXECUTE:
      return "--x";
    case PAGE_EXECUTE_READ:
      return "r-x";
    case PAGE_EXECUTE_READWRITE:
      return "rwx";
    default:
      return "other";
  }
}
#endif

#if defined(__linux__) || defined(_WIN32)

// Machine code is never writable and executable at once: once built it is read and execute
// only, and it still runs.
TEST(MachineCode, PagesAreExecutableButNotWritable) {
  // Without machine code there are no entries whose pages could be checked.
  if (!jit::available()) GTEST_SKIP() << "skipped: no machine code on this architecture";
  Engine engine(EngineConfig{.tier = Tier::kJit});
  VQ_LOAD_FIXTURE(module, "compile_cases");
  // A missing jit object or zero bodies would let the loop below check nothing and still pass.
  ASSERT_NE(module->impl().jit, nullptr);
  ASSERT_GT(module->impl().desc.bodies.size(), 0u);
  for (std::size_t i = 0; i < module->impl().desc.bodies.size(); ++i) {
    // Only three characters are compared because Linux adds a fourth for a private or shared
    // mapping.
    EXPECT_EQ(mapping_permissions(module->impl().jit->entry(i)).substr(0, 3), "r-x")
        << "function " << i;
  }
  // Running count afterwards shows the read-and-execute pages still run; 5 gives 10, as in the
  // LoopRunsToZero case.
  Store store(engine);
  auto inst = Linker().instantiate(store, *module);
  ASSERT_TRUE(inst) << inst.error().chain();
  std::vector<Value> args = {Value::i32(5)};
  auto r = (*inst)->call(store, "count", args);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)[0].as_u32(), 10u);
}
#endif

}  // namespace
}  // namespace velloquin::wasm
