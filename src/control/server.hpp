// The control channel: a Unix-domain socket in the state directory, mode 0600, that answers
// only processes of the daemon's own user (checked again on every connection with the peer's
// credentials, whatever the file's mode has become).
//
// One request line per connection ("status", "drain", "pause", "resume"), one JSON reply, then the
// server closes. Requests are small and bounded in size and time; answering never blocks an I/O
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace velloquin::control {

inline constexpr const char* kSocketName = "control.sock";

// What `status` reports of the configuration and of this run.
struct Limits {
  std::optional<double> cpu_limit_percent;
  std::optional<std::uint64_t> memory_limit_bytes;
  std::uint64_t cache_max_bytes = 0;
  bool gpu = false;
  unsigned cpu_cores = 0;  // the host's: the cpu limit is also shown in cores
  std::string worker_id{};
  std::string coordinator{};  // without user information
  std::string room_id{};
  std::chrono::system_clock::time_point started{};
  // Where the owner's pause is kept across restarts; empty: it is not kept.
  std::filesystem::path state_dir{};
};

// Takes up the owner's pause kept in `state_dir`: holds back work again and returns when the
// pause began (empty when the file does not say); nullopt when no pause was kept.
std::optional<std::string> restore_owner_pause(const std::filesystem::path& state_dir);
// The owner's pause or resume, whichever way it was asked (the control channel, the service
// manager): holds back new work and suspends running tasks, or lets them go on, and keeps the
// pause in `state_dir` (when not empty) for the next start.
void set_owner_pause(const std::filesystem::path& state_dir, bool paused);
// How tasks are confined, as `status` reports it: the owner's mode and each layer's state
// ("active", "missing", ...).
struct IsolationStatus {
  std::string mode;
  std::vector<std::pair<std::string, std::string>> layers;
};

// Sets what `status` says of the isolation; once, at start, before the server answers.
void set_isolation_status(IsolationStatus status);

class ControlServer {
 public:
  // Creates the socket (replacing a stale one; refusing when another daemon answers on it)
  // and starts accepting.
  static base::Result<std::shared_ptr<ControlServer>> start(boost::asio::io_context& io,
                                                            const std::filesystem::path& state_dir,
                                                            Limits limits);
  ~ControlServer();

  struct Impl;
  explicit ControlServer(std::shared_ptr<Impl> impl);

 private:
  static void close_on_its_strand(const std::shared_ptr<Impl>& impl);
  std::shared_ptr<Impl> impl_;
};

// The reply to one request line: {"ok":true,...} or {"ok":false,"error":...}. Pure apart from
// the process-wide task board and session health it reads (and the drain it starts).
std::string answer(const std::string& request, const Limits& limits);

}  // namespace velloquin::control
