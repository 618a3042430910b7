// Task confinement on Windows: an AppContainer without capabilities (its profile made and
// removed through userenv.dll, found at run time: older systems and wine have none) and a job
// object with limits; and the probe that finds which of these this system enforces.
#include "platform/confine_win32.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32.hpp"

namespace velloquin::platform {

namespace win32_confine {
namespace {

using CreateProfile = HRESULT(WINAPI*)(PCWSTR, PCWSTR, PCWSTR, PSID_AND_ATTRIBUTES, DWORD, PSID*);
using DeleteProfile = HRESULT(WINAPI*)(PCWSTR);
using DeriveSid = HRESULT(WINAPI*)(PCWSTR, PSID*);

// Holds the userenv.dll entry points found at run time. available() needs all three, so a system
// that has only some of them counts as having none.
struct Userenv {
  CreateProfile create = nullptr;
  DeleteProfile remove = nullptr;
  DeriveSid derive = nullptr;
  bool available() const { return create && remove && derive; }
};

// Resolved on the first call only, under C++'s thread-safe static initialisation. The library
// handle is not kept, so the module stays loaded and the pointers stay valid.
const Userenv& userenv() {
  static const Userenv functions = [] {
    Userenv u;
    HMODULE module = ::LoadLibraryW(L"userenv.dll");
    // Without userenv.dll every pointer stays null and available() is false.
    if (module == nullptr) return u;
    u.create = reinterpret_cast<CreateProfile>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CreateAppContainerProfile")));
    u.remove = reinterpret_cast<DeleteProfile>(
        reinterpret_cast<void*>(::GetProcAddress(module, "DeleteAppContainerProfile")));
    u.derive = reinterpret_cast<DeriveSid>(reinterpret_cast<void*>(
        ::GetProcAddress(module, "DeriveAppContainerSidFromAppContainerName")));
    return u;
  }();
  return functions;
}

// Adds (GRANT_ACCESS) or removes (REVOKE_ACCESS) the SID's entry on one path's access list.
DWORD change_grant(const std::wstring& path, PSID sid, ACCESS_MODE mode, DWORD access) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // dacl points into descriptor. The descriptor owns that memory and is freed only after the new
  // list has been built and written.
  DWORD code = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return code;
  // A directory's entry is inherited by everything beneath it. A file, or a path whose attributes
  // can't be read, gets an entry without inheritance.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  const bool folder =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = access;
  entry.grfAccessMode = mode;
  entry.grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL changed = nullptr;
  // Builds a new list from the old one plus this entry. GRANT_ACCESS adds the rights to any the
  // SID already holds. REVOKE_ACCESS drops every entry of the SID, which is why revocation passes
  // access 0.
  code = ::SetEntriesInAclW(1, &entry, dacl, &changed);
  if (code == ERROR_SUCCESS) {
    code = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, changed, nullptr);
    ::LocalFree(changed);
  }
  ::LocalFree(descriptor);
  // Returns ERROR_SUCCESS, or the code of the first call that failed.
  return code;
}

}  // namespace

base::Result<std::unique_ptr<AppContainer>> AppContainer::create(const std::string& name,
                                                                 const Confinement& confinement) {
  const Userenv& api = userenv();
  if (!api.available()) return base::Error("this system has no AppContainer profiles");
  // Any return from here on destroys c. Its destructor revokes the grants made so far, deletes the
  // profile and frees the SIDs converted so far.
  std::unique_ptr<AppContainer> c(new AppContainer());
  c->name_ = win32::widen(name);
  // capability_sids_ owns each converted SID and frees it with LocalFree. capability_list_ lists
  // the same SID, enabled, for the profile and the process attribute.
  for (const std::string& text : app_container_capabilities(confinement.network)) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(win32::widen(text).c_str(), &sid)) {
      return win32::last_error("failed to read capability " + text);
    }
    c->capability_sids_.push_back(sid);
    c->capability_list_.push_back({sid, SE_GROUP_ENABLED});
  }
  HRESULT made =
      api.create(c->name_.c_str(), c->name_.c_str(), L"velloquin task", c->capability_list_.data(),
                 static_cast<DWORD>(c->capability_list_.size()), &c->sid_);
  // A profile of this name already exists, so its SID is derived from the name and reused instead
  // of failing.
  if (made == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) {
    made = api.derive(c->name_.c_str(), &c->sid_);  // left by a run that died
  }
  if (FAILED(made)) {
    return base::Error("failed to create the AppContainer profile " + name + " (HRESULT " +
                       std::to_string(static_cast<unsigned long>(made)) + ")");
  }
  // capabilities_ points at capability_list_'s storage, so that vector must not change size after
  // this point.
  c->capabilities_.AppContainerSid = c->sid_;
  c->capabilities_.Capabilities = c->capability_list_.data();
  c->capabilities_.CapabilityCount = static_cast<DWORD>(c->capability_list_.size());
  for (const AclGrant& grant : app_container_grants(confinement)) {
    const std::wstring path = grant.path.wstring();
    const DWORD code = change_grant(path, c->sid_, GRANT_ACCESS, grant.access);
    // A path that no longer exists is skipped and not recorded, so the destructor never revokes
    // it.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) continue;
    if (code != ERROR_SUCCESS) {
      return win32::last_error("failed to grant the task access to " + grant.path.string(), code);
    }
    c->granted_.push_back(path);
  }
  return c;
}

