/*
 * Tests the wire form of the machine records by converting them with to_json and checking which
 * keys appear, their order and their values. Cases cover optionals that add or drop a key, a
 * non-finite float kept as a null value, empty nested records and lists, and the byte ordering of
 * keys. One case also encodes the result with MsgpackWriter and compares it byte for byte.
 */
#include "protocol/worker_records.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/msgpack.hpp"

namespace velloquin::protocol {
namespace {

std::vector<std::string> keys_of(const JsonValue& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(WorkerRecords, OptionalUtilisationChangesTheKeyCount) {
  // With utilization unset the record has 5 keys; setting it adds the sixth.
  GpuInfo gpu{"NVIDIA", "RTX", 8, 4, std::nullopt, {"cuda"}};
  EXPECT_EQ(keys_of(to_json(gpu)).size(), 5u);
  gpu.utilization = 12.5;
  EXPECT_EQ(keys_of(to_json(gpu)).size(), 6u);
}

TEST(WorkerRecords, NotFiniteFloatsBecomeNilButKeepTheirKey) {
  CpuInfo cpu{"x", 4, std::nan("")};
  const JsonValue j = to_json(cpu);
  ASSERT_TRUE(j.contains("utilization"));
  EXPECT_TRUE(j["utilization"].is_null());
  std::string wire;
  MsgpackWriter(wire).json(j);
  // cores=4, model="x", utilization=nil, keys in byte order.
  EXPECT_EQ(wire, std::string("\x83\xa5"
                              "cores\x04\xa5"
                              "model\xa1x\xabutilization\xc0"));
}

// A DiskTelemetry that is set but empty is still written as an empty object, whereas an empty
// adapter list is dropped entirely.
TEST(WorkerRecords, EmptyDiskIsAnEmptyMapAndEmptyAdaptersAreLeftOut) {
  SystemTelemetry t;
  t.disk = DiskTelemetry{};
  t.gpu_adapters = std::vector<GpuAdapterTelemetry>{};
  const JsonValue j = to_json(t);
  ASSERT_TRUE(j.contains("disk"));
  EXPECT_TRUE(j["disk"].is_object());
  EXPECT_TRUE(j["disk"].empty());
  EXPECT_FALSE(j.contains("gpuAdapters"));
}

TEST(WorkerRecords, NetworkKeysInByteOrder) {
  NetworkTelemetry n{"eth0", "ethernet", "home", "802.11ax", 87, 1000, 1.5, 2.5, 10, 20};
  EXPECT_THAT(
      keys_of(to_json(n)),
      testing::ElementsAre("adapterName", "connectionType", "linkSpeedMbps", "radioType", "rxKbps",
                           "signalPct", "ssid", "totalRxBytes", "totalTxBytes", "txKbps"));
}

// A default-built heartbeat with no tasks must still send both lists as arrays.
TEST(WorkerRecords, IdleHeartbeatKeepsEmptyLists) {
  WorkerHeartbeatPayload hb;
  hb.worker_id = "w";
  hb.room_id = "r";
  hb.status = "online";
  const JsonValue j = to_json(hb);
  EXPECT_TRUE(j["activeTaskIds"].is_array());
  EXPECT_TRUE(j["activeTaskIds"].empty());
  EXPECT_TRUE(j["gpuUtilizations"].is_array());
  EXPECT_FALSE(j.contains("systemTelemetry"));
  EXPECT_EQ(j["status"], "online");
}

}  // namespace
}  // namespace velloquin::protocol
