// The AppContainer a confined child runs in on Windows, for the child start: its profile, the
// grants its SID gets on the paths it may reach, and their removal when the run ends.
#pragma once

#include <memory>
#include <vector>

#include <windows.h>

#include "base/result.hpp"
#include "platform/app_container.hpp"

namespace velloquin::platform::win32_confine {

// One run's AppContainer. The destructor revokes every grant and deletes the profile: nothing
// else's access control list is ever changed.
class AppContainer {
 public:
  // Creates the profile with the confinement's capabilities and grants its SID access to the
  // confinement's paths. Fails when the system has no AppContainers or a grant cannot be made
  // (what was granted is revoked first).
  static base::Result<std::unique_ptr<AppContainer>> create(const std::string& name,
                                                            const Confinement& confinement);
  ~AppContainer();
  AppContainer(const AppContainer&) = delete;
  AppContainer& operator=(const AppContainer&) = delete;

  // For PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES; lives as long as this object.
  SECURITY_CAPABILITIES* capabilities() { return &capabilities_; }

 private:
  AppContainer() = default;
  std::wstring name_;
  PSID sid_ = nullptr;
  std::vector<PSID> capability_sids_;
  std::vector<SID_AND_ATTRIBUTES> capability_list_;
  SECURITY_CAPABILITIES capabilities_{};
  std::vector<std::wstring> granted_;  // paths that hold an entry for sid_
};

// Whether `process` runs with an AppContainer token (false also when it cannot be told).
bool runs_in_app_container(HANDLE process);

}  // namespace velloquin::platform::win32_confine
