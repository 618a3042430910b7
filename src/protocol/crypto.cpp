// Request signing and manifest verification on the system's HMAC (base/digest.hpp).
#include "protocol/crypto.hpp"

#include <algorithm>
#include <vector>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace velloquin::protocol {

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  return base::hmac_sha256(key, message);
}

// Fields are joined with '\n' and the timestamp is written in decimal; the digest comes back as
// lower-case hex.
std::string sign_request(std::string_view key, std::string_view method, std::string_view path,
                         std::uint64_t timestamp, std::string_view room_id) {
  std::string message;
  // Only ASCII a-z is upper-cased, so "get" and "GET" give the same signature and other bytes pass
  // through unchanged.
  for (char c : method) message += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  message += '\n';
  message += path;
  message += '\n';
  message += std::to_string(timestamp);
  message += '\n';
  message += room_id;
  return base::to_hex(hmac_sha256(key, message));
}

// Starts with a header line, then adds one "name=value" line per field in a fixed order. Values
// are not escaped, so the order and separators must match the coordinator's text byte for byte.
std::string canonical_manifest(const TaskManifest& m) {
  std::string out = "velloquin-task-manifest-v1";
  auto line = [&](std::string_view name, std::string_view value) {
    out += '\n';
    out += name;
    out += '=';
    out += value;
  };
  line("jobId", m.job_id);
  line("taskId", m.task_id);
  line("roomId", m.room_id);
  line("attempt", std::to_string(m.attempt));
  line("runtime", m.runtime);
  line("entrypoint", m.entrypoint);

  std::string args;
  for (std::size_t i = 0; i < m.args.size(); ++i) {
    // Args are joined with the 0x1F byte, and an empty list renders as "args=".
    if (i != 0) args += '\x1f';
    args += m.args[i];
  }
  line("args", args);

  std::string env;
  // Pairs are joined with ',' and values go in as they are, so the value "x,y" appears unchanged.
  for (const auto& [name, value] : m.env) {  // std::map: ascending byte order
    if (!env.empty()) env += ',';
    env += name + "=" + value;
  }
  line("env", env);

  // Sorts pointers so the const manifest itself keeps its order.
  std::vector<const ArtifactRef*> inputs;
  for (const ArtifactRef& ref : m.inputs) inputs.push_back(&ref);
  // std::string's ordering compares bytes as unsigned char with a shorter prefix first.
  std::stable_sort(inputs.begin(), inputs.end(), [](const ArtifactRef* a, const ArtifactRef* b) {
    // Only "artifactId:filename" orders the inputs. The hash and size play no part, and
    // stable_sort keeps equal keys in their listed order.
    return a->artifact_id + ":" + a->filename < b->artifact_id + ":" + b->filename;
  });
  std::string rendered;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i != 0) rendered += ',';
    const ArtifactRef& r = *inputs[i];
    // The hash is lower-cased, so its hex case does not change the signature.
    rendered += r.artifact_id + ":" + r.filename + ":" + base::ascii_lower(r.sha256) + ":" +
                std::to_string(r.size_bytes);
  }
  line("inputs", rendered);
  line("outputFilename", m.output_filename);
  line("timeoutSec", std::to_string(m.timeout_sec));
  return out;
}

bool verify_manifest(std::string_view key, const TaskManifest& manifest,
                     std::string_view signature) {
  // Fails before any comparison when the trimmed text is not hex or does not decode to exactly 32
  // bytes.
  const auto decoded = base::from_hex(base::trim_unicode(signature));
  if (!decoded) return false;
  const Sha256Digest expected = hmac_sha256(key, canonical_manifest(manifest));
  if (decoded->size() != expected.size()) return false;
  unsigned char diff = 0;
  // Each byte pair is XORed and ORed into diff, so diff stays zero only if all 32 bytes match;
  // every byte is visited.
  for (std::size_t i = 0; i < expected.size(); ++i) diff |= (*decoded)[i] ^ expected[i];
  // CRYPTO_memcmp would do as well; the loop above never exits early either way.
  return diff == 0;
}

}  // namespace velloquin::protocol
