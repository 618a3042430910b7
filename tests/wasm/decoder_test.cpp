// Hostile binaries: every count and size is checked before anything is allocated, and the
// store refuses tables and memories beyond its limits instead of trying to create them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wasm/engine.hpp"

namespace velloquin::wasm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Prepends the fixed 8-byte header an accepted module starts with, so each case lists only its
// section bytes; the Empty and WrongVersion cases skip it to test the header itself.
Bytes module_of(std::initializer_list<std::uint8_t> sections) {
  Bytes b = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  b.insert(b.end(), sections);
  return b;
}

struct RejectCase {
  const char* name;
  Bytes bytes;
  const char* error;  // a phrase the rejection must contain
};

// gtest finds this printer by argument-dependent lookup and shows only the case name instead of
// dumping the byte vector when a case fails.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// Each case must fail inside Module::compile, before any store exists, with a message for the
// first problem the decoder meets.
const RejectCase kRejectCases[] = {
    {"Empty", {}, "magic header"},
    {"WrongVersion", {0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00}, "unknown binary version"},
    {"TypeCountOverLimit", module_of({0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "too many types"},
    {"TypeCountBeyondSection", module_of({0x01, 0x02, 0x10, 0x60}), "exceeds the section"},
    {"CountEncodingTooLong", module_of({0x01, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
     "too long"},
    {"SectionSizeMismatch", module_of({0x01, 0x03, 0x00, 0x00, 0x00}), "section size mismatch"},
    {"SectionPastEnd", module_of({0x01, 0x7F, 0x00}), "out of bounds"},
    {"FourBillionLocals", module_of({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00,
                                     0x0A, 0x10, 0x01, 0x0E, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F,
                                     0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x0B}),
     "too many locals"},
    {"BodyLongerThanSection",
     module_of({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00, 0x0A, 0x04, 0x01, 0x20,
                0x00, 0x0B}),
     "unexpected end"},
    {"BrTableWithFourBillionTargets",
     module_of({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00, 0x0A, 0x0C,
                0x01, 0x0A, 0x00, 0x41, 0x00, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x0B}),
     "br_table too large"},
    {"UnknownOpcode",
     module_of({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00, 0x0A, 0x05, 0x01, 0x03,
                0x00, 0xFF, 0x0B}),
     "illegal opcode"},
};

class HostileModule : public testing::TestWithParam<RejectCase> {};

TEST_P(HostileModule, IsRejectedWithAClearError) {
  const RejectCase& c = GetParam();
  Engine engine;
  auto m = Module::compile(engine, c.bytes);
  ASSERT_FALSE(m);
  // The phrase may appear anywhere in the whole error chain, so context added by outer layers does
  // not break the match.
  EXPECT_THAT(m.error().chain(), testing::HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(Decoder, HostileModule, testing::ValuesIn(kRejectCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct RefuseCase {
  const char* name;
  Bytes bytes;
  const char* error;
};

// Same role as the RejectCase printer: failures print the name, not the bytes.
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

// Valid modules that ask for more than the store grants (1 MiB of memory here, for linear
// memories and tables together).
const RefuseCase kRefuseCases[] = {
    {"TableOfFourBillionElements",
     module_of({0x04, 0x08, 0x01, 0x70, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
     "exceeds the store's limit"},
    {"MemoryOverTheCeiling", module_of({0x05, 0x04, 0x01, 0x00, 0x80, 0x02}),
     "exceeds the store's limit"},
    // 200000 elements of 8 bytes: within the store's count of elements, not within its memory.
    {"TableOverTheBudget", module_of({0x04, 0x06, 0x01, 0x70, 0x00, 0xC0, 0x9A, 0x0C}),
     "resource limit exceeded: table of 200000 elements exceeds what is left"},
    {"TablesTogetherOverTheBudget",
     module_of({0x04, 0x0B, 0x02, 0x70, 0x00, 0xA0, 0x8D, 0x06, 0x70, 0x00, 0xA0, 0x8D, 0x06}),
     "resource limit exceeded: table of 100000 elements exceeds what is left"},
    // 15 pages (983040 bytes) and 10000 elements (80000 bytes).
    {"TableAndMemoryTogetherOverTheBudget",
     module_of({0x04, 0x05, 0x01, 0x70, 0x00, 0x90, 0x4E, 0x05, 0x03, 0x01, 0x00, 0x0F}),
     "resource limit exceeded: memory of 15 pages exceeds what is left"},
};

class OversizedModule : public testing::TestWithParam<RefuseCase> {};

// These modules are valid and must compile; only instantiation against the limits below may refuse
// them.
TEST_P(OversizedModule, IsRefusedAtInstantiation) {
  const RefuseCase& c = GetParam();
  Engine engine;
  auto m = Module::compile(engine, c.bytes);
  ASSERT_TRUE(m) << m.error().chain();
  StoreLimits limits;
  // Both limits are 1048576 bytes; max_memory_bytes caps linear memory, while memory_budget_bytes
  // is drawn on by memories and tables together.
  limits.max_memory_bytes = 1u << 20;
  limits.memory_budget_bytes = 1u << 20;
  Store store(engine, limits);
  auto inst = Linker().instantiate(store, *m);
  ASSERT_FALSE(inst);
  // trap_kind yields no value for an error that is not a trap, so a refusal must come back as a
  // plain error rather than as a trap raised while running.
  EXPECT_FALSE(trap_kind(inst.error())) << "a refused allocation is not a trap";
  // The message names the table or memory that went over: two tables of 100000 elements at 8 bytes
  // each take 800000 then leave 248576, so the second is refused; a table's 80000 bytes leave
  // 968576, below the memory's 983040, so the memory is refused.
  EXPECT_THAT(inst.error().chain(), testing::HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(Store, OversizedModule, testing::ValuesIn(kRefuseCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velloquin::wasm
