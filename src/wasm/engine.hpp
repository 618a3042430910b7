// The engine's public API: compile a module once, then instantiate and run it in stores.
//
// Ownership: an Engine and a compiled Module are immutable and may be shared by any number of
// threads. A Store owns everything a run creates (instances, memories, tables, globals,
// functions) and is used by one thread at a time, except for its epoch counter, which any
// thread may advance, and its pause, which any thread may set and lift. Pointers the store
// hands out (Instance*, Extern) live as long as it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "wasm/types.hpp"

namespace velloquin::wasm {

// How modules run: machine code compiled once per module (x86-64 only; elsewhere the
// interpreter runs instead), or the interpreter, the reference both tiers are held to.
enum class Tier : std::uint8_t { kInterpreter, kJit };

struct EngineConfig {
  bool consume_fuel = true;  // meter fuel; off, runs never stop for fuel
  Tier tier = Tier::kJit;
  std::uint32_t max_call_depth = 20'000;
  std::uint32_t max_stack_slots = 1u << 20;  // 8 MiB of slots per store, backed as reached
};

struct ModuleImpl;
struct StoreImpl;
struct InstanceData;
struct FunctionObj;
struct TableObj;
struct MemoryObj;
struct GlobalObj;
class Store;

class Engine {
 public:
  explicit Engine(EngineConfig config = {});
  const EngineConfig& config() const;
  // Canonical id for a function type, equal for equal types across all modules of the engine.
  std::uint32_t intern(const FuncType& type) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  friend class Module;
  friend class Store;
};

struct ImportInfo {
  std::string module;
  std::string name;
  ExternKind kind;
};

struct ExportInfo {
  std::string name;
  ExternKind kind;
};

class Module {
 public:
  // Decodes, validates and compiles a binary module. Errors say which step failed and where.
  static base::Result<Module> compile(const Engine& engine, std::span<const std::uint8_t> bytes);

  std::vector<ImportInfo> imports() const;
  std::vector<ExportInfo> exports() const;
  // The proposals beyond the first WebAssembly release the module uses ("simd", "tail-call",
  // ...), in a fixed order.
  std::vector<std::string> features() const;
  // True when machine code runs the module; false when the interpreter does (the interpreter
  // tier, or a module whose machine code this processor cannot run).
  bool runs_machine_code() const;
  const ModuleImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const ModuleImpl> impl_;
  friend class Linker;
};

// A store object an instance can import or export.
struct Extern {
  ExternKind kind = ExternKind::kFunc;
  void* object = nullptr;  // FunctionObj*, TableObj*, MemoryObj* or GlobalObj*
};

// Refusals say "resource limit exceeded": a memory or table beyond them fails instantiation
// (or Store::create_*), and a memory.grow or table.grow beyond them returns -1.
struct StoreLimits {
  std::uint64_t max_memory_bytes = kMaxPages * kPageBytes;  // per linear memory
  // What all linear memories and table elements (8 bytes each) of the store may hold together:
  // a run's memory budget, which tables count against as much as memories do.
  std::uint64_t memory_budget_bytes = UINT64_MAX;
  std::uint32_t max_instances = 16;
  std::uint32_t max_tables = 16;
  std::uint32_t max_memories = 4;
  std::uint32_t max_table_elements = 10'000'000;
};

// A linear memory as host functions see it. Valid until the next call into wasm, which may
// grow it (the base address never moves; the size may change).
struct MemoryView {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
};

// What a host function can reach of its caller.
class Caller {
 public:
  Caller(Store& store, InstanceData* instance) : store_(store), instance_(instance) {}
  Store& store() { return store_; }
  // The calling instance's memory 0, or an empty view when it has none.
  MemoryView memory() const;

 private:
  Store& store_;
  InstanceData* instance_;
};

// Host function: reads arguments from `args` and writes results to `results` (raw value bits,
// i32/f32 in the low half). Returning a Trap ends the run with it.
using HostFunc = std::function<std::optional<Trap>(Caller&, std::span<const std::uint64_t> args,
                                                   std::span<std::uint64_t> results)>;

class Instance {
 public:
  // Calls an exported function. Traps come back as errors in trap_category(); the full trap,
  // including a WASI exit code, is Store::last_trap().
  base::Result<std::vector<Value>> call(Store& store, std::string_view name,
                                        std::span<const Value> args);
  std::optional<Extern> get_export(std::string_view name) const;
  InstanceData& data() { return *data_; }

 private:
  explicit Instance(InstanceData* data) : data_(data) {}
  InstanceData* data_;
  friend class Linker;
  friend struct StoreImpl;
};

class Store {
 public:
  Store(const Engine& engine, StoreLimits limits = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fuel: each executed instruction costs one unit, charged per straight-line run. With fuel
  // set, a run that needs more traps kOutOfFuel; unset, fuel is unlimited.
  void set_fuel(std::uint64_t fuel);
  std::optional<std::uint64_t> fuel_remaining() const;

  // Epochs: the run traps kEpochDeadline at the next function entry or loop header once the
  // counter reaches the deadline. increment_epoch may be called from any thread.
  void increment_epoch();
  void set_epoch_deadline(std::uint64_t ticks_from_now);
  std::uint64_t epoch() const;

  // Pausing: a running call stops at its next epoch check (function entry or loop header) and
  // sleeps there until resume(), or until the epoch reaches the deadline, which ends it with
  // kEpochDeadline as usual. A call that starts while paused stops at its first check. Any
  // thread may pause and resume; the epoch counter keeps its value meanwhile.
  void pause();
  void resume();
  bool paused() const;

  // Calls any function reference with raw values; used by Instance::call and host code.
  base::Result<std::vector<Value>> call(Extern func, std::span<const Value> args);

  // Host-created objects, e.g. what a test harness provides to modules.
  Extern create_function(const FuncType& type, HostFunc fn);
  base::Result<Extern> create_table(const TableType& type, Value init);
  base::Result<Extern> create_memory(const MemoryType& type);
  Extern create_global(const GlobalType& type, Value init);

  // Reading and writing store objects from the host.
  Value global_value(Extern global) const;
  MemoryView memory_view(Extern memory) const;
  std::optional<FuncType> function_type(Extern func) const;

  const std::optional<Trap>& last_trap() const;
  StoreImpl& impl() { return *impl_; }
  const Engine& engine() const { return engine_; }

 private:
  Engine engine_;
  std::unique_ptr<StoreImpl> impl_;
};

class Linker {
 public:
  // Host function available to every instantiation under module.name.
  void define_func(std::string module, std::string name, FuncType type, HostFunc fn);
  // A store object (only for instantiations in that store).
  void define(std::string module, std::string name, Extern ext);
  // Every export of an instance, under `module`.
  void define_instance(std::string module, const Instance& instance);

  // Resolves imports, creates the instance, runs segment initialisation and the start
  // function. Link failures are plain errors; a trap during start-up is a trap error.
  base::Result<Instance*> instantiate(Store& store, const Module& module) const;

 private:
  struct HostDef {
    FuncType type;
    HostFunc fn;
  };
  std::map<std::pair<std::string, std::string>, HostDef> host_;
  std::map<std::pair<std::string, std::string>, Extern> externs_;
};

// The trap kind behind an error, if it stands for a trap.
std::optional<TrapKind> trap_kind(const base::Error& error);

}  // namespace velloquin::wasm
