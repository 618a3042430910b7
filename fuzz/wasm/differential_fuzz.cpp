// Differential fuzz target: a module that compiles is run on the interpreter and on compiled
// machine code side by side, and the two must agree on everything a program can observe:
// whether instantiation works, each export's results or trap kind, the fuel left, the calls it
// makes to the host (with their arguments), its globals and its memory contents. Seed it with
// the core test suite's modules and `wasm-opt --translate-to-fuzz` output
// (fuzz/wasm/make-corpus builds such a corpus).
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "wasm/engine.hpp"
#include "wasm/runtime.hpp"

namespace {

using namespace velloquin::wasm;

// Two engines are built once per process with the same fuel, depth and stack limits, and only
// their tier differs. Any disagreement between them therefore comes from the tier.
const Engine& engine(Tier tier) {
  auto make = [](Tier t) {
    EngineConfig c;
    c.consume_fuel = true;
    c.max_call_depth = 1000;
    c.max_stack_slots = 1u << 16;
    c.tier = t;
    return c;
  };
  static const Engine interp(make(Tier::kInterpreter));
  static const Engine jit(make(Tier::kJit));
  // Any tier other than kJit gets the interpreter engine.
  return tier == Tier::kJit ? jit : interp;
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "tiers disagree: %s\n", what.c_str());
  // Aborting is what makes the fuzzer record this input as a crash.
  std::abort();
}

// same_value is declared ahead because same_vector calls it.
bool same_value(ValType t, std::uint64_t a, std::uint64_t b);

// A vector's lanes are not typed: each 32-bit lane may match as an f32 (NaN against NaN), or
// each half as an f64.
bool same_vector(std::uint64_t alo, std::uint64_t ahi, std::uint64_t blo, std::uint64_t bhi) {
  // Bitwise equality settles most cases without any per-lane interpretation.
  if (alo == blo && ahi == bhi) return true;
  auto half = [](std::uint64_t x, std::uint64_t y) {
    // A 64-bit half matches if it compares equal as an f64, or if both of its 32-bit parts compare
    // equal as f32. For example, a half holding two f32 NaNs with different payloads passes the
    // f32 test even though its bits differ.
    if (same_value(ValType::kF64, x, y)) return true;
    return same_value(ValType::kF32, x, y) && same_value(ValType::kF32, x >> 32, y >> 32);
  };
  return half(alo, blo) && half(ahi, bhi);
}

// NaN payloads are not specified beyond canonical/arithmetic, so any NaN matches any NaN.
bool same_value(ValType t, std::uint64_t a, std::uint64_t b) {
  // Only the low 32 bits count for f32, so whatever a tier leaves in the upper bits is ignored.
  if (t == ValType::kF32) {
    float x, y;
    auto xa = static_cast<std::uint32_t>(a), yb = static_cast<std::uint32_t>(b);
    std::memcpy(&x, &xa, 4);
    std::memcpy(&y, &yb, 4);
    if (std::isnan(x) && std::isnan(y)) return true;
    // Apart from the NaN case the comparison is exact on bits, so +0 and -0 differ.
    return xa == yb;
  }
  // A non-NaN f64 matches none of the checks below and reaches the exact comparison at the end.
  if (t == ValType::kF64) {
    double x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    if (std::isnan(x) && std::isnan(y)) return true;
  }
  // For i32 the upper 32 bits of either slot are ignored.
  if (t == ValType::kI32) return static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b);
  if (t == ValType::kFuncRef) return (a == 0) == (b == 0);  // addresses differ between stores
  // i64 values, non-NaN f64 values and every other type must be bitwise equal.
  return a == b;
}

// One tier's run of a module: store, imports that log what they are called with.
struct Side {
  // Each side gets its own store on its tier's engine, and both sides use the same limits.
  explicit Side(Tier tier) : store(engine(tier), limits()) {}
  static StoreLimits limits() {
    StoreLimits l;
    // The limits are a 4 MiB memory cap and 10,000 table elements.
    l.max_memory_bytes = 4u << 20;
    l.max_table_elements = 10'000;
    return l;
  }
  Store store;
  Linker linker;
  std::vector<std::uint64_t> host_log;
  // This is set only after instantiation succeeds, and compare_state dereferences it, so
  // compare_state must not be called before then.
  Instance* instance = nullptr;