// Grants are revoked while sid_ is still valid, before the profile is deleted and the SIDs are
// freed. Every failure along the way is ignored.
AppContainer::~AppContainer() {
  for (const std::wstring& path : granted_) (void)change_grant(path, sid_, REVOKE_ACCESS, 0);
  if (!name_.empty() && userenv().available()) (void)userenv().remove(name_.c_str());
  if (sid_ != nullptr) ::FreeSid(sid_);
  for (PSID sid : capability_sids_) ::LocalFree(sid);
}

bool runs_in_app_container(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  DWORD is_container = 0;
  DWORD size = 0;
  // A failed query counts as no AppContainer, just as a failure to open the token does.
  const bool known = ::GetTokenInformation(token, TokenIsAppContainer, &is_container,
                                           sizeof is_container, &size) != 0;
  ::CloseHandle(token);
  return known && is_container != 0;
}

}  // namespace win32_confine

namespace {

// A job object with the limits a confined child gets: what this system lets us set.
bool job_limits_hold() {
  // Tries the child's limits on a scratch job that never gets a process. The sample carries a 1
  // GiB memory cap (1ull << 30 bytes).
  win32::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return false;
  Confinement sample;
  sample.max_memory_bytes = 1ull << 30;
  const JobLimits limits = job_limits(sample);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended{};
  extended.BasicLimitInformation.LimitFlags = limits.limit_flags;
  extended.BasicLimitInformation.ActiveProcessLimit = limits.active_processes;
  extended.JobMemoryLimit = limits.job_memory_bytes;
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{limits.ui_restrictions};
  // Both settings must be accepted. && skips the UI restrictions when the extended limits fail.
  return ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &extended,
                                   sizeof extended) &&
         ::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui);
}

// An AppContainer is only a layer where the system enforces it: a suspended child started into
// one must carry an AppContainer token (wine, for one, has none of this).
bool app_containers_hold() {
  Confinement none;
  // Makes a probe profile from a default confinement. container deletes the profile again at
  // whichever return ends this function.
  auto container = win32_confine::AppContainer::create("velloquin.probe", none);
  if (!container) return false;
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
  // The first call only reports the size the list needs; the second builds the list in a buffer of
  // that size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buffer(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return false;
  bool held = false;
  if (::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES,
                                  (*container)->capabilities(), sizeof(SECURITY_CAPABILITIES),
                                  nullptr, nullptr)) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // Starts this same executable suspended, so it runs none of its code before its token is
    // checked.
    if (::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE,
                         CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &si.StartupInfo, &pi)) {
      // The child is then ended, awaited for up to 5 seconds and its handles closed, whatever the
      // check found.
      held = win32_confine::runs_in_app_container(pi.hProcess);
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, 5'000);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    }
  }
  ::DeleteProcThreadAttributeList(attrs);
  return held;
}

}  // namespace

IsolationLayers probe_isolation_layers() {
  IsolationLayers layers;
  layers.job_object = job_limits_hold();
  layers.app_container = app_containers_hold();
  return layers;
}

}  // namespace velloquin::platform
