// Converting the official core test scripts with wast2json into the build folder, with the
// workarounds for the scripts wast2json 1.0.32 cannot read. Shared by the test itself and by the
// host tool that converts them ahead of a cross-built test (which cannot run wast2json).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>

namespace velloquin::wasm::spec {

namespace fs = std::filesystem;

// Scripts that wast2json 1.0.32 cannot convert (the suite's README lists them). Most of them
// convert after a rewrite that keeps their meaning, done on a copy in the build folder.
struct Workaround {
  std::string reason;
  std::function<std::string(const std::string&)> rewrite;  // empty: the script is skipped
};

// Writes the table index 0 where the text leaves it out: (table.get (...)) -> (table.get 0 (...)).
inline std::string explicit_table_index(const std::string& text) {
  static const std::regex kBare(R"(\b(table\.(get|set|size|grow|fill))(?=\s*[()]))");
  return std::regex_replace(text, kBare, "$1 0");
}

inline const std::map<std::string, Workaround> kUnconvertible = {
    {"comments", {"wast2json 1.0.32 aborts on its top-level (module quote ...) newline tests", {}}},
    {"if",
     {"wast2json 1.0.32 rejects a folded if whose condition is two instructions",
      [](const std::string& text) {
        std::string out = text;
        const std::string from = "(if (i32.const 1) (i32.eqz) (then) (else))";
        if (auto at = out.find(from); at != std::string::npos) {
          out.replace(at, from.size(), "(if (i32.eqz (i32.const 1)) (then) (else))");
        }
        return out;
      }}},
    {"table_fill", {"wast2json 1.0.32 needs an explicit table index", explicit_table_index}},
    {"table_get", {"wast2json 1.0.32 needs an explicit table index", explicit_table_index}},
    {"table_grow", {"wast2json 1.0.32 needs an explicit table index", explicit_table_index}},
    {"table_set", {"wast2json 1.0.32 needs an explicit table index", explicit_table_index}},
    {"table_size", {"wast2json 1.0.32 needs an explicit table index", explicit_table_index}},
};

// Converts `wast` into `json` with the program `wast2json`; true on success.
inline bool convert(const std::string& wast2json, const fs::path& wast, const fs::path& json,
                    const fs::path& log) {
  const std::string cmd = wast2json + " '" + wast.string() + "' -o '" + json.string() + "' > '" +
                          log.string() + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// What preparing one script came to.
struct Prepared {
  enum Kind { kReady, kSkipped, kFailed } kind = kFailed;
  std::string message;  // why it was skipped or failed, or how it was converted
};

// Converts the script `name` of `suite` into `out`/`name`.json, through a rewritten copy where
// the table above says so. A cross-built test reads what the host tool left: `out`/skipped or
// `out`/failed hold the message when the script has no json.
inline Prepared prepare(const std::string& wast2json, const fs::path& suite,
                        const std::string& name, const fs::path& out) {
  fs::create_directories(out);
  const fs::path json = out / (name + ".json");
  const fs::path log = out / "wast2json.log";
  const fs::path original = suite / (name + ".wast");
  if (convert(wast2json, original, json, log)) return {Prepared::kReady, ""};
  auto it = kUnconvertible.find(name);
  if (it == kUnconvertible.end()) {
    return {Prepared::kFailed,
            "wast2json could not convert " + name + ".wast; see " + log.string()};
  }
  if (!it->second.rewrite) return {Prepared::kSkipped, it->second.reason};
  std::ifstream in(original);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path copy = out / (name + ".rewritten.wast");
  std::ofstream(copy) << it->second.rewrite(text);
  if (!convert(wast2json, copy, json, log)) {
    return {Prepared::kFailed, "the rewritten copy did not convert either; see " + log.string()};
  }
  return {Prepared::kReady, "converted from a rewritten copy (" + it->second.reason + ")"};
}

}  // namespace velloquin::wasm::spec