  void define_imports(const ModuleDesc& d) {
    // Only function imports are numbered, with ids 1, 2 and so on in import order. Both sides walk
    // the same import list, so a given import gets the same id on each side.
    std::uint64_t n = 0;
    for (const Import& im : d.imports) {
      switch (im.kind) {
        case ExternKind::kFunc:
          // An import whose type index is out of range is left undefined.
          if (im.type_index < d.types.size()) {
            const FuncType type = d.types[im.type_index];
            const std::uint64_t id = ++n;
            linker.define_func(
                im.module, im.name, type,
                [this, id, type](Caller&, std::span<const std::uint64_t> args,
                                 std::span<std::uint64_t> r) -> std::optional<Trap> {
                  // Each call logs the import's id, then one normalised entry for each argument
                  // slot.
                  host_log.push_back(id);
                  // Vectors take two slots, logged as two 64-bit halves.
                  std::vector<ValType> slot_types;
                  for (ValType t : type.params) {
                    // A v128 parameter becomes two i64 slots. For example, params (i32, v128) give
                    // the slot types i32, i64, i64.
                    slot_types.push_back(t == ValType::kV128 ? ValType::kI64 : t);
                    if (t == ValType::kV128) slot_types.push_back(ValType::kI64);
                  }
                  for (std::size_t i = 0; i < args.size() && i < slot_types.size(); ++i) {
                    const ValType t = slot_types[i];
                    std::uint64_t v = args[i];
                    // Only the low 32 bits are logged for i32 and f32 slots, to match how
                    // same_value compares them.
                    if (t == ValType::kI32 || t == ValType::kF32) v &= 0xFFFFFFFFu;
                    // A funcref is logged only as null or non-null.
                    if (t == ValType::kFuncRef) v = v != 0;
                    if ((t == ValType::kF32 &&
                         std::isnan(std::bit_cast<float>(static_cast<std::uint32_t>(v)))) ||
                        (t == ValType::kF64 && std::isnan(std::bit_cast<double>(v)))) {
                      // Every NaN is logged as the same fixed value, so NaN payloads that differ
                      // between tiers do not show up as differing host calls.
                      v = 0x7FF8;
                    }
                    host_log.push_back(v);
                  }
                  // Results depend only on the id and the slot position. For example, import 2
                  // with two results returns 14 and 15.
                  for (std::size_t i = 0; i < r.size(); ++i) r[i] = id * 7 + i;
                  // Long runs end in a host trap, to compare those too.
                  if (host_log.size() > 64) return Trap{TrapKind::kHostError, "host", 0};
                  return std::nullopt;
                });
          }
          break;
        case ExternKind::kGlobal:
          // Imported globals start at zero.
          linker.define(im.module, im.name,
                        store.create_global(im.global, Value{im.global.type, 0, 0}));
          break;
        case ExternKind::kTable:
          // Imported tables are filled with null references. If create_table fails, the import
          // stays undefined.
          if (auto t = store.create_table(im.table, Value::null_ref(im.table.elem))) {
            linker.define(im.module, im.name, *t);
          }
          break;
        case ExternKind::kMemory:
          // Imported memories follow the same rule: if creation fails, the import stays undefined.
          if (auto m = store.create_memory(im.memory)) linker.define(im.module, im.name, *m);
          break;
      }
    }
  }
};

