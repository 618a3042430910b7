// Bounding outside text.
#include "protocol/bounded_text.hpp"

#include "base/text.hpp"

namespace velloquin::protocol {

// Repairs the text first and measures afterwards, because each replacement is three bytes and can
// push the text past the bound. lossy stays empty only for valid input, and is moved out
// otherwise.
std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  std::string lossy;
  if (!base::is_valid_utf8(text)) {
    lossy = base::utf8_lossy(text);
    text = lossy;
  }
  if (text.size() <= max_bytes) return lossy.empty() ? std::string(text) : std::move(lossy);
  std::string cut(base::utf8_prefix(text, max_bytes));
  // The mark is added after the cut, so the result can exceed max_bytes by the mark's length.
  cut += kTruncatedMark;
  return cut;
}

}  // namespace velloquin::protocol
