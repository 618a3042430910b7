#include "networking/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::networking {
namespace {

struct UrlCase {
  std::string_view name;
  std::string input;
  std::string expected;  // the ws URL, or the error text when `error` is set
  bool error = false;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

const UrlCase kUrlCases[] = {
    {"HttpsWithPath", "https://coord.example.net/api", "wss://coord.example.net/ws"},
    {"HttpWithPort", "http://127.0.0.1:4000", "ws://127.0.0.1:4000/ws"},
    {"WsKept", "ws://host:9000/x/y", "ws://host:9000/ws"},
    {"WssKept", "wss://host", "wss://host/ws"},
    {"UpperCaseScheme", "HTTPS://host/", "wss://host/ws"},
    {"DefaultPortDropped", "https://host:443/p", "wss://host/ws"},
    {"QueryAndUserKept", "https://u:p@host/p?room=1", "wss://u:p@host/ws?room=1"},
    {"Ftp", "ftp://host", "unsupported coordinator URL scheme: ftp", true},
    {"BareHost", "coordinator.example.net", "invalid coordinator URL", true},
    {"Empty", "", "invalid coordinator URL", true},
};

class BuildWsUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(BuildWsUrlTest, MapsOrRejects) {
  const UrlCase& c = GetParam();
  auto got = build_ws_url(c.input);
  if (c.error) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.expected);
  } else {
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Connection, BuildWsUrlTest, testing::ValuesIn(kUrlCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HeaderValue, RefusesControlCharactersOnly) {
  EXPECT_TRUE(is_valid_header_value("room-1"));
  EXPECT_TRUE(is_valid_header_value("tab\there"));
  EXPECT_TRUE(is_valid_header_value("r\u00e9union"));
  EXPECT_FALSE(is_valid_header_value("room\n1"));
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("del\x7f"));
}

}  // namespace
}  // namespace velloquin::networking
