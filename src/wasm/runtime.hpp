// Store objects as the interpreter sees them. Internal to the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "wasm/address_space.hpp"
#include "wasm/compiler.hpp"
#include "wasm/decoder.hpp"
#include "wasm/engine.hpp"

namespace velloquin::wasm {

namespace jit {
class JitCode;
}

struct ModuleImpl {
  ModuleDesc desc;
  CompiledCode compiled;
  std::shared_ptr<const jit::JitCode> jit;  // machine code, when the engine compiles
  std::vector<std::uint32_t> type_ids;      // canonical id per type index
  bool consume_fuel = false;

  // Machine code with a bounds compare per access, for an instance with a memory that could
  // not be reserved with guard regions while `jit` relies on them. Built on first need, from
  // a fresh internal compile (`compiled` is threaded for the interpreter by then).
  base::Result<const jit::JitCode*> checked_jit() const;
  mutable std::once_flag checked_once;
  mutable CompiledCode checked_source;
  mutable base::Result<std::shared_ptr<const jit::JitCode>> checked_code = base::Error("not built");
};

struct FunctionObj {
  std::uint32_t type_id = 0;
  FuncType type;
  InstanceData* instance = nullptr;  // null for host functions
  const std::uint32_t* code = nullptr;
  const CompiledFunc* compiled = nullptr;
  const void* jit_entry = nullptr;  // machine code entry, when the module was compiled to it
  HostFunc host;
};

// The bytes of linear memory and table elements a store's objects hold together, kept within
// StoreLimits::memory_budget_bytes. Memories charge what they have committed, tables 8 bytes
// an element; neither gives anything back before the store goes.
struct MemoryBudget {
  std::uint64_t limit = UINT64_MAX;
  std::uint64_t used = 0;
  bool take(std::uint64_t bytes) {
    if (bytes > limit - used) return false;
    used += bytes;
    return true;
  }
};

struct TableObj {
  TableType type;
  std::vector<std::uint64_t> elems;
  MemoryBudget* budget = nullptr;  // the owning store's; null for none
  std::uint64_t max_elems = 0;     // the smaller of the declared maximum and the store's ceiling
  // Grows by `delta` elements set to `init`; the old size, or -1 when refused.
  std::int64_t grow(std::uint64_t delta, std::uint64_t init);
};

// A linear memory reserved at its largest allowed size and committed page by page, so its
// base address never moves while code holds it.
struct MemoryObj {
  MemoryType type;
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;       // bytes accessible
  std::uint64_t reserved = 0;   // bytes of address space
  std::uint64_t max_pages = 0;  // the smaller of the declared maximum and the store's ceiling
  bool guarded = false;         // reserved with guard regions (jit::guarded_reservation())
  // The owning store's budget, which grow() draws on; null for none.
  MemoryBudget* budget = nullptr;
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
  std::uint64_t hi = 0;  // the upper half of a v128 global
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
  // funcs.data() and globals.data(), fixed once instantiation has filled them: compiled code
  // reads them without knowing the vector's layout.
  FunctionObj* const* func_table = nullptr;
  GlobalObj* const* global_table = nullptr;
};

struct Frame {
  const std::uint32_t* return_pc;
  std::uint64_t* fp;
  InstanceData* instance;
};

// A run's operand or call stack: address space for its largest size, backed by the system page
// by page as the run first reaches it. A start pays only for the depth it uses, and nothing is
// zero-filled up front: fresh pages read as zero, which is what value-initialised T holds.
template <typename T>
class LazyArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  LazyArray() = default;
  LazyArray(const LazyArray&) = delete;
  LazyArray& operator=(const LazyArray&) = delete;
  ~LazyArray() { clear(); }

  // `n` elements, all zero; throws std::bad_alloc when the address space cannot be had.
  void resize(std::size_t n) {
    clear();
    if (n == 0) return;
    bytes_ = n * sizeof(T);
    auto* p = address_space::reserve(bytes_);
    if (p == nullptr || !address_space::commit(p, bytes_)) {
      if (p != nullptr) address_space::release(p, bytes_);
      bytes_ = 0;
      throw std::bad_alloc();
    }
    data_ = reinterpret_cast<T*>(p);
    size_ = n;
  }
  T* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void clear() {
    if (data_ != nullptr) address_space::release(reinterpret_cast<std::uint8_t*>(data_), bytes_);
    data_ = nullptr;
    size_ = 0;
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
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
  // Wakes a run waiting in a pause after the epoch word changed. The wait is a mutex and a
  // condition variable rather than the word's own wait: where the C++ library has no futex
  // (MinGW), that wait can miss a notification given between its check and its sleep.
  void wake_paused() const;
  mutable std::mutex pause_mutex;
  mutable std::condition_variable pause_changed;

  MemoryBudget budget;
  LazyArray<std::uint64_t> stack;
  LazyArray<Frame> frames;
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
