// Child records on Windows: the job object each task's tree runs in does what the records do
// on Linux (see child_records.hpp), so records are empty; the daemon's lock is a byte-range lock
// on a handle kept open until the process ends.
#include <vector>

#include "platform/child_records.hpp"
#include "platform/win32.hpp"

namespace velloquin::platform {

namespace fs = std::filesystem;
using win32::Handle;

std::optional<ProcessStat> process_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                               static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  ProcessStat stat;
  // STILL_ACTIVE is also an exit code a process may choose; the wait tells them apart.
  const bool running =
      code == STILL_ACTIVE && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  stat.state = running ? 'R' : 'Z';
  stat.pgrp = pid;
  stat.start_ticks =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return stat;
}

base::Result<ProcessGroupRecord> ProcessGroupRecord::create(const fs::path&, int pid,
                                                            std::string_view, const fs::path&) {
  if (auto stat = process_stat(pid); !stat || stat->state == 'Z') {
    return base::Error("process " + std::to_string(pid) + " is gone");
  }
  return ProcessGroupRecord();
}

LeftoverGroups end_recorded_groups(const fs::path& dir, std::string_view) {
  LeftoverGroups out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_record_name(it->path().filename().string())) files.push_back(it->path());
  }
  for (const fs::path& file : files) {
    if (file.extension() == ".group") ++out.records;
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return out;
}

std::vector<int> processes_of_group(int leader) { return {leader}; }

base::Result<bool> lock_for_process_life(const fs::path& file) {
  // Not inheritable: a child holding a copy would keep the lock after the daemon ended.
  Handle h(::CreateFileW(win32::verbatim_path(file.wstring()).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return win32::last_error("failed to open " + file.string());
  // One byte far past the text is locked, so that a second daemon can still read the holder's
  // id at the start of the file (a locked range cannot be read by others).
  OVERLAPPED beyond{};
  beyond.OffsetHigh = 0x7fffffff;
  if (::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &beyond)) {
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    if (::SetEndOfFile(h.get())) {
      ::WriteFile(h.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    }
    h.release();  // kept open, and so locked, until the process ends
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return win32::last_error("failed to lock " + file.string(), code);
}

}  // namespace velloquin::platform
