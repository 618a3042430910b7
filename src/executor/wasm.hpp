// The WebAssembly executor: a WASI command module from the task's inputs, run on a blocking
// thread under fuel, time and memory budgets, with only /input and /output visible.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "executor/executor.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velloquin::executor {

// Creates the shared engine (fuel metering and epoch interruption on) with its cache of
// compiled modules; logs the outcome. nullptr when the engine cannot be made.
std::shared_ptr<const WasmRuntime> init_wasm_engine();

// The module runs on a thread of its own; its output is awaited here.
boost::asio::awaitable<ExecutionResult> run_wasm(std::shared_ptr<const WasmRuntime> runtime,
                                                 ExecutionContext ctx,
                                                 protocol::TaskManifest manifest);

inline constexpr std::uint64_t kDefaultWasmFuel = 10'000'000'000ull;

// The budgets of one run, from the manifest and the context.
std::uint64_t wasm_fuel_budget(const protocol::TaskManifest& manifest);
std::uint64_t wasm_memory_ceiling(const ExecutionContext& ctx,
                                  const protocol::TaskManifest& manifest);

}  // namespace velloquin::executor
