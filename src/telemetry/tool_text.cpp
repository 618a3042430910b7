// Reading the text that system tools print.
#include "telemetry/tool_text.hpp"

#include <charconv>
#include <cmath>

namespace velloquin::telemetry {

std::optional<double> read_decimal(std::string_view text) {
  // from_chars takes no leading '+', which tools and people do write.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

double round_to(double x, double scale) { return std::round(x * scale) / scale; }

}  // namespace velloquin::telemetry
