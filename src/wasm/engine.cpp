// Engine, Module, Store, Linker and Instance: compilation, linking and instantiation.
#include "wasm/engine.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "base/log.hpp"
#include "wasm/address_space.hpp"
#include "wasm/jit/jit.hpp"
#include "wasm/reader.hpp"
#include "wasm/runtime.hpp"

namespace velloquin::wasm {

using base::Error;
using base::Result;

// Gives the printable name of a value type for messages; a value outside the enumerators falls
// through the switch and prints as "?".
const char* to_string(ValType t) {
  switch (t) {
    case ValType::kI32:
      return "i32";
    case ValType::kI64:
      return "i64";
    case ValType::kF32:
      return "f32";
    case ValType::kF64:
      return "f64";
    case ValType::kFuncRef:
      return "funcref";
    case ValType::kExternRef:
      return "externref";
    case ValType::kV128:
      return "v128";
    case ValType::kUnknown:
      return "unknown";
  }
  return "?";
}

// Prints a signature as bracketed, space-separated lists, e.g. params i32 and i64 with result f32
// print as "[i32 i64] -> [f32]", and an empty signature prints as "[] -> []".
std::string to_string(const FuncType& t) {
  std::string out = "[";
  for (std::size_t i = 0; i < t.params.size(); ++i) {
    if (i) out += ' ';
    out += to_string(t.params[i]);
  }
  out += "] -> [";
  for (std::size_t i = 0; i < t.results.size(); ++i) {
    if (i) out += ' ';
    out += to_string(t.results[i]);
  }
  out += ']';
  return out;
}

const char* to_string(ExternKind k) {
  switch (k) {
    case ExternKind::kFunc:
      return "function";
    case ExternKind::kTable:
      return "table";
    case ExternKind::kMemory:
      return "memory";
    case ExternKind::kGlobal:
      return "global";
  }
  return "?";
}

// The text returned here serves both as the message of a trap error and as the category message
// for a trap code, so both read the same. A value outside the enumerators prints as "trap".
const char* describe(TrapKind k) {
  switch (k) {
    case TrapKind::kOutOfFuel:
      return "all fuel consumed";
    case TrapKind::kEpochDeadline:
      return "epoch deadline reached";
    case TrapKind::kExit:
      return "program exited";
    case TrapKind::kUnreachable:
      return "unreachable";
    case TrapKind::kMemoryOutOfBounds:
      return "out of bounds memory access";
    case TrapKind::kTableOutOfBounds:
      return "out of bounds table access";
    case TrapKind::kUndefinedElement:
      return "undefined element";
    case TrapKind::kUninitializedElement:
      return "uninitialized element";
    case TrapKind::kIndirectCallTypeMismatch:
      return "indirect call type mismatch";
    case TrapKind::kIntegerDivideByZero:
      return "integer divide by zero";
    case TrapKind::kIntegerOverflow:
      return "integer overflow";
    case TrapKind::kInvalidConversion:
      return "invalid conversion to integer";
    case TrapKind::kCallStackExhausted:
      return "call stack exhausted";
    case TrapKind::kHostError:
      return "host function failed";
  }
  return "trap";
}

namespace {

// Error category for traps: an error code's integer value is a TrapKind, and message() turns it
// back into the text from describe().
class TrapCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "wasm-trap"; }
  std::string message(int v) const override { return describe(static_cast<TrapKind>(v)); }
};

}  // namespace

// One function-local static instance; category comparison by identity needs every caller to get
// the same object, which this gives.
const std::error_category& trap_category() {
  static const TrapCategory category;
  return category;
}

// Returns the trap kind only when the error, or whatever find() searches on it, carries a code in
// the trap category; any other error gives nullopt.
std::optional<TrapKind> trap_kind(const Error& error) {
  const Error* e = error.find(trap_category());
  if (e == nullptr) return std::nullopt;
  return static_cast<TrapKind>(e->code().value());
}

// --- Engine ----------------------------------------------------------------------------------

struct Engine::Shared {
  // Held through a shared pointer, so copies of an Engine see the same configuration and the same
  // type IDs.
  EngineConfig config;
  mutable std::mutex mu;
  // Mutable so the const intern() can insert; every access goes through mu.
  mutable std::map<std::string, std::uint32_t> type_ids;
};

Engine::Engine(EngineConfig config) : shared_(std::make_shared<Shared>()) {
  shared_->config = config;
}

const EngineConfig& Engine::config() const { return shared_->config; }

