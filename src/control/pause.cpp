// Active hours and the busy hysteresis.
#include "control/pause.hpp"

#include <charconv>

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

base::Result<LogindIdle> parse_logind_idle(std::string_view properties) {
  std::optional<bool> idle;
  std::optional<std::uint64_t> since;
  while (!properties.empty()) {
    const auto nl = properties.find('\n');
    std::string_view line = properties.substr(0, nl);
    properties = nl == std::string_view::npos ? std::string_view() : properties.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "IdleHint") {
      if (value == "yes") idle = true;
      if (value == "no") idle = false;
    } else if (key == "IdleSinceHintMonotonic") {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) since = v;
    }
  }
  if (!idle || !since) {
    return base::Error("logind did not say whether the machine is idle (expected IdleHint and "
                       "IdleSinceHintMonotonic)");
  }
  return LogindIdle{*idle, *since};
}

bool user_recently_active(const LogindIdle& idle, std::uint64_t now_usec,
                          std::chrono::minutes within) {
  if (!idle.idle || now_usec < idle.since_usec) return true;
  const auto idle_for = std::chrono::microseconds(now_usec - idle.since_usec);
  return idle_for < within;
}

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
