/*
 * Checks the pure pieces of the coordinator connection without a network: the ws URL mapping,
 * header-value screening, the shared server-URL parser and the wording and classification of
 * refused upgrades. The URL mapping runs as a parameterized suite over one table, so each row
 * shows up as a test of its own. The refusal test also wraps each error the way
 * connect_coordinator does, to confirm that refused_status still finds the HTTP status below that
 * wrapping.
 */
#include "networking/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "networking/server_url.hpp"

namespace velloquin::networking {
namespace {

// One row of the URL table; `error` decides whether `expected` is compared with the mapped URL or
// with the error message.
struct UrlCase {
  std::string_view name;
  std::string input;
  std::string expected;  // the ws URL, or the error text when `error` is set
  bool error = false;
};

// Found by gtest through argument-dependent lookup, so a failing row is printed by its name rather
// than as a dump of raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

// Each row traces one rule: the path is replaced by "/ws"; a port equal to the new scheme's
// default (443 for wss) is removed; the query and user information are kept; a bare host has no
// scheme, so the parse fails.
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

// Row names become the test-name suffixes, so each must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Connection, BuildWsUrlTest, testing::ValuesIn(kUrlCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HeaderValue, RefusesControlCharactersOnly) {
  EXPECT_TRUE(is_valid_header_value("room-1"));
  EXPECT_TRUE(is_valid_header_value("tab\there"));
  // The UTF-8 bytes of the accented letter are all 0x80 or above, which the check lets through.
  EXPECT_TRUE(is_valid_header_value("r\u00e9union"));
  EXPECT_FALSE(is_valid_header_value("room\n1"));
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // at "a".
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("del\x7f"));
}

// The one reading of the coordinator's URL both clients use.
TEST(ParseServerUrl, ReadsHostPortPathAndRefusesWhatItCannotUse) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* path;
    const char* query;
  };
  // Without a port the scheme's default is filled in, while host_header carries the port only when
  // the URL wrote one. IPv6 hosts lose their brackets in `host` and keep them in `host_header`.
  const Case cases[] = {
      {"http://127.0.0.1:4000", false, "127.0.0.1", "4000", "127.0.0.1:4000", "", ""},
      {"HTTPS://coord.example.net/api/", true, "coord.example.net", "443", "coord.example.net",
       "/api/", ""},
      {"wss://[::1]:9443/ws?room=1", true, "::1", "9443", "[::1]:9443", "/ws", "room=1"},
      {"ws://[fe80::1]", false, "fe80::1", "80", "[fe80::1]", "", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_server_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().chain();
    EXPECT_EQ(got->secure, c.secure) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->host_header, c.host_header) << c.url;
    EXPECT_EQ(got->path, c.path) << c.url;
    EXPECT_EQ(got->query, c.query) << c.url;
  }
  // An unsupported scheme, a URL with no host, text that is no URI and the empty string must all
  // be refused.
  for (const char* bad : {"ftp://host", "http://", "not a url", ""}) {
    EXPECT_FALSE(parse_server_url(bad)) << bad;
  }
}

struct RefusalCase {
  unsigned status;
  std::string_view reason;
  std::string body;
  std::string text;  // the whole message
  bool lasting;
};

TEST(RefusalError, NamesStatusBodyAndWhatToCheck) {
  // In the 400 row the body is 304 bytes: the first 160 are ESC, "[2J" and 156 'x'. The leading
  // ESC turns into a blank that is dropped because nothing precedes it, and the excess length adds
  // "...". In the 404 row, "\r\n  " collapses into one space.
  const RefusalCase cases[] = {
      {401, "Unauthorized", "room mismatch",
       "the coordinator refused this worker (401 Unauthorized: room mismatch): check --token and "
       "--room-id",
       true},
      {403, "Forbidden", "",
       "the coordinator refused this worker (403 Forbidden): check --token "
       "and --room-id",
       true},
      {404, "Not Found", "<html>\r\n  <h1>404</h1>\n</html>",
       "the coordinator refused this worker (404 Not Found: <html> <h1>404</h1> </html>): check "
       "--coordinator: this server has no coordinator WebSocket there",
       true},
      // The body is cut, and what a terminal would act on is made harmless.
      {400, "Bad Request", "\x1b[2J" + std::string(300, 'x'),
       "the coordinator refused this worker (400 Bad Request: [2J" + std::string(156, 'x') +
           "...): check --coordinator, --token and --room-id",
       true},
      {503, "Service Unavailable", "not accepting workers",
       "the coordinator cannot take this worker now (503 Service Unavailable: not accepting "
       "workers): trying again later",
       false},
      {429, "Too Many Requests", "",
       "the coordinator cannot take this worker now (429 Too Many "
       "Requests): trying again later",
       false},
  };
  for (const RefusalCase& c : cases) {
    const base::Error e = refusal_error(c.status, c.reason, c.body);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(is_lasting_refusal(c.status), c.lasting) << c.status;
    // Found again below the wrapping the connection adds.
    EXPECT_EQ(refused_status(e.wrap("failed to connect WebSocket to ws://h/ws")), c.status);
  }
  // An error from any other category yields no status.
  EXPECT_FALSE(refused_status(base::Error("connection refused")));
}

}  // namespace
}  // namespace velloquin::networking
