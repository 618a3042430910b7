// The daemon's environment on Windows, where variable names are compared without regard to
// letter case ("Path" and "PATH" are one variable).
#include "platform/process.hpp"
#include "platform/win32.hpp"

namespace velloquin::platform {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    std::string entry = win32::narrow(e);
    // Entries such as "=C:=C:\work" are the shell's record of each drive's folder, not
    // variables: a name never starts with '='.
    const std::size_t eq = entry.find('=', 1);
    if (entry.starts_with('=') || eq == std::string::npos) continue;
    const std::string_view name(entry.data(), eq);
    bool drop = false;
    for (const auto& n : names) drop = drop || same_name(n, name);
    if (!drop) out.push_back(std::move(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace velloquin::platform
