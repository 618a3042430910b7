// Arbitrary bytes as a MessagePack payload, read as each incoming record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/crypto.hpp"
#include "protocol/msgpack.hpp"
#include "protocol/task_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloquin::protocol;
  MsgpackReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  // Only the first MessagePack value in the input is read, and input that does not parse ends
  // here. The same value is then tried as each record type in turn.
  auto value = reader.value();
  if (!value) return 0;
  // Only a value that parses as a task assignment goes on to manifest verification.
  if (auto assign = read_task_assign(*value)) {
    (void)verify_manifest("key", assign->manifest, assign->signature);
  }
  (void)read_job_cancel(*value);
  (void)read_artifact_ref(*value);
  return 0;
}
