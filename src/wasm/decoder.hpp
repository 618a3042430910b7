// Binary decoder: bytes to a module description. Checks structure and every count against
// limits; type checking of function bodies happens later, in the validator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "wasm/types.hpp"

namespace velloquin::wasm {

// Hard caps on what a module may declare. They bound every allocation made while decoding,
// whatever the input claims.
struct DecodeLimits {
  std::uint64_t max_module_bytes = 256u << 20;
  std::uint32_t max_types = 100'000;
  std::uint32_t max_functions = 1'000'000;
  std::uint32_t max_imports = 100'000;
  std::uint32_t max_exports = 100'000;
  std::uint32_t max_globals = 1'000'000;
  std::uint32_t max_data_segments = 100'000;
  std::uint32_t max_elem_segments = 100'000;
  std::uint32_t max_elem_items = 10'000'000;
  std::uint32_t max_params = 1000;
  std::uint32_t max_results = 1000;
  std::uint32_t max_locals = 50'000;
  std::uint32_t max_function_bytes = 7'654'321;
  std::uint32_t max_br_table_targets = 65'520;
  std::uint64_t max_table_elements = 10'000'000;
};

// A constant expression, kept as its instruction bytes (including the final `end`).
struct ConstExpr {
  std::vector<std::uint8_t> code;
};

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  std::uint32_t type_index = 0;  // functions
  TableType table;
  MemoryType memory;
  GlobalType global;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  std::uint32_t index = 0;
};

struct GlobalDef {
  GlobalType type;
  ConstExpr init;
};

enum class SegmentMode : std::uint8_t { kActive, kPassive, kDeclarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::kActive;
  ValType type = ValType::kFuncRef;
  std::uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;  // every item as an expression (function indices become ref.func)
};

struct DataSegment {
  SegmentMode mode = SegmentMode::kActive;
  std::uint32_t memory = 0;
  ConstExpr offset;
  std::vector<std::uint8_t> bytes;
};

struct FunctionBody {
  std::vector<ValType> locals;   // declared locals, expanded (without the parameters)
  std::uint32_t code_begin = 0;  // byte offsets of the instructions in the module binary
  std::uint32_t code_end = 0;
};

// Everything a binary module declares, in index spaces with imports first.
struct ModuleDesc {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<std::uint32_t> func_types;  // type index per function, imported ones first
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<GlobalType> globals;
  std::vector<GlobalDef> global_defs;  // defined globals only
  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::optional<std::uint32_t> data_count;
  std::vector<FunctionBody> bodies;
  std::uint32_t num_imported_funcs = 0;
  std::uint32_t num_imported_tables = 0;
  std::uint32_t num_imported_memories = 0;
  std::uint32_t num_imported_globals = 0;
  std::vector<std::uint8_t> bytes;  // the binary, so bodies can be read later
};

// Decodes a binary module. Errors name the byte offset where decoding stopped.
base::Result<ModuleDesc> decode_module(std::span<const std::uint8_t> bytes,
                                       const DecodeLimits& limits = {});

}  // namespace velloquin::wasm
