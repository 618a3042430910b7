// Active hours and the busy hysteresis.
#include "control/pause.hpp"

#include <fstream>

namespace velloquin::control {
namespace {

// H:MM or HH:MM: owners write 7:00 as often as 07:00.
std::optional<int> parse_clock(std::string_view t) {
  // Four characters means H:MM and five means HH:MM, so the colon always sits three from the end.
  if (t.size() == 4) {
    if (t[1] != ':') return std::nullopt;
  } else if (t.size() != 5 || t[2] != ':') {
    return std::nullopt;
  }
  const std::size_t colon = t.size() - 3;
  int hours = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    hours = hours * 10 + (t[i] - '0');
  }
  for (std::size_t i : {colon + 1, colon + 2}) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  const int minutes = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
  // Digits alone allow 24:00 or 9:75; the range check refuses them. Example: "7:05" gives 7 × 60 +
  // 5 = 425.
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

}  // namespace

std::optional<int> parse_time_of_day(std::string_view text) { return parse_clock(text); }

// The window is half-open. When start is not below end it wraps: 22:00-7:00 is 1320 to 420, so
// minute 60 is inside and 420 is not.
bool ActiveHours::contains(int minute) const {
  if (start_minute < end_minute) return minute >= start_minute && minute < end_minute;
  return minute >= start_minute || minute < end_minute;  // wraps past midnight
}

std::string ActiveHours::text() const {
  // Always two digits, so 7:00 entered by the owner reads back as "07:00".
  const auto two = [](int v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  };
  return two(start_minute / 60) + ":" + two(start_minute % 60) + "-" + two(end_minute / 60) + ":" +
         two(end_minute % 60);
}

base::Result<ActiveHours> parse_active_hours(std::string_view text) {
  // Only the first dash splits; in "22:00-7:00-1" the end part "7:00-1" fails to parse.
  const auto dash = text.find('-');
  const auto start =
      dash == std::string_view::npos ? std::nullopt : parse_clock(text.substr(0, dash));
  const auto end =
      dash == std::string_view::npos ? std::nullopt : parse_clock(text.substr(dash + 1));
  if (!start || !end) {
    return base::Error("expected HH:MM-HH:MM (24-hour local time, e.g. 22:00-7:00), got '" +
                       std::string(text) + "'");
  }
  if (*start == *end) {
    return base::Error("the window '" + std::string(text) + "' is empty: start and end are equal");
  }
  return ActiveHours{*start, *end};
}

BusyHysteresis::BusyHysteresis(double threshold_percent, std::chrono::seconds on,
                               std::chrono::seconds off)
    : threshold_(threshold_percent), on_(on), off_(off) {}

// A reading on the other side of the threshold starts a timer. Only when it stays there for on_
// (becoming busy) or off_ (leaving busy) does the state flip; any reading back on the current side
// resets the timer. Example: on_ 30 s, above from t = 0, busy at t = 30.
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

base::Result<void> save_owner_pause(const std::filesystem::path& state_dir,
                                    const std::string& since) {
  const auto file = state_dir / kPauseFile;
  // Truncation replaces any older time; the flush makes a write failure show in the stream state
  // checked next.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << since;
  out.flush();
  if (!out) return base::Error("failed to write " + file.string());
  return {};
}

base::Result<void> clear_owner_pause(const std::filesystem::path& state_dir) {
  std::error_code ec;
  // std::filesystem::remove treats an absent file as no error, so clearing twice succeeds.
  std::filesystem::remove(state_dir / kPauseFile, ec);
  if (ec)
    return base::Error(ec.message(), ec)
        .wrap("failed to remove " + (state_dir / kPauseFile).string());
  return {};
}

std::optional<std::string> load_owner_pause(const std::filesystem::path& state_dir) {
  const auto file = state_dir / kPauseFile;
  std::error_code ec;
  // No file means no pause (nullopt); a file with unusable text still means a pause, but with an
  // empty time.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  char buffer[64] = {};
  in.read(buffer, sizeof buffer);
  std::string since(buffer, static_cast<std::size_t>(in.gcount()));
  // Shown to people and in the log: only a plain time, nothing a stranger could have planted.
  const bool plain = since.size() < sizeof buffer && !since.empty() &&
                     since.find_first_not_of("0123456789-: UTC") == std::string::npos;
  return plain ? since : std::string();
}

}  // namespace velloquin::control
