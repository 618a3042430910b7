// ResourceGuard: admits tasks against the CPU and memory the owner contributes. Safe from any
// thread; its lock is never held across a suspension.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velloquin::scheduler {

class ResourceGuard {
 public:
  // `cpu_limit_percent` is clamped to 1..100; the CPU capacity is never below one core. The
  // memory capacity is the smaller of the limit and the host's total.
  ResourceGuard(std::uint32_t host_cores, std::uint64_t host_memory_bytes,
                std::optional<double> cpu_limit_percent,
                std::optional<std::uint64_t> memory_limit_bytes);

  // Reserves atomically, or returns false and changes nothing.
  bool try_reserve(const std::string& task_id, double cpu, std::uint64_t memory_bytes);
  void release(const std::string& task_id);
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
  std::map<std::string, Reservation> reservations_;
};

}  // namespace velloquin::scheduler
