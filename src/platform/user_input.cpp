// Reading logind's answer; the same text on any machine that has logind.
#include "platform/user_input.hpp"

#include <charconv>
#include <optional>

namespace velloquin::platform {

// Reads the text one "Key=value" line at a time. Other keys and lines without '=' are skipped, and
// a later line for the same key overwrites an earlier one.
base::Result<LogindIdle> parse_logind_idle(std::string_view properties) {
  std::optional<bool> idle;
  std::optional<std::uint64_t> since;
  while (!properties.empty()) {
    const auto nl = properties.find('\n');
    std::string_view line = properties.substr(0, nl);
    // When no newline is left, the rest of the text is the last line, so output without a final
    // newline still has that line read.
    properties = nl == std::string_view::npos ? std::string_view() : properties.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "IdleHint") {
      // Any other value leaves the hint unset, so "IdleHint=maybe" ends in the error below.
      if (value == "yes") idle = true;
      if (value == "no") idle = false;
    } else if (key == "IdleSinceHintMonotonic") {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars takes no sign, so "-1" is refused. "12abc" parses 12 but stops short of the end
      // and is refused too, as is an empty value.
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) since = v;
    }
  }
  if (!idle || !since) {
    return base::Error(
        "logind did not say whether the machine is idle (expected IdleHint and "
        "IdleSinceHintMonotonic)");
  }
  return LogindIdle{*idle, *since};
}

std::chrono::milliseconds logind_idle_for(const LogindIdle& idle, std::uint64_t now_usec) {
  // The second check keeps the unsigned subtraction from wrapping. For example, idle since
  // 600,000,000 µs and now 840,000,000 µs gives 240,000 ms.
  if (!idle.idle || now_usec < idle.since_usec) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(now_usec - idle.since_usec));
}

}  // namespace velloquin::platform
