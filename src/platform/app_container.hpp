// What a confined child gets on Windows, as plain values: the AppContainer's name and
// capabilities, the access each granted path gives its SID, and the job object's limits. The
// Windows child start applies them (child_win32.cpp); here they are pure and tested anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confine.hpp"

namespace velloquin::platform {

// Windows access masks and flags, spelt out so that the pure functions build anywhere.
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x001200A0;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kFileDeleteChild = 0x00000040;
inline constexpr std::uint32_t kJobKillOnClose = 0x00002000;
inline constexpr std::uint32_t kJobActiveProcess = 0x00000008;
inline constexpr std::uint32_t kJobJobMemory = 0x00000200;
inline constexpr std::uint32_t kJobUiAll = 0x000000FF;  // every JOB_OBJECT_UILIMIT_* bit
// The capability SID that lets an AppContainer reach the internet (internetClient).
inline constexpr const char* kInternetClientSid = "S-1-15-3-1";

// A profile name for one run: "velloquin.", then 16 hex digits of a hash of the worker and the
// run; at most 64 characters of letters, digits and dots, as the profile API requires.
std::string app_container_name(std::string_view worker_id, std::string_view run_id);

// The capability SIDs the container holds: none, or internetClient when the owner gives tasks
// the network.
std::vector<std::string> app_container_capabilities(bool network);

// One access-allowed entry for the container's SID on a path, inherited by what is beneath.
struct AclGrant {
  std::filesystem::path path;
  std::uint32_t access = 0;
  bool operator==(const AclGrant&) const = default;
};

// The grants for the paths a confinement lists: read (and execute) for the runtime, read for
// inputs, read, write and delete for the workspace. Device paths have no meaning there and are
// left out, as are POSIX paths (a Windows path has a drive or is a UNC path).
std::vector<AclGrant> app_container_grants(const Confinement& confinement);

// A grant as the security descriptor language writes it, for the container's `sid`:
// "(A;OICI;0x1200a9;;;S-1-15-2-...)".
std::string grant_ace_sddl(const AclGrant& grant, std::string_view sid);

// The limits of the job object a confined child runs in.
struct JobLimits {
  std::uint32_t limit_flags = kJobKillOnClose;
  std::uint32_t active_processes = 0;
  std::uint64_t job_memory_bytes = 0;
  std::uint32_t ui_restrictions = 0;
  bool operator==(const JobLimits&) const = default;
};
JobLimits job_limits(const Confinement& confinement);

}  // namespace velloquin::platform
