// Binary decoder: sections in order, each count checked against limits and against the bytes
// left, so a hostile count can never drive a large allocation.
#include "wasm/decoder.hpp"

#include <utility>

#include "wasm/reader.hpp"

namespace velloquin::wasm {
namespace {

using base::Error;
using base::Result;

// Decodes each multi-byte sequence rather than only checking its shape. The lead byte gives the
// continuation count n and its payload bits, then every continuation byte must have the form
// 10xxxxxx. Bytes below 0x80 pass alone, and any other lead byte fails.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The `i + k >= s.size()` test rejects a sequence cut short by the end of the span. Example:
      // C3 A9 gives n=1 and cp=3, then (3<<6)|0x29 = 0xE9, which passes the checks below, and i
      // advances by 2.
      if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // Rejects overlong forms: C0 80 decodes to 0 with n=1, which is below 0x80, so it fails even
    // though its bytes are well formed.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    // Code points above U+10FFFF and UTF-16 surrogate values are not valid in UTF-8 even when
    // correctly encoded.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, const DecodeLimits& limits)
      : in_(bytes), limits_(limits) {}

  Result<ModuleDesc> run();

 private:
  // Reads a count for a vector whose elements take at least `min_elem_bytes` each.
  std::uint32_t count(ByteReader& r, std::uint32_t limit, const char* what,
                      std::size_t min_elem_bytes = 1) {
    // Returning 0 on every failure makes the caller's loop run zero times, so callers need no
    // separate error branch.
    std::uint32_t n = r.var_u32();
    if (!r.ok()) return 0;
    if (n > limit) {
      r.fail(std::string("too many ") + what);
      return 0;
    }
    // The product is taken in 64 bits so it cannot wrap. Example: 1,000,000 types at 3 bytes
    // minimum need 3,000,000 bytes left in the section; otherwise the count is rejected before any
    // reserve sees it.
    if (static_cast<std::uint64_t>(n) * min_elem_bytes > r.remaining()) {
      r.fail(std::string("unexpected end: ") + what + " count exceeds the section");
      return 0;
    }
    return n;
  }

  std::string name(ByteReader& r) {
    std::uint32_t len = r.var_u32();
    if (!r.ok()) return {};
    // The length is checked against the bytes left before `take`, so a huge length fails instead
    // of being read.
    if (len > r.remaining()) {
      r.fail("unexpected end: length out of bounds");
      return {};
    }
    auto s = r.take(len);
    if (!valid_utf8(s)) {
      r.fail("malformed UTF-8 encoding");
      return {};
    }
    return std::string(s.begin(), s.end());
  }

  ValType val_type(ByteReader& r) {
    std::uint8_t b = r.u8();
    switch (b) {
      case 0x7F:
      case 0x7E:
      case 0x7D:
      case 0x7C:
      case 0x7B:
      case 0x70:
      case 0x6F:
        // The accepted bytes map directly onto ValType values by cast, so ValType must keep these
        // byte values.
        return static_cast<ValType>(b);
      default:
        // Only records an error when the reader has not already failed, so the first error and its
        // offset are kept. kI32 is returned only so the caller has a value while the reader is in
        // the failed state.
        if (r.ok()) r.fail("malformed value type");
        return ValType::kI32;
    }
  }

  ValType ref_type(ByteReader& r) {
    std::uint8_t b = r.u8();
    // Only the two reference type bytes are accepted here; numeric types fail, unlike in val_type.
    if (b == 0x70 || b == 0x6F) return static_cast<ValType>(b);
    if (r.ok()) r.fail("malformed reference type");
    return ValType::kFuncRef;
  }

  Limits limits(ByteReader& r, bool is_memory) {
    Limits l;
    std::uint8_t flags = r.u8();
    // Flags 0 means min only and 1 means min and max. For memories, values 2–3 and 4–7 get
    // messages naming the unsupported feature. On failure a default Limits is returned and the
    // reader is left failed.
    if (flags > 1) {
      if (is_memory && flags <= 3) {
        r.fail("shared memory is not supported (the module uses the threads feature)");
      } else if (is_memory && flags <= 7) {
        r.fail("64-bit memory is not supported (the module uses the memory64 feature)");
      } else {
        r.fail("integer too large: malformed limits flags");
      }
      return l;
    }
    l.min = r.var_u32();
    if (flags & 1) l.max = r.var_u32();
    return l;
  }

  TableType table_type(ByteReader& r) {
    TableType t;
    t.elem = ref_type(r);
    t.limits = limits(r, false);
    return t;
  }

