// Arbitrary bytes as an incoming frame: decoding must fail cleanly or give an envelope that
// encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloquin::protocol;
  auto decoded = decode_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (decoded) {
    auto again = encode_envelope(*decoded);
    // Re-encoding may only fail on the frame cap (floats widen to 9 bytes).
    if (!again && again.error().message().rfind("FRAME_TOO_LARGE", 0) != 0) __builtin_trap();
  }
  return 0;
}
