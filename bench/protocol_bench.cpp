// Cost of the hot protocol paths: a full heartbeat envelope each way, and manifest checks.
#include <benchmark/benchmark.h>

#include "protocol/crypto.hpp"
#include "protocol/envelope.hpp"
#include "protocol/worker_records.hpp"

namespace {

using namespace velloquin::protocol;

// Every optional telemetry section is filled in, so the encoder and decoder go through every
// nested record type a heartbeat carries.
WorkerHeartbeatPayload full_heartbeat() {
  WorkerHeartbeatPayload hb;
  hb.worker_id = "worker-2f1c1a4e-8b3d-4c1e-9f7a-0d2b6c8e4a11";
  hb.room_id = "room-benchmark";
  hb.status = "busy";
  hb.cpu_utilization = 37.25;
  hb.memory_available = 12'884'901'888;
  hb.memory_utilization = 61.5;
  hb.gpu_utilizations = {12.0};
  hb.active_task_ids = {"task-1", "task-2"};
  SystemTelemetry t;
  t.uptime_sec = 123456;
  t.load_avg = std::vector<double>{1.25, 0.75, 0.5};
  // emplace engages the empty optional vector so that push_back can reach it through ->.
  t.processes.emplace();
  for (int i = 0; i < 12; ++i) {
    t.processes->push_back({static_cast<std::uint64_t>(1000 + i), "process-" + std::to_string(i),
                            2.5, 512.0, std::string(i == 0 ? "mesh-daemon" : "host-process")});
  }
  t.services = std::vector<HostServiceInfo>{
      {"velloquin-daemon", "running", std::string("2 active task(s)")},
      {"coordinator-ws-channel", "running", std::string("wss://coordinator.example.net")},
      {"artifact-cas-cache", "ready", std::string("/var/lib/velloquin/work")}};
  // The three nullopt fields stay unset, so the encoding of absent optional fields is covered as
  // well.
  t.network = NetworkTelemetry{"eth0", "ethernet", std::nullopt, std::nullopt, std::nullopt,
                               1000.0, 12.5,       3.5,          123456789,    98765432};
  t.disk = DiskTelemetry{3.0, 120.0, 48.0};
  t.task_manager =
      TaskManagerDetails{2400.0, 3600.0, 312, 1800, 24000, 8'000'000'000, 32'000'000'000};
  t.gpu_adapters = std::vector<GpuAdapterTelemetry>{
      {"NVIDIA RTX 4070", "dedicated", 12.0, 1024.0, 12282.0, 128.0, 45.0, "551.23"}};
  hb.system_telemetry = t;
  return hb;
}

void BM_EncodeHeartbeat(benchmark::State& state) {
  // The payload is built once, outside the timed loop.
  const WorkerHeartbeatPayload hb = full_heartbeat();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // to_json runs inside the loop, so the timing covers converting the payload as well as
    // building and encoding the envelope.
    auto env = new_envelope("worker.heartbeat", hb.worker_id, to_json(hb));
    auto frame = encode_envelope(env);
    // Every iteration encodes the same payload, so keeping the last frame's size is enough for the
    // counter reported after the loop.
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeHeartbeat);

void BM_DecodeHeartbeat(benchmark::State& state) {
  const WorkerHeartbeatPayload hb = full_heartbeat();
  // The frame is encoded once before the loop, and each iteration decodes the same string.
  const std::string frame =
      *encode_envelope(new_envelope("worker.heartbeat", hb.worker_id, to_json(hb)));
  for (auto _ : state) {
    auto env = decode_envelope(frame);
    benchmark::DoNotOptimize(env);
  }
  // The library turns iterations times frame size into a bytes-per-second throughput figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeHeartbeat);

void BM_VerifyManifest(benchmark::State& state) {
  TaskManifest m;
  m.job_id = "job-1";
  m.task_id = "task-1";
  m.room_id = "room-1";
  m.attempt = 1;
  m.runtime = "python";
  m.entrypoint = "main.py";
  m.args = {"--size", "1024", "--iterations", "10"};
  m.env = {{"OMP_NUM_THREADS", "1"}, {"SEED", "42"}};
  // Eight inputs, each with a 64-character field, make the manifest check cover a list of inputs
  // rather than a single one.
  for (int i = 0; i < 8; ++i) {
    m.inputs.push_back({"artifact-" + std::to_string(i), "input-" + std::to_string(i) + ".bin",
                        std::string(64, 'a'), 1'048'576, std::nullopt});
  }
  m.output_filename = "out.bin";
  m.timeout_sec = 600;
  const std::string sig = sign_request("k", "x", "y", 0, "z");  // wrong on purpose: full work
  for (auto _ : state) {
    // DoNotOptimize keeps the result alive, so the call cannot be dropped as unused.
    benchmark::DoNotOptimize(verify_manifest("room-secret", m, sig));
  }
}
BENCHMARK(BM_VerifyManifest);

}  // namespace

BENCHMARK_MAIN();
