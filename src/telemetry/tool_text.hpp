// Reading the text that system tools print: decimal numbers and lines.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace velloquin::telemetry {

// `text` as a decimal number ("87", "-3.5", "+2", "1e3", ".5"); nullopt unless the whole text
// is one number and it is finite. White space is not skipped.
std::optional<double> read_decimal(std::string_view text);

// The lines of `text`, split at "\n" with one trailing "\r" dropped from each. A final line
// break does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

// round(x * scale) / scale, halves away from zero: round_to(x, 10) keeps one decimal.
double round_to(double x, double scale);

}  // namespace velloquin::telemetry
