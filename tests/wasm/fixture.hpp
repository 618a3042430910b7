// Loads the .wat fixtures beside the tests, assembled into the build folder by wat2wasm.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "wasm/engine.hpp"

namespace velloquin::wasm::testing_support {

// Both tiers, for tests that must hold on each: a value list and a test-name part.
inline constexpr Tier kTiers[] = {Tier::kInterpreter, Tier::kJit};
inline const char* tier_name(Tier t) { return t == Tier::kJit ? "Jit" : "Interp"; }

inline std::optional<std::vector<std::uint8_t>> fixture_bytes(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELLOQUIN_WASM_FIXTURE_DIR) / (name + ".wasm"),
                   std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

}  // namespace velloquin::wasm::testing_support

// Skips the test when wat2wasm was not available to assemble the fixture.
#define VQ_LOAD_FIXTURE(var, name)                                                        \
  auto var##_bytes = ::velloquin::wasm::testing_support::fixture_bytes(name);             \
  if (!var##_bytes)                                                                       \
    GTEST_SKIP() << "skipped: fixture " << (name) << ".wasm was not built (no wat2wasm)"; \
  auto var = ::velloquin::wasm::Module::compile(engine, *var##_bytes);                    \
  ASSERT_TRUE(var) << var.error().chain()
