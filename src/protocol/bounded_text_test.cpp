/*
 * Checks bounded_text against a table of cases that cover the bound's edges, cuts near multi-byte
 * characters, repair of ill-formed bytes and an empty input, and then against one large mixed
 * body. Every result is also checked to be valid UTF-8, so a cut that split a character would fail
 * even where the expected string matched.
 */
#include "protocol/bounded_text.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace velloquin::protocol {
namespace {

// "NeverSplitsACharacter" puts the bound of 5 inside the three-byte character that follows "abcd",
// so that character is dropped whole; in "KeepsAWholeCharacterAtTheEdge", "ab" plus three bytes
// ends exactly at 5.
TEST(BoundedText, CutsOnCharacterBoundariesAndRepairsEncoding) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string mark(kTruncatedMark);
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"ShortTextUnchanged", "hello", 10, "hello"},
      {"ExactlyAtTheBound", "0123456789", 10, "0123456789"},
      {"OneOver", "0123456789x", 10, "0123456789" + mark},
      {"NeverSplitsACharacter", "abcd" + euro + "z", 5, "abcd" + mark},
      {"KeepsAWholeCharacterAtTheEdge", "ab" + euro + "z", 5, "ab" + euro + mark},
      {"InvalidBytesBecomeReplacement",
       "a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},
      {"TruncatedSequenceAtTheEnd", "ab\xE2\x82", 10, "ab\xEF\xBF\xBD"},
      // The replacement grows the text past the bound, so it is cut after repair.
      {"RepairThenCut", std::string(4, '\xFF'), 7, "\xEF\xBF\xBD\xEF\xBF\xBD" + mark},
      {"Empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string got = bounded_text(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(base::is_valid_utf8(got)) << c.name;
  }
}

TEST(BoundedText, HugeBodyIsBoundedAndValid) {
  std::string body;
  // Each repetition is one valid two-byte character and one ill-formed byte; after repair each
  // becomes 5 bytes, about 500,000 in all, far past the bound.
  for (int i = 0; i < 100'000; ++i) body += "\xC3\xA9\xFF";  // 300,000 bytes, half ill-formed
  const std::string got = bounded_text(body, 8192);
  EXPECT_LE(got.size(), 8192 + kTruncatedMark.size());
  // Up to 3 bytes can be lost below the bound when the cut falls inside a character, the longest
  // one here being the three-byte replacement.
  EXPECT_GE(got.size(), 8192 - 3 + kTruncatedMark.size());
  EXPECT_TRUE(base::is_valid_utf8(got));
  EXPECT_TRUE(got.ends_with(kTruncatedMark));
}

}  // namespace
}  // namespace velloquin::protocol
