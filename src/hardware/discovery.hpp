// Discovery of what this machine offers: processor, memory, GPUs, a Python with NumPy, a
// container runtime. Runs once at start-up and blocks while its probes run.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/worker_records.hpp"

namespace velloquin::hardware {

struct PythonRuntime {
  std::filesystem::path executable;
  std::string python_version;
  std::string numpy_version;
  // Where the interpreter reads its own code: its prefixes and sys.path (absolute entries).
  std::vector<std::filesystem::path> library_paths;
};

struct ContainerRuntime {
  std::string binary;  // "docker" or "podman", found through PATH
  bool nvidia_toolkit_available = false;
};

struct HardwareInfo {
  protocol::WorkerCapabilities capabilities;
  std::optional<PythonRuntime> python_runtime;
  std::optional<ContainerRuntime> container_runtime;
  // For each runtime that is not offered: why, and how to fix it, for the owner.
  std::vector<std::pair<std::string, std::string>> missing;
};

// Each probe process gets this long before it is killed and counted as failed.
inline constexpr std::chrono::seconds kProbeTimeLimit{30};

HardwareInfo discover_hardware(const std::string& worker_id, const protocol::WorkerLimits& limits,
                               const std::string& status, bool wasm_available);

// Each probe tries its candidates in order; when none works and `tried` is given, it receives
// what each candidate answered ("python3 (No module named 'numpy'), python (not found)").
std::optional<PythonRuntime> probe_python_runtime(std::string* tried = nullptr);
std::optional<ContainerRuntime> probe_container_runtime(std::string* tried = nullptr);

// Parsers of the vendor tools' output (pure).
std::vector<protocol::GpuInfo> parse_nvidia_smi(std::string_view output);
std::vector<protocol::GpuInfo> parse_rocm_smi(std::string_view output);
// "+123" or "123"; anything else (empty, a sign alone, "-", other characters, overflow) is 0.
std::uint64_t read_unsigned_or_zero(std::string_view text);

// round(x * 100) / 100 after clamping to 0..100 (halves away from zero).
double percent_2dp(double x);

}  // namespace velloquin::hardware
