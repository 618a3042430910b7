/*
 * Implements the Windows half of the secure store. protect_for_machine and unprotect hand a
 * caller's bytes to CryptProtectData or CryptUnprotectData and copy the result out of the
 * LocalAlloc'd output blob, which LocalFreer releases on return. apply_sddl parses an SDDL string
 * into a security descriptor, takes its DACL and sets it on a path as a protected DACL.
 * replace_file_protected builds on apply_sddl: it creates an empty sibling "<path>.new", gives it
 * the rules, writes the data, then moves it over the target.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <wincrypt.h>
// After wincrypt.h:
#include <fstream>

#include <dpapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/secure_store.hpp"
#include "platform/win32.hpp"

namespace velloquin::platform {
namespace {

using base::Error;
using win32::last_error;

// Frees what LocalAlloc gave (the descriptors and blobs the security calls return).
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

}  // namespace

base::Result<std::filesystem::path> program_data_dir() {
  PWSTR path = nullptr;
  // The ProgramData folder is looked up by its known-folder id, not through an environment
  // variable.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  // The returned buffer must be released with CoTaskMemFree even when the call fails, so the
  // failure path frees it too.
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return last_error("failed to find the ProgramData folder", static_cast<DWORD>(hr));
  }
  std::filesystem::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

base::Result<std::string> protect_for_machine(std::string_view secret) {
  // DATA_BLOB takes a non-const pointer, hence the const_cast; the input is only read.
  DATA_BLOB in{static_cast<DWORD>(secret.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  DATA_BLOB out{};
  // The description string is stored inside the sealed blob. The machine flag lets any account on
  // this machine open the blob, and UI_FORBIDDEN makes the call fail rather than show a prompt.
  if (!::CryptProtectData(&in, L"velloquin-daemon token", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return last_error("failed to protect the token with DPAPI");
  }
  std::unique_ptr<void, LocalFreer> owned(out.pbData);
  // The copy uses the explicit length, so embedded zero bytes survive; the test seals "a\0b" and
  // gets back all three bytes.
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

base::Result<std::string> unprotect(std::string_view sealed) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return last_error("failed to open the protected token (kept on another machine, or damaged)");
  }
  std::unique_ptr<void, LocalFreer> owned(out.pbData);
  std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return text;
}

base::Result<void> apply_sddl(const std::filesystem::path& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          win32::widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return last_error("the access rules '" + sddl + "' do not parse");
  }
  // `dacl` points into this descriptor, so the descriptor must stay alive until
  // SetNamedSecurityInfoW has run.
  std::unique_ptr<void, LocalFreer> owned(descriptor);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // SDDL with only owner or group parts has no DACL, and that case returns an error instead of
  // passing a null DACL on.
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) {
    return Error("the access rules '" + sddl + "' hold no DACL");
  }
  // This is a mutable copy because SetNamedSecurityInfoW takes a non-const wide string.
  std::wstring name = path.wstring();
  const DWORD status = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) {
    // The status comes back as the return value, not through GetLastError, so it is passed on
    // explicitly.
    return last_error("failed to set the access rules of " + path.string(), status);
  }
  return {};
}

base::Result<void> replace_file_protected(const std::filesystem::path& path, std::string_view data,
                                          const std::string& sddl) {
  std::filesystem::path fresh = path;
  // For example, "settings.json" becomes "settings.json.new" in the same folder.
  fresh += L".new";
  {
    // This scope only creates the file empty and closes it, so the rules can be set before any
    // data is written.
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    if (!out) return Error("failed to create " + fresh.string());
  }
  // The rules before the content: the secret never sits in a file others may read.
  if (auto ruled = apply_sddl(fresh, sddl); !ruled) return ruled;
  {
    // The file is reopened with trunc and written under the rules already set.
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) return Error("failed to write " + fresh.string());
  }
  // REPLACE_EXISTING lets the new file take the old one's name. WRITE_THROUGH makes the call
  // return only after the move has reached the disk.
  if (!::MoveFileExW(fresh.wstring().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error("failed to replace " + path.string());
  }
  return {};
}

}  // namespace velloquin::platform
