// Reading and writing the task protocol records.
#include "protocol/task_records.hpp"

#include <array>
#include <span>

namespace velloquin::protocol {
namespace {

using base::Error;
using base::Result;

// The fields of one record looked up by wire key, from either the object or the array form.
class Fields {
 public:
  // `keys` gives the wire key of each index. In the array form, index i is taken as the field at
  // that position, so the key list order is the positional layout.
  static Result<Fields> open(const JsonValue& value, std::string_view record,
                             std::span<const std::string_view> keys) {
    Fields f;
    // Every index starts absent. In the object form, only keys present in the map get a slot.
    f.slots_.assign(keys.size(), nullptr);
    f.keys_ = keys;
    if (value.is_object()) {
      // Objects cannot hold a key twice: the MessagePack reader refuses repeated keys.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        auto it = value.find(keys[i]);
        if (it != value.end()) f.slots_[i] = &*it;
      }
      return f;
    }
    if (value.is_array()) {
      // The array form must have every field, nulls included. An array of five against six keys
      // fails with the "invalid length" message.
      if (value.size() != keys.size()) {
        return Error("invalid length " + std::to_string(value.size()) + ", expected struct " +
                     std::string(record) + " with " + std::to_string(keys.size()) + " elements");
      }
      for (std::size_t i = 0; i < keys.size(); ++i) f.slots_[i] = &value[i];
      return f;
    }
    return Error("invalid type: " + describe_json(value) + ", expected struct " +
                 std::string(record));
  }

  // nullptr when absent; null counts as absent only where the caller says so.
  const JsonValue* get(std::size_t i) const { return slots_[i]; }
  // `keys_` is a span over the caller's key array, so the Fields object must not outlive that
  // array. The k*Keys constants are static, which satisfies this.
  std::string_view key(std::size_t i) const { return keys_[i]; }

  Error missing(std::size_t i) const {
    return Error("missing field `" + std::string(keys_[i]) + "`");
  }
  Error wrong(std::size_t i, const JsonValue& v, std::string_view expected) const {
    return Error("invalid type for field `" + std::string(keys_[i]) + "`: " + describe_json(v) +
                 ", expected " + std::string(expected));
  }
  Error bad_value(std::size_t i, const JsonValue& v, std::string_view expected) const {
    return Error("invalid value for field `" + std::string(keys_[i]) + "`: " + describe_json(v) +
                 ", expected " + std::string(expected));
  }

