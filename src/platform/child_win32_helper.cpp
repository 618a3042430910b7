// Stands in for an interpreter in the Windows child tests (no Windows Python can be installed
// where they run): does what its arguments say, one step at a time.
//   args            print each argument on its own line
//   env NAME        print the value of NAME, or "<unset>"
//   cwd             print the working folder
//   err TEXT        print TEXT on standard error
//   stdin           print what standard input holds (to its end)
//   spawn FILE      start this program again with "pidfile FILE spin" (a grandchild)
//   pidfile FILE    write this process's id to FILE
//   spin            use the processor until killed
//   exit N          end with status N
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    const wchar_t* next = i + 1 < argc ? argv[i + 1] : L"";
    if (step == L"args") {
      for (int j = i + 1; j < argc; ++j) std::wprintf(L"%ls\n", argv[j]);
      return 0;
    } else if (step == L"env") {
      const wchar_t* value = _wgetenv(next);
      std::wprintf(L"%ls\n", value ? value : L"<unset>");
      ++i;
    } else if (step == L"cwd") {
      wchar_t dir[MAX_PATH] = {};
      ::GetCurrentDirectoryW(MAX_PATH, dir);
      std::wprintf(L"%ls\n", dir);
    } else if (step == L"err") {
      std::fwprintf(stderr, L"%ls\n", next);
      ++i;
    } else if (step == L"stdin") {
      for (int c; (c = std::getchar()) != EOF;) std::putchar(c);
      std::printf("<end>\n");
    } else if (step == L"spawn") {
      wchar_t self[MAX_PATH] = {};
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\" pidfile \"" + next + L"\" spin";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi)) {
        return 90;
      }
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      ++i;
    } else if (step == L"pidfile") {
      const std::wstring tmp = std::wstring(next) + L".tmp";
      FILE* f = _wfopen(tmp.c_str(), L"w");
      if (f == nullptr) return 91;
      std::fprintf(f, "%lu", ::GetCurrentProcessId());
      std::fclose(f);
      ::MoveFileExW(tmp.c_str(), next, MOVEFILE_REPLACE_EXISTING);
      ++i;
    } else if (step == L"spin") {
      volatile unsigned long long n = 0;
      for (;;) n = n + 1;
    } else if (step == L"exit") {
      std::fflush(stdout);
      return _wtoi(next);
    }
    std::fflush(stdout);
  }
  return 0;
}