  GlobalType global_type(ByteReader& r) {
    GlobalType g;
    g.type = val_type(r);
    std::uint8_t m = r.u8();
    // Mutability must be 0 or 1; `mut` is still set from the raw byte, but the reader is failed
    // when the byte is anything else.
    if (m > 1 && r.ok()) r.fail("malformed mutability");
    g.mut = m == 1;
    return g;
  }

  // Copies a constant expression up to and including its `end`. Only the instructions that
  // may appear in one are understood; anything else is rejected here.
  ConstExpr const_expr(ByteReader& r) {
    ConstExpr e;
    // The start offset is kept so the slice taken at the terminator covers the whole expression,
    // ending byte included.
    std::size_t start = r.pos();
    for (;;) {
      std::uint8_t op = r.u8();
      if (!r.ok()) return e;
      switch (op) {
        case 0x0B: {
          auto s = r.slice(start, r.pos());
          e.code.assign(s.begin(), s.end());
          return e;
        }
        // Each accepted opcode's immediate is read and discarded only to move the reader to the
        // next opcode; its value is not checked here.
        case 0x41:
          r.var_s32();
          break;
        case 0x42:
          r.var_s64();
          break;
        case 0x43:
          r.skip(4);
          break;
        case 0x44:
          r.skip(8);
          break;
        case 0x23:
        case 0xD2:
          r.var_u32();
          break;
        case 0xD0:
          ref_type(r);
          break;
        // These six opcodes carry no immediate, so they need no read.
        case 0x6A:  // extended constant expressions: integer add, sub and mul
        case 0x6B:
        case 0x6C:
        case 0x7C:
        case 0x7D:
        case 0x7E:
          break;
        case 0xFD:
          // After the 0xFD prefix, only sub-opcode 12 is accepted, followed by a fixed 16-byte
          // immediate.
          if (r.var_u32() != 12) {
            if (r.ok()) r.fail("constant expression required");
            return e;
          }
          r.skip(16);
          break;
        default:
          r.fail("constant expression required");
          return e;
      }
      // Bounds what evaluation may have to hold; real initialisers are a few instructions.
      if (r.pos() - start > 4096) {
        r.fail("constant expression too long");
        return e;
      }
    }
  }

  void type_section(ByteReader& r);
  void import_section(ByteReader& r);
  void function_section(ByteReader& r);
  void table_section(ByteReader& r);
  void memory_section(ByteReader& r);
  void global_section(ByteReader& r);
  void export_section(ByteReader& r);
  void start_section(ByteReader& r);
  void elem_section(ByteReader& r);
  void code_section(ByteReader& r);
  void data_section(ByteReader& r);

  ByteReader in_;
  // The module offset where the current section's payload starts. Nested readers add it so error
  // offsets and body offsets refer to the whole module.
  std::size_t section_base_ = 0;
  const DecodeLimits& limits_;
  ModuleDesc m_;
  // Body count promised by the function section; code_section and run compare against it.
  std::uint32_t declared_functions_ = 0;
  // Lets run detect a function section with entries but no code section at all.
  bool saw_code_section_ = false;
};

void Decoder::type_section(ByteReader& r) {
  // Three bytes is the smallest type entry: the form byte plus two empty counts.
  std::uint32_t n = count(r, limits_.max_types, "types", 3);
  m_.types.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::uint8_t form = r.u8();
    if (form != 0x60) {
      r.fail("malformed function type: expected 0x60");
      return;
    }
    FuncType t;
    std::uint32_t np = count(r, limits_.max_params, "parameters");
    for (std::uint32_t k = 0; k < np && r.ok(); ++k) t.params.push_back(val_type(r));
    std::uint32_t nr = count(r, limits_.max_results, "results");
    for (std::uint32_t k = 0; k < nr && r.ok(); ++k) t.results.push_back(val_type(r));
    m_.types.push_back(std::move(t));
  }
}

