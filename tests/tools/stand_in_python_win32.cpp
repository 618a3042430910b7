// Stands in for a Windows Python in the daemon's whole-program tests under wine, where no real
// one can be installed. It answers the daemon's interpreter probe, and runs a "script" whose
// first line names what to do:
//   output TEXT    writes TEXT to VELLOQUIN_OUTPUT_PATH and prints "wrote" (exit 0)
//   tree           starts a copy of itself that waits forever, prints "grandchild PID", waits
// A copy started with --wait waits forever. Nothing else is understood (exit 2).
#include <cstdio>
#include <fstream>
#include <string>

#include <windows.h>

namespace {

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

[[noreturn]] void wait_forever() {
  for (;;) Sleep(INFINITE);
}

int start_waiting_copy() {
  std::wstring command = L"\"" + own_path() + L"\" --wait";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    std::fprintf(stderr, "could not start the grandchild: %lu\n", GetLastError());
    return 1;
  }
  std::printf("grandchild %lu\n", pi.dwProcessId);
  std::fflush(stdout);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  wait_forever();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--wait") wait_forever();
  if (argc >= 3 && std::wstring(argv[1]) == L"-c") {
    // The probe asks for the executable, the version and NumPy's version, a line each.
    std::printf("%s\n3.11.9\n1.26.4\n", narrow(own_path()).c_str());
    return 0;
  }
  if (argc < 3 || std::wstring(argv[1]) != L"-u") return 2;
  std::ifstream script(argv[2]);
  std::string verb;
  script >> verb;
  if (verb == "output") {
    std::string text;
    std::getline(script >> std::ws, text);
    const wchar_t* path = _wgetenv(L"VELLOQUIN_OUTPUT_PATH");
    if (path == nullptr) return 3;
    std::ofstream(path, std::ios::binary) << text;
    std::printf("wrote\n");
    return 0;
  }
  if (verb == "tree") return start_waiting_copy();
  return 2;
}
