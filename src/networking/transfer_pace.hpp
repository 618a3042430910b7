// Caps on what the artifact transfers take from the link: one token bucket per direction,
// shared by every transfer of the daemon, so that tasks transferring in parallel stay under the
// cap together. Set once at start, before any transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace velloquin::networking {

class TransferPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TransferPace(std::uint64_t bytes_per_second);
  // Pays for `n` bytes just moved; returns when the bucket has refilled for them, the moment
  // the caller may move more (now or in the past when nothing needs to wait). The bucket holds
  // at most a small burst, so an idle link does not save up for a flood later.
  Clock::time_point charge(std::uint64_t n, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  double bytes_per_second_;
  Clock::duration burst_;
  Clock::time_point paid_until_{};
};

// Kilobits per second (1000 bits); 0: no cap.
void set_transfer_caps(std::uint64_t download_kbps, std::uint64_t upload_kbps);
// Null when the direction has no cap.
TransferPace* download_pace();
TransferPace* upload_pace();

}  // namespace velloquin::networking
