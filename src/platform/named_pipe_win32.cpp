// The control pipe's security on Windows: a DACL naming only the daemon's user, remote clients
// refused by the pipe itself, and every client's token user compared with ours.
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/named_pipe.hpp"
#include "platform/win32.hpp"
// After windows.h, which they need.
#include <sddl.h>

#include "base/digest.hpp"

namespace velloquin::platform {

using base::Error;
using base::Result;
using win32::Handle;

namespace {

// The user SID in `token`, copied.
std::vector<char> token_user(HANDLE token) {
  // The first call only learns the needed size (it fails but fills `size`); the second fills a
  // buffer of that size. An empty vector means either step failed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

// The SID points into `user`'s own buffer, so `user` must outlive every use of the pointer.
// nullptr stands for an empty buffer, which is how callers learn the user could not be read.
PSID sid_of(std::vector<char>& user) {
  return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Empty when the process token cannot be opened; Handle closes the token on every return path.
std::vector<char> own_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  return token_user(token.get());
}

// Both the string SID and the security descriptor come from Win32 conversion calls that allocate
// with LocalAlloc, so they must be released with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

}  // namespace

std::string control_pipe_name(const std::filesystem::path& state_dir) {
  std::error_code ec;
  // If absolute() fails, the path is used as given.
  std::filesystem::path full = std::filesystem::absolute(state_dir, ec);
  if (ec) full = state_dir;
  // Normalising and turning separators into backslashes is what makes "c:/work/state/" and
  // "C:\work\other\..\state" the same text; the loop after it then drops trailing backslashes, but
  // a drive root such as "C:\" keeps its three characters.
  std::wstring text = full.lexically_normal().make_preferred().wstring();
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  // Lower-casing happens after normalising, so spellings that differ only in case give one digest.
  if (!text.empty()) ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  // The first 8 digest bytes give the 16 hex digits, high nibble first: a byte 0x3c adds "3c".
  const auto digest = base::sha256(win32::narrow(text));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = R"(\\.\pipe\velloquin-)";
  for (std::size_t i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name;
}

Result<void*> create_pipe_server(const std::string& name, bool first) {
  std::vector<char> user = own_user();
  wchar_t* sid_text = nullptr;
  // A missing or unconvertible user SID is an error: without it there is no DACL to write.
  if (sid_of(user) == nullptr || !::ConvertSidToStringSidW(sid_of(user), &sid_text)) {
    return win32::last_error("failed to learn this process's user");
  }
  std::unique_ptr<wchar_t, LocalFreeDeleter> sid_owner(sid_text);
  // Protected (no inherited entries), full access for this user alone.
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid_text) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return win32::last_error("failed to build the control pipe's security descriptor");
  }
  // Owning the descriptor here means every later return frees it, including the address_in_use
  // ones.
  std::unique_ptr<void, LocalFreeDeleter> descriptor_owner(descriptor);
  const std::wstring wide = win32::widen(name);
  // FILE_FLAG_FIRST_PIPE_INSTANCE closes the race on Windows; wine ignores it, so a pipe that
  // exists (any instance, busy or free) is looked for first.
  if (first && (::WaitNamedPipeW(wide.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND)) {
    // Any outcome except ERROR_FILE_NOT_FOUND counts as taken: a free instance (success) or any
    // other failure.
    return Error(name + " is served by another process",
                 std::make_error_code(std::errc::address_in_use));
  }
  // The handle is not inheritable, so children started later do not hold the pipe open.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // Without `first`, the call adds one more instance to a name this process already serves.
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = ::CreateNamedPipeW(
      wide.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // The first instance of a name that exists: someone else created it.
    if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)) {
      return Error(name + " is served by another process",
                   std::make_error_code(std::errc::address_in_use));
    }
    // The code saved above is passed on because building the message could overwrite the thread's
    // last error.
    return win32::last_error("failed to create " + name, code);
  }
  return static_cast<void*>(pipe);
}

Result<void*> open_pipe_client(const std::string& name, std::chrono::milliseconds wait) {
  const std::wstring wide = win32::widen(name);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // OPEN_EXISTING never creates the pipe, and share mode 0 keeps this end to one opener.
    HANDLE pipe =
        ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return static_cast<void*>(pipe);
    const DWORD code = ::GetLastError();
    // Both busy and not-yet-due are required to retry; not-found and every other error return at
    // once. The wait is at least 1 ms because 0 would ask WaitNamedPipeW for the pipe's default
    // time-out instead.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (code != ERROR_PIPE_BUSY || left.count() <= 0) {
      return win32::last_error("failed to open " + name, code);
    }
    ::WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(std::max<long long>(left.count(), 1)));
  }
}

bool pipe_client_is_own_user(void* pipe) {
  // Our own user is read before impersonating, while the thread still runs as the process.
  std::vector<char> mine = own_user();
  if (sid_of(mine) == nullptr) return false;
  if (!::ImpersonateNamedPipeClient(static_cast<HANDLE>(pipe))) return false;
  HANDLE raw = nullptr;
  // TRUE opens the thread token as the process rather than as the impersonated client, whose
  // rights may not allow the query.
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  // Running on as the client would hand its rights to whatever this thread does next.
  if (!::RevertToSelf()) std::abort();
  // Checked only after reverting, so no return path leaves the thread impersonating.
  if (!opened) return false;
  Handle token(raw);
  std::vector<char> theirs = token_user(token.get());
  // A client whose user cannot be read is refused, not matched.
  return sid_of(theirs) != nullptr && ::EqualSid(sid_of(theirs), sid_of(mine));
}

void close_pipe(void* pipe) {
  // nullptr and INVALID_HANDLE_VALUE are both passed over, so a handle that was never opened may
  // be passed.
  if (pipe != nullptr && pipe != INVALID_HANDLE_VALUE) ::CloseHandle(static_cast<HANDLE>(pipe));
}

}  // namespace velloquin::platform
