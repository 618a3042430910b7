// Small text helpers shared by every folder: Unicode-aware trimming, UTF-8 checks, hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloquin::base {

// Strips leading and trailing characters of the Unicode White_Space set from UTF-8 text.
// Bytes that are not valid UTF-8 are never stripped.
std::string_view trim_unicode(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes `text` as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a UTF-8
// character (ill-formed bytes count as single characters).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Decodes hexadecimal in either case; nullopt on an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// ASCII lower-casing (wire tokens, schemes, hex digests).
std::string ascii_lower(std::string_view text);

// Removes user information ("user:pass@") from a URL so it can be logged.
std::string redact_url(std::string_view url);

// The lines of `text`, split at "\n" with one trailing "\r" dropped from each. A final line
// break does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velloquin::base