// Maps a signature to a small integer: the key is each param's enum byte, a '|' separator, then
// each result's byte. emplace keeps an existing entry, so an equal signature gets its old ID back,
// and a new one gets the current map size, giving IDs 0, 1, 2 in order of first sight. Function
// objects carry this ID so signatures compare as integers.
std::uint32_t Engine::intern(const FuncType& type) const {
  std::string key;
  for (ValType t : type.params) key.push_back(static_cast<char>(t));
  key.push_back('|');
  for (ValType t : type.results) key.push_back(static_cast<char>(t));
  std::lock_guard lock(shared_->mu);
  auto [it, inserted] = shared_->type_ids.emplace(
      std::move(key), static_cast<std::uint32_t>(shared_->type_ids.size()));
  return it->second;
}

// --- Module ----------------------------------------------------------------------------------

Result<Module> Module::compile(const Engine& engine, std::span<const std::uint8_t> bytes) {
  // Decodes with the default DecodeLimits; the caller cannot pass its own.
  auto desc = decode_module(bytes);
  if (!desc) return desc.error();
  auto impl = std::make_shared<ModuleImpl>();
  impl->desc = std::move(desc).value();
  // Lowers the module to the internal code, with fuel counting compiled in when the engine
  // consumes fuel.
  auto compiled = compile_module(impl->desc, CompileOptions{engine.config().consume_fuel});
  if (!compiled) return compiled.error();
  impl->compiled = std::move(compiled).value();
  // The machine code is built from the internal code before it is threaded for the
  // interpreter: it reads the opcodes, and its helpers read the operands in place.
  impl->consume_fuel = engine.config().consume_fuel;
  // Holds a reason only when the JIT tier is chosen and available but the compiled module uses
  // something the JIT does not handle; then the module runs on the interpreter.
  std::optional<std::string> no_jit;
  if (engine.config().tier == Tier::kJit && jit::available())
    no_jit = jit::unsupported(impl->compiled);
  if (no_jit) {
    // Static, so the warning is logged once per process, not once per module.
    static std::once_flag logged;
    std::call_once(logged, [&] {
      VQ_WARN(base::logger("velloquin_daemon::wasm"),
              "Modules with vector instructions run on the interpreter", {"reason", *no_jit});
    });
  } else if (engine.config().tier == Tier::kJit && jit::available()) {
    // A failure here fails the whole compile rather than falling back to the interpreter.
    auto code = jit::compile(impl->desc, impl->compiled);
    if (!code) return code.error().wrap("machine code generation failed");
    impl->jit = std::move(code).value();
  }
  // Runs for every module, with or without machine code, so the interpreter can run any function
  // whose jit_entry stays null.
  thread_code(impl->compiled.code, dispatch_offsets());
  // Parallel to desc.types: entry i is the engine-wide ID of type i, copied into each function
  // object at instantiation.
  for (const FuncType& t : impl->desc.types) impl->type_ids.push_back(engine.intern(t));
  Module m;
  m.impl_ = std::move(impl);
  return m;
}

// Builds, at most once per module and only on demand, a second machine-code variant with explicit
// bounds checks. It compiles the module again from desc because compiled.code has already been
// threaded and the JIT reads unthreaded opcodes. call_once makes concurrent instantiations share
// one build, and an error is cached in checked_code and returned on every later call.
Result<const jit::JitCode*> ModuleImpl::checked_jit() const {
  std::call_once(checked_once, [this] {
    auto source = compile_module(desc, CompileOptions{consume_fuel});
    if (!source) {
      checked_code = source.error();
      return;
    }
    checked_source = std::move(source).value();
    checked_code = jit::compile(desc, checked_source, jit::Bounds::kExplicit);
  });
  if (!checked_code) return checked_code.error();
  return checked_code->get();
}

std::vector<ImportInfo> Module::imports() const {
  std::vector<ImportInfo> out;
  for (const Import& im : impl_->desc.imports) out.push_back({im.module, im.name, im.kind});
  return out;
}

std::vector<std::string> Module::features() const {
  return feature_names(impl_->compiled.features);
}

// True only when machine code was built at compile time; the checked variant built later does not
// count.
bool Module::runs_machine_code() const { return impl_->jit != nullptr; }

std::vector<ExportInfo> Module::exports() const {
  std::vector<ExportInfo> out;
  for (const Export& e : impl_->desc.exports) out.push_back({e.name, e.kind});
  return out;
}

// --- Memory and tables -----------------------------------------------------------------------

MemoryObj::~MemoryObj() {
  // Releases the whole reservation, not just the committed pages.
  if (data != nullptr) address_space::release(data, reserved);
}

