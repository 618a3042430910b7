// The pure half of confinement on Windows.
#include "platform/app_container.hpp"

#include <algorithm>
#include <cstdio>

namespace velloquin::platform {

namespace {

// FNV-1a: stable across builds and platforms, and enough to keep two runs' names apart.
std::uint64_t fnv1a(std::string_view a, std::string_view b) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(a);
  mix(std::string_view("\0", 1));
  mix(b);
  return h;
}

bool is_windows_path(const std::filesystem::path& p) {
  const std::string text = p.string();
  const bool drive = text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
  const bool unc = text.starts_with("\\\\");
  return drive || unc;
}

}  // namespace

std::string app_container_name(std::string_view worker_id, std::string_view run_id) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a(worker_id, run_id)));
  return std::string("velloquin.") + hex;
}

std::vector<std::string> app_container_capabilities(bool network) {
  if (network) return {kInternetClientSid};
  return {};
}

std::vector<AclGrant> app_container_grants(const Confinement& confinement) {
  std::vector<AclGrant> out;
  for (const PathAccess& a : confinement.paths) {
    if (!is_windows_path(a.path)) continue;
    std::uint32_t access = 0;
    switch (a.kind) {
      case PathAccess::Kind::kReadExecute:
        access = kFileGenericRead | kFileGenericExecute;
        break;
      case PathAccess::Kind::kRead:
        access = kFileGenericRead;
        break;
      case PathAccess::Kind::kReadWrite:
        access =
            kFileGenericRead | kFileGenericWrite | kFileGenericExecute | kDelete | kFileDeleteChild;
        break;
      case PathAccess::Kind::kDevice:
        continue;
    }
    out.push_back({a.path, access});
  }
  return out;
}

std::string grant_ace_sddl(const AclGrant& grant, std::string_view sid) {
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%x", static_cast<unsigned>(grant.access));
  return std::string("(A;OICI;") + mask + ";;;" + std::string(sid) + ")";
}

JobLimits job_limits(const Confinement& confinement) {
  JobLimits limits;
  limits.limit_flags = kJobKillOnClose | kJobActiveProcess;
  limits.active_processes =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(confinement.max_processes, 0xFFFFFFFFu));
  if (confinement.max_memory_bytes) {
    limits.limit_flags |= kJobJobMemory;
    limits.job_memory_bytes = *confinement.max_memory_bytes;
  }
  limits.ui_restrictions = kJobUiAll;
  return limits;
}

}  // namespace velloquin::platform
