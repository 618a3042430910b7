// Store objects as the interpreter sees them. Internal to the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wasm/compiler.hpp"
#include "wasm/decoder.hpp"
#include "wasm/engine.hpp"

namespace velloquin::wasm {

struct ModuleImpl {
  ModuleDesc desc;
  CompiledCode compiled;
  std::vector<std::uint32_t> type_ids;  // canonical id per type index
};

struct FunctionObj {
  std::uint32_t type_id = 0;
  FuncType type;
  InstanceData* instance = nullptr;   // null for host functions
  const std::uint32_t* code = nullptr;
  const CompiledFunc* compiled = nullptr;
  HostFunc host;
};

struct TableObj {
  TableType type;
  std::vector<std::uint64_t> elems;
};

// A linear memory reserved at its largest allowed size and committed page by page, so its
// base address never moves while code holds it.
struct MemoryObj {
  MemoryType type;
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;         // bytes accessible
  std::uint64_t reserved = 0;     // bytes of address space
  std::uint64_t max_pages = 0;    // the smaller of the declared maximum and the store's ceiling
  MemoryObj() = default;
  MemoryObj(const MemoryObj&) = delete;
  MemoryObj& operator=(const MemoryObj&) = delete;
  ~MemoryObj();
  // Grows by `delta` pages; the old size in pages, or -1 when refused.
  std::int64_t grow(std::uint64_t delta);
};

struct GlobalObj {
  GlobalType type;
  std::uint64_t value = 0;
};

struct InstanceData {
  std::shared_ptr<const ModuleImpl> module;
  std::vector<FunctionObj*> funcs;
  std::vector<TableObj*> tables;
  std::vector<MemoryObj*> memories;
  std::vector<GlobalObj*> globals;
  std::vector<std::vector<std::uint64_t>> elems;  // element segments; dropped ones are empty
  std::vector<bool> data_dropped;
  std::map<std::string, Extern, std::less<>> exports;
  MemoryObj* memory0 = nullptr;
};

struct Frame {
  const std::uint32_t* return_pc;
  std::uint64_t* fp;
  InstanceData* instance;
};

struct StoreImpl {
  EngineConfig config;
  StoreLimits limits;
  std::deque<std::unique_ptr<InstanceData>> instances;
  std::deque<std::unique_ptr<Instance>> instance_handles;
  std::deque<std::unique_ptr<FunctionObj>> functions;
  std::deque<std::unique_ptr<TableObj>> tables;
  std::deque<std::unique_ptr<MemoryObj>> memories;
  std::deque<std::unique_ptr<GlobalObj>> globals;

  bool fuel_enabled = false;
  std::int64_t fuel = 0;
  // The top bit of the epoch word marks a paused store: a paused run's next epoch check sees
  // the counter at or past any deadline (deadlines stay below the bit) and so takes the slow
  // path, which waits there. Hot loops keep their single load and compare.
  static constexpr std::uint64_t kPausedBit = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> epoch{0};
  std::uint64_t epoch_deadline = kPausedBit - 1;

  // Called when the epoch word reads at or past the deadline: waits, without using the
  // processor, while the store is paused and the deadline is not reached. True when the run
  // must trap.
  bool epoch_deadline_reached(std::uint64_t deadline) const;

  std::vector<std::uint64_t> stack;
  std::vector<Frame> frames;
  bool running = false;
  std::optional<Trap> last_trap;

  base::Result<MemoryObj*> new_memory(const MemoryType& type);
  base::Result<TableObj*> new_table(const TableType& type, std::uint64_t init);
};

// The interpreter's handler for each Op, as an offset from its first handler.
const std::vector<std::int32_t>& dispatch_offsets();

// Runs `f` with its arguments in args[0..params), leaving results in args[0..results).
// `args` must have room for max(params, results) values.
std::optional<Trap> invoke(Store& store, FunctionObj* f, std::uint64_t* args);

}  // namespace velloquin::wasm
