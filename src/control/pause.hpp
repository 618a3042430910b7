// When the daemon should hold back: outside the owner's active hours, while the owner's own
// work keeps the processor busy, or because the owner said so. Pure decisions over times and
// samples; the daemon feeds them and acts on the verdict.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velloquin::control {

// "HH:MM-HH:MM" in local time; a window whose end is before its start wraps past midnight
// ("22:00-06:00"). Start == end is refused: it would mean either always or never.
struct ActiveHours {
  int start_minute = 0;  // minutes after local midnight
  int end_minute = 0;
  bool contains(int minute_of_day) const;
  std::string text() const;
};
base::Result<ActiveHours> parse_active_hours(std::string_view text);
// "HH:MM" (24-hour) to minutes after midnight.
std::optional<int> parse_time_of_day(std::string_view text);

// Busy when the others' CPU use stays above the threshold for `on` in a row; idle again when it
// stays at or below for `off` in a row.
class BusyHysteresis {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BusyHysteresis(double threshold_percent,
                          std::chrono::seconds on = std::chrono::seconds(10),
                          std::chrono::seconds off = std::chrono::seconds(30));
  // Returns the state after this sample.
  bool update(double others_percent, Clock::time_point now);
  bool busy() const { return busy_; }

 private:
  double threshold_;
  Clock::duration on_;
  Clock::duration off_;
  bool busy_ = false;
  std::optional<Clock::time_point> crossing_;  // when the samples began to disagree with busy_
};

// Hot above the limit; cool again only at or below `release` degrees under it, so a processor
// hovering at the limit does not stop and start its tasks on every sample.
class HeatHysteresis {
 public:
  explicit HeatHysteresis(double limit_celsius, double release = 5.0)
      : limit_(limit_celsius), release_(release) {}
  // Returns the state after this reading.
  bool update(double celsius) {
    if (celsius > limit_) hot_ = true;
    if (celsius <= limit_ - release_) hot_ = false;
    return hot_;
  }
  bool hot() const { return hot_; }

 private:
  double limit_;
  double release_;
  bool hot_ = false;
};
// The owner's pause outlives a restart: a file in the state directory holding when it began
// (the time as utc_text writes it).
inline constexpr const char* kPauseFile = "paused";
base::Result<void> save_owner_pause(const std::filesystem::path& state_dir,
                                    const std::string& since);
base::Result<void> clear_owner_pause(const std::filesystem::path& state_dir);
// nullopt: no pause is kept. Otherwise when it began; empty when the file does not say
// readably (it still counts as a pause: the owner asked for one).
std::optional<std::string> load_owner_pause(const std::filesystem::path& state_dir);

}  // namespace velloquin::control
