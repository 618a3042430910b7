// GPU adapters: nvidia-smi rows, kinds and their order.
#include "telemetry/gpu_adapters.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "telemetry/tool_text.hpp"

namespace velloquin::telemetry {
namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

// Anything that is neither integrated nor dedicated, "virtual" included, shares the last rank.
int kind_rank(const std::string& kind) {
  if (kind == "integrated") return 0;
  if (kind == "dedicated") return 1;
  return 2;
}

}  // namespace

std::optional<NvidiaSmiRow> parse_nvidia_smi_row(std::string_view line) {
  // Trimming first makes a blank or CR-only line empty, so it yields no row.
  line = base::trim_unicode(line);
  if (line.empty()) return std::nullopt;
  std::vector<std::string_view> pieces;
  // Each comma ends one piece and the text after the last comma is one more, so at least one piece
  // always exists and "a,," gives three.
  while (true) {
    const auto comma = line.find(',');
    pieces.push_back(base::trim_unicode(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  auto figure = [&](std::size_t i) -> std::optional<double> {
    // Missing, empty and bracketed pieces such as "[N/A]" are absent; read_decimal can still
    // reject the rest.
    if (i >= pieces.size() || pieces[i].empty() || pieces[i].front() == '[') return std::nullopt;
    return read_decimal(pieces[i]);
  };
  NvidiaSmiRow row;
  row.name = pieces[0].empty() ? "NVIDIA GPU" : std::string(pieces[0]);
  row.utilization = figure(1);
  row.memory_used = figure(2);
  row.memory_total = figure(3);
  row.temperature = figure(4);
  return row;
}

std::vector<NvidiaSmiRow> parse_nvidia_smi_rows(std::string_view output) {
  std::vector<NvidiaSmiRow> rows;
  for (std::string_view line : split_lines(output)) {
    if (auto row = parse_nvidia_smi_row(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::string classify_gpu(std::string_view name) {
  const std::string n = base::ascii_lower(name);
  // Virtual names are tested first, so "NVIDIA Virtual GPU" is virtual even though it also
  // contains "nvidia"; all matching is on lowercase substrings.
  if (contains_any(n, {"virtual", "basic display", "vmware", "parsec", "mirage"})) {
    return "virtual";
  }
  if (contains_any(n, {"nvidia", "geforce", "rtx", "gtx", "quadro", "tesla", "radeon rx",
                       "radeon pro", "arc a"})) {
    return "dedicated";
  }
  // Names that match nothing, unknown vendors included, fall through to integrated.
  return "integrated";
}

std::vector<protocol::GpuAdapterTelemetry> adapters_from_rows(
    const std::vector<NvidiaSmiRow>& rows) {
  std::vector<protocol::GpuAdapterTelemetry> adapters;
  for (const NvidiaSmiRow& row : rows) {
    protocol::GpuAdapterTelemetry a;
    a.name = row.name;
    a.kind = classify_gpu(row.name);
    // A missing load reads as 0; a reading such as 140 is cut to 100.
    a.utilization_pct = clamp_percent(row.utilization.value_or(0));
    a.vram_used_mb = row.memory_used;
    a.vram_total_mb = row.memory_total;
    a.temperature_c = row.temperature;
    adapters.push_back(std::move(a));
  }
  return adapters;
}

void order_by_kind(std::vector<protocol::GpuAdapterTelemetry>& adapters) {
  // A stable sort keeps the rows' own order within each kind.
  std::stable_sort(
      adapters.begin(), adapters.end(),
      [](const protocol::GpuAdapterTelemetry& a, const protocol::GpuAdapterTelemetry& b) {
        return kind_rank(a.kind) < kind_rank(b.kind);
      });
}

double clamp_percent(double x) {
  // The negated test also catches NaN and -0, which both become +0.
  if (!(x > 0)) return 0;
  return x > 100 ? 100 : x;
}

}  // namespace velloquin::telemetry
