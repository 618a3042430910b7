// Cost of telemetry on this machine: one Linux probe run, and whole samples with and without
// the probe (a heartbeat that coincides with the probe waits for the former).
#include <chrono>

#include <benchmark/benchmark.h>

#include "platform/sysinfo.hpp"
#include "telemetry/linux_probe.hpp"
#include "telemetry/sampler.hpp"

namespace {

using namespace std::chrono_literals;
using velloquin::telemetry::LinuxProbe;
using velloquin::telemetry::TelemetrySampler;

void BM_LinuxProbeRun(benchmark::State& state) {
  LinuxProbe probe;
  for (auto _ : state) benchmark::DoNotOptimize(probe.run());
}
BENCHMARK(BM_LinuxProbeRun)->Unit(benchmark::kMicrosecond);

// Every call is a slow call: the clock jumps past the probe interval each time it is read.
void BM_SampleWithProbe(benchmark::State& state) {
  auto now = std::chrono::steady_clock::now();
  TelemetrySampler sampler(true, "http://127.0.0.1:4000", "/tmp/velloquin-work",
                           velloquin::telemetry::default_slow_probe(), nullptr,
                           [&now] { return now += 31s; });
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(2));
}
BENCHMARK(BM_SampleWithProbe)->Unit(benchmark::kMicrosecond);

// The calls between probes: fast figures and the cached probe result.
void BM_SampleCached(benchmark::State& state) {
  auto now = std::chrono::steady_clock::now();
  TelemetrySampler sampler(true, "http://127.0.0.1:4000", "/tmp/velloquin-work",
                           velloquin::telemetry::default_slow_probe(), nullptr,
                           [&now] { return now += 1ms; });
  sampler.sample(0);  // the first call always probes
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample(2));
}
BENCHMARK(BM_SampleCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