// Returns the old page count, or -1 with nothing changed. Checking delta against max_pages alone
// first keeps pages + delta from wrapping. A zero delta returns at once without touching the
// budget. The budget is charged before committing and refunded if the commit fails. Example: 2
// pages, max 10, delta 3 commits 3 pages at data + size, returns 2 and leaves 5 pages; the data
// pointer never moves.
std::int64_t MemoryObj::grow(std::uint64_t delta) {
  const std::uint64_t pages = size / kPageBytes;
  if (delta > max_pages || pages + delta > max_pages) return -1;
  if (delta == 0) return static_cast<std::int64_t>(pages);
  if (budget != nullptr && !budget->take(delta * kPageBytes)) return -1;
  if (!address_space::commit(data + size, delta * kPageBytes)) {
    if (budget != nullptr) budget->used -= delta * kPageBytes;
    return -1;
  }
  size += delta * kPageBytes;
  return static_cast<std::int64_t>(pages);
}

// Same contract as memory growth: returns the old element count or -1, charges 8 bytes per element
// before resizing, and refunds the charge if the resize throws bad_alloc. New elements all get
// init.
std::int64_t TableObj::grow(std::uint64_t delta, std::uint64_t init) {
  const std::uint64_t old = elems.size();
  if (delta > max_elems || old + delta > max_elems) return -1;
  if (budget != nullptr && !budget->take(delta * sizeof(std::uint64_t))) return -1;
  try {
    elems.resize(old + delta, init);
  } catch (const std::bad_alloc&) {
    if (budget != nullptr) budget->used -= delta * sizeof(std::uint64_t);
    return -1;
  }
  return static_cast<std::int64_t>(old);
}

namespace {

constexpr const char* kLimitExceeded = "resource limit exceeded: ";

// Builds the tail of a budget error message, reporting limit minus used as the bytes left.
std::string budget_left(const MemoryBudget& b) {
  return "the store's memory budget of " + std::to_string(b.limit) + " bytes has " +
         std::to_string(b.limit - b.used) + " left";
}

}  // namespace

// The page ceiling is the smallest of the declared maximum (kMaxPages when none), kMaxPages, and
// the store's byte limit in pages. A minimum above that ceiling, or above the budget left in whole
// pages, is refused before any address space is taken. Dividing the budget left, rather than
// multiplying min, keeps the comparison from overflowing.
Result<MemoryObj*> StoreImpl::new_memory(const MemoryType& type) {
  if (memories.size() >= limits.max_memories) {
    return Error(kLimitExceeded + std::string("too many memories in the store (limit ") +
                 std::to_string(limits.max_memories) + ")");
  }
  auto m = std::make_unique<MemoryObj>();
  m->type = type;
  m->budget = &budget;
  std::uint64_t ceiling = limits.max_memory_bytes / kPageBytes;
  m->max_pages = std::min({type.limits.max.value_or(kMaxPages), kMaxPages, ceiling});
  if (type.limits.min > m->max_pages) {
    return Error(kLimitExceeded + std::string("memory of ") + std::to_string(type.limits.min) +
                 " pages exceeds the store's limit");
  }
  if (type.limits.min > (budget.limit - budget.used) / kPageBytes) {
    return Error(kLimitExceeded + std::string("memory of ") + std::to_string(type.limits.min) +
                 " pages exceeds what is left: " + budget_left(budget));
  }
  // The largest size the memory can ever reach is reserved up front, so grow() commits in place
  // and the data pointer stays fixed for the memory's life.
  m->reserved = m->max_pages * kPageBytes;
  // Compiled code may leave bounds to guard regions; without the address space for one (a
  // limit on it, or too many memories) the memory gets its plain reservation, and code with
  // explicit checks runs for it.
  if (const std::uint64_t guarded = config.tier == Tier::kJit ? jit::guarded_reservation() : 0) {
    if (std::uint8_t* p = address_space::reserve(guarded)) {
      m->data = p;
      m->reserved = guarded;
      m->guarded = true;
    }
  }
  // A memory whose ceiling is zero pages reserves nothing and keeps a null data pointer; grow(0)
  // then succeeds with size 0.
  if (m->reserved > 0 && !m->guarded) {
    m->data = address_space::reserve(m->reserved);
    if (m->data == nullptr) return Error("cannot reserve linear memory");
  }
  // Commits the minimum pages and charges them to the store budget.
  if (m->grow(type.limits.min) < 0) return Error("cannot allocate linear memory");
  memories.push_back(std::move(m));
  return memories.back().get();
}

