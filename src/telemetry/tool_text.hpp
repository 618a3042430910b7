// Reading the text that system tools print: decimal numbers and lines.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace velloquin::telemetry {

using base::split_lines;

// `text` as a decimal number ("87", "-3.5", "+2", "1e3", ".5"); nullopt unless the whole text
// is one number and it is finite. White space is not skipped.
std::optional<double> read_decimal(std::string_view text);

// round(x * scale) / scale, halves away from zero: round_to(x, 10) keeps one decimal.
double round_to(double x, double scale);

}  // namespace velloquin::telemetry
