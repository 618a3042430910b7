// Windows command-line quoting and environment blocks.
#include "platform/command_line.hpp"

#include <algorithm>

namespace velloquin::platform {
namespace {

// ASCII-only folding: bytes outside A–Z, UTF-8 included, compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive, as Windows treats variable names: "Path" and "PATH" are the same name.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// The name of a NAME=VALUE entry. Windows keeps per-drive folders as "=C:=C:\\dir": a leading
// "=" belongs to the name.
std::string_view name_of(std::string_view entry) {
  // The search starts after the first character, so "=C:=C:\dir" yields "=C:". An entry with no
  // later '=' yields an empty name, which windows_environment_block drops.
  const auto eq = entry.find('=', 1);
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

}  // namespace

// A non-empty argument without whitespace or quotes passes unchanged. Otherwise it is wrapped, so
// a"b becomes "a\"b" and a\"b becomes "a\\\"b".
std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote escape it, so each is doubled and the quote gets one more.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, too.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote_windows_argument(program);
  for (const std::string& arg : args) {
    line.push_back(' ');
    line += quote_windows_argument(arg);
  }
  return line;
}

// A later entry with the same name, in any case, replaces the earlier one in place, in its own
// spelling. Entries are then sorted case-insensitively by name. For example, {"b=1","A=2","B=3"}
// becomes "A=2\0B=3\0\0".
std::string windows_environment_block(const std::vector<std::string>& env) {
  std::vector<std::string> entries;
  for (const std::string& entry : env) {
    const std::string_view name = name_of(entry);
    // An embedded NUL would end the entry early inside the block.
    if (name.empty() || entry.find('\0') != std::string::npos) continue;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const std::string& e) { return same_name(name_of(e), name); });
    if (same != entries.end()) {
      *same = entry;
    } else {
      entries.push_back(entry);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    const std::string_view x = name_of(a), y = name_of(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](char p, char q) { return lower(p) < lower(q); });
  });
  std::string block;
  for (const std::string& e : entries) {
    block += e;
    block.push_back('\0');
  }
  if (entries.empty()) block.push_back('\0');  // an empty block is two NULs
  block.push_back('\0');
  return block;
}

// The last match wins, as in the block. A missing or nameless variable gives an empty string,
// which resolve_program treats as unset.
std::string windows_env_value(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    if (same_name(name_of(entry), name)) value = entry.substr(name_of(entry).size() + 1);
  }
  return value;
}

}  // namespace velloquin::platform
