// Module validation and compilation of function bodies into internal code.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "wasm/code.hpp"
#include "wasm/decoder.hpp"

namespace velloquin::wasm {

struct CompileOptions {
  bool consume_fuel = true;  // emit fuel charges at the head of every straight-line run
};

struct CompiledCode {
  std::vector<std::uint32_t> code;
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