  // Required string. Both absence and a non-string value fail, and null gets the "invalid type"
  // message because it is not a string.
  Result<std::string> text(std::size_t i) const {
    const JsonValue* v = get(i);
    if (v == nullptr) return missing(i);
    if (!v->is_string()) return wrong(i, *v, "a string");
    return v->get<std::string>();
  }
  // Null is treated as absent here, so both yield an empty optional.
  Result<std::optional<std::string>> optional_text(std::size_t i) const {
    const JsonValue* v = get(i);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong(i, *v, "a string");
    return std::optional<std::string>(v->get<std::string>());
  }
  // A negative integer is an "invalid value" and any non-integer is an "invalid type". For
  // example, attempt = -1 reports invalid value, expected u32, and attempt = "1" reports invalid
  // type.
  Result<std::uint64_t> uint(std::size_t i, std::uint64_t max, std::string_view name) const {
    const JsonValue* v = get(i);
    if (v == nullptr) return missing(i);
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > max) return bad_value(i, *v, name);
      return v->get<std::uint64_t>();
    }
    if (v->is_number_integer()) return bad_value(i, *v, name);
    return wrong(i, *v, name);
  }
  // Any number is accepted, integers included, and converted to double, so cpu: 2 reads as 2.0.
  Result<double> number(std::size_t i) const {
    const JsonValue* v = get(i);
    if (v == nullptr) return missing(i);
    if (!v->is_number()) return wrong(i, *v, "f64");
    return v->get<double>();
  }
  Result<std::optional<bool>> optional_bool(std::size_t i) const {
    const JsonValue* v = get(i);
    if (v == nullptr || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return wrong(i, *v, "a boolean");
    return std::optional<bool>(v->get<bool>());
  }
  // Absence yields an empty list, but a null is not absent here and fails as "expected a
  // sequence".
  Result<std::vector<std::string>> text_list(std::size_t i) const {
    std::vector<std::string> out;
    const JsonValue* v = get(i);
    if (v == nullptr) return out;
    if (!v->is_array()) return wrong(i, *v, "a sequence");
    for (const JsonValue& e : *v) {
      // The error names the list field, with the offending element as its value.
      if (!e.is_string()) return wrong(i, e, "a string");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Absence yields an empty map. Entries are copied in the JsonValue's key order.
  Result<std::map<std::string, std::string>> text_map(std::size_t i) const {
    std::map<std::string, std::string> out;
    const JsonValue* v = get(i);
    if (v == nullptr) return out;
    if (!v->is_object()) return wrong(i, *v, "a map");
    for (const auto& [name, value] : v->items()) {
      if (!value.is_string()) return wrong(i, value, "a string");
      out.emplace(name, value.get<std::string>());
    }
    return out;
  }

 private:
  std::vector<const JsonValue*> slots_;
  std::span<const std::string_view> keys_;
};

// Unwraps a Result into `target`, or returns its error from the enclosing function.
#define VQ_TRY_ASSIGN(target, expr)    \
  do {                                 \
    auto vq_r_ = (expr);               \
    if (!vq_r_) return vq_r_.error();  \
    target = std::move(vq_r_).value(); \
  } while (false)

// The array positions of each k*Keys constant are the field indices used by the readers, so
// reordering a constant changes both the array wire form and which field each index reads.
constexpr std::array<std::string_view, 5> kArtifactKeys = {"artifactId", "filename", "sha256",
                                                           "sizeBytes", "shared"};
constexpr std::array<std::string_view, 3> kResourceKeys = {"cpu", "memoryBytes", "gpu"};
constexpr std::array<std::string_view, 13> kManifestKeys = {
    "jobId", "taskId", "roomId",         "attempt",    "runtime",   "entrypoint", "args",
    "env",   "inputs", "outputFilename", "timeoutSec", "resources", "metadata"};
constexpr std::array<std::string_view, 2> kAssignKeys = {"manifest", "signature"};
constexpr std::array<std::string_view, 3> kCancelKeys = {"jobId", "taskId", "reason"};

// All three fields are required. gpu must be a string, and null is refused.
Result<TaskResources> read_resources(const JsonValue& value) {
  auto f = Fields::open(value, "TaskResources", kResourceKeys);
  if (!f) return f.error();
  TaskResources r;
  VQ_TRY_ASSIGN(r.cpu, f->number(0));
  VQ_TRY_ASSIGN(r.memory_bytes, f->uint(1, UINT64_MAX, "u64"));
  VQ_TRY_ASSIGN(r.gpu, f->text(2));
  return r;
}

}  // namespace

Result<ArtifactRef> read_artifact_ref(const JsonValue& value) {
  auto f = Fields::open(value, "ArtifactRef", kArtifactKeys);
  if (!f) return f.error();
  ArtifactRef r;
  VQ_TRY_ASSIGN(r.artifact_id, f->text(0));
  VQ_TRY_ASSIGN(r.filename, f->text(1));
  VQ_TRY_ASSIGN(r.sha256, f->text(2));
  VQ_TRY_ASSIGN(r.size_bytes, f->uint(3, UINT64_MAX, "u64"));
  VQ_TRY_ASSIGN(r.shared, f->optional_bool(4));
  return r;
}

Result<TaskManifest> read_task_manifest(const JsonValue& value) {
  auto f = Fields::open(value, "TaskManifest", kManifestKeys);
  if (!f) return f.error();
  TaskManifest m;
  VQ_TRY_ASSIGN(m.job_id, f->text(0));
  VQ_TRY_ASSIGN(m.task_id, f->text(1));
  VQ_TRY_ASSIGN(m.room_id, f->text(2));
  std::uint64_t attempt = 0;
  // The range is checked against UINT32_MAX first, so the narrowing cast below cannot lose bits.
  VQ_TRY_ASSIGN(attempt, f->uint(3, UINT32_MAX, "u32"));
  m.attempt = static_cast<std::uint32_t>(attempt);
  VQ_TRY_ASSIGN(m.runtime, f->text(4));
  VQ_TRY_ASSIGN(m.entrypoint, f->text(5));
  VQ_TRY_ASSIGN(m.args, f->text_list(6));
  VQ_TRY_ASSIGN(m.env, f->text_map(7));
  // A missing inputs field leaves the list empty. An element's error comes back as
  // read_artifact_ref reports it, with no index or field name added.
  if (const JsonValue* inputs = f->get(8); inputs != nullptr) {
    if (!inputs->is_array()) return f->wrong(8, *inputs, "a sequence");
    for (const JsonValue& e : *inputs) {
      auto ref = read_artifact_ref(e);
      if (!ref) return ref.error();
      m.inputs.push_back(std::move(ref).value());
    }
  }
  VQ_TRY_ASSIGN(m.output_filename, f->text(9));
  VQ_TRY_ASSIGN(m.timeout_sec, f->uint(10, UINT64_MAX, "u64"));
  const JsonValue* resources = f->get(11);
  // A missing resources field is reported here. A null one goes to read_resources and fails there
  // as an invalid type for TaskResources.
  if (resources == nullptr) return f->missing(11);
  VQ_TRY_ASSIGN(m.resources, read_resources(*resources));
  // A null metadata value is treated like an absent one, and m.metadata keeps its default.
  if (const JsonValue* meta = f->get(12); meta != nullptr && !meta->is_null()) {
    m.metadata = *meta;
  }
  return m;
}

Result<TaskAssignPayload> read_task_assign(const JsonValue& value) {
  auto f = Fields::open(value, "TaskAssignPayload", kAssignKeys);
  if (!f) return f.error();
  TaskAssignPayload p;
  const JsonValue* manifest = f->get(0);
  if (manifest == nullptr) return f->missing(0);
  // The nested manifest's own errors come back unchanged, with no mention of the manifest field.
  VQ_TRY_ASSIGN(p.manifest, read_task_manifest(*manifest));
  VQ_TRY_ASSIGN(p.signature, f->text(1));
  return p;
}

Result<JobCancelPayload> read_job_cancel(const JsonValue& value) {
  auto f = Fields::open(value, "JobCancelPayload", kCancelKeys);
  if (!f) return f.error();
  JobCancelPayload p;
  VQ_TRY_ASSIGN(p.job_id, f->text(0));
  // Both trailing fields may be absent or null. Only jobId is required.
  VQ_TRY_ASSIGN(p.task_id, f->optional_text(1));
  VQ_TRY_ASSIGN(p.reason, f->optional_text(2));
  return p;
}

JsonValue to_json(const ArtifactRef& r) {
  JsonValue j = JsonValue::object();
  j["artifactId"] = r.artifact_id;
  j["filename"] = r.filename;
  j["sha256"] = r.sha256;
  j["sizeBytes"] = r.size_bytes;
  // shared is written only when set, so an unset value reads back as absent rather than null.
  if (r.shared) j["shared"] = *r.shared;
  return j;
}

namespace {
// The four keys shared by the task status payloads. The object keeps its keys in byte order, so
// the order of assignment does not matter.
JsonValue task_head(const std::string& job, const std::string& task, const std::string& worker,
                    std::uint32_t attempt) {
  JsonValue j = JsonValue::object();
  j["jobId"] = job;
  j["taskId"] = task;
  j["workerId"] = worker;
  j["attempt"] = attempt;
  return j;
}
}  // namespace

JsonValue to_json(const TaskStartedPayload& r) {
  JsonValue j = task_head(r.job_id, r.task_id, r.worker_id, r.attempt);
  j["startedAt"] = r.started_at;
  return j;
}

JsonValue to_json(const TaskCompletedPayload& r) {
  JsonValue j = task_head(r.job_id, r.task_id, r.worker_id, r.attempt);
  j["durationMs"] = r.duration_ms;
  j["downloadMs"] = r.download_ms;
  j["computeMs"] = r.compute_ms;
  j["uploadMs"] = r.upload_ms;
  // output is left out entirely when there is none.
  if (r.output) j["output"] = to_json(*r.output);
  j["exitCode"] = r.exit_code;
  return j;
}

JsonValue to_json(const TaskFailedPayload& r) {
  JsonValue j = task_head(r.job_id, r.task_id, r.worker_id, r.attempt);
  j["code"] = r.code;
  j["message"] = r.message;
  j["retryable"] = r.retryable;
  return j;
}

// Log lines carry no attempt, so this payload does not use task_head.
JsonValue to_json(const JobLogPayload& r) {
  JsonValue j = JsonValue::object();
  j["jobId"] = r.job_id;
  j["taskId"] = r.task_id;
  j["workerId"] = r.worker_id;
  j["stream"] = r.stream;
  j["line"] = r.line;
  j["ts"] = r.ts;
  return j;
}

}  // namespace velloquin::protocol