// Count and size checks come first, then the budget check; with no declared maximum the table may
// grow to 0xFFFFFFFF elements, capped by the store's element limit.
Result<TableObj*> StoreImpl::new_table(const TableType& type, std::uint64_t init) {
  if (tables.size() >= limits.max_tables) {
    return Error(kLimitExceeded + std::string("too many tables in the store (limit ") +
                 std::to_string(limits.max_tables) + ")");
  }
  if (type.limits.min > limits.max_table_elements) {
    return Error(kLimitExceeded + std::string("table of ") + std::to_string(type.limits.min) +
                 " elements exceeds the store's limit");
  }
  // Checked before anything is allocated: a refused table never touches its memory.
  if (type.limits.min > (budget.limit - budget.used) / sizeof(std::uint64_t)) {
    return Error(kLimitExceeded + std::string("table of ") + std::to_string(type.limits.min) +
                 " elements exceeds what is left: " + budget_left(budget));
  }
  auto t = std::make_unique<TableObj>();
  t->type = type;
  t->budget = &budget;
  t->max_elems =
      std::min<std::uint64_t>(type.limits.max.value_or(0xFFFFFFFFu), limits.max_table_elements);
  // Fills the minimum elements with init and charges 8 bytes each to the budget.
  if (t->grow(type.limits.min, init) < 0) return Error("cannot allocate table");
  tables.push_back(std::move(t));
  return tables.back().get();
}

// --- Store -----------------------------------------------------------------------------------

Store::Store(const Engine& engine, StoreLimits limits)
    : engine_(engine), impl_(std::make_unique<StoreImpl>()) {
  // The store keeps its own copy of the engine configuration, which new_memory() reads for the
  // tier.
  impl_->config = engine.config();
  impl_->limits = limits;
  impl_->budget.limit = limits.memory_budget_bytes;
}

Store::~Store() = default;

// Turns fuel counting on and clamps the amount to the largest int64, so the signed counter never
// starts negative; the counter is signed because it can drop below zero while running.
void Store::set_fuel(std::uint64_t fuel) {
  impl_->fuel_enabled = true;
  impl_->fuel = static_cast<std::int64_t>(
      std::min<std::uint64_t>(fuel, std::numeric_limits<std::int64_t>::max()));
}

// Nullopt means fuel was never set; a counter that went negative reports as 0.
std::optional<std::uint64_t> Store::fuel_remaining() const {
  if (!impl_->fuel_enabled) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(impl_->fuel, 0));
}

// The epoch word holds the tick count in its low bits and the pause flag in kPausedBit. fetch_add
// returns the old word, and when that word was paused, waiters are woken to recheck their deadline
// against the new count.
void Store::increment_epoch() {
  const std::uint64_t before = impl_->epoch.fetch_add(1, std::memory_order_acq_rel);
  if ((before & StoreImpl::kPausedBit) != 0) impl_->wake_paused();  // may reach the deadline
}

// Example: at epoch 5 a request of 10 ticks gives deadline 15. Comparing ticks_from_now with limit
// - now before adding means a huge request yields limit instead of wrapping.
void Store::set_epoch_deadline(std::uint64_t ticks_from_now) {
  // Kept below the paused bit, so a pause is always seen; saturates instead of wrapping.
  const std::uint64_t now = epoch();
  const std::uint64_t limit = StoreImpl::kPausedBit - 1;
  impl_->epoch_deadline = ticks_from_now >= limit - now ? limit : now + ticks_from_now;
}

// Masks off the pause flag, leaving only the tick count.
std::uint64_t Store::epoch() const {
  return impl_->epoch.load(std::memory_order_relaxed) & ~StoreImpl::kPausedBit;
}

void Store::pause() { impl_->epoch.fetch_or(StoreImpl::kPausedBit, std::memory_order_acq_rel); }

// Clearing the flag alone would not release threads blocked in epoch_deadline_reached(), so they
// are woken here.
void Store::resume() {
  impl_->epoch.fetch_and(~StoreImpl::kPausedBit, std::memory_order_acq_rel);
  impl_->wake_paused();
}

bool Store::paused() const {
  return (impl_->epoch.load(std::memory_order_acquire) & StoreImpl::kPausedBit) != 0;
}

// Blocks while the store is paused and the deadline is not yet reached, then reports whether the
// count has reached the deadline. Example: deadline 10 and word paused|7 waits; three increments
// while still paused make the count 10, and the call returns true without a resume. A resume at 7
// instead returns false.
bool StoreImpl::epoch_deadline_reached(std::uint64_t deadline) const {
  const auto must_wait = [&](std::uint64_t word) {
    return (word & kPausedBit) != 0 && (word & ~kPausedBit) < deadline;
  };
  std::uint64_t word = epoch.load(std::memory_order_acquire);
  if (must_wait(word)) {
    // The word is read again under the mutex, and whoever changes it takes the mutex before
    // notifying, so a change between the read and the sleep is never missed.
    std::unique_lock lock(pause_mutex);
    pause_changed.wait(lock, [&] {
      word = epoch.load(std::memory_order_acquire);
      return !must_wait(word);
    });
  }
  return (word & ~kPausedBit) >= deadline;
}

void StoreImpl::wake_paused() const {
  const std::lock_guard lock(pause_mutex);
  pause_changed.notify_all();
}

