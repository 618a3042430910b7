// Wire form of the machine records: camelCase keys, absent optionals left out, floats that
// are not finite written as null.
#include "protocol/worker_records.hpp"

namespace velloquin::protocol {
namespace {

// Unlike the optional overloads, this always writes the key; json_float supplies the value, so a
// NaN utilization still yields the key, holding null.
void put(JsonValue& j, const char* key, double v) { j[key] = json_float(v); }
// The optional overloads write nothing when empty, so a record's key count depends on which
// optionals are set. A present double still goes through json_float.
void put(JsonValue& j, const char* key, const std::optional<double>& v) {
  if (v) j[key] = json_float(*v);
}
void put(JsonValue& j, const char* key, const std::optional<std::uint64_t>& v) {
  if (v) j[key] = *v;
}
void put(JsonValue& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

// Each element goes through json_float, so a non-finite entry becomes a null element and the array
// keeps its length.
JsonValue floats(const std::vector<double>& values) {
  JsonValue a = JsonValue::array();
  for (double v : values) a.push_back(json_float(v));
  return a;
}

// Calls the to_json overload for T declared in the header, so any element type used here needs
// one. An empty vector yields an empty array, not an absent key.
template <typename T>
JsonValue list(const std::vector<T>& items) {
  JsonValue a = JsonValue::array();
  for (const T& item : items) a.push_back(to_json(item));
  return a;
}

JsonValue texts(const std::vector<std::string>& items) {
  JsonValue a = JsonValue::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

JsonValue to_json(const CpuInfo& r) {
  JsonValue j = JsonValue::object();
  j["model"] = r.model;
  j["cores"] = r.cores;
  put(j, "utilization", r.utilization);
  return j;
}

JsonValue to_json(const MemoryInfo& r) {
  JsonValue j = JsonValue::object();
  j["total"] = r.total;
  j["available"] = r.available;
  put(j, "utilization", r.utilization);
  return j;
}

// memoryTotal and memoryAvailable are always written and only utilization is optional, giving 5 or
// 6 keys.
JsonValue to_json(const GpuInfo& r) {
  JsonValue j = JsonValue::object();
  j["vendor"] = r.vendor;
  j["model"] = r.model;
  j["memoryTotal"] = r.memory_total;
  j["memoryAvailable"] = r.memory_available;
  put(j, "utilization", r.utilization);
  j["supportedBackends"] = texts(r.supported_backends);
  return j;
}

// gpuEnabled is always written. An unset limit leaves its key out rather than writing zero or
// null.
JsonValue to_json(const WorkerLimits& r) {
  JsonValue j = JsonValue::object();
  put(j, "cpuLimitPercent", r.cpu_limit_percent);
  put(j, "memoryLimitBytes", r.memory_limit_bytes);
  j["gpuEnabled"] = r.gpu_enabled;
  return j;
}

JsonValue to_json(const HostProcessInfo& r) {
  JsonValue j = JsonValue::object();
  j["pid"] = r.pid;
  j["name"] = r.name;
  put(j, "cpuPct", r.cpu_pct);
  put(j, "memoryMb", r.memory_mb);
  put(j, "role", r.role);
  return j;
}

JsonValue to_json(const HostServiceInfo& r) {
  JsonValue j = JsonValue::object();
  j["name"] = r.name;
  j["status"] = r.status;
  put(j, "detail", r.detail);
  return j;
}

// Every field is optional, so a record with nothing set becomes an empty object. Keys are inserted
// in field order, yet the object lists them in byte order (linkSpeedMbps before radioType), so
// insertion order does not decide wire order.
JsonValue to_json(const NetworkTelemetry& r) {
  JsonValue j = JsonValue::object();
  put(j, "adapterName", r.adapter_name);
  put(j, "connectionType", r.connection_type);
  put(j, "ssid", r.ssid);
  put(j, "radioType", r.radio_type);
  put(j, "signalPct", r.signal_pct);
  put(j, "linkSpeedMbps", r.link_speed_mbps);
  put(j, "rxKbps", r.rx_kbps);
  put(j, "txKbps", r.tx_kbps);
  put(j, "totalRxBytes", r.total_rx_bytes);
  put(j, "totalTxBytes", r.total_tx_bytes);
  return j;
}

JsonValue to_json(const DiskTelemetry& r) {
  JsonValue j = JsonValue::object();
  put(j, "activePct", r.active_pct);
  put(j, "readKbps", r.read_kbps);
  put(j, "writeKbps", r.write_kbps);
  return j;
}

JsonValue to_json(const TaskManagerDetails& r) {
  JsonValue j = JsonValue::object();
  put(j, "cpuClockMhz", r.cpu_clock_mhz);
  put(j, "cpuMaxClockMhz", r.cpu_max_clock_mhz);
  put(j, "processCount", r.process_count);
  put(j, "threadCount", r.thread_count);
  put(j, "handleCount", r.handle_count);
  put(j, "committedBytes", r.committed_bytes);
  put(j, "commitLimitBytes", r.commit_limit_bytes);
  return j;
}

JsonValue to_json(const GpuAdapterTelemetry& r) {
  JsonValue j = JsonValue::object();
  j["name"] = r.name;
  j["kind"] = r.kind;
  put(j, "utilizationPct", r.utilization_pct);
  put(j, "vramUsedMb", r.vram_used_mb);
  put(j, "vramTotalMb", r.vram_total_mb);
  put(j, "sharedUsedMb", r.shared_used_mb);
  put(j, "temperatureC", r.temperature_c);
  put(j, "driverVersion", r.driver_version);
  return j;
}

// Nested members are written only when set. A processes or services list that is set but empty
// still writes an empty array.
JsonValue to_json(const SystemTelemetry& r) {
  JsonValue j = JsonValue::object();
  put(j, "uptimeSec", r.uptime_sec);
  if (r.load_avg) j["loadAvg"] = floats(*r.load_avg);
  if (r.processes) j["processes"] = list(*r.processes);
  if (r.services) j["services"] = list(*r.services);
  // Adapters are handled differently: an empty list is dropped just like an absent one, so the key
  // appears only when there is at least one adapter.
  if (r.gpu_adapters && !r.gpu_adapters->empty()) j["gpuAdapters"] = list(*r.gpu_adapters);
  if (r.network) j["network"] = to_json(*r.network);
  if (r.disk) j["disk"] = to_json(*r.disk);
  if (r.task_manager) j["taskManager"] = to_json(*r.task_manager);
  return j;
}

// The required parts, including empty gpus and supportedRuntimes lists, are always written; limits
// and systemTelemetry appear only when set.
JsonValue to_json(const WorkerCapabilities& r) {
  JsonValue j = JsonValue::object();
  j["workerId"] = r.worker_id;
  j["hostname"] = r.hostname;
  j["operatingSystem"] = r.operating_system;
  j["architecture"] = r.architecture;
  j["cpu"] = to_json(r.cpu);
  j["memory"] = to_json(r.memory);
  j["gpus"] = list(r.gpus);
  j["supportedRuntimes"] = texts(r.supported_runtimes);
  j["status"] = r.status;
  if (r.limits) j["limits"] = to_json(*r.limits);
  if (r.system_telemetry) j["systemTelemetry"] = to_json(*r.system_telemetry);
  return j;
}

JsonValue to_json(const WorkerRegisterPayload& r) {
  JsonValue j = JsonValue::object();
  j["roomId"] = r.room_id;
  j["capabilities"] = to_json(r.capabilities);
  j["daemonVersion"] = r.daemon_version;
  return j;
}

// Idle state stays explicit. gpuUtilizations and activeTaskIds are written as arrays even when
// empty, and cpuUtilization is always written, as null when not finite.
JsonValue to_json(const WorkerHeartbeatPayload& r) {
  JsonValue j = JsonValue::object();
  j["workerId"] = r.worker_id;
  j["roomId"] = r.room_id;
  j["status"] = r.status;
  put(j, "cpuUtilization", r.cpu_utilization);
  j["memoryAvailable"] = r.memory_available;
  put(j, "memoryUtilization", r.memory_utilization);
  j["gpuUtilizations"] = floats(r.gpu_utilizations);
  j["activeTaskIds"] = texts(r.active_task_ids);
  if (r.system_telemetry) j["systemTelemetry"] = to_json(*r.system_telemetry);
  return j;
}

}  // namespace velloquin::protocol
