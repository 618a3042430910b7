// Child records and the daemon's lock on Windows: the job object, not a record, ends what a
// daemon killed hard leaves behind; this shows it with a stand-in daemon killed mid-run.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_records.hpp"
#include "platform/win32.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Helper executables are expected in the same folder as the test binary; GetModuleFileNameW with a
// null module gives the running executable's path.
fs::path beside_me(const wchar_t* name) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

// The pid suffix keeps concurrent runs apart; the error_code lets remove_all pass over a folder
// that is not there yet.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("vq-records-" + name + "-" + std::to_string(::GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// The id written to `file`, waiting for it (generously: wine starts processes slowly).
DWORD wait_for_pid(const fs::path& file, HANDLE writer_alive) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    DWORD pid = 0;
    // A file that is missing, empty or only partly written reads as no pid, and 0 is also taken as
    // not written yet, so the loop tries again.
    if (std::ifstream in(file); in >> pid && pid != 0) return pid;
    // The 50 ms wait on the writer's handle is also the polling interval; if the writer ends
    // before writing a pid, this returns 0 at once instead of waiting out the full minute.
    if (::WaitForSingleObject(writer_alive, 50) == WAIT_OBJECT_0) return 0;
  }
  return 0;
}

TEST(ChildRecordsWin32, ADaemonKilledHardTakesItsTasksTreeAndReleasesItsLock) {
  const fs::path dir = fresh_dir("holder");
  const fs::path lock = dir / "daemon.lock";
  const fs::path pid_file = dir / "grandchild.pid";
  const fs::path holder = beside_me(L"velloquin_job_holder.exe");
  // Each path is quoted so spaces in it survive command-line parsing, and the executable's own
  // path comes first as the program name.
  std::wstring line =
      L"\"" + holder.wstring() + L"\" \"" + lock.wstring() + L"\" \"" + pid_file.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Inheritance is FALSE, so the new process gets none of this test's handles, including any lock
  // handle.
  ASSERT_TRUE(::CreateProcessW(holder.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      << win32::system_message(::GetLastError());
  // Both returned handles are wrapped so they are closed on every path out, failed assertions
  // included.
  win32::Handle daemon(pi.hProcess);
  win32::Handle thread(pi.hThread);

  const DWORD grandchild_pid = wait_for_pid(pid_file, daemon.get());
  ASSERT_NE(grandchild_pid, 0u) << "the stand-in daemon's grandchild did not start";
  // SYNCHRONIZE access is all that waiting for the grandchild's end needs.
  win32::Handle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, grandchild_pid));
  ASSERT_TRUE(grandchild);
  // The stand-in holds the lock while it lives.
  auto taken = lock_for_process_life(lock);
  ASSERT_TRUE(taken) << taken.error().chain();
  EXPECT_FALSE(*taken);

  // TerminateProcess ends the process without letting it run any cleanup of its own, so the
  // grandchild has to be ended by the system.
  ASSERT_TRUE(::TerminateProcess(daemon.get(), 9));
  ASSERT_EQ(::WaitForSingleObject(daemon.get(), 60'000), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 60'000), WAIT_OBJECT_0)
      << "the grandchild outlived the daemon that started its tree";

  // The system drops a dead process's locks soon after, not necessarily at once.
  bool relocked = false;
  // Retries every 50 ms for up to a minute, and stops at once on an error.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !relocked && std::chrono::steady_clock::now() < deadline;) {
    auto again = lock_for_process_life(lock);
    ASSERT_TRUE(again) << again.error().chain();
    relocked = *again;
    if (!relocked) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(relocked);
}

TEST(ChildRecordsWin32, LockFailsOnlyForAPlaceThatCannotHoldIt) {
  const fs::path dir = fresh_dir("lock");
  // The first call in a fresh folder creates the file and takes the lock.
  auto first = lock_for_process_life(dir / "daemon.lock");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(*first);
  // A second handle, even in this process, is refused: two daemons in one folder never share.
  auto second = lock_for_process_life(dir / "daemon.lock");
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE(*second);
  // OPEN_ALWAYS creates the file but not missing parent folders, so this is an error, not a
  // refusal.
  auto nowhere = lock_for_process_life(dir / "missing" / "daemon.lock");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code(), std::errc::no_such_file_or_directory);
}

TEST(ChildRecordsWin32, RecordsAreEmptyAndTheSweepClearsTheFolder) {
  const fs::path dir = fresh_dir("sweep");
  {
    // On this platform create only checks that the process is alive and writes nothing.
    auto record =
        ProcessGroupRecord::create(dir, static_cast<int>(::GetCurrentProcessId()), "key", dir);
    ASSERT_TRUE(record) << record.error().chain();
    EXPECT_TRUE(fs::is_empty(dir));
  }
  // process_stat rejects any pid of zero or below, so create fails.
  EXPECT_FALSE(ProcessGroupRecord::create(dir, -5, "key", dir));
  // The sweep removes every name is_record_name accepts, but counts only files ending in .group,
  // so the .part file is removed without being counted.
  std::ofstream(dir / "4242.group") << "from an older build";
  std::ofstream(dir / "4242.group.part") << "half written";
  std::ofstream(dir / "notes.txt") << "the owner's";
  const auto left = end_recorded_groups(dir, "key");
  EXPECT_EQ(left.records, 1u);
  EXPECT_EQ(left.killed, 0u);
  EXPECT_FALSE(fs::exists(dir / "4242.group"));
  EXPECT_FALSE(fs::exists(dir / "4242.group.part"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  // A folder that does not exist stops the directory iteration at once and gives zero records.
  EXPECT_EQ(end_recorded_groups(dir / "missing", "key").records, 0u);
}

TEST(ChildRecordsWin32, ProcessStatTellsRunningFromEnded) {
  // There are no process groups here, so pgrp is the pid itself, and start_ticks is the creation
  // time as a FILETIME.
  auto self = process_stat(static_cast<int>(::GetCurrentProcessId()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(self->pgrp, static_cast<int>(::GetCurrentProcessId()));
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_FALSE(process_stat(-5));

  const fs::path helper = beside_me(L"velloquin_child_helper.exe");
  std::wstring line = L"\"" + helper.wstring() + L"\" exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(helper.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  win32::Handle process(pi.hProcess);
  win32::Handle thread(pi.hThread);
  // The handle is still open, which keeps the ended process's object, so process_stat can still
  // open it by id.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0);
  auto ended = process_stat(static_cast<int>(pi.dwProcessId));
  ASSERT_TRUE(ended);
  // 'Z' is how this platform reports a process that has ended.
  EXPECT_EQ(ended->state, 'Z');
}

}  // namespace
}  // namespace velloquin::platform
