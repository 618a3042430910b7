// How much processor time the machine has spent, and how much of it went to this process and
// its descendants (its containers included): the busy check subtracts the second from the first to
// see what the owner's own work uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velloquin::platform {

struct CpuTimes {
  std::uint64_t total_ticks = 0;  // all processors, idle included
  std::uint64_t busy_ticks = 0;   // all processors, idle and iowait excluded
  std::uint64_t own_ticks = 0;    // this process and its descendants, reaped ones included
};

// Reads the counters under `proc_root` (tests point it at a fixture tree) for process `self`.
// Blocking: a walk over every process.
base::Result<CpuTimes> read_cpu_times(const std::filesystem::path& proc_root = "/proc",
                                      std::optional<std::uint64_t> self = std::nullopt);

// The parent and the processor ticks (own and reaped children's, user and system) from one
// /proc/<pid>/stat line; nullopt when it is not one.
struct StatFigures {
  std::uint64_t ppid = 0;
  std::uint64_t ticks = 0;
  std::string comm;  // the command name, as the kernel shortens it
};
std::optional<StatFigures> parse_process_stat(std::string_view line);

// Busy share of others between two readings, in percent of the whole machine (0 to 100).
double others_percent(const CpuTimes& before, const CpuTimes& after);

}  // namespace velloquin::platform
