// Active hours and the busy hysteresis.
#include "control/pause.hpp"

namespace velloquin::control {
namespace {

std::optional<int> parse_clock(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  const int hours = (t[0] - '0') * 10 + (t[1] - '0');
  const int minutes = (t[3] - '0') * 10 + (t[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

}  // namespace

std::optional<int> parse_time_of_day(std::string_view text) { return parse_clock(text); }

bool ActiveHours::contains(int minute) const {
  if (start_minute < end_minute) return minute >= start_minute && minute < end_minute;
  return minute >= start_minute || minute < end_minute;  // wraps past midnight
}

std::string ActiveHours::text() const {
  const auto two = [](int v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  };
  return two(start_minute / 60) + ":" + two(start_minute % 60) + "-" + two(end_minute / 60) + ":" +
         two(end_minute % 60);
}

base::Result<ActiveHours> parse_active_hours(std::string_view text) {
  const auto dash = text.find('-');
  const auto start =
      dash == std::string_view::npos ? std::nullopt : parse_clock(text.substr(0, dash));
  const auto end =
      dash == std::string_view::npos ? std::nullopt : parse_clock(text.substr(dash + 1));
  if (!start || !end) {
    return base::Error("expected HH:MM-HH:MM (24-hour local time), got '" + std::string(text) +
                       "'");
  }
  if (*start == *end) {
    return base::Error("the window '" + std::string(text) + "' is empty: start and end are equal");
  }
  return ActiveHours{*start, *end};
}

BusyHysteresis::BusyHysteresis(double threshold_percent, std::chrono::seconds on,
                               std::chrono::seconds off)
    : threshold_(threshold_percent), on_(on), off_(off) {}

bool BusyHysteresis::update(double others_percent, Clock::time_point now) {
  const bool above = others_percent > threshold_;
  if (above == busy_) {
    crossing_.reset();
    return busy_;
  }
  if (!crossing_) crossing_ = now;
  if (now - *crossing_ >= (busy_ ? off_ : on_)) {
    busy_ = above;
    crossing_.reset();
  }
  return busy_;
}

}  // namespace velloquin::control