void Decoder::import_section(ByteReader& r) {
  // Imports are appended to the same vectors that defined functions, tables, memories and globals
  // use later. Because the import section must come first, imported entries take the lowest
  // indices of each space.
  std::uint32_t n = count(r, limits_.max_imports, "imports", 4);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    Import im;
    im.module = name(r);
    im.name = name(r);
    std::uint8_t kind = r.u8();
    switch (kind) {
      case 0x00:
        im.kind = ExternKind::kFunc;
        im.type_index = r.var_u32();
        m_.func_types.push_back(im.type_index);
        ++m_.num_imported_funcs;
        break;
      case 0x01:
        im.kind = ExternKind::kTable;
        im.table = table_type(r);
        m_.tables.push_back(im.table);
        ++m_.num_imported_tables;
        break;
      case 0x02:
        im.kind = ExternKind::kMemory;
        im.memory.limits = limits(r, true);
        m_.memories.push_back(im.memory);
        ++m_.num_imported_memories;
        break;
      case 0x03:
        im.kind = ExternKind::kGlobal;
        im.global = global_type(r);
        m_.globals.push_back(im.global);
        ++m_.num_imported_globals;
        break;
      default:
        if (r.ok()) r.fail("malformed import kind");
        return;
    }
    // Checked after every import so that the combined function and global counts stay under the
    // limits even though the import count has its own cap.
    if (m_.func_types.size() > limits_.max_functions || m_.globals.size() > limits_.max_globals) {
      r.fail("too many imports");
      return;
    }
    m_.imports.push_back(std::move(im));
  }
}

void Decoder::function_section(ByteReader& r) {
  std::uint32_t n = count(r, limits_.max_functions, "functions");
  // The function limit covers imported and defined functions together; `size()` is a size_t, so
  // the sum does not wrap.
  if (m_.func_types.size() + n > limits_.max_functions) {
    r.fail("too many functions");
    return;
  }
  // Saved before the index loop; code_section requires exactly this many bodies.
  declared_functions_ = n;
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) m_.func_types.push_back(r.var_u32());
}

void Decoder::table_section(ByteReader& r) {
  // Tables and memories use a fixed cap instead of a DecodeLimits field.
  std::uint32_t n = count(r, 100'000, "tables", 3);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) m_.tables.push_back(table_type(r));
}

void Decoder::memory_section(ByteReader& r) {
  std::uint32_t n = count(r, 100'000, "memories", 2);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    MemoryType mt;
    mt.limits = limits(r, true);
    m_.memories.push_back(mt);
  }
}

void Decoder::global_section(ByteReader& r) {
  std::uint32_t n = count(r, limits_.max_globals, "globals", 3);
  // Like functions, the global limit counts imported globals too.
  if (m_.globals.size() + n > limits_.max_globals) {
    r.fail("too many globals");
    return;
  }
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    GlobalDef g;
    g.type = global_type(r);
    g.init = const_expr(r);
    // The type also goes into `globals` so imported and defined globals share one index space. The
    // definitions, with their initialisers, are kept separately in `global_defs`.
    m_.globals.push_back(g.type);
    m_.global_defs.push_back(std::move(g));
  }
}

void Decoder::export_section(ByteReader& r) {
  std::uint32_t n = count(r, limits_.max_exports, "exports", 3);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    Export e;
    e.name = name(r);
    std::uint8_t kind = r.u8();
    // Kinds 0–3 are cast directly to ExternKind; anything larger fails.
    if (kind > 3) {
      if (r.ok()) r.fail("malformed export kind");
      return;
    }
    e.kind = static_cast<ExternKind>(kind);
    e.index = r.var_u32();
    m_.exports.push_back(std::move(e));
  }
}

// Only the index is read here; it is not checked against the function count.
void Decoder::start_section(ByteReader& r) { m_.start = r.var_u32(); }

