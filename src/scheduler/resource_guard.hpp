// ResourceGuard: admits tasks against the CPU and memory the owner contributes. Safe from any
// thread; its lock is never held across a suspension.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velloquin::scheduler {

// One run of a task: the coordinator may assign the same task again as a new attempt, and the
// two are distinct runs with distinct reservations.
struct RunKey {
  std::string task_id;
  std::uint32_t attempt = 0;
  auto operator<=>(const RunKey&) const = default;
};

enum class Admission {
  kAdmitted,
  kFull,             // the capacity cannot hold the demand; nothing changed
  kAlreadyReserved,  // this run already holds a reservation; nothing changed
};

class ResourceGuard {
 public:
  // `cpu_limit_percent` is clamped to 1..100; the CPU capacity is never below one core. The
  // memory capacity is the smaller of the limit and the host's total.
  ResourceGuard(std::uint32_t host_cores, std::uint64_t host_memory_bytes,
                std::optional<double> cpu_limit_percent,
                std::optional<std::uint64_t> memory_limit_bytes);

  // Reserves atomically, or changes nothing. A run that already holds a reservation is never
  // replaced: its holder alone releases it.
  Admission try_reserve(const RunKey& run, double cpu, std::uint64_t memory_bytes);
  void release(const RunKey& run);
  bool holds(const RunKey& run) const;
  // The task ids holding a reservation, each once (two attempts of one task share the id).
  std::vector<std::string> active_task_ids() const;

  double cpu_capacity() const { return cpu_capacity_; }
  std::uint64_t memory_capacity() const { return memory_capacity_; }

 private:
  struct Reservation {
    double cpu;
    std::uint64_t memory_bytes;
  };
  const double cpu_capacity_;
  const std::uint64_t memory_capacity_;
  mutable std::mutex mutex_;
  std::map<RunKey, Reservation> reservations_;
};

}  // namespace velloquin::scheduler
