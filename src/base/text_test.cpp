#include "base/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::base {
namespace {

struct TrimCase {
  std::string_view name;
  std::string input;
  std::string expected;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

const TrimCase kTrimCases[] = {
    {"AsciiSpaces", "  node-7 ", "node-7"},
    {"LineEndAndTabs", "\t\r\nnode\n", "node"},
    {"NoBreakAndIdeographicSpace", "\u00a0\u3000node\u2003", "node"},
    {"OnlySpaces", " \n \u2028", ""},
    {"InnerSpacesKept", " a b ", "a b"},
    {"InvalidUtf8NotStripped", "\xff node \xff", "\xff node \xff"},
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, StripsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Text, TrimTest, testing::ValuesIn(kTrimCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Utf8, ValidatesAndRepairs) {
  EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xe2\x82"));       // truncated
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
  // A truncated three-byte sequence is one maximal ill-formed subsequence: one U+FFFD.
  EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a\uFFFDz");
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string euro = "\u20ac\u20ac";  // 3 bytes each
  EXPECT_EQ(utf8_prefix(euro, 6), euro);
  EXPECT_EQ(utf8_prefix(euro, 5), "\u20ac");
  EXPECT_EQ(utf8_prefix(euro, 2), "");
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
}

TEST(Hex, RoundTripsAndRejectsMalformed) {
  const auto bytes = from_hex("00ffAbcD");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "00ffabcd");
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_TRUE(from_hex("")->empty());
}

TEST(RedactUrl, HidesUserInformationOnly) {
  EXPECT_EQ(redact_url("https://user:secret@example.com:8443/ws?a=b"),
            "https://***@example.com:8443/ws?a=b");
  EXPECT_EQ(redact_url("http://127.0.0.1:4000"), "http://127.0.0.1:4000");
  EXPECT_EQ(redact_url("https://example.com/path@x"), "https://example.com/path@x");
}

TEST(SplitLines, DropsOneCarriageReturnAndNoFinalEmptyLine) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("x\r\r\n"), Lines{"x\r"});
}

}  // namespace
}  // namespace velloquin::base
