// Thread names for debuggers and Process Explorer, where the system offers them.
#include <string>

#include <windows.h>

#include "platform/thread_name.hpp"

namespace velloquin::platform {

void name_this_thread(const char* name) {
  // SetThreadDescription came with Windows 10 1607: looked up, so older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // ASCII names
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace velloquin::platform
