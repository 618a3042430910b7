// The pure half of the processor-share reading: parsing a process's counters and the share
// arithmetic, the same on every system.
#include "platform/cpu_share.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace velloquin::platform {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<StatFigures> parse_process_stat(std::string_view line) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses; it ends at the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto rest = fields(line.substr(close + 1));
  // After comm: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
  if (rest.size() < 15) return std::nullopt;
  StatFigures f;
  const auto open = line.find('(');
  if (open != std::string_view::npos && open < close)
    f.comm = line.substr(open + 1, close - open - 1);
  const auto ppid = number(rest[1]);
  if (!ppid) return std::nullopt;
  f.ppid = *ppid;
  for (std::size_t i = 11; i <= 14; ++i) {
    const auto v = number(rest[i]);
    if (!v) return std::nullopt;
    f.ticks += *v;
  }
  return f;
}

double others_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total_ticks <= before.total_ticks) return 0;
  const double total = static_cast<double>(after.total_ticks - before.total_ticks);
  const double busy =
      static_cast<double>(after.busy_ticks - std::min(after.busy_ticks, before.busy_ticks));
  const double own =
      static_cast<double>(after.own_ticks - std::min(after.own_ticks, before.own_ticks));
  return std::clamp((busy - own) / total * 100.0, 0.0, 100.0);
}

}  // namespace velloquin::platform
