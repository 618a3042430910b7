// Module validation and compilation of function bodies into internal code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wasm/code.hpp"
#include "wasm/decoder.hpp"

namespace velloquin::wasm {

struct CompileOptions {
  bool consume_fuel = true;  // emit fuel charges at the head of every straight-line run
};

// Proposals beyond the first WebAssembly release that a module uses, as bits.
enum Feature : std::uint32_t {
  kFeatureSimd = 1u << 0,
  kFeatureTailCall = 1u << 1,
  kFeatureMultiMemory = 1u << 2,
  kFeatureExtendedConst = 1u << 3,
  kFeatureBulkMemory = 1u << 4,
  kFeatureReferenceTypes = 1u << 5,
  kFeatureMultiValue = 1u << 6,
  kFeatureSignExtension = 1u << 7,
  kFeatureSaturatingConversions = 1u << 8,
  kFeatureMutableGlobals = 1u << 9,
};
// The features' names, in bit order, for those set in `features`.
std::vector<std::string> feature_names(std::uint32_t features);

struct CompiledCode {
  std::vector<std::uint32_t> code;
  std::uint32_t features = 0;       // Feature bits the module uses
  std::vector<CompiledFunc> funcs;  // defined functions only, in index order
  std::vector<bool> declared_refs;  // functions that ref.func may name
};

// Checks everything outside function bodies: indices, limits, constant expressions, exports,
// segments and the start function. Fills `declared_refs`.
base::Result<void> validate_module(const ModuleDesc& m, std::vector<bool>& declared_refs);

// The type a constant expression produces, or an error when it is not one. `visible_globals`
// is how many globals (from index 0) it may read. A ref.func in it declares its function.
base::Result<ValType> check_const_expr(const ModuleDesc& m, const ConstExpr& e,
                                       std::uint32_t visible_globals);

// Validates every function body and compiles it. Errors name the function and byte offset.
base::Result<CompiledCode> compile_module(const ModuleDesc& m, const CompileOptions& options);

}  // namespace velloquin::wasm
