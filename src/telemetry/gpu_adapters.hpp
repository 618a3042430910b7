// GPU adapters as the probes report them: nvidia-smi rows, the adapter kind by name, and the
// order adapters are listed in (integrated, dedicated, then the rest).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/worker_records.hpp"

namespace velloquin::telemetry {

// The nvidia-smi arguments both probes use: one CSV line per GPU with these five columns.
inline constexpr std::string_view kNvidiaSmiQuery =
    "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu";
inline constexpr std::string_view kNvidiaSmiFormat = "--format=csv,noheader,nounits";

// One line of that output. A figure the tool could not give ("[N/A]", empty, not a number)
// is absent.
struct NvidiaSmiRow {
  std::string name;                    // "NVIDIA GPU" when the line names none
  std::optional<double> utilization;   // percent
  std::optional<double> memory_used;   // MiB
  std::optional<double> memory_total;  // MiB
  std::optional<double> temperature;   // degrees Celsius
};

// nullopt for a line that is empty or white space.
std::optional<NvidiaSmiRow> parse_nvidia_smi_row(std::string_view line);

// Every row of a whole output, one per non-blank line.
std::vector<NvidiaSmiRow> parse_nvidia_smi_rows(std::string_view output);

// "virtual", "dedicated" or "integrated", from the adapter's name alone.
std::string classify_gpu(std::string_view name);

// One adapter per row, for machines that list no video controllers of their own: load (0 when
// the row has none, clamped to 0..100), memory and temperature from the row, no shared memory
// and no driver version.
std::vector<protocol::GpuAdapterTelemetry> adapters_from_rows(
    const std::vector<NvidiaSmiRow>& rows);

// Stable sort: integrated adapters first, then dedicated ones, then the rest.
void order_by_kind(std::vector<protocol::GpuAdapterTelemetry>& adapters);

// `x` limited to 0..100 (never -0).
double clamp_percent(double x);

}  // namespace velloquin::telemetry
