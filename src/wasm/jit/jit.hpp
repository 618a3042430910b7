// The compiling tier: each validated function becomes x86-64 machine code, built once per module
// from the same internal code the interpreter runs, so both tiers share one front end and give
// the same results, traps and fuel counts. Internal to the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "wasm/compiler.hpp"
#include "wasm/decoder.hpp"
#include "wasm/types.hpp"

namespace velloquin::wasm {

class Store;
struct FunctionObj;

namespace jit {

// A module's machine code: read-only and executable once built, shared by every instance and
// thread, unmapped with the last module that holds it.
class JitCode {
 public:
  virtual ~JitCode() = default;
  // Entry of defined function `i` (imports not counted).
  virtual const void* entry(std::size_t i) const = 0;
  virtual std::size_t code_bytes() const = 0;
  // True when its memory accesses rely on guard regions (guard.hpp) instead of comparing
  // against the memory's size: only instances whose memories all have them may run it.
  virtual bool guarded() const = 0;
};

// How compiled code keeps memory accesses in bounds.
enum class Bounds : std::uint8_t {
  kGuardWherePossible,  // guard regions when the fault handler and reservations work
  kExplicit,            // a compare per access
};

// True where machine code can be generated (x86-64 builds).
bool available();

// Why this processor cannot run the module's machine code (its vector code needs SSE4.1,
// checked with CPUID once), or nullopt. Such a module runs on the interpreter.
std::optional<std::string> unsupported(const CompiledCode& code);
// Makes unsupported() answer as on a processor without SSE4.1, for tests of that path.
void hide_sse41_for_testing(bool hide);

// Generates machine code for every function of a validated, compiled module. `code` must be
// the internal code before it is threaded for the interpreter; the result keeps pointers into
// it, so it must live as long as the module.
base::Result<std::shared_ptr<const JitCode>> compile(const ModuleDesc& m, const CompiledCode& code,
                                                     Bounds bounds = Bounds::kGuardWherePossible);

// Bytes to reserve for a linear memory so that guarded code may access it: 0 where compiled
// code never relies on guard regions.
std::uint64_t guarded_reservation();

// Runs `f` (a compiled function) like the interpreter's invoke: arguments in args[0..params),
// results left in args[0..results).
std::optional<Trap> invoke(Store& store, FunctionObj* f, std::uint64_t* args);

}  // namespace jit
}  // namespace velloquin::wasm
