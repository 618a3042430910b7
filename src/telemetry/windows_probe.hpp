// The Windows machine probe: one PowerShell run over performance counters, CIM classes, the
// network adapter list, netsh and nvidia-smi that prints a JSON document, and the parser of
// that document. Both halves are plain code, so they are built and tested everywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "telemetry/slow_probe.hpp"

namespace velloquin::telemetry {

// PowerShell gets this long before it is killed and the run counts as failed: the counter
// sampling alone takes about a second, CIM queries on a busy machine several more.
inline constexpr std::chrono::seconds kWindowsProbeTimeLimit{20};

// The PowerShell script: starts with a line break and prints one compressed JSON object with
// the members gpus, nvidia, gpuEngPct, gpuSharedMb, net, wlan, cpu, osInfo and counters.
// It holds no double quotes, so it survives any command-line quoting as one argument.
std::string probe_script();

// Runs `powershell -NoProfile -NonInteractive -Command <script>` (found on PATH) and parses
// what it prints. Fails when PowerShell cannot be started, is killed at the time limit, exits
// non-zero, or prints something that is not JSON. Blocks for the whole run.
base::Result<SlowProbeResult> run_windows_probe();

// The probe's document as a result. Fails only when `json` is not a JSON document; members
// that are missing or of the wrong type leave only the fields that depend on them absent.
base::Result<SlowProbeResult> parse_probe_document(std::string_view json);

}  // namespace velloquin::telemetry
