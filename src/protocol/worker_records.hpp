// Records that describe this machine to the coordinator: registration and heartbeat.
// They are only ever written; each converts to a JsonValue with its wire keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json_value.hpp"

namespace velloquin::protocol {

// utilization is a plain double and is always sent, as null when not finite. A default-built
// record reports one core.
struct CpuInfo {
  std::string model;
  std::uint32_t cores = 1;
  double utilization = 0;
};

// utilization is always sent, unlike the optional GPU utilization. A default-built record reports
// a total of 1, not 0.
struct MemoryInfo {
  std::uint64_t total = 1;
  std::uint64_t available = 0;
  double utilization = 0;
};

// Only utilization may be left unset. The other fields, including an empty backend list, are
// always sent.
struct GpuInfo {
  std::string vendor;
  std::string model;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::optional<double> utilization;
  std::vector<std::string> supported_backends;
};

// An unset limit leaves its key out of the wire form; gpu_enabled is always sent.
struct WorkerLimits {
  std::optional<double> cpu_limit_percent;
  std::optional<std::uint64_t> memory_limit_bytes;
  bool gpu_enabled = false;
};

struct HostProcessInfo {
  std::uint64_t pid = 0;
  std::string name;
  std::optional<double> cpu_pct;
  std::optional<double> memory_mb;
  std::optional<std::string> role;
};

struct HostServiceInfo {
  std::string name;
  std::string status;
  std::optional<std::string> detail;
};

// Every field is optional and each unset one is left out, so an empty record is sent as an empty
// object.
struct NetworkTelemetry {
  std::optional<std::string> adapter_name;
  std::optional<std::string> connection_type;
  std::optional<std::string> ssid;
  std::optional<std::string> radio_type;
  std::optional<double> signal_pct;
  std::optional<double> link_speed_mbps;
  std::optional<double> rx_kbps;
  std::optional<double> tx_kbps;
  std::optional<std::uint64_t> total_rx_bytes;
  std::optional<std::uint64_t> total_tx_bytes;
};

struct DiskTelemetry {
  std::optional<double> active_pct;
  std::optional<double> read_kbps;
  std::optional<double> write_kbps;
};

struct TaskManagerDetails {
  std::optional<double> cpu_clock_mhz;
  std::optional<double> cpu_max_clock_mhz;
  std::optional<std::uint64_t> process_count;
  std::optional<std::uint64_t> thread_count;
  std::optional<std::uint64_t> handle_count;
  std::optional<std::uint64_t> committed_bytes;
  std::optional<std::uint64_t> commit_limit_bytes;
};

struct GpuAdapterTelemetry {
  std::string name;
  std::string kind;  // "dedicated", "integrated" or "virtual"
  std::optional<double> utilization_pct;
  std::optional<double> vram_used_mb;
  std::optional<double> vram_total_mb;
  std::optional<double> shared_used_mb;
  std::optional<double> temperature_c;
  std::optional<std::string> driver_version;
};

// An unset member leaves its key out. A vector that is set but empty is sent as an empty array,
// except gpu_adapters, whose empty list is dropped.
struct SystemTelemetry {
  std::optional<std::uint64_t> uptime_sec;
  std::optional<std::vector<double>> load_avg;
  std::optional<std::vector<HostProcessInfo>> processes;
  std::optional<std::vector<HostServiceInfo>> services;
  std::optional<std::vector<GpuAdapterTelemetry>> gpu_adapters;  // never written empty
  std::optional<NetworkTelemetry> network;
  std::optional<DiskTelemetry> disk;
  std::optional<TaskManagerDetails> task_manager;
};

// Sent inside WorkerRegisterPayload. gpus and supported_runtimes are always sent, even when empty,
// while limits and system_telemetry appear only when set.
struct WorkerCapabilities {
  std::string worker_id;
  std::string hostname;
  std::string operating_system;
  std::string architecture;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<GpuInfo> gpus;
  std::vector<std::string> supported_runtimes;
  std::string status;
  std::optional<WorkerLimits> limits;
  std::optional<SystemTelemetry> system_telemetry;
};

struct WorkerRegisterPayload {
  std::string room_id;
  WorkerCapabilities capabilities;
  std::string daemon_version;
};

// Only system_telemetry is optional, so an idle worker still sends empty gpu_utilizations and
// active_task_ids arrays. Each utilization is a double, written as null when not finite.
struct WorkerHeartbeatPayload {
  std::string worker_id;
  std::string room_id;
  std::string status;
  double cpu_utilization = 0;
  std::uint64_t memory_available = 0;
  double memory_utilization = 0;
  std::vector<double> gpu_utilizations;
  std::vector<std::string> active_task_ids;
  std::optional<SystemTelemetry> system_telemetry;
};

JsonValue to_json(const CpuInfo& r);
JsonValue to_json(const MemoryInfo& r);
JsonValue to_json(const GpuInfo& r);
JsonValue to_json(const WorkerLimits& r);
JsonValue to_json(const HostProcessInfo& r);
JsonValue to_json(const HostServiceInfo& r);
JsonValue to_json(const NetworkTelemetry& r);
JsonValue to_json(const DiskTelemetry& r);
JsonValue to_json(const TaskManagerDetails& r);
JsonValue to_json(const GpuAdapterTelemetry& r);
JsonValue to_json(const SystemTelemetry& r);
JsonValue to_json(const WorkerCapabilities& r);
JsonValue to_json(const WorkerRegisterPayload& r);
JsonValue to_json(const WorkerHeartbeatPayload& r);

}  // namespace velloquin::protocol
