// SystemInfo from the Windows API: GetSystemTimes, GlobalMemoryStatusEx, a Toolhelp process
// snapshot, the interface table and the processor's registry key. The roots the Linux twin
// reads fixture trees from have no meaning here and are ignored.
#include <algorithm>
#include <iterator>
#include <map>

// The interface table needs the socket headers first, and they must precede windows.h.
#include <windows.h>
#include <winsock2.h>
#include <ws2ipdef.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <netioapi.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/sysinfo.hpp"

namespace velloquin::platform {
namespace {

std::string narrow(const wchar_t* text, int length = -1) {
  if (length == 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::uint64_t as_u64(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

CpuTimes read_cpu() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return {};
  // Kernel time includes the idle time.
  return {as_u64(idle), as_u64(kernel) + as_u64(user)};
}

// 100 ns units of processor time a process has used, user and kernel.
std::optional<std::uint64_t> process_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return as_u64(kernel) + as_u64(user);
}

const wchar_t kProcessorKey[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

}  // namespace

struct SystemInfo::Impl {
  std::optional<CpuTimes> prev_cpu;
  double cpu_usage = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_available = 0;
  std::vector<ProcessFigures> processes;
  std::map<std::uint64_t, std::uint64_t> prev_proc_time;
  std::optional<std::chrono::steady_clock::time_point> prev_proc_at;
};

SystemInfo::SystemInfo(std::filesystem::path, std::filesystem::path)
    : impl_(std::make_unique<Impl>()) {}

SystemInfo::~SystemInfo() = default;

void SystemInfo::refresh_cpu() {
  const CpuTimes now = read_cpu();
  if (impl_->prev_cpu && now.total > impl_->prev_cpu->total) {
    const double total = static_cast<double>(now.total - impl_->prev_cpu->total);
    const double idle = static_cast<double>(
        now.idle >= impl_->prev_cpu->idle ? now.idle - impl_->prev_cpu->idle : 0);
    impl_->cpu_usage = std::clamp((total - idle) / total * 100.0, 0.0, 100.0);
  }
  impl_->prev_cpu = now;
}

void SystemInfo::refresh_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return;
  impl_->mem_total = status.ullTotalPhys;
  impl_->mem_available = status.ullAvailPhys;
}

void SystemInfo::refresh_processes() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed =
      impl_->prev_proc_at ? std::chrono::duration<double>(now - *impl_->prev_proc_at).count() : 0;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<ProcessFigures> out;
  std::map<std::uint64_t, std::uint64_t> times;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    ProcessFigures p;
    p.pid = entry.th32ProcessID;
    p.name = narrow(entry.szExeFile);
    // Processes of other users or protected ones cannot be opened: they are listed by name
    // with no figures, as the Linux twin lists a process whose stat it cannot read.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process != nullptr) {
      PROCESS_MEMORY_COUNTERS memory{};
      if (::K32GetProcessMemoryInfo(process, &memory, sizeof memory)) {
        p.resident_bytes = memory.WorkingSetSize;
      }
      if (const auto t = process_time(process)) {
        times[p.pid] = *t;
        auto prev = impl_->prev_proc_time.find(p.pid);
        if (elapsed > 0 && prev != impl_->prev_proc_time.end() && *t >= prev->second) {
          p.cpu_pct = static_cast<double>(*t - prev->second) / 1e7 / elapsed * 100.0;
        }
      }
      ::CloseHandle(process);
    }
    out.push_back(std::move(p));
  }
  ::CloseHandle(snapshot);
  impl_->processes = std::move(out);
  impl_->prev_proc_time = std::move(times);
  impl_->prev_proc_at = now;
}

double SystemInfo::global_cpu_usage() const { return impl_->cpu_usage; }
std::uint64_t SystemInfo::total_memory() const { return impl_->mem_total; }
std::uint64_t SystemInfo::available_memory() const { return impl_->mem_available; }

std::string SystemInfo::cpu_brand() const {
  wchar_t name[256] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kProcessorKey, L"ProcessorNameString", RRF_RT_REG_SZ,
                     nullptr, name, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::string brand = narrow(name);
  // The registry pads the name with spaces on some processors.
  const auto begin = brand.find_first_not_of(' ');
  const auto end = brand.find_last_not_of(' ');
  return begin == std::string::npos ? std::string() : brand.substr(begin, end - begin + 1);
}

std::uint32_t SystemInfo::logical_cpus() const {
  return std::max<std::uint32_t>(1, ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

std::optional<double> SystemInfo::cpu_frequency_mhz() const {
  DWORD mhz = 0;
  DWORD size = sizeof mhz;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kProcessorKey, L"~MHz", RRF_RT_REG_DWORD, nullptr, &mhz,
                     &size) != ERROR_SUCCESS ||
      mhz == 0) {
    return std::nullopt;
  }
  return static_cast<double>(mhz);
}

const std::vector<ProcessFigures>& SystemInfo::processes() const { return impl_->processes; }

std::vector<InterfaceCounters> SystemInfo::network_counters() const {
  std::vector<InterfaceCounters> out;
  MIB_IF_TABLE2* table = nullptr;
  if (::GetIfTable2(&table) != NO_ERROR || table == nullptr) return out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Filter drivers and other layers repeat each adapter; the adapter itself is the one row
    // connected to hardware or to the loopback.
    if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
    out.push_back({narrow(row.Alias), row.InOctets, row.OutOctets});
  }
  ::FreeMibTable(table);
  return out;
}

std::uint64_t SystemInfo::uptime_secs() const { return ::GetTickCount64() / 1000; }

// Windows keeps no load average; the figures stay at zero as the wire expects three numbers.
std::vector<double> SystemInfo::load_average() const { return std::vector<double>(3, 0.0); }

std::string SystemInfo::host_name() {
  wchar_t name[256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return {};
  return narrow(name, static_cast<int>(size));
}

std::uint64_t own_process_id() { return GetCurrentProcessId(); }

}  // namespace velloquin::platform