// The host log is checked first, then the fuel left, then each memory and each global. The first
// mismatch aborts the run.
void compare_state(Side& a, Side& b, const std::string& when) {
  if (a.host_log != b.host_log) finding("host calls differ " + when);
  // The optionals are compared as they are, so one side having fuel left and the other none also
  // counts as a mismatch. The message prints an absent value as 0.
  if (a.store.fuel_remaining() != b.store.fuel_remaining()) {
    finding("fuel left differs " + when + ": " +
            std::to_string(a.store.fuel_remaining().value_or(0)) + " vs " +
            std::to_string(b.store.fuel_remaining().value_or(0)));
  }
  InstanceData& da = a.instance->data();
  InstanceData& db = b.instance->data();
  // b's memories are read at the same index as a's.
  for (std::size_t i = 0; i < da.memories.size(); ++i) {
    const MemoryObj* ma = da.memories[i];
    const MemoryObj* mb = db.memories[i];
    if (ma->size != mb->size) finding("memory size differs " + when);
    // The sizes were checked first, so memcmp compares equal lengths. When it reports a
    // difference, the scan below stops at the first differing byte.
    if (ma->size && std::memcmp(ma->data, mb->data, ma->size) != 0) {
      std::size_t at = 0;
      while (ma->data[at] == mb->data[at]) ++at;
      finding("memory differs at byte " + std::to_string(at) + " " + when);
    }
  }
  for (std::size_t i = 0; i < da.globals.size(); ++i) {
    // A v128 global is compared on both halves. Every other global is compared through same_value
    // on its low word.
    const bool same =
        da.globals[i]->type.type == ValType::kV128
            ? same_vector(da.globals[i]->value, da.globals[i]->hi, db.globals[i]->value,
                          db.globals[i]->hi)
            : same_value(da.globals[i]->type.type, da.globals[i]->value, db.globals[i]->value);
    if (!same) {
      finding("global " + std::to_string(i) + " differs " + when);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto mi = Module::compile(engine(Tier::kInterpreter), bytes);
  auto mj = Module::compile(engine(Tier::kJit), bytes);
  // Both tiers must agree on whether the module compiles at all.
  if (bool(mi) != bool(mj)) finding("only one tier compiled the module");
  if (!mi) return 0;

  Side a(Tier::kInterpreter), b(Tier::kJit);
  // Each side's imports come from its own compiled description.
  a.define_imports(mi->impl().desc);
  b.define_imports(mj->impl().desc);
  // Any code that runs during instantiation uses up this fuel.
  a.store.set_fuel(100'000);
  b.store.set_fuel(100'000);
  auto ia = a.linker.instantiate(a.store, *mi);
  auto ib = b.linker.instantiate(b.store, *mj);
  if (bool(ia) != bool(ib)) finding("only one tier instantiated the module");
  if (!ia) {
    // When both sides fail to instantiate, only the kind of trap is compared.
    if (trap_kind(ia.error()) != trap_kind(ib.error())) finding("instantiation failed differently");
    return 0;
  }
  a.instance = *ia;
  b.instance = *ib;
  // This first check covers whatever instantiation wrote into memory, globals and the host log.
  compare_state(a, b, "after instantiation");

  // Arguments vary with the module so calls reach more paths than all-zero ones would.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
  // This is a xorshift step with shifts 13, 7 and 17. About a quarter of draws (those whose low
  // two bits are zero) return 0, so zero arguments still appear. The seed depends only on the
  // size, so the same input always gets the same arguments.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return (seed & 3) == 0 ? 0 : seed;
  };
  // The export names come from the interpreter's module and are looked up by name on both
  // instances.
  for (const ExportInfo& e : mi->exports()) {
    if (e.kind != ExternKind::kFunc) continue;
    auto ea = a.instance->get_export(e.name);
    auto eb = b.instance->get_export(e.name);
    auto type = a.store.function_type(*ea);
    std::vector<Value> args;
    for (ValType t : type->params) {
      // Reference parameters are always null. i32 and f32 values are cut to 32 bits, and a v128
      // draws a second value for its high half.
      std::uint64_t v = is_ref(t) ? 0 : next();
      if (t == ValType::kI32 || t == ValType::kF32) v &= 0xFFFFFFFFu;
      args.push_back(Value{t, v, t == ValType::kV128 ? next() : 0});
    }
    // Each export is called twice, first with the full budget and then with only 777 fuel. Memory,
    // globals and the host log carry over from one call to the next.
    for (std::uint64_t fuel : {100'000u, 777u}) {
      a.store.set_fuel(fuel);
      b.store.set_fuel(fuel);
      auto ra = a.store.call(*ea, args);
      auto rb = b.store.call(*eb, args);
      const std::string when = "after calling \"" + e.name + "\" with fuel " + std::to_string(fuel);
      // The message carries the error chain of the side that failed.
      if (bool(ra) != bool(rb)) {
        finding(
            (ra ? std::string("only the interpreter returned ") : "only compiled code returned ") +
            when + ": " + (ra ? rb.error().chain() : ra.error().chain()));
      }
      if (ra) {
        // Both result lists come from calling the same export, so they are read at the same
        // indexes.
        for (std::size_t i = 0; i < ra->size(); ++i) {
          const Value& x = (*ra)[i];
          const Value& y = (*rb)[i];
          const bool same = x.type == ValType::kV128 ? same_vector(x.bits, x.hi, y.bits, y.hi)
                                                     : same_value(x.type, x.bits, y.bits);
          if (!same) {
            finding("result " + std::to_string(i) + " differs " + when + ": " +
                    std::to_string(x.bits) + "/" + std::to_string(x.hi) + " vs " +
                    std::to_string(y.bits) + "/" + std::to_string(y.hi));
          }
        }
      } else if (trap_kind(ra.error()) != trap_kind(rb.error())) {
        finding("trap differs " + when + ": " + ra.error().chain() + " vs " + rb.error().chain());
      }
      // State is compared after every call, whether it returned or trapped.
      compare_state(a, b, when);
    }
  }
  return 0;
}