void Decoder::elem_section(ByteReader& r) {
  std::uint32_t n = count(r, limits_.max_elem_segments, "element segments", 2);
  // The item total across all segments is accumulated in 64 bits and checked against the same
  // limit that caps each segment's count.
  std::uint64_t total_items = 0;
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    ElemSegment s;
    std::uint32_t flags = r.var_u32();
    if (flags > 7) {
      if (r.ok()) r.fail("malformed elements segment kind");
      return;
    }
    // Bit 0 marks a passive or declarative segment. Bit 1 means an explicit table index when
    // active, and declarative when not active. Bit 2 means items are constant expressions rather
    // than bare function indices.
    bool passive_or_decl = flags & 1;
    bool explicit_table = flags & 2;
    bool uses_exprs = flags & 4;
    if (!passive_or_decl) {
      s.mode = SegmentMode::kActive;
      if (explicit_table) s.table = r.var_u32();
      s.offset = const_expr(r);
    } else {
      s.mode = explicit_table ? SegmentMode::kDeclarative : SegmentMode::kPassive;
    }
    // The element type or element kind byte is present only when bit 0 or bit 1 is set. Flags 0
    // and 4 carry neither byte.
    if (passive_or_decl || explicit_table) {
      if (uses_exprs) {
        s.type = ref_type(r);
      } else {
        std::uint8_t kind = r.u8();
        if (kind != 0x00 && r.ok()) r.fail("malformed element kind");
      }
    }
    std::uint32_t items = count(r, limits_.max_elem_items, "element items");
    total_items += items;
    if (total_items > limits_.max_elem_items) {
      r.fail("too many element items");
      return;
    }
    s.items.reserve(items);
    for (std::uint32_t k = 0; k < items && r.ok(); ++k) {
      if (uses_exprs) {
        s.items.push_back(const_expr(r));
      } else {
        // Bare indices are wrapped into the same form `uses_exprs` items take, so later stages
        // handle one item shape. Example: 300 gives 0x2C|0x80 = 0xAC, then 0x02, so the item is D2
        // AC 02 0B.
        std::uint32_t f = r.var_u32();
        ConstExpr e;
        e.code.push_back(0xD2);
        do {  // re-encode the index as LEB128 so every item is a constant expression
          std::uint8_t b = f & 0x7F;
          f >>= 7;
          e.code.push_back(static_cast<std::uint8_t>(b | (f ? 0x80 : 0)));
        } while (f);
        e.code.push_back(0x0B);
        s.items.push_back(std::move(e));
      }
    }
    m_.elems.push_back(std::move(s));
  }
}

void Decoder::code_section(ByteReader& r) {
  saw_code_section_ = true;
  std::uint32_t n = count(r, limits_.max_functions, "function bodies", 2);
  // The count must match the function section exactly. A code section with entries but no function
  // section fails here because declared_functions_ is 0.
  if (n != declared_functions_) {
    r.fail("function and code section have inconsistent lengths");
    return;
  }
  m_.bodies.reserve(n);
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    std::uint32_t size = r.var_u32();
    if (!r.ok()) return;
    if (size > limits_.max_function_bytes) {
      r.fail("function body too large");
      return;
    }
    if (size > r.remaining()) {
      r.fail("unexpected end of section or function");
      return;
    }
    std::size_t body_start = r.pos();
    auto body_bytes = r.take(size);
    // The body gets its own reader bounded to `size`, so a local declaration running past the body
    // fails instead of reading the next body. Its base offset keeps error positions module-wide.
    ByteReader b(body_bytes, section_base_ + body_start);
    FunctionBody fb;
    std::uint32_t groups = count(b, limits_.max_locals, "local declarations", 2);
    std::uint64_t total = 0;
    std::vector<std::pair<std::uint32_t, ValType>> decls;
    for (std::uint32_t g = 0; g < groups && b.ok(); ++g) {
      std::uint32_t c = b.var_u32();
      total += c;
      // The running total is kept in 64 bits and checked before any locals are expanded, so the
      // insert below never exceeds max_locals.
      if (total > limits_.max_locals) {
        b.fail("too many locals");
        break;
      }
      decls.emplace_back(c, val_type(b));
    }
    if (!b.ok()) {
      // Copies the body reader's error into the section reader so run reports it.
      r.fail(b.error());
      return;
    }
    for (auto& [c, t] : decls) fb.locals.insert(fb.locals.end(), c, t);
    // code_begin and code_end are absolute offsets into the module bytes that decode_module stores
    // in the result.
    fb.code_begin = static_cast<std::uint32_t>(section_base_ + body_start + b.pos());
    fb.code_end = static_cast<std::uint32_t>(section_base_ + body_start + size);
    m_.bodies.push_back(std::move(fb));
  }
}

void Decoder::data_section(ByteReader& r) {
  std::uint32_t n = count(r, limits_.max_data_segments, "data segments", 2);
  // Checked only when a data count section was present; run repeats the check to catch a data
  // count with no data section.
  if (m_.data_count && *m_.data_count != n) {
    r.fail("data count and data section have inconsistent lengths");
    return;
  }
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    DataSegment s;
    std::uint32_t flags = r.var_u32();
    if (flags > 2) {
      if (r.ok()) r.fail("malformed data segment kind");
      return;
    }
    // Flag 0 is an active segment on the default memory, 1 is passive, and 2 is active with an
    // explicit memory index read first.
    if (flags == 1) {
      s.mode = SegmentMode::kPassive;
    } else {
      if (flags == 2) s.memory = r.var_u32();
      s.offset = const_expr(r);
    }
    std::uint32_t len = r.var_u32();
    if (!r.ok()) return;
    // As with names, the length is checked against the remaining bytes before taking them.
    if (len > r.remaining()) {
      r.fail("unexpected end of section or function");
      return;
    }
    auto b = r.take(len);
    s.bytes.assign(b.begin(), b.end());
    m_.datas.push_back(std::move(s));
  }
}

