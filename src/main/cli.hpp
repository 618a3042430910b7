// The command line: options, environment fallbacks and the resolved configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/config.hpp"

namespace velloquin::main {

// The longest a service may hold a shutdown for its running tasks: the service manager is told
// this bound (plus the stop's own hint) once, at install.
inline constexpr std::uint64_t kMaxShutdownDrainSec = 600;

struct Cli {
  std::string coordinator;
  std::string room_id;
  std::string token;
  std::filesystem::path state_dir = ".velloquin/state";
  std::filesystem::path work_dir = ".velloquin/work";
  std::optional<double> cpu_limit;
  std::optional<std::uint64_t> memory_limit;  // MiB
  std::uint64_t cache_max_mb = 2048;
  bool gpu = false;
  std::uint64_t heartbeat_interval_sec = 5;
  std::optional<std::string> worker_id;
  std::optional<std::uint64_t> task_disk_limit_mb;  // nullopt: chosen from the free space
  std::string metrics_listen;
  bool metrics_allow_remote = false;
  std::string active_hours;
  std::optional<double> pause_when_busy;
  std::optional<unsigned> pause_when_user_active_min;
  std::uint64_t shutdown_drain_sec = 0;  // a Windows service's time for running tasks at shutdown
  std::string proxy;                     // may carry a password: never logged as given
  bool pause_on_battery = false;
  std::optional<double> pause_when_hot;  // °C
  std::uint64_t max_download_kbps = 0;
  std::uint64_t max_upload_kbps = 0;
  std::string transfer_hours;
  std::string task_isolation = "best-effort";
  bool task_network = false;
  std::uint64_t container_pids_limit = 256;
  bool container_writable_root = false;
};

// A decimal integer in 0..2^64-1: digits only, an optional leading "+", leading zeros allowed
// (never octal); nullopt for anything else, out of range included.
std::optional<std::uint64_t> parse_decimal_unsigned(std::string_view text);
// A finite decimal number: optional sign, digits, fraction and exponent; no hex, no white space.
std::optional<double> parse_decimal_number(std::string_view text);

// Parses argv and the environment (command line > VELLOQUIN_* variable > default). When the
// process must end instead (usage error, --help, --version), the parser has already printed
// what it had to and the int is the exit status.
std::variant<Cli, int> parse_cli(int argc, const char* const* argv);

// Absolute, canonical when the directory exists; never fails.
std::filesystem::path normalize_dir(const std::filesystem::path& path);

// The byte caps and floors of the configuration.
daemon::DaemonConfig build_config(const Cli& cli, std::string worker_id,
                                  std::filesystem::path state_dir, std::filesystem::path work_dir);

}  // namespace velloquin::main
