// Admission against the contributed capacity.
#include "scheduler/resource_guard.hpp"

#include <algorithm>
#include <cmath>

namespace velloquin::scheduler {
namespace {

constexpr double kCpuTolerance = 1e-6;

double cpu_capacity_for(std::uint32_t cores, std::optional<double> limit) {
  double capacity = static_cast<double>(cores);
  if (limit) {
    // NaN counts as the lowest share, like any other value below 1.
    const double pct = std::isnan(*limit) ? 1.0 : std::clamp(*limit, 1.0, 100.0);
    capacity = std::max(1.0, capacity * pct / 100.0);
  }
  return capacity;
}

}  // namespace

ResourceGuard::ResourceGuard(std::uint32_t host_cores, std::uint64_t host_memory_bytes,
                             std::optional<double> cpu_limit_percent,
                             std::optional<std::uint64_t> memory_limit_bytes)
    : cpu_capacity_(cpu_capacity_for(host_cores, cpu_limit_percent)),
      memory_capacity_(memory_limit_bytes ? std::min(*memory_limit_bytes, host_memory_bytes)
                                          : host_memory_bytes) {}

Admission ResourceGuard::try_reserve(const RunKey& run, double cpu, std::uint64_t memory_bytes) {
  std::lock_guard lock(mutex_);
  if (reservations_.contains(run)) return Admission::kAlreadyReserved;
  double cpu_sum = 0;
  std::uint64_t memory_sum = 0;
  for (const auto& [id, r] : reservations_) {
    cpu_sum += r.cpu;
    memory_sum =
        memory_sum > UINT64_MAX - r.memory_bytes ? UINT64_MAX : memory_sum + r.memory_bytes;
  }
  // A negative or NaN demand from a manifest never creates room for others.
  const double demand = std::isnan(cpu) || cpu < 0 ? 0.0 : cpu;
  if (cpu_sum + demand > cpu_capacity_ + kCpuTolerance) return Admission::kFull;
  const std::uint64_t total =
      memory_bytes > UINT64_MAX - memory_sum ? UINT64_MAX : memory_sum + memory_bytes;
  if (total > memory_capacity_) return Admission::kFull;
  reservations_.emplace(run, Reservation{demand, memory_bytes});
  return Admission::kAdmitted;
}

void ResourceGuard::release(const RunKey& run) {
  std::lock_guard lock(mutex_);
  reservations_.erase(run);
}

bool ResourceGuard::holds(const RunKey& run) const {
  std::lock_guard lock(mutex_);
  return reservations_.contains(run);
}

std::vector<std::string> ResourceGuard::active_task_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [run, r] : reservations_) {
    // The map is ordered by task id first, so the attempts of one task are neighbours.
    if (ids.empty() || ids.back() != run.task_id) ids.push_back(run.task_id);
  }
  return ids;
}

}  // namespace velloquin::scheduler