Result<ModuleDesc> Decoder::run() {
  // The overall size cap is checked before any byte is read.
  if (in_.remaining() > limits_.max_module_bytes) return Error("module too large");
  std::uint32_t magic = in_.u32_fixed();
  if (!in_.ok() || magic != 0x6D736100) return Error("magic header not detected");
  std::uint32_t version = in_.u32_fixed();
  if (!in_.ok()) return Error("unexpected end: unknown binary version");
  if (version != 1) return Error("unknown binary version");

  // Section order is enforced by requiring strictly increasing positions from order_of, so a
  // repeated section also fails.
  int last_order = 0;
  // Section ids in their required order; the data count section sits between elements and code.
  auto order_of = [](std::uint8_t id) -> int {
    switch (id) {
      case 1:
        return 1;
      case 2:
        return 2;
      case 3:
        return 3;
      case 4:
        return 4;
      case 5:
        return 5;
      case 6:
        return 6;
      case 7:
        return 7;
      case 8:
        return 8;
      case 9:
        return 9;
      // The data count section has id 12 but is ordered between elements (9) and code (10).
      case 12:
        return 10;
      case 10:
        return 11;
      case 11:
        return 12;
      default:
        return -1;
    }
  };
  while (!in_.at_end() && in_.ok()) {
    std::uint8_t id = in_.u8();
    std::uint32_t size = in_.var_u32();
    if (!in_.ok()) break;
    if (size > in_.remaining()) {
      in_.fail("unexpected end: section size out of bounds");
      break;
    }
    section_base_ = in_.pos();
    // Each section gets a reader bounded to its declared size, so a section handler cannot consume
    // the next section's bytes.
    ByteReader r(in_.take(size), section_base_);
    // Custom sections skip the order check entirely, so they may appear anywhere and any number of
    // times.
    if (id == 0) {
      name(r);  // custom section: only its name is checked
      if (!r.ok()) {
        in_.fail(r.error());
        break;
      }
      continue;
    }
    int order = order_of(id);
    // Id 13 is tested before the `order < 0` check so it gets a message naming the feature instead
    // of "malformed section id".
    if (id == 13) {
      in_.fail("tag section is not supported (the module uses the exception-handling feature)");
      break;
    }
    if (order < 0) {
      in_.fail("malformed section id");
      break;
    }
    if (order <= last_order) {
      in_.fail("unexpected content after last section (section out of order or repeated)");
      break;
    }
    last_order = order;
    switch (id) {
      case 1:
        type_section(r);
        break;
      case 2:
        import_section(r);
        break;
      case 3:
        function_section(r);
        break;
      case 4:
        table_section(r);
        break;
      case 5:
        memory_section(r);
        break;
      case 6:
        global_section(r);
        break;
      case 7:
        export_section(r);
        break;
      case 8:
        start_section(r);
        break;
      case 9:
        elem_section(r);
        break;
      case 12:
        m_.data_count = r.var_u32();
        break;
      case 10:
        code_section(r);
        break;
      case 11:
        data_section(r);
        break;
      default:
        break;
    }
    // Every handler must consume its section exactly; leftover bytes are an error even when the
    // content parsed.
    if (r.ok() && !r.at_end()) r.fail("section size mismatch");
    if (!r.ok()) {
      return Error(r.error() + " at byte " + std::to_string(r.error_offset()));
    }
  }
  if (!in_.ok()) {
    return Error(in_.error() + " at byte " + std::to_string(in_.error_offset()));
  }
  // A function section with entries but no code section never reaches code_section's count check,
  // so it is caught here.
  if (declared_functions_ != 0 && !saw_code_section_) {
    return Error("function and code section have inconsistent lengths");
  }
  // This catches a data count section with a nonzero count when no data section follows.
  if (m_.data_count && *m_.data_count != m_.datas.size()) {
    return Error("data count and data section have inconsistent lengths");
  }
  return std::move(m_);
}

}  // namespace

Result<ModuleDesc> decode_module(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  Decoder d(bytes, limits);
  auto r = d.run();
  if (!r) return r.error().wrap("failed to decode module");
  // Keeps a copy of the input so the code_begin and code_end offsets in each body can be resolved
  // against it later.
  r->bytes.assign(bytes.begin(), bytes.end());
  return r;
}

}  // namespace velloquin::wasm