const std::optional<Trap>& Store::last_trap() const { return impl_->last_trap; }

// The function object is owned by the store's list, so the returned Extern's pointer stays valid
// for the store's lifetime.
Extern Store::create_function(const FuncType& type, HostFunc fn) {
  auto f = std::make_unique<FunctionObj>();
  f->type = type;
  f->type_id = engine_.intern(type);
  f->host = std::move(fn);
  impl_->functions.push_back(std::move(f));
  return {ExternKind::kFunc, impl_->functions.back().get()};
}

// Every initial element gets the low 64 bits of init.
Result<Extern> Store::create_table(const TableType& type, Value init) {
  auto t = impl_->new_table(type, init.bits);
  if (!t) return t.error();
  return Extern{ExternKind::kTable, *t};
}

Result<Extern> Store::create_memory(const MemoryType& type) {
  auto m = impl_->new_memory(type);
  if (!m) return m.error();
  return Extern{ExternKind::kMemory, *m};
}

Extern Store::create_global(const GlobalType& type, Value init) {
  auto g = std::make_unique<GlobalObj>();
  g->type = type;
  g->value = init.bits;
  g->hi = init.hi;
  impl_->globals.push_back(std::move(g));
  return {ExternKind::kGlobal, impl_->globals.back().get()};
}

namespace {

// Keeps only the low 32 bits for i32 and f32, so bits 0x1_0000_0005 of an i32 read as 5; the high
// half survives only for v128.
Value to_value(ValType t, std::uint64_t bits, std::uint64_t hi = 0) {
  if (t == ValType::kI32 || t == ValType::kF32) bits &= 0xFFFFFFFFu;
  return {t, bits, t == ValType::kV128 ? hi : 0};
}

}  // namespace

// Expects a global Extern; the kind is not checked before the cast.
Value Store::global_value(Extern global) const {
  auto* g = static_cast<GlobalObj*>(global.object);
  return to_value(g->type.type, g->value, g->hi);
}

// Expects a memory Extern; the kind is not checked before the cast. The view covers only the
// committed bytes.
MemoryView Store::memory_view(Extern memory) const {
  auto* m = static_cast<MemoryObj*>(memory.object);
  return {m->data, m->size};
}

std::optional<FuncType> Store::function_type(Extern func) const {
  if (func.kind != ExternKind::kFunc) return std::nullopt;
  return static_cast<FunctionObj*>(func.object)->type;
}

// The argument buffer also receives the results, so it is sized to the larger of the two slot
// counts; v128 takes two slots. Example: params (i32, v128) fill buf[0] with the i32, buf[1] with
// the low half and buf[2] with the high half. A trap becomes an error whose code is the trap kind,
// and the trap is kept in last_trap, which is cleared before each call.
Result<std::vector<Value>> Store::call(Extern func, std::span<const Value> args) {
  if (func.kind != ExternKind::kFunc) return Error("not a function");
  auto* f = static_cast<FunctionObj*>(func.object);
  if (args.size() != f->type.params.size()) {
    return Error("wrong number of arguments: expected " + std::to_string(f->type.params.size()));
  }
  std::vector<std::uint64_t> buf(std::max(slot_count(f->type.params), slot_count(f->type.results)));
  std::size_t at = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].type != f->type.params[i])
      return Error("argument " + std::to_string(i) + " has the wrong type");
    buf[at++] = args[i].bits;
    if (args[i].type == ValType::kV128) buf[at++] = args[i].hi;
  }
  impl_->last_trap.reset();
  auto trap =
      f->jit_entry != nullptr ? jit::invoke(*this, f, buf.data()) : invoke(*this, f, buf.data());
  if (trap) {
    Error e(trap->message, make_error_code(trap->kind));
    impl_->last_trap = std::move(trap);
    return e;
  }
  std::vector<Value> out;
  at = 0;
  for (ValType t : f->type.results) {
    out.push_back(to_value(t, buf[at], t == ValType::kV128 ? buf[at + 1] : 0));
    at += slot_width(t);
  }
  return out;
}

// An empty view when there is no calling instance or the instance has no memory.
MemoryView Caller::memory() const {
  if (instance_ == nullptr || instance_->memory0 == nullptr) return {};
  return {instance_->memory0->data, instance_->memory0->size};
}

// --- Instance --------------------------------------------------------------------------------

Result<std::vector<Value>> Instance::call(Store& store, std::string_view name,
                                          std::span<const Value> args) {
  auto it = data_->exports.find(name);
  if (it == data_->exports.end() || it->second.kind != ExternKind::kFunc) {
    return Error("no exported function \"" + std::string(name) + "\"");
  }
  return store.call(it->second, args);
}

