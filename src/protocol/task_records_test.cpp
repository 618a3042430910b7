/*
 * Tests the task protocol readers and writers against a minimal valid manifest. Each reader case
 * changes one key, passes the result through assign_with to read_task_assign, and checks either
 * the decoded record or the error text. The fault table drives a parameterised suite that expects
 * each failure to name its field. The writer tests count and order the keys that to_json produces.
 */
#include "protocol/task_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::protocol {
namespace {

using testing::HasSubstr;

// Holds every required manifest key and none of the optional ones (args, env, inputs, metadata),
// so a test can add or break one key against a base that reads without error.
JsonValue minimal_manifest() {
  return JsonValue::parse(R"({
    "jobId": "job-1", "taskId": "task-1", "roomId": "room-1", "attempt": 1,
    "runtime": "python", "entrypoint": "main.py", "outputFilename": "out.bin",
    "timeoutSec": 30, "resources": {"cpu": 2, "memoryBytes": 1048576, "gpu": "none"}
  })");
}

JsonValue assign_with(const JsonValue& manifest) {
  return JsonValue{{"manifest", manifest}, {"signature", "ab"}};
}

// The integer 2 given for cpu must read back as the double 2.0. The omitted list, map and metadata
// keys must come back empty rather than fail as missing.
TEST(ReadTaskAssign, AppliesDefaultsAndConversions) {
  auto got = read_task_assign(assign_with(minimal_manifest()));
  ASSERT_TRUE(got) << got.error().chain();
  const TaskManifest& m = got->manifest;
  EXPECT_TRUE(m.args.empty());
  EXPECT_TRUE(m.env.empty());
  EXPECT_TRUE(m.inputs.empty());
  EXPECT_FALSE(m.metadata);
  EXPECT_EQ(m.resources.cpu, 2.0);
  EXPECT_EQ(m.attempt, 1u);
  EXPECT_EQ(got->signature, "ab");
}

// Every JSON kind is kept verbatim in metadata except null, which reads as absent, exactly like a
// missing key.
TEST(ReadTaskAssign, CarriesMetadataOfAnyTypeButNull) {
  for (const JsonValue& meta : {JsonValue{{"image", "alpine"}}, JsonValue::array({1, 2}),
                                JsonValue(7), JsonValue("text"), JsonValue(false)}) {
    JsonValue m = minimal_manifest();
    m["metadata"] = meta;
    auto got = read_task_assign(assign_with(m));
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_TRUE(got->manifest.metadata);
    EXPECT_EQ(*got->manifest.metadata, meta);
  }
  JsonValue m = minimal_manifest();
  m["metadata"] = nullptr;
  EXPECT_FALSE(read_task_assign(assign_with(m))->manifest.metadata);
}

// One broken-manifest case: with erase set the key is removed and value is ignored; otherwise
// value replaces the key. The error is matched as a substring.
struct ManifestFault {
  std::string_view name;
  std::string_view key;
  JsonValue value;  // null with erase=true: remove the key
  bool erase;
  std::string_view error;
};

void PrintTo(const ManifestFault& c, std::ostream* os) { *os << c.name; }

// Numeric cases match only the field name, not the full wording. 4294967296 is one past the uint32
// maximum of 4294967295, so attempt overflows; -1 and 1.5 cannot fit the unsigned fields. The last
// case gives an input in array form with 3 of ArtifactRef's 5 fields.
const ManifestFault kManifestFaults[] = {
    {"MissingOutputFilename", "outputFilename", nullptr, true, "missing field `outputFilename`"},
    {"AttemptTooLarge", "attempt", JsonValue(4294967296ull), false, "field `attempt`"},
    {"NegativeAttempt", "attempt", JsonValue(-1), false, "field `attempt`"},
    {"FractionalTimeout", "timeoutSec", JsonValue(1.5), false, "field `timeoutSec`"},
    {"TaskIdNotText", "taskId", JsonValue(5), false, "invalid type for field `taskId`"},
    {"ArgsNotList", "args", JsonValue("a b"), false, "field `args`"},
    {"EnvValueNotText", "env", JsonValue{{"A", 1}}, false, "field `env`"},
    {"MissingResources", "resources", nullptr, true, "missing field `resources`"},
    {"CpuNotNumber", "resources", JsonValue{{"cpu", "2"}, {"memoryBytes", 1}, {"gpu", "none"}},
     false, "field `cpu`"},
    {"InputWithoutSha", "inputs",
     JsonValue::array({{{"artifactId", "a"}, {"filename", "f"}, {"sizeBytes", 1}}}), false,
     "missing field `sha256`"},
    {"InputAsShortArray", "inputs", JsonValue::array({JsonValue::array({"a", "f", "s"})}), false,
     "invalid length 3, expected struct ArtifactRef with 5 elements"},
};

