// Arguments and variables on Windows: read as UTF-16 from the system, converted once, here.
#include <cctype>
#include <cwchar>
#include <utility>

#include <stdlib.h>

#include "platform/arguments.hpp"
#include "platform/win32.hpp"

// After the system's own header, which win32.hpp brings in.
#include <shellapi.h>  // NOLINT(llvm-include-order)

namespace velloquin::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) ::LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);  // as the C runtime gave them
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

void use_utf8_environment(std::string_view prefix) {
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return;
  std::vector<std::pair<std::string, std::string>> found;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::string text = win32::narrow(entry);
    const auto equals = text.find('=', 1);  // "=C:=C:\" and the like start with '='
    if (equals == std::string::npos || equals < prefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size() && match; ++i) {
      match = std::toupper(static_cast<unsigned char>(text[i])) ==
              std::toupper(static_cast<unsigned char>(prefix[i]));
    }
    if (match) found.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : found) {
    // Only the C runtime's narrow copy matters here: the daemon's children get environments
    // built from UTF-16 text, without these variables.
    ::_putenv_s(name.c_str(), value.c_str());
  }
}

}  // namespace velloquin::platform
