// Records of the task protocol: what the coordinator assigns and cancels, and what the
// daemon reports about a task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/json_value.hpp"

namespace velloquin::protocol {

struct ArtifactRef {
  std::string artifact_id;
  std::string filename;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::optional<bool> shared;
};

struct TaskResources {
  double cpu = 0;
  std::uint64_t memory_bytes = 0;
  std::string gpu;
};

struct TaskManifest {
  std::string job_id;
  std::string task_id;
  std::string room_id;
  std::uint32_t attempt = 0;
  std::string runtime;
  std::string entrypoint;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // ascending byte order of the names
  std::vector<ArtifactRef> inputs;
  std::string output_filename;
  std::uint64_t timeout_sec = 0;
  TaskResources resources;
  std::optional<JsonValue> metadata;  // absent when missing or null
};

struct TaskAssignPayload {
  TaskManifest manifest;
  std::string signature;
};

struct JobCancelPayload {
  std::string job_id;
  std::optional<std::string> task_id;  // absent: every task of the job
  std::optional<std::string> reason;
};

struct TaskStartedPayload {
  std::string job_id;
  std::string task_id;
  std::string worker_id;
  std::uint32_t attempt = 0;
  std::uint64_t started_at = 0;
};

struct TaskCompletedPayload {
  std::string job_id;
  std::string task_id;
  std::string worker_id;
  std::uint32_t attempt = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t download_ms = 0;
  std::uint64_t compute_ms = 0;
  std::uint64_t upload_ms = 0;
  std::optional<ArtifactRef> output;
  std::int32_t exit_code = 0;
};

struct TaskFailedPayload {
  std::string job_id;
  std::string task_id;
  std::string worker_id;
  std::uint32_t attempt = 0;
  std::string code;
  std::string message;
  bool retryable = false;
};

struct JobLogPayload {
  std::string job_id;
  std::string task_id;
  std::string worker_id;
  std::string stream;
  std::string line;
  std::uint64_t ts = 0;
};

// Readers accept an object (unknown keys skipped) or an array of the fields in declaration
// order. Errors name the field: "missing field `outputFilename`", "duplicate field ...",
// "invalid type for field `attempt`: ...", "invalid length 3, expected struct ...".
base::Result<TaskAssignPayload> read_task_assign(const JsonValue& value);
base::Result<JobCancelPayload> read_job_cancel(const JsonValue& value);
base::Result<TaskManifest> read_task_manifest(const JsonValue& value);
base::Result<ArtifactRef> read_artifact_ref(const JsonValue& value);

JsonValue to_json(const ArtifactRef& r);
JsonValue to_json(const TaskStartedPayload& r);
JsonValue to_json(const TaskCompletedPayload& r);
JsonValue to_json(const TaskFailedPayload& r);
JsonValue to_json(const JobLogPayload& r);

}  // namespace velloquin::protocol
