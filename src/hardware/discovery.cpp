// Hardware and runtime discovery.
#include "hardware/discovery.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace velloquin::hardware {
namespace {

namespace fs = std::filesystem;
using protocol::GpuInfo;

// Container probe messages go under the container executor's logger name rather than the hardware
// one.
const base::Logger& log() { return base::logger("velloquin_daemon::hardware"); }
const base::Logger& container_log() {
  return base::logger("velloquin_daemon::executor::container");
}

// nvidia-smi's memory columns are multiplied by this to give bytes: "15360" becomes
// 16,106,127,360.
constexpr std::uint64_t kMiB = 1'048'576;
// The import of numpy makes the probe exit non-zero when NumPy is absent. probe_python_runtime
// relies on this print order: the first three lines without the "path:" prefix are read as
// executable, version and NumPy version.
constexpr const char* kPythonProbe =
    "import sys, numpy; print(sys.executable); print(sys.version.split()[0]); "
    "print(numpy.__version__)\n"
    "for p in [sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix, *sys.path]: "
    "print('path:' + p)";

// Probe tools never see the daemon's own settings, the room token above all.
platform::RunOptions probe_options() {
  platform::RunOptions o;
  // A probe that runs past kProbeTimeLimit is killed and comes back with timed_out set, which
  // every caller treats as a failure.
  o.time_limit = kProbeTimeLimit;
  std::vector<std::string> env;
  // Every entry is kept except those starting with VELLOQUIN_; rfind(…, 0) can only match at
  // position 0, so a name that merely contains the prefix stays.
  for (std::string& entry : platform::environment_without({})) {
    if (entry.rfind("VELLOQUIN_", 0) != 0) env.push_back(std::move(entry));
  }
  o.env = std::move(env);
  return o;
}

// Accepts only text that strtod consumes entirely and that is finite: " 42.5 " gives 42.5, while
// "42 %", "[N/A]", "inf", "nan" and blank text give nullopt.
std::optional<double> read_number(std::string_view text) {
  const std::string s(base::trim_unicode(text));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A tool that cannot be started, times out or exits non-zero yields an empty list rather than an
// error, so a machine without the tool just reports no GPUs from it.
std::vector<GpuInfo> run_gpu_probe(const std::string& tool, const std::vector<std::string>& args,
                                   std::vector<GpuInfo> (*parse)(std::string_view)) {
  auto run = platform::run_captured(tool, args, probe_options());
  if (!run || run->timed_out || run->exit_code != 0) return {};
  return parse(base::utf8_lossy(run->stdout_text));
}

}  // namespace

// Worked numbers: 37.456 gives 37.46, -5 gives 0, 150 gives 100.
double percent_2dp(double x) {
  if (!(x > 0)) return 0;  // also NaN
  if (x > 100) return 100;
  return std::round(x * 100.0) / 100.0;
}

std::uint64_t read_unsigned_or_zero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This tests whether v * 10 + d would pass UINT64_MAX without computing it.
    // "18446744073709551615" is kept, while "18446744073709551616" returns 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Each line is one GPU. "Tesla T4, 15360, 14000, 3" gives model "Tesla T4", 15360 MiB total, 14000
// MiB free and 3 percent utilization. A memory field that does not parse becomes 0 rather than
// dropping the GPU.
std::vector<GpuInfo> parse_nvidia_smi(std::string_view output) {
  std::vector<GpuInfo> out;
  for (std::string_view line : base::split_lines(output)) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
      const auto comma = line.find(',', start);
      // On the last field comma is npos, and substr clamps the oversized count to the end of the
      // line.
      pieces.emplace_back(base::trim_unicode(line.substr(start, comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Blank or short lines, for example a single field, are skipped instead of producing a
    // half-filled entry.
    if (pieces.size() < 4) continue;
    GpuInfo gpu;
    gpu.vendor = "NVIDIA";
    gpu.model = pieces[0];
    const std::uint64_t total = read_unsigned_or_zero(pieces[1]);
    const std::uint64_t free = read_unsigned_or_zero(pieces[2]);
    // A MiB count too large to express in bytes is reported as 0, not wrapped.
    gpu.memory_total = total > UINT64_MAX / kMiB ? 0 : total * kMiB;
    gpu.memory_available = free > UINT64_MAX / kMiB ? 0 : free * kMiB;
    // Stays empty when the column is not a finite number, so an unknown utilization is
    // distinguished from 0.
    gpu.utilization = read_number(pieces[3]);
    gpu.supported_backends = {"cuda"};
    out.push_back(std::move(gpu));
  }
  return out;
}

// The document's top-level members are read as cards, and members that are not objects are
// ignored. Memory fields are strings of bytes; utilization is never filled for AMD cards.
std::vector<GpuInfo> parse_rocm_smi(std::string_view output) {
  std::vector<GpuInfo> out;
  // With exceptions off, malformed JSON is marked discarded instead of throwing, and the function
  // returns an empty list.
  const nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  // nlohmann's objects iterate in ascending byte order of the member names.
  for (const auto& [name, card] : doc.items()) {
    if (!card.is_object()) continue;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = card.find(key);
      if (it == card.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::string model = "AMD ROCm GPU";
    // "Card Series" wins whenever present: if it is present but not a string, the default name is
    // used and "Card model" is not consulted.
    if (card.contains("Card Series")) {
      model = text("Card Series").value_or(model);
    } else if (card.contains("Card model")) {
      model = text("Card model").value_or(model);
    }
    const std::uint64_t total = read_unsigned_or_zero(text("VRAM Total Memory (B)").value_or(""));
    const std::uint64_t used =
        read_unsigned_or_zero(text("VRAM Total Used Memory (B)").value_or(""));
    // A card whose total memory is missing, unparseable or zero is left out entirely.
    if (total == 0) continue;
    // Reported usage above the total gives 0 available rather than a wrapped value.
    out.push_back(
        GpuInfo{"AMD", model, total, used > total ? 0 : total - used, std::nullopt, {"rocm"}});
  }
  return out;
}

namespace {

// The last non-blank line a failed probe printed: where tools put their verdict.
std::string last_line(const std::string& text) {
  std::string last;
  const std::string lossy = base::utf8_lossy(text);  // the lines point into it
  for (std::string_view line : base::split_lines(lossy)) {
    if (!base::trim_unicode(line).empty()) last = std::string(base::trim_unicode(line));
  }
  return std::string(base::utf8_prefix(last, 120));
}

// Adds "program (answer)" to `tried`; a program that answered as the one before joins it
// ("python3, python (No module named 'numpy')"), and one that is not there is named alone.
void note_attempt(std::string* tried, const std::string& program, const std::string& answer) {
  if (tried == nullptr) return;
  const std::string said = answer.empty() ? std::string() : " (" + answer + ")";
  // Example: tried is "python3 (No module named 'numpy')" and python gives the same answer, so ",
  // python" is inserted before " (". An empty answer never merges, because said is empty.
  if (!said.empty() && tried->ends_with(said)) {
    tried->insert(tried->size() - said.size(), ", " + program);
    return;
  }
  *tried += (tried->empty() ? "" : ", ") + program + said;
}

}  // namespace

std::optional<PythonRuntime> probe_python_runtime(std::string* tried) {
  struct Candidate {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Candidate> candidates;
  // The interpreter named by VELLOQUIN_PYTHON is tried first, but only if the variable is valid
  // UTF-8 and not blank. The first candidate that passes wins and the rest are not run.
  if (const char* env = std::getenv("VELLOQUIN_PYTHON");
      env != nullptr && base::is_valid_utf8(env) && !base::trim_unicode(env).empty()) {
    candidates.push_back({env, {"-c", kPythonProbe}});
  }
  candidates.push_back({"python3", {"-c", kPythonProbe}});
  candidates.push_back({"python", {"-c", kPythonProbe}});
  // The py launcher needs -3 to pick a Python 3 interpreter.
  candidates.push_back({"py", {"-3", "-c", kPythonProbe}});

  for (const Candidate& c : candidates) {
    auto run = platform::run_captured(c.program, c.args, probe_options());
    if (!run) {
      VQ_DEBUG(log(), "Python candidate not executable", {"candidate", c.program},
               {"error", run.error().chain()});
      note_attempt(tried, c.program, "");
      continue;
    }
    if (run->timed_out || run->exit_code != 0) {
      VQ_DEBUG(log(), "Python candidate probe did not satisfy numpy requirement",
               {"candidate", c.program}, {"status", run->exit_code},
               {"stderr", std::string(base::trim_unicode(base::utf8_lossy(run->stderr_text)))});
      const std::string said = last_line(run->stderr_text);
      // The answer recorded is "no answer in time" on timeout; otherwise the last stderr line, or
      // "exit status N" when stderr was blank.
      note_attempt(tried, c.program,
                   run->timed_out ? "no answer in time"
                   : said.empty() ? "exit status " + std::to_string(run->exit_code)
                                  : said);
      continue;
    }
    std::vector<std::string> lines;
    std::vector<fs::path> library_paths;
    const std::string text = base::utf8_lossy(run->stdout_text);
    for (std::string_view line : base::split_lines(text)) {
      if (line.starts_with("path:")) {
        const fs::path entry(line.substr(5));
        // Relative entries, such as the empty sys.path entry meaning the current directory, are
        // dropped.
        if (entry.is_absolute()) library_paths.push_back(entry);
        continue;
      }
      std::string trimmed(base::trim_unicode(line));
      if (!trimmed.empty()) lines.push_back(std::move(trimmed));
    }
    std::error_code ec;
    // The reported executable must exist; an error while checking also rejects the candidate.
    if (lines.size() < 3 || !fs::exists(lines[0], ec) || ec) {
      note_attempt(tried, c.program, "unexpected answer to the probe");
      continue;
    }
    PythonRuntime runtime{lines[0], lines[1], lines[2], std::move(library_paths)};
    VQ_INFO(log(), "Verified Python + NumPy runtime", {"executable", lines[0]},
            {"python_version", lines[1]}, {"numpy_version", lines[2]});
    return runtime;
  }
  VQ_WARN(log(),
          "No working Python 3 + NumPy interpreter discovered; worker will NOT advertise "
          "'python' runtime");
  return std::nullopt;
}

std::optional<ContainerRuntime> probe_container_runtime(std::string* tried) {
  // docker is tried before podman, and the first that answers is the one used.
  for (const std::string binary : {"docker", "podman"}) {
    // podman's info has no Runtimes field (the template fails with status 125), so podman is
    // asked for its whole info document instead; "nvidia" in it means the same thing.
    const std::vector<std::string> args =
        binary == "docker" ? std::vector<std::string>{"info", "--format", "{{json .Runtimes}}"}
                           : std::vector<std::string>{"info", "--format", "json"};
    auto run = platform::run_captured(binary, args, probe_options());
    if (!run) {
      note_attempt(tried, binary, "");
      continue;
    }
    if (run->timed_out || run->exit_code != 0) {
      const std::string said = last_line(run->stderr_text);
      note_attempt(tried, binary,
                   run->timed_out ? "no answer in time"
                                  : "exit status " + std::to_string(run->exit_code) +
                                        (said.empty() ? "" : ": " + said));
      continue;
    }
    // The match is case-insensitive and anywhere in the output, so a runtime named
    // "nvidia-container-runtime" counts too.
    const bool nvidia =
        base::ascii_lower(base::utf8_lossy(run->stdout_text)).find("nvidia") != std::string::npos;
    VQ_INFO(container_log(), "Verified host OCI container runtime", {"binary", binary},
            {"nvidia_toolkit_available", nvidia});
    return ContainerRuntime{binary, nvidia};
  }
  return std::nullopt;
}

HardwareInfo discover_hardware(const std::string& worker_id, const protocol::WorkerLimits& limits,
                               const std::string& status, bool wasm_available) {
  platform::SystemInfo sys;
  sys.refresh_cpu();
  // CPU figures are refreshed twice, 120 ms apart, before global_cpu_usage is read, so each call
  // blocks at least that long.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  sys.refresh_cpu();
  sys.refresh_memory();

  HardwareInfo info;
  protocol::WorkerCapabilities& caps = info.capabilities;
  caps.worker_id = worker_id;
  caps.hostname = platform::SystemInfo::host_name();
  if (caps.hostname.empty()) caps.hostname = "unknown-host";
#if defined(_WIN32)
  caps.operating_system = "windows";
#else
  caps.operating_system = "linux";
#endif
#if defined(__aarch64__)
  caps.architecture = "aarch64";
#else
  // Any build that is not aarch64 reports x86_64, just as any build that is not Windows reports
  // linux.
  caps.architecture = "x86_64";
#endif
  caps.cpu.model = std::string(base::trim_unicode(sys.cpu_brand()));
  if (caps.cpu.model.empty()) caps.cpu.model = "Unknown CPU";
  caps.cpu.cores = std::max<std::uint32_t>(1, sys.logical_cpus());
  caps.cpu.utilization = percent_2dp(sys.global_cpu_usage());
  // total is at least 1, so the division cannot be by zero, and available is capped at total, so
  // total - available cannot wrap. 16 GiB total with 4 GiB available gives 75.
  const std::uint64_t total = std::max<std::uint64_t>(1, sys.total_memory());
  const std::uint64_t available = std::min(sys.available_memory(), total);
  caps.memory = {
      total, available,
      percent_2dp(static_cast<double>(total - available) / static_cast<double>(total) * 100.0)};

  // NVIDIA cards are listed first and AMD cards are appended after them. Neither tool runs unless
  // GPUs are enabled.
  if (limits.gpu_enabled) {
    caps.gpus = run_gpu_probe("nvidia-smi",
                              {"--query-gpu=name,memory.total,memory.free,utilization.gpu",
                               "--format=csv,noheader,nounits"},
                              parse_nvidia_smi);
    auto amd = run_gpu_probe("rocm-smi", {"--showproductname", "--showmeminfo", "vram", "--json"},
                             parse_rocm_smi);
    caps.gpus.insert(caps.gpus.end(), amd.begin(), amd.end());
  }
  std::string python_tried;
  std::string container_tried;
  // Both probes always run; the tried texts are used only in the missing messages below.
  info.python_runtime = probe_python_runtime(&python_tried);
  info.container_runtime = probe_container_runtime(&container_tried);
  if (!info.python_runtime) {
    info.missing.emplace_back("python",
                              "no Python with NumPy: tried " + python_tried +
                                  "; set VELLOQUIN_PYTHON to an interpreter that has NumPy");
  }
  // GPU tasks are held back when no GPU was found or when Python is missing. The message names the
  // missing GPU first when both apply.
  if (limits.gpu_enabled && (caps.gpus.empty() || !info.python_runtime)) {
    info.missing.emplace_back(
        "gpu", caps.gpus.empty() ? "no GPU found by nvidia-smi or rocm-smi"
                                 : "GPU tasks run in Python: it needs the Python runtime above");
  }
  if (!wasm_available) {
    info.missing.emplace_back("wasm", "the WebAssembly engine could not start (see above)");
  }
  if (!info.container_runtime) {
    info.missing.emplace_back("container", "no container runtime: tried " + container_tried +
                                               "; install podman or docker (see the README)");
  }

  // The order of supported_runtimes is python, gpu, wasm, container, each present only if its
  // check above passed.
  if (info.python_runtime) {
    caps.supported_runtimes.push_back("python");
    if (limits.gpu_enabled && !caps.gpus.empty()) caps.supported_runtimes.push_back("gpu");
  }
  if (wasm_available) caps.supported_runtimes.push_back("wasm");
  if (info.container_runtime) caps.supported_runtimes.push_back("container");
  caps.status = status;
  caps.limits = limits;
  return info;
}

}  // namespace velloquin::hardware