std::optional<Extern> Instance::get_export(std::string_view name) const {
  auto it = data_->exports.find(name);
  if (it == data_->exports.end()) return std::nullopt;
  return it->second;
}

// --- Linker ----------------------------------------------------------------------------------

void Linker::define_func(std::string module, std::string name, FuncType type, HostFunc fn) {
  // A later definition under the same module and name replaces the earlier one.
  host_[{std::move(module), std::move(name)}] = HostDef{std::move(type), std::move(fn)};
}

// Entries here are checked before host_ during linking, so an Extern defined under a name hides a
// host function with the same name.
void Linker::define(std::string module, std::string name, Extern ext) {
  externs_[{std::move(module), std::move(name)}] = ext;
}

// Copies every export of the instance under the given module name; later definitions with the same
// name overwrite these.
void Linker::define_instance(std::string module, const Instance& instance) {
  for (const auto& [name, ext] : instance.data_->exports) externs_[{module, name}] = ext;
}

namespace {

// Example: wanted {min 1, max 4} accepts actual {min 2, max 3} but refuses actual {min 2, no max},
// because an unbounded object could outgrow what the importer allows.
bool limits_match(const Limits& actual, const Limits& wanted) {
  if (actual.min < wanted.min) return false;
  if (wanted.max) {
    if (!actual.max || *actual.max > *wanted.max) return false;
  }
  return true;
}

struct ConstValue {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

// Evaluates a validated constant expression in the context of a (partly built) instance.
// Validation has checked the types, so the stack never underflows.
ConstValue eval_const_value(const ConstExpr& e, const InstanceData& inst) {
  ByteReader r(e.code);
  std::vector<ConstValue> stack;
  // Pops the right operand and combines it into the new top's low half; the top's high half is
  // left as it was.
  auto binary = [&](auto f) {
    const ConstValue b = stack.back();
    stack.pop_back();
    stack.back().lo = f(stack.back().lo, b.lo);
  };
  // Float constants are pushed as their raw fixed-width bits, a null reference as 0 after skipping
  // its type byte, and a function reference as the FunctionObj pointer value, so inst.funcs must
  // be complete before it runs. Any byte not listed ends evaluation and returns the top value, or
  // zero on an empty stack.
  for (;;) {
    std::uint8_t op = r.u8();
    switch (op) {
      case 0x41:
        stack.push_back({static_cast<std::uint32_t>(r.var_s32())});
        break;
      case 0x42:
        stack.push_back({static_cast<std::uint64_t>(r.var_s64())});
        break;
      case 0x43:
        stack.push_back({r.u32_fixed()});
        break;
      case 0x44:
        stack.push_back({r.u64_fixed()});
        break;
      case 0xD0:
        r.u8();
        stack.push_back({0});
        break;
      case 0xD2:
        stack.push_back({reinterpret_cast<std::uintptr_t>(inst.funcs[r.var_u32()])});
        break;
      case 0x23: {
        // Reads a global already in inst.globals, so an initializer can only see imported or
        // earlier-defined globals.
        const GlobalObj* g = inst.globals[r.var_u32()];
        stack.push_back({g->value, g->hi});
        break;
      }
      case 0xFD: {
        r.var_u32();
        ConstValue v;
        v.lo = r.u64_fixed();
        v.hi = r.u64_fixed();
        stack.push_back(v);
        break;
      }
      case 0x6A:
        // The 32-bit cases truncate to 32 bits, so 3 minus 5 gives 0xFFFFFFFE, not a 64-bit
        // negative value.
        binary([](std::uint64_t a, std::uint64_t b) -> std::uint64_t {
          return static_cast<std::uint32_t>(a + b);
        });
        break;
      case 0x6B:
        binary([](std::uint64_t a, std::uint64_t b) -> std::uint64_t {
          return static_cast<std::uint32_t>(a - b);
        });
        break;
      case 0x6C:
        binary([](std::uint64_t a, std::uint64_t b) -> std::uint64_t {
          return static_cast<std::uint32_t>(a * b);
        });
        break;
      case 0x7C:
        binary([](std::uint64_t a, std::uint64_t b) { return a + b; });
        break;
      case 0x7D:
        binary([](std::uint64_t a, std::uint64_t b) { return a - b; });
        break;
      case 0x7E:
        binary([](std::uint64_t a, std::uint64_t b) { return a * b; });
        break;
      default:  // 0x0B, the end
        return stack.empty() ? ConstValue{} : stack.back();
    }
  }
}

// Low 64 bits only, for offsets and element references.
std::uint64_t eval_const(const ConstExpr& e, const InstanceData& inst) {
  return eval_const_value(e, inst).lo;
}

}  // namespace

// Steps run in a fixed order: imports, function objects, tables, memories, JIT entries, globals,
// exports, segments, start. Once the instance data is pushed to the store, objects made before a
// later failure remain owned by the store.
Result<Instance*> Linker::instantiate(Store& store, const Module& module) const {
  StoreImpl& s = store.impl();
  const ModuleImpl& mi = *module.impl_;
  const ModuleDesc& d = mi.desc;
  if (s.instances.size() >= s.limits.max_instances) {
    return Error(kLimitExceeded + std::string("too many instances in the store (limit ") +
                 std::to_string(s.limits.max_instances) + ")");
  }
  auto data = std::make_unique<InstanceData>();
  InstanceData& inst = *data;
  inst.module = module.impl_;

  // Each import is looked up first among defined Externs, then among host functions; a host
  // function gives a new store function object each time it is linked.
  for (const Import& im : d.imports) {
    auto where = "import " + im.module + "." + im.name;
    auto ext_it = externs_.find({im.module, im.name});
    if (ext_it == externs_.end()) {
      auto host_it = host_.find({im.module, im.name});
      // Host definitions only supply functions; a table, memory or global import with no Extern is
      // unknown.
      if (host_it == host_.end() || im.kind != ExternKind::kFunc)
        return Error("unknown import").wrap(where);
      if (host_it->second.type != d.types[im.type_index])
        return Error("incompatible import type").wrap(where);
      Extern f = store.create_function(host_it->second.type, host_it->second.fn);
      inst.funcs.push_back(static_cast<FunctionObj*>(f.object));
      continue;
    }
    const Extern& ext = ext_it->second;
    if (ext.kind != im.kind) return Error("incompatible import type").wrap(where);
    switch (im.kind) {
      case ExternKind::kFunc: {
        auto* f = static_cast<FunctionObj*>(ext.object);
        if (f->type != d.types[im.type_index]) return Error("incompatible import type").wrap(where);
        inst.funcs.push_back(f);
        break;
      }
      case ExternKind::kTable: {
        auto* t = static_cast<TableObj*>(ext.object);
        // The table's current size, not its declared minimum, is compared, so a grown table can
        // satisfy a larger import minimum.
        Limits actual{t->elems.size(), t->type.limits.max};
        if (t->type.elem != im.table.elem || !limits_match(actual, im.table.limits)) {
          return Error("incompatible import type").wrap(where);
        }
        inst.tables.push_back(t);
        break;
      }
      case ExternKind::kMemory: {
        auto* m = static_cast<MemoryObj*>(ext.object);
        // Likewise the memory's committed pages count as its minimum.
        Limits actual{m->size / kPageBytes, m->type.limits.max};
        if (!limits_match(actual, im.memory.limits))
          return Error("incompatible import type").wrap(where);
        inst.memories.push_back(m);
        break;
      }
      case ExternKind::kGlobal: {
        auto* g = static_cast<GlobalObj*>(ext.object);
        // Value type and mutability must match exactly.
        if (g->type.type != im.global.type || g->type.mut != im.global.mut) {
          return Error("incompatible import type").wrap(where);
        }
        inst.globals.push_back(g);
        break;
      }
    }
  }

  s.instances.push_back(std::move(data));
  // Body i pairs with compiled function i. Objects are appended after the imports, so an index
  // into inst.funcs equals the module's function index. code points into the module's compiled
  // code, which inst.module keeps alive.
  for (std::size_t i = 0; i < d.bodies.size(); ++i) {
    auto f = std::make_unique<FunctionObj>();
    const CompiledFunc& cf = mi.compiled.funcs[i];
    f->compiled = &cf;
    f->type = d.types[cf.type_index];
    f->type_id = mi.type_ids[cf.type_index];
    f->instance = &inst;
    f->code = mi.compiled.code.data() + cf.entry;
    inst.funcs.push_back(f.get());
    s.functions.push_back(std::move(f));
  }
  // Only defined tables are created here, starting after the imported ones, with every element 0.
  for (std::size_t i = d.num_imported_tables; i < d.tables.size(); ++i) {
    auto t = s.new_table(d.tables[i], 0);
    if (!t) return t.error().wrap("failed to create table");
    inst.tables.push_back(*t);
  }
  for (std::size_t i = d.num_imported_memories; i < d.memories.size(); ++i) {
    auto m = s.new_memory(d.memories[i]);
    if (!m) return m.error().wrap("failed to create memory");
    inst.memories.push_back(*m);
  }
  // Memory index 0, which is the first import when memories are imported.
  inst.memory0 = inst.memories.empty() ? nullptr : inst.memories[0];
  if (mi.jit) {
    const jit::JitCode* code = mi.jit.get();
    // Guarded machine code relies on every memory it touches having a guard region; one unguarded
    // memory, imported or new, switches this instance to the checked variant.
    const bool all_guarded = std::all_of(inst.memories.begin(), inst.memories.end(),
                                         [](const MemoryObj* m) { return m->guarded; });
    if (code->guarded() && !all_guarded) {
      auto checked = mi.checked_jit();
      if (!checked) return checked.error().wrap("machine code generation failed");
      code = *checked;
    }
    // Entries land on defined functions only; imported functions keep whatever entry their own
    // object has.
    for (std::size_t i = 0; i < d.bodies.size(); ++i)
      inst.funcs[d.num_imported_funcs + i]->jit_entry = code->entry(i);
  }
  // Evaluated in declaration order, each global pushed before the next is evaluated, so later
  // initializers can read earlier ones.
  for (const GlobalDef& g : d.global_defs) {
    auto obj = std::make_unique<GlobalObj>();
    obj->type = g.type;
    const ConstValue v = eval_const_value(g.init, inst);
    obj->value = v.lo;
    obj->hi = v.hi;
    inst.globals.push_back(obj.get());
    s.globals.push_back(std::move(obj));
  }
  // Raw pointers into the vectors, taken after their last push so no reallocation can leave them
  // dangling.
  inst.func_table = inst.funcs.data();
  inst.global_table = inst.globals.data();
  // Export indices address the index spaces with imports first, matching the order the vectors
  // were filled.
  for (const Export& e : d.exports) {
    void* obj = nullptr;
    switch (e.kind) {
      case ExternKind::kFunc:
        obj = inst.funcs[e.index];
        break;
      case ExternKind::kTable:
        obj = inst.tables[e.index];
        break;
      case ExternKind::kMemory:
        obj = inst.memories[e.index];
        break;
      case ExternKind::kGlobal:
        obj = inst.globals[e.index];
        break;
    }
    inst.exports[e.name] = Extern{e.kind, obj};
  }
  inst.data_dropped.assign(d.datas.size(), false);
  // Item expressions are evaluated once here into 64-bit references, after all functions and
  // globals exist.
  inst.elems.resize(d.elems.size());
  for (std::size_t i = 0; i < d.elems.size(); ++i) {
    auto& refs = inst.elems[i];
    for (const ConstExpr& e : d.elems[i].items) refs.push_back(eval_const(e, inst));
  }
  // The store owns the handle; the returned pointer lives as long as the store.
  s.instance_handles.push_back(std::unique_ptr<Instance>(new Instance(&inst)));
  Instance* handle = s.instance_handles.back().get();

  // Records the trap in last_trap and returns an error carrying the trap code, matching what a
  // trapping call reports.
  auto trap_error = [&](TrapKind k) {
    s.last_trap = Trap{k, describe(k), 0};
    return Error(describe(k), make_error_code(k)).wrap("instantiation trapped");
  };
  // Example: a table of 10 elements, offset 8 and 3 references gives 11 > 10 and traps; elements
  // written by earlier segments stay written. Afterwards, only passive segments keep their
  // references.
  for (std::size_t i = 0; i < d.elems.size(); ++i) {
    const ElemSegment& seg = d.elems[i];
    if (seg.mode == SegmentMode::kActive) {
      TableObj* t = inst.tables[seg.table];
      std::uint64_t off = static_cast<std::uint32_t>(eval_const(seg.offset, inst));
      const auto& refs = inst.elems[i];
      if (off + refs.size() > t->elems.size()) return trap_error(TrapKind::kTableOutOfBounds);
      std::copy(refs.begin(), refs.end(), t->elems.begin() + static_cast<std::ptrdiff_t>(off));
    }
    if (seg.mode != SegmentMode::kPassive) inst.elems[i].clear();
  }
  // Active data is copied and its segment marked dropped; passive segments stay available. A trap
  // leaves earlier copies in memory.
  for (std::size_t i = 0; i < d.datas.size(); ++i) {
    const DataSegment& seg = d.datas[i];
    if (seg.mode != SegmentMode::kActive) continue;
    MemoryObj* m = inst.memories[seg.memory];
    std::uint64_t off = static_cast<std::uint32_t>(eval_const(seg.offset, inst));
    if (off + seg.bytes.size() > m->size) return trap_error(TrapKind::kMemoryOutOfBounds);
    if (!seg.bytes.empty()) std::memcpy(m->data + off, seg.bytes.data(), seg.bytes.size());
    inst.data_dropped[i] = true;
  }
  // Runs through Store::call, so a trap in the start function is also recorded in last_trap.
  if (d.start) {
    Extern start{ExternKind::kFunc, inst.funcs[*d.start]};
    auto r = store.call(start, {});
    if (!r) return r.error().wrap("start function trapped");
  }
  return handle;
}

}  // namespace velloquin::wasm
