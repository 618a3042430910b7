// Processor time of the machine and of the daemon's process tree, from GetSystemTimes and a
// Toolhelp snapshot. Units are 100 ns on both sides, so the share needs no conversion.
#include <algorithm>
#include <map>
#include <vector>

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "platform/cpu_share.hpp"

namespace velloquin::platform {
namespace {

std::uint64_t as_u64(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::uint64_t process_time(std::uint64_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return 0;  // gone meanwhile, or not ours to read
  FILETIME created{}, exited{}, kernel{}, user{};
  std::uint64_t t = 0;
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    t = as_u64(kernel) + as_u64(user);
  }
  ::CloseHandle(process);
  return t;
}

}  // namespace

// `proc_root` has no meaning here. Processes that ended are no longer counted, unlike the
// Linux twin, which sees reaped children in their parent's figures: a task that ends between
// two samples makes the daemon's share dip for one sample, which the busy rule's 10 s absorb.
base::Result<CpuTimes> read_cpu_times(const std::filesystem::path&,
                                      std::optional<std::uint64_t> self) {
  CpuTimes t;
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) {
    return base::Error("GetSystemTimes failed with error " + std::to_string(::GetLastError()));
  }
  t.total_ticks = as_u64(kernel) + as_u64(user);  // kernel time includes idle time
  t.busy_ticks = t.total_ticks - std::min(t.total_ticks, as_u64(idle));

  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return base::Error("process snapshot failed with error " + std::to_string(::GetLastError()));
  }
  std::map<std::uint64_t, std::uint64_t> parent;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    parent[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  ::CloseHandle(snapshot);

  // Windows reuses process ids and keeps a dead parent's id in its children, so a walk up may
  // loop or land on a stranger; the depth bound ends a loop, and a stranger holding a reused
  // id is counted at worst for the life of that id.
  const std::uint64_t me = self.value_or(::GetCurrentProcessId());
  for (const auto& [pid, ppid] : parent) {
    std::uint64_t at = pid;
    for (int depth = 0; depth < 64 && at != 0 && at != me; ++depth) {
      const auto up = parent.find(at);
      at = up == parent.end() ? 0 : up->second;
    }
    if (at == me) t.own_ticks += process_time(pid);
  }
  return t;
}

}  // namespace velloquin::platform
