// Child processes: run a program to completion with captured output and a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velloquin::platform {

struct CapturedRun {
  int exit_code = -1;      // -1 when the child was killed by a signal
  bool timed_out = false;  // killed because the time limit passed
  std::string stdout_text;
  std::string stderr_text;
};

struct RunOptions {
  std::chrono::milliseconds time_limit{30'000};
  // Environment for the child; nullopt inherits the daemon's own.
  std::optional<std::vector<std::string>> env;
  std::size_t max_output_bytes = 16 * 1024 * 1024;  // per stream; the rest is read and dropped
};

// Starts `program` (looked up on PATH when it has no slash) with `args`, stdin empty, in its
// own process group, and waits for it. An error means it could not be started. A child that
// outlives the limit is killed with its whole group and reported with `timed_out`.
base::Result<CapturedRun> run_captured(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const RunOptions& options = {});

// The current environment as NAME=VALUE entries, without the names listed.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace velloquin::platform
