// How Windows would read a guest's path names (drives, devices, streams, short names), decided
// without asking the system.
#include "wasm/wasi/windows_names.hpp"

#include <array>
#include <cctype>

#include "wasm/wasi/context.hpp"

namespace velloquin::wasm::wasi::windows_names {
namespace {

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Windows opens a device for these whatever the extension ("nul.txt", "Com1.tar.gz") and
// ignores spaces before the extension ("CON .txt"). It also takes the superscript digits
// (U+00B9, U+00B2, U+00B3) as the digit of COM and LPT.
bool reserved_device(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kPlain) {
    if (same_letters(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!same_letters(prefix, "COM") && !same_letters(prefix, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Characters Windows refuses in a name (':' is handled as a stream separator before this).
bool reserved_character(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

// "NAME~N" or "NAME~N.EXT" with at most 8 and 3 characters: the shape of the second, short name
// Windows makes up for a long one. After the tilde NTFS writes digits ("PROGRA~1"), wine letters
// and digits ("LONG~F30"); a false match only costs the walk one more question.
bool short_name_shape(std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || base.size() > 8 ||
      tilde + 1 >= base.size()) {
    return false;
  }
  for (std::size_t i = tilde + 1; i < base.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(base[i]))) return false;
  }
  return dot == std::string_view::npos || name.size() - dot - 1 <= 3;
}

}  // namespace

Verdict component(std::string_view name) {
  if (name == "." || name == "..") return Verdict::kPlain;
  // A backslash separates components on Windows, so "a\..\..\x" would climb; a colon names a
  // drive ("C:") or a stream of a file ("name:stream", "name::$DATA").
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) {
    return Verdict::kEscape;
  }
  if (reserved_device(name)) return Verdict::kEscape;
  for (char c : name) {
    if (reserved_character(c)) return Verdict::kInvalid;
  }
  // Windows drops trailing dots and spaces, so "a." and "a " would be "a".
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return Verdict::kInvalid;
  return short_name_shape(name) ? Verdict::kMayBeShortName : Verdict::kPlain;
}

std::uint32_t path_errno(std::string_view path) {
  // "//server/share", "//./device" and "//?/C:/x": the UNC and device forms with forward slashes.
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') return kNotcapable;
  std::uint32_t error = kSuccess;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty()) {
      const Verdict v = component(name);
      if (v == Verdict::kEscape) return kNotcapable;  // an escape outweighs anything else
      if (v == Verdict::kInvalid) error = kInval;
    }
    start = end + 1;
  }
  return error;
}

}  // namespace velloquin::wasm::wasi::windows_names
