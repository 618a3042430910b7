// The Windows machine probe: the PowerShell script, its run, and the parser of its document.
#include "telemetry/windows_probe.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/process.hpp"
#include "telemetry/gpu_adapters.hpp"
#include "telemetry/tool_text.hpp"

namespace velloquin::telemetry {
namespace {

using base::Error;
using base::Result;
using nlohmann::json;
using protocol::GpuAdapterTelemetry;

// Bytes per MiB; AdapterRAM is divided by it and rounded, e.g. 4293918720 / 1048576 = 4095.0 gives
// 4095.
constexpr double kMiB = 1'048'576.0;

// Nine counters in one Get-Counter call, which samples them all over the same second.
constexpr std::string_view kCounterPaths[] = {
    "\\Process(_Total)\\Thread Count",
    "\\Process(_Total)\\Handle Count",
    "\\LogicalDisk(_Total)\\% Disk Time",
    "\\LogicalDisk(_Total)\\Disk Read Bytes/sec",
    "\\LogicalDisk(_Total)\\Disk Write Bytes/sec",
    "\\Memory\\Committed Bytes",
    "\\Memory\\Commit Limit",
    "\\GPU Adapter Memory(*)\\Shared Usage",
    "\\GPU Engine(*)\\Utilization Percentage",
};

// A member of `doc` when `doc` is an object that has it; nullptr otherwise.
const json* member(const json& doc, const char* name) {
  // A non-object (array, null, number, string) yields nullptr, so every lookup on a wrong-typed
  // document or sub-object turns into an absent field instead of throwing.
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

// Only a JSON string counts: a number stored under `name` is absent, not converted to text.
std::optional<std::string> text_member(const json& doc, const char* name) {
  const json* m = member(doc, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Integer and floating JSON numbers are both read as double; a numeric string such as "87" is
// absent.
std::optional<double> number_member(const json& doc, const char* name) {
  const json* m = member(doc, name);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// Rounded, then saturated into the unsigned range: negative counts are 0.
std::uint64_t to_count(double x) {
  // NaN fails `r > 0` and so maps to 0, like -3.2. Values at or above 2^64 saturate, because
  // casting them to uint64_t would be undefined.
  const double r = std::round(x);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

// Each string in the `nvidia` array is parsed as one nvidia-smi CSV line. Non-strings and lines
// the parser rejects are dropped, and the order is kept. A missing or non-array member gives no
// rows.
std::vector<NvidiaSmiRow> nvidia_rows(const json& doc) {
  std::vector<NvidiaSmiRow> rows;
  const json* nv = member(doc, "nvidia");
  if (!nv || !nv->is_array()) return rows;
  for (const json& line : *nv) {
    if (!line.is_string()) continue;
    if (auto row = parse_nvidia_smi_row(line.get_ref<const std::string&>())) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

// Case-insensitive substring match in either direction, first row wins: "NVIDIA RTX A4000" matches
// a row named "nvidia rtx a4000". With at least one row this never returns nullptr, so a null
// result means nvidia-smi gave nothing.
const NvidiaSmiRow* matching_row(const std::vector<NvidiaSmiRow>& rows, const std::string& name) {
  if (rows.empty()) return nullptr;
  const std::string wanted = base::ascii_lower(name);
  for (const NvidiaSmiRow& row : rows) {
    const std::string have = base::ascii_lower(row.name);
    if (have.find(wanted) != std::string::npos || wanted.find(have) != std::string::npos) {
      return &row;
    }
  }
  // Windows and nvidia-smi name the same card differently often enough ("NVIDIA GeForce RTX
  // 3060 Laptop GPU" against a rebranded OEM name) that the first card is the better guess.
  return &rows.front();
}

// Builds one adapter per named Win32_VideoController entry and takes figures by kind. Dedicated
// cards read their nvidia-smi row, integrated ones read the machine-wide engine and shared-memory
// counters, and any other kind gets 0 utilization only.
std::vector<GpuAdapterTelemetry> gpu_adapters(const json& doc) {
  const std::vector<NvidiaSmiRow> rows = nvidia_rows(doc);
  std::optional<double> engine_pct = number_member(doc, "gpuEngPct");
  // The script caps this at 100, but the document is still clamped here; 180.5 becomes 100.
  if (engine_pct) engine_pct = clamp_percent(*engine_pct);
  const std::optional<double> shared_mb = number_member(doc, "gpuSharedMb");

  std::vector<GpuAdapterTelemetry> adapters;
  const json* gpus = member(doc, "gpus");
  if (gpus && gpus->is_array()) {
    for (const json& gpu : *gpus) {
      const std::optional<std::string> raw_name = text_member(gpu, "Name");
      if (!raw_name) continue;
      const std::string_view name = base::trim_unicode(*raw_name);
      // A name that is only white space would be an empty adapter name, so such entries are
      // skipped like nameless ones.
      if (name.empty()) continue;
      GpuAdapterTelemetry a;
      a.name = std::string(name);
      a.kind = classify_gpu(name);
      a.driver_version = text_member(gpu, "DriverVersion");
      if (a.kind == "dedicated") {
        const NvidiaSmiRow* row = matching_row(rows, a.name);
        // Without a row, utilization and VRAM used read 0 rather than absent. The total falls back
        // to AdapterRAM, and if AdapterRAM is missing too it stays absent.
        a.utilization_pct = clamp_percent(row ? row->utilization.value_or(0) : 0);
        a.vram_used_mb = row ? row->memory_used.value_or(0) : 0;
        if (row && row->memory_total) {
          a.vram_total_mb = row->memory_total;
        } else if (auto ram = number_member(gpu, "AdapterRAM")) {
          a.vram_total_mb = std::round(*ram / kMiB);
        }
        // Temperature comes only from nvidia-smi; CIM reports none.
        a.temperature_c = row ? row->temperature : std::nullopt;
      } else if (a.kind == "integrated") {
        // Every integrated adapter gets the same figures, because the engine and shared-memory
        // counters are summed or maxed across all adapters by the script.
        a.utilization_pct = engine_pct.value_or(0);
        a.shared_used_mb = shared_mb;
      } else {
        a.utilization_pct = 0;
      }
      adapters.push_back(std::move(a));
    }
  }
  // No video controllers (or none with a name) but nvidia-smi rows: the adapters come from the
  // rows alone, so they carry no driver version.
  if (adapters.empty()) adapters = adapters_from_rows(rows);
  // Sorting runs only after every adapter is built, so the kind tests above never depend on
  // position.
  order_by_kind(adapters);
  return adapters;
}

// The value netsh prints for `key`: the first line that starts with the key (after trimming)
// and has something after it once the colon is dropped.
std::optional<std::string> wlan_value(std::string_view wlan, std::string_view key) {
  // Keys match case-sensitively at the start of the trimmed line. "BSSID" does not start with
  // "SSID", so it is skipped, and an "SSID" line with an empty value lets a later SSID line win.
  for (std::string_view line : split_lines(wlan)) {
    line = base::trim_unicode(line);
    if (!line.starts_with(key)) continue;
    std::string_view rest = base::trim_unicode(line.substr(key.size()));
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    rest = base::trim_unicode(rest);
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

// "2.5 Gbps", "100 Kbps", "866.7 Mbps" as megabits per second.
std::optional<double> link_speed_mbps(const std::string& link_speed) {
  // Reads the leading digits and dots, then scales by the unit found anywhere in the text. "2.5
  // gbps" gives 2500, "100 kbps" gives 0.1, and "54.25 mbps" gives 54.3, since 542.5 rounds away
  // from zero. "Gbps" has no number and is absent.
  const std::string text = base::ascii_lower(link_speed);
  const auto end = text.find_first_not_of("0123456789.");
  const std::optional<double> x = read_decimal(std::string_view(text).substr(0, end));
  if (!x) return std::nullopt;
  if (text.find("gbps") != std::string::npos) return std::round(*x * 1000);
  if (text.find("kbps") != std::string::npos) return round_to(*x / 1000, 10);
  return round_to(*x, 10);
}

protocol::NetworkTelemetry network(const json& doc) {
  protocol::NetworkTelemetry out;
  // A missing or non-string `wlan` becomes empty text, so every wlan_value below is absent.
  const std::string wlan = text_member(doc, "wlan").value_or("");
  const json* net = member(doc, "net");
  const json none;  // stands in for a missing `net`: an object member lookup on it finds nothing
  const json& adapter = net ? *net : none;

  out.ssid = wlan_value(wlan, "SSID");
  out.radio_type = wlan_value(wlan, "Radio type");
  if (auto signal = wlan_value(wlan, "Signal")) {
    std::string_view s = *signal;
    while (!s.empty() && s.back() == '%') s.remove_suffix(1);
    // "87%" loses its % and reads 87; "strong%%" reads "strong", which is not a number, so signal
    // stays absent.
    out.signal_pct = read_decimal(base::trim_unicode(s));
  }

  // Wi-Fi is decided by an SSID first, then an adapter Name containing "wi-fi", then a MediaType
  // containing "802.11". An adapter named "WLAN" with none of these counts as ethernet.
  bool wifi = out.ssid.has_value();
  if (!wifi) {
    if (auto name = text_member(adapter, "Name")) {
      wifi = base::ascii_lower(*name).find("wi-fi") != std::string::npos;
    }
  }
  if (!wifi) {
    if (auto media = text_member(adapter, "MediaType")) {
      wifi = base::ascii_lower(*media).find("802.11") != std::string::npos;
    }
  }
  // A `net` of null means PowerShell looked and found no adapter up; no member at all means
  // the adapter list could not be read, so nothing is known about the link.
  out.connection_type = wifi ? "wifi" : net ? "ethernet" : "other";

  // The description is preferred because Name is often a generic label such as "Ethernet 3".
  out.adapter_name = text_member(adapter, "InterfaceDescription");
  if (!out.adapter_name) out.adapter_name = text_member(adapter, "Name");

  // The wireless receive rate is what the link runs at now; LinkSpeed is the adapter's
  // nominal figure.
  std::optional<double> rate;
  // A receive rate that is not a number ("n/a") leaves `rate` empty, so LinkSpeed is tried
  // instead.
  if (auto receive = wlan_value(wlan, "Receive rate (Mbps)")) rate = read_decimal(*receive);
  if (!rate) {
    if (auto speed = text_member(adapter, "LinkSpeed")) rate = link_speed_mbps(*speed);
  }
  out.link_speed_mbps = rate;
  return out;
}

// Fragments must be passed lowercase because only the path is lowercased. The first matching entry
// with a finite numeric CookedValue wins; matching entries with non-numeric values are skipped.
std::optional<double> counter(const json& doc, std::string_view fragment) {
  const json* counters = member(doc, "counters");
  if (!counters || !counters->is_array()) return std::nullopt;
  for (const json& c : *counters) {
    const std::optional<std::string> path = text_member(c, "Path");
    if (!path || base::ascii_lower(*path).find(fragment) == std::string::npos) continue;
    const std::optional<double> value = number_member(c, "CookedValue");
    if (value && std::isfinite(*value)) return value;
  }
  return std::nullopt;
}

protocol::DiskTelemetry disk(const json& doc) {
  protocol::DiskTelemetry out;
  // Rounded before clamping, so 104.7 becomes 105, then 100.
  if (auto busy = counter(doc, "% disk time")) out.active_pct = clamp_percent(std::round(*busy));
  // Bytes per second to KiB per second with halves away from zero: 524800 / 1024 = 512.5 gives
  // 513. Negative samples become 0.
  auto kbps = [](double bytes_per_sec) { return std::max(0.0, std::round(bytes_per_sec / 1024)); };
  if (auto read = counter(doc, "disk read bytes/sec")) out.read_kbps = kbps(*read);
  if (auto write = counter(doc, "disk write bytes/sec")) out.write_kbps = kbps(*write);
  return out;
}

protocol::TaskManagerDetails task_manager(const json& doc) {
  protocol::TaskManagerDetails out;
  if (const json* cpu = member(doc, "cpu")) {
    out.cpu_clock_mhz = number_member(*cpu, "CurrentClockSpeed");
    out.cpu_max_clock_mhz = number_member(*cpu, "MaxClockSpeed");
  }
  if (const json* os = member(doc, "osInfo")) {
    const json* n = member(*os, "NumberOfProcesses");
    // Only an unsigned JSON integer is taken; a negative or fractional count stays absent.
    if (n && n->is_number_unsigned()) out.process_count = n->get<std::uint64_t>();
  }
  // Counter values pass through to_count, so negatives become 0 and huge values saturate.
  auto count = [&](std::string_view fragment) -> std::optional<std::uint64_t> {
    if (auto v = counter(doc, fragment)) return to_count(*v);
    return std::nullopt;
  };
  out.thread_count = count("thread count");
  out.handle_count = count("handle count");
  out.committed_bytes = count("committed bytes");
  out.commit_limit_bytes = count("commit limit");
  return out;
}

}  // namespace

// Counter paths are joined as a single-quoted PowerShell list, because the script may hold no
// double quotes.
std::string probe_script() {
  std::string counters;
  for (std::string_view path : kCounterPaths) {
    if (!counters.empty()) counters += ", ";
    counters += "'";
    counters += path;
    counters += "'";
  }
  std::string s = "\n";
  auto line = [&](std::string_view text) {
    s += text;
    s += '\n';
  };
  // Failing cmdlets then leave their variables empty instead of stopping the script, so the final
  // object is still printed with whatever did work.
  line("$ErrorActionPreference = 'SilentlyContinue'");
  line(
      "$gpus = @(Get-CimInstance Win32_VideoController | Select-Object Name, AdapterRAM, "
      "DriverVersion)");
  line("$nv = $null");
  // nvidia-smi runs only when it is on the machine's PATH, so `$nv` stays null otherwise. `@()`
  // keeps a single output line an array.
  line("if (Get-Command nvidia-smi) { $nvRaw = nvidia-smi " + std::string(kNvidiaSmiQuery) + " " +
       std::string(kNvidiaSmiFormat) + "; if ($nvRaw) { $nv = @($nvRaw) } }");
  line("$samples = (Get-Counter -Counter @(" + counters + ")).CounterSamples");
  line("$engSums = @{}; $sharedMaxBytes = 0; $counters = @()");
  // GPU engine samples are summed per engine type taken from the instance name, and shared GPU
  // memory keeps the largest adapter's bytes. Only the remaining seven counters are passed on as
  // Path/CookedValue pairs, which is all that counter() sees.
  line(
      "foreach ($s in $samples) { $p = $s.Path; "
      "if ($p -match 'gpu engine' -and $s.InstanceName -match 'engtype_([^_]+)$') "
      "{ $engSums[$Matches[1]] = [double]$engSums[$Matches[1]] + $s.CookedValue } "
      "elseif ($p -match 'gpu adapter memory') "
      "{ if ($s.CookedValue -gt $sharedMaxBytes) { $sharedMaxBytes = $s.CookedValue } } "
      "else { $counters += [pscustomobject]@{ Path = $p; CookedValue = [double]$s.CookedValue } "
      "} }");
  // The busiest engine type's sum becomes gpuEngPct in the final line.
  line(
      "$gpuEngMax = 0; foreach ($v in $engSums.Values) "
      "{ if ($v -gt $gpuEngMax) { $gpuEngMax = $v } }");
  // Only adapters that are up and not virtual qualify; the fastest is kept. With none, `$net` is
  // null and the document carries "net":null.
  line(
      "$net = Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.Virtual -eq $false } | "
      "Sort-Object LinkSpeed -Descending | Select-Object -First 1 Name, InterfaceDescription, "
      "LinkSpeed, MediaType");
  // netsh prints lines, which are joined into one string below for wlan_value to split again.
  line("$wlanText = netsh wlan show interfaces");
  line(
      "$cpu = Get-CimInstance Win32_Processor | Select-Object -First 1 CurrentClockSpeed, "
      "MaxClockSpeed");
  line("$osInfo = Get-CimInstance Win32_OperatingSystem | Select-Object NumberOfProcesses");
  // One object on one compressed line; -Depth 4 lets the counters array of objects serialize
  // instead of being turned into strings.
  line(
      "[pscustomobject]@{ gpus = $gpus; nvidia = $nv; "
      "gpuEngPct = [math]::Min(100, [math]::Round($gpuEngMax, 1)); "
      "gpuSharedMb = [math]::Round($sharedMaxBytes / 1MB); net = $net; "
      "wlan = ($wlanText -join [Environment]::NewLine); cpu = $cpu; osInfo = $osInfo; "
      "counters = $counters } | ConvertTo-Json -Depth 4 -Compress");
  return s;
}

Result<SlowProbeResult> run_windows_probe() {
  platform::RunOptions options;
  options.time_limit = kWindowsProbeTimeLimit;
  auto run = platform::run_captured(
      "powershell", {"-NoProfile", "-NonInteractive", "-Command", probe_script()}, options);
  // Starting fails for example when no powershell is on PATH.
  if (!run) return run.error().wrap("failed to start powershell for the machine probe");
  // Checked before the exit code, so a run killed at the limit always reports as a timeout.
  if (run->timed_out) {
    return Error("the machine probe did not finish within " +
                 std::to_string(kWindowsProbeTimeLimit.count()) + " s");
  }
  if (run->exit_code != 0) {
    return Error("the machine probe exited with code " + std::to_string(run->exit_code));
  }
  // Only standard output is parsed; whatever PowerShell writes to standard error is not read here.
  return parse_probe_document(run->stdout_text);
}

Result<SlowProbeResult> parse_probe_document(std::string_view json_text) {
  // PowerShell writes its output in the console's code page; a stray byte in an SSID or a
  // driver name must cost that name, not the whole document.
  const json doc = json::parse(base::utf8_lossy(json_text), nullptr, false);
  if (doc.is_discarded()) return Error("the machine probe printed something that is not JSON");
  SlowProbeResult out;
  // All four parts are always filled once the text is JSON, even for "42" or "[]"; the missing
  // members only leave their own fields absent.
  out.gpu_adapters = gpu_adapters(doc);
  out.network = network(doc);
  out.disk = disk(doc);
  out.task_manager = task_manager(doc);
  return out;
}

}  // namespace velloquin::telemetry
