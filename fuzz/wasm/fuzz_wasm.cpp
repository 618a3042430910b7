// Fuzz target: arbitrary bytes are decoded, validated and compiled; modules that pass are
// instantiated against made-up imports and every exported function is called under a small
// fuel budget and memory ceiling. Any crash, sanitizer report, hang or leak is a finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wasm/engine.hpp"
#include "wasm/runtime.hpp"

namespace {

using namespace velloquin::wasm;

const Engine& engine() {
  static const Engine e([] {
    EngineConfig c;
    c.consume_fuel = true;
    c.max_call_depth = 2000;
    c.max_stack_slots = 1u << 16;
    return c;
  }());
  return e;
}

// Satisfies every import with an object of the declared type.
void define_imports(const ModuleDesc& d, Store& store, Linker& linker) {
  for (const Import& im : d.imports) {
    switch (im.kind) {
      case ExternKind::kFunc:
        if (im.type_index < d.types.size()) {
          linker.define_func(im.module, im.name, d.types[im.type_index],
                             [](Caller&, std::span<const std::uint64_t>,
                                std::span<std::uint64_t> r) -> std::optional<Trap> {
                               for (auto& v : r) v = 0;
                               return std::nullopt;
                             });
        }
        break;
      case ExternKind::kGlobal:
        linker.define(im.module, im.name, store.create_global(im.global, Value{im.global.type, 0, 0}));
        break;
      case ExternKind::kTable:
        if (auto t = store.create_table(im.table, Value::null_ref(im.table.elem))) {
          linker.define(im.module, im.name, *t);
        }
        break;
      case ExternKind::kMemory:
        if (auto m = store.create_memory(im.memory)) linker.define(im.module, im.name, *m);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto module = Module::compile(engine(), std::span<const std::uint8_t>(data, size));
  if (!module) return 0;
  StoreLimits limits;
  limits.max_memory_bytes = 16u << 20;
  limits.max_table_elements = 100'000;
  Store store(engine(), limits);
  store.set_fuel(200'000);
  Linker linker;
  define_imports(module->impl().desc, store, linker);
  auto instance = linker.instantiate(store, *module);
  if (!instance) return 0;
  for (const ExportInfo& e : module->exports()) {
    if (e.kind != ExternKind::kFunc) continue;
    auto ext = (*instance)->get_export(e.name);
    auto type = store.function_type(*ext);
    std::vector<Value> args;
    for (ValType t : type->params) args.push_back(Value{t, 0});
    (void)store.call(*ext, args);
    store.set_fuel(200'000);
  }
  return 0;
}
