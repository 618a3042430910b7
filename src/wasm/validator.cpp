// Module-level validation: everything outside function bodies.
#include <set>
#include <string>

#include "wasm/compiler.hpp"
#include "wasm/reader.hpp"

namespace velloquin::wasm {

using base::Error;
using base::Result;

// Simulates the operand stack by type over the expression bytes until the end opcode. For example,
// i32.const 1, i32.const 2, i32.add, end gives [i32, i32], then [i32], and returns i32.
Result<ValType> check_const_expr(const ModuleDesc& m, const ConstExpr& e,
                                 std::uint32_t visible_globals) {
  ByteReader r(e.code);
  std::vector<ValType> stack;
  for (;;) {
    std::uint8_t op = r.u8();
    // Immediates are read without checks. A truncated read is caught here at the next opcode read,
    // or reported as a missing end.
    if (!r.ok()) return Error("unexpected end of constant expression");
    switch (op) {
      case 0x0B:
        // End must leave exactly one value; zero or several values is a mismatch.
        if (stack.size() != 1) return Error("type mismatch in constant expression");
        return stack[0];
      case 0x41:
        r.var_s32();
        stack.push_back(ValType::kI32);
        break;
      case 0x42:
        r.var_s64();
        stack.push_back(ValType::kI64);
        break;
      case 0x43:
        r.skip(4);
        stack.push_back(ValType::kF32);
        break;
      case 0x44:
        r.skip(8);
        stack.push_back(ValType::kF64);
        break;
      case 0xD0:
        // Pushes the reference type named by the byte that follows ref.null.
        stack.push_back(static_cast<ValType>(r.u8()));
        break;
      // Handled as a vector constant: a LEB sub-opcode followed by 16 immediate bytes.
      case 0xFD:
        r.var_u32();
        r.skip(16);
        stack.push_back(ValType::kV128);
        break;
      case 0x6A:
      case 0x6B:
      case 0x6C:
      case 0x7C:
      case 0x7D:
      case 0x7E: {
        // 0x6A to 0x6C are the i32 add, sub and mul opcodes, and 0x7C to 0x7E the i64 ones. Both
        // operands must have that type; popping one leaves the result, which has the same type, in
        // place.
        const ValType t = op < 0x7C ? ValType::kI32 : ValType::kI64;
        if (stack.size() < 2 || stack[stack.size() - 1] != t || stack[stack.size() - 2] != t) {
          return Error("type mismatch in constant expression");
        }
        stack.pop_back();
        break;
      }
      case 0xD2: {
        std::uint32_t f = r.var_u32();
        // The bound counts imported and defined functions together.
        if (f >= m.func_types.size()) return Error("unknown function " + std::to_string(f));
        stack.push_back(ValType::kFuncRef);
        break;
      }
      case 0x23: {
        std::uint32_t g = r.var_u32();
        // Only globals below visible_globals may be read, and the index must also exist in the
        // module.
        if (g >= visible_globals || g >= m.globals.size()) {
          return Error("unknown global " + std::to_string(g));
        }
        // Mutable globals are never allowed in a constant expression.
        if (m.globals[g].mut) return Error("constant expression required");
        stack.push_back(m.globals[g].type);
        break;
      }
      default:
        return Error("constant expression required");
    }
  }
}

namespace {

// Both min and max must be at most `bound`, and min must not exceed max; with no max, only min is
// checked. For example, min 2 and max 1 fails.
Result<void> check_limits(const Limits& l, std::uint64_t bound, const char* what) {
  if (l.min > bound)
    return Error(std::string(what) + " size must be at most " + std::to_string(bound));
  if (l.max) {
    if (*l.max > bound)
      return Error(std::string(what) + " size must be at most " + std::to_string(bound));
    if (l.min > *l.max) return Error("size minimum must not be greater than maximum");
  }
  return base::ok();
}

Result<void> check_expr_type(const ModuleDesc& m, const ConstExpr& e, ValType want,
                             std::uint32_t visible) {
  auto t = check_const_expr(m, e, visible);
  if (!t) return t.error();
  if (*t != want) return Error("type mismatch in constant expression");
  return base::ok();
}

}  // namespace

Result<void> validate_module(const ModuleDesc& m, std::vector<bool>& declared_refs) {
  for (std::uint32_t t : m.func_types) {
    if (t >= m.types.size()) return Error("unknown type " + std::to_string(t));
  }
  for (const TableType& t : m.tables) {
    // A table may hold at most 2^32 - 1 elements.
    if (auto r = check_limits(t.limits, 0xFFFFFFFFull, "table"); !r) return r;
  }
  for (const MemoryType& mt : m.memories) {
    // Every failure from check_limits is reported with this one message.
    if (auto r = check_limits(mt.limits, kMaxPages, "memory"); !r) {
      return Error("memory size must be at most 65536 pages (4GiB)");
    }
  }

  // Functions that appear outside function bodies may be named by ref.func inside them.
  declared_refs.assign(m.func_types.size(), false);
  // Looks only at the first opcode: an expression that begins with ref.func marks that function.
  // Out-of-range indices are skipped here and rejected later by check_const_expr.
  auto mark_refs = [&](const ConstExpr& e) {
    ByteReader r(e.code);
    if (r.u8() == 0xD2) {
      std::uint32_t f = r.var_u32();
      if (r.ok() && f < declared_refs.size()) declared_refs[f] = true;
    }
  };
  for (const GlobalDef& g : m.global_defs) mark_refs(g.init);
  for (const ElemSegment& s : m.elems) {
    for (const ConstExpr& e : s.items) mark_refs(e);
  }
  // Exported functions also count as declared for ref.func.
  for (const Export& e : m.exports) {
    if (e.kind == ExternKind::kFunc && e.index < declared_refs.size())
      declared_refs[e.index] = true;
  }

  for (std::size_t i = 0; i < m.global_defs.size(); ++i) {
    const GlobalDef& g = m.global_defs[i];
    // Initialisers may read imported globals only. The error names the global's absolute index:
    // with two imports, the first defined global is "global 2".
    if (auto r = check_expr_type(m, g.init, g.type.type, m.num_imported_globals); !r) {
      return r.error().wrap("in global " + std::to_string(m.num_imported_globals + i));
    }
  }

  std::set<std::string> names;
  for (const Export& e : m.exports) {
    // Export names must be unique across all kinds; set insertion reports a duplicate.
    if (!names.insert(e.name).second) return Error("duplicate export name \"" + e.name + "\"");
    std::size_t bound = 0;
    switch (e.kind) {
      case ExternKind::kFunc:
        bound = m.func_types.size();
        break;
      case ExternKind::kTable:
        bound = m.tables.size();
        break;
      case ExternKind::kMemory:
        bound = m.memories.size();
        break;
      case ExternKind::kGlobal:
        bound = m.globals.size();
        break;
    }
    // Each kind has its own index space, bounded by that kind's count, imports included.
    if (e.index >= bound) {
      return Error(std::string("unknown ") + to_string(e.kind) + " " + std::to_string(e.index));
    }
  }

  // A start function must exist and take and return nothing.
  if (m.start) {
    if (*m.start >= m.func_types.size())
      return Error("unknown function " + std::to_string(*m.start));
    const FuncType& t = m.types[m.func_types[*m.start]];
    if (!t.params.empty() || !t.results.empty())
      return Error("start function must have type [] -> []");
  }

  // Segment offsets, like global initialisers, may read only imported globals.
  const std::uint32_t all_globals = m.num_imported_globals;
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& s = m.elems[i];
    auto where = "in element segment " + std::to_string(i);
    // Only active segments have a target table and an offset to check.
    if (s.mode == SegmentMode::kActive) {
      if (s.table >= m.tables.size())
        return Error("unknown table " + std::to_string(s.table)).wrap(where);
      if (m.tables[s.table].elem != s.type) return Error("type mismatch").wrap(where);
      if (auto r = check_expr_type(m, s.offset, ValType::kI32, all_globals); !r) {
        return r.error().wrap(where);
      }
    }
    // Items of every segment mode must match the segment's element type.
    for (const ConstExpr& e : s.items) {
      if (auto r = check_expr_type(m, e, s.type, all_globals); !r) return r.error().wrap(where);
    }
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& s = m.datas[i];
    // Passive data segments have no memory or offset to check.
    if (s.mode != SegmentMode::kActive) continue;
    auto where = "in data segment " + std::to_string(i);
    if (s.memory >= m.memories.size())
      return Error("unknown memory " + std::to_string(s.memory)).wrap(where);
    if (auto r = check_expr_type(m, s.offset, ValType::kI32, all_globals); !r) {
      return r.error().wrap(where);
    }
  }
  return base::ok();
}

}  // namespace velloquin::wasm
