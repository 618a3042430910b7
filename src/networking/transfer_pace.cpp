// The shared buckets.
#include "networking/transfer_pace.hpp"

#include <algorithm>
#include <atomic>

namespace velloquin::networking {

namespace {

// What a bucket may hold: 50 ms of the rate, enough to keep a socket's reads smooth.
constexpr std::chrono::milliseconds kBurst{50};

std::atomic<TransferPace*> downloads{nullptr};
std::atomic<TransferPace*> uploads{nullptr};

}  // namespace

TransferPace::TransferPace(std::uint64_t bytes_per_second)
    : bytes_per_second_(static_cast<double>(std::max<std::uint64_t>(bytes_per_second, 1))),
      burst_(kBurst) {}

TransferPace::Clock::time_point TransferPace::charge(std::uint64_t n, Clock::time_point now) {
  const auto cost = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / bytes_per_second_));
  std::lock_guard lock(mutex_);
  paid_until_ = std::max(paid_until_, now - burst_) + cost;
  return paid_until_;
}

void set_transfer_caps(std::uint64_t download_kbps, std::uint64_t upload_kbps) {
  // Never freed: transfers abandoned at exit may still charge them.
  if (download_kbps > 0) downloads.store(new TransferPace(download_kbps * 125));
  if (upload_kbps > 0) uploads.store(new TransferPace(upload_kbps * 125));
}

TransferPace* download_pace() { return downloads.load(); }
TransferPace* upload_pace() { return uploads.load(); }

}  // namespace velloquin::networking
