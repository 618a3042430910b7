// Records of the process groups that tasks run in, kept in a folder of the work directory, so
// that a daemon started after a crash can end what the crashed one left running (the direct
// child dies with the daemon, its own children do not).
//
// On Windows every task's tree sits in a job object that kills what it holds when its last
// handle closes, and only the daemon holds it: however the daemon ends, the system closes the
// handle and the tree goes with it. Nothing is left to record there, so a record is empty and
// the start-up sweep only clears the folder of what an older build may have left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velloquin::platform {

// What /proc says of a process: its group and when it started (clock ticks since boot). On
// Windows, which has no groups, `pgrp` is the process's own id, `start_ticks` its creation time
// (100 ns units since 1601) and 'Z' a process that has ended but is still referred to.
struct ProcessStat {
  char state = '?';  // 'Z' for a zombie
  int pgrp = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<ProcessStat> process_stat(int pid);

// One file per running group, removed when this object goes away (the group has been ended by
// then). Move-only; an empty record does nothing.
class ProcessGroupRecord {
 public:
  ProcessGroupRecord() = default;
  // Records the group led by `pid` (a child started by spawn_child, working in `workspace`) in
  // `dir`, sealed with `key` (a secret of the daemon's own): only records the daemon wrote are
  // ever acted on.
  static base::Result<ProcessGroupRecord> create(const std::filesystem::path& dir, int pid,
                                                 std::string_view key,
                                                 const std::filesystem::path& workspace);
  ProcessGroupRecord(ProcessGroupRecord&& other) noexcept;
  ProcessGroupRecord& operator=(ProcessGroupRecord&& other) noexcept;
  ProcessGroupRecord(const ProcessGroupRecord&) = delete;
  ProcessGroupRecord& operator=(const ProcessGroupRecord&) = delete;
  ~ProcessGroupRecord();

 private:
  void remove_file();
  std::filesystem::path path_;
};

struct LeftoverGroups {
  std::size_t records = 0;  // records found (each one is removed)
  std::size_t killed = 0;   // processes sent SIGKILL
};

// Kills the members of every recorded group that is provably the one recorded: a record sealed
// with `key`, of the same boot, and either its leader still runs with the recorded start time,
// or the leader is gone (its pid then stays taken as the group's id while members live) and the
// member started after it and still works in the recorded workspace (nothing else confirms
// that an orphaned member is the task's). Only for a work directory no other daemon uses.
// Never fails; records (sealed or not) are removed, other files are left alone.
LeftoverGroups end_recorded_groups(const std::filesystem::path& dir, std::string_view key);

// The processes of the group led by `leader` (the leader included while it lives) and, where the
// leader heads a process namespace of its own, every process in it. On Windows, the leader.
std::vector<int> processes_of_group(int leader);

// True for the names records take (a record and one being written).
bool is_record_name(std::string_view name);

// Takes an exclusive lock on `file` (created when missing; a link there is refused) that lasts as
// long as this process (the kernel drops it when the process dies, however it dies), and writes
// this process's id into it. False: another process holds it.
base::Result<bool> lock_for_process_life(const std::filesystem::path& file);

// The process id the holder of the lock on `file` wrote there; nullopt when unreadable.
std::optional<int> lock_holder(const std::filesystem::path& file);

}  // namespace velloquin::platform
