// Text from outside (a task's output, a server's answer, a manifest's names) on its way into a
// message: always valid UTF-8 and of bounded length, so no such text can make a message
// unencodable or make the coordinator refuse it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloquin::protocol {

inline constexpr std::string_view kTruncatedMark = "...[truncated]";

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD. When that is longer than
// `max_bytes`: its longest prefix of at most `max_bytes` bytes that ends on a character
// boundary, followed by "...[truncated]".
std::string bounded_text(std::string_view text, std::size_t max_bytes);

}  // namespace velloquin::protocol