class ManifestFaultTest : public testing::TestWithParam<ManifestFault> {};

TEST_P(ManifestFaultTest, FailsNamingTheField) {
  const ManifestFault& c = GetParam();
  JsonValue m = minimal_manifest();
  if (c.erase) {
    m.erase(std::string(c.key));
  } else {
    m[std::string(c.key)] = c.value;
  }
  auto got = read_task_assign(assign_with(m));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr(std::string(c.error)));
}

// The case name becomes the test name suffix, so each name must be unique and use only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(TaskRecords, ManifestFaultTest, testing::ValuesIn(kManifestFaults),
                         [](const auto& p) { return std::string(p.param.name); });

// The array form is [manifest, signature] in declaration order. A one-element array must fail on
// its length rather than on a missing signature.
TEST(ReadTaskAssign, IgnoresUnknownKeysAndReadsArrayForm) {
  JsonValue m = minimal_manifest();
  m["priority"] = 9;
  auto got = read_task_assign(assign_with(m));
  ASSERT_TRUE(got);
  auto from_array = read_task_assign(JsonValue::array({m, "cd"}));
  ASSERT_TRUE(from_array) << from_array.error().chain();
  EXPECT_EQ(from_array->signature, "cd");
  EXPECT_THAT(read_task_assign(JsonValue::array({m})).error().message(),
              HasSubstr("invalid length 1"));
}

// An explicit null taskId reads the same as an absent one, while jobId stays required.
TEST(ReadJobCancel, TaskIdIsOptional) {
  auto only_job = read_job_cancel(JsonValue{{"jobId", "j"}});
  ASSERT_TRUE(only_job);
  EXPECT_FALSE(only_job->task_id);
  auto null_task = read_job_cancel(JsonValue{{"jobId", "j"}, {"taskId", nullptr}});
  ASSERT_TRUE(null_task);
  EXPECT_FALSE(null_task->task_id);
  auto with_task = read_job_cancel(JsonValue{{"jobId", "j"}, {"taskId", "t"}, {"reason", "x"}});
  ASSERT_TRUE(with_task);
  EXPECT_EQ(with_task->task_id, "t");
  EXPECT_THAT(read_job_cancel(JsonValue{{"taskId", "t"}}).error().message(),
              HasSubstr("missing field `jobId`"));
}

std::vector<std::string> keys_of(const JsonValue& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// With output absent the completed payload writes its other 9 fields. Adding an output makes 10,
// and the output's unset shared flag is left out of the nested object. The failed payload's 7 keys
// must come out in byte order, not field order.
TEST(WriteTaskRecords, LeaveAbsentOptionalsOutAndSortKeys) {
  TaskCompletedPayload done{"j", "t", "w", 1, 10, 2, 3, 4, std::nullopt, 0};
  EXPECT_EQ(keys_of(to_json(done)).size(), 9u);
  done.output = ArtifactRef{"a", "out.bin", "ff", 3, std::nullopt};
  const JsonValue with_output = to_json(done);
  EXPECT_EQ(keys_of(with_output).size(), 10u);
  EXPECT_FALSE(with_output["output"].contains("shared"));

  TaskFailedPayload failed{"j", "t", "w", 1, "TIMEOUT", "late", true};
  EXPECT_THAT(keys_of(to_json(failed)), testing::ElementsAre("attempt", "code", "jobId", "message",
                                                             "retryable", "taskId", "workerId"));
}

}  // namespace
}  // namespace velloquin::protocol
