#include "networking/proxy.hpp"

#include <map>

#include <gtest/gtest.h>

namespace velloquin::networking {
namespace {

struct NoProxyCase {
  std::string_view list;
  std::string_view host;
  std::string_view port;
  bool bypass;
};

void PrintTo(const NoProxyCase& c, std::ostream* os) {
  *os << "'" << c.list << "' vs " << c.host << ":" << c.port;
}

const NoProxyCase kNoProxyCases[] = {
    {"", "127.0.0.1", "80", false},  // loopback is proxied unless named
    {"*", "coord.example.net", "443", true},
    {"example.net", "example.net", "443", true},
    {"example.net", "coord.example.net", "443", true},
    {".example.net", "coord.EXAMPLE.net.", "443", true},
    {"*.example.net", "example.net", "443", true},
    {"example.net", "badexample.net", "443", false},
    {"example.net", "example.network", "443", false},
    {"example.net:8443", "coord.example.net", "443", false},
    {"example.net:8443", "coord.example.net", "8443", true},
    {"localhost", "127.0.0.1", "80", false},  // names never stand for addresses
    {"127.0.0.1", "127.0.0.1", "80", true},
    {"127.0.0.1", "127.0.0.2", "80", false},
    {"10.0.0.0/8, 192.168.1.0/24", "10.200.3.4", "443", true},
    {"10.0.0.0/8, 192.168.1.0/24", "192.168.2.1", "443", false},
    {"192.168.1.0/24", "192.168.1.254", "443", true},
    {"172.16.0.0/12", "172.31.255.255", "443", true},
    {"172.16.0.0/12", "172.32.0.0", "443", false},
    {"::1", "::1", "443", true},
    {"[::1]:443", "::1", "443", true},
    {"fd00::/8", "fd12:3456::1", "443", true},
    {"fd00::/8", "fe80::1", "443", false},
    {"10.0.0.0/40", "10.0.0.1", "443", false},         // a range that cannot be is ignored
    {"0.0.0.0/0", "203.0.113.9", "443", true},         // every IPv4 address
    {"0.0.0.0/0", "2001:db8::1", "443", false},        // but no IPv6 one
    {"127.0.0.0/8", "::ffff:127.0.0.1", "443", true},  // a mapped address is the IPv4 one
    {"a.example, b.example;c.example", "c.example", "80", true},
};

class NoProxyMatch : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyMatch, BypassesOnlyWhatTheListNames) {
  const auto& c = GetParam();
  EXPECT_EQ(NoProxy::parse(c.list).matches(c.host, c.port), c.bypass);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoProxyMatch, testing::ValuesIn(kNoProxyCases));

TEST(ProxyUrl, ParsesCredentialsAndMasksThePassword) {
  auto p = parse_proxy_url("http://al%40ice:s%3Acret@proxy.corp:3128/");
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_EQ(p->host, "proxy.corp");
  EXPECT_EQ(p->port, "3128");
  EXPECT_TRUE(p->has_credentials);
  EXPECT_EQ(p->user, "al@ice");
  EXPECT_EQ(p->password, "s:cret");
  EXPECT_EQ(p->shown, "http://al%40ice:***@proxy.corp:3128");
  EXPECT_EQ(p->shown.find("cret"), std::string::npos);

  auto bare = parse_proxy_url("[::1]:8080");
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_EQ(bare->host, "::1");
  EXPECT_EQ(bare->port, "8080");
  EXPECT_FALSE(bare->has_credentials);
  EXPECT_EQ(bare->shown, "http://[::1]:8080");

  auto no_port = parse_proxy_url("http://proxy");
  ASSERT_TRUE(no_port);
  EXPECT_EQ(no_port->port, "80");
}

TEST(ProxyUrl, RefusesOtherSchemesWithoutShowingThePassword) {
  for (const char* url : {"https://u:hunter2@proxy:3128", "socks5://u:hunter2@proxy:1080",
                          "http://u:hunter2@:3128"}) {
    auto p = parse_proxy_url(url);
    ASSERT_FALSE(p) << url;
    EXPECT_EQ(p.error().chain().find("hunter2"), std::string::npos) << p.error().chain();
  }
}

TEST(ProxySettingsChoice, FollowsTheOptionThenTheVariablesOfEachScheme) {
  std::map<std::string, std::string> env;
  const auto getenv = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  env = {{"HTTPS_PROXY", "http://upper:1"},
         {"https_proxy", "http://lower:2"},
         {"HTTP_PROXY", "http://plain:3"},
         {"NO_PROXY", "skip.example"}};
  auto s = choose_proxy_settings("", getenv);
  ASSERT_TRUE(s) << s.error().chain();
  ASSERT_NE(s->route(true, "coord.example", "443"), nullptr);
  EXPECT_EQ(s->route(true, "coord.example", "443")->host, "lower");
  EXPECT_EQ(s->route(false, "coord.example", "80")->host, "plain");
  EXPECT_EQ(s->route(true, "a.skip.example", "443"), nullptr);

  // The option covers every scheme; NO_PROXY still applies.
  s = choose_proxy_settings("http://given:9", getenv);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->route(true, "coord.example", "443")->host, "given");
  EXPECT_EQ(s->route(false, "coord.example", "80")->host, "given");
  EXPECT_EQ(s->route(false, "skip.example", "80"), nullptr);

  // Only secure destinations have a proxy: plain ones go direct.
  env = {{"HTTPS_PROXY", "http://secure:1"}};
  s = choose_proxy_settings("", getenv);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->route(false, "coord.example", "80"), nullptr);

  env = {{"HTTP_PROXY", "ftp://x:1"}};
  s = choose_proxy_settings("", getenv);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().chain().find("HTTP_PROXY"), std::string::npos) << s.error().chain();
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"alice:s3cret", "YWxpY2U6czNjcmV0"},
      {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

}  // namespace
}  // namespace velloquin::networking
