// Which HTTP proxy, if any, carries the daemon's connections to the coordinator: the WebSocket
// and the artifact transfers (nothing else leaves the machine through it). Chosen once at start
// from --proxy, the conventional HTTPS_PROXY/HTTP_PROXY/NO_PROXY variables or, on Windows, the
// machine's own proxy setting; read-only afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velloquin::networking {

// An http:// proxy. Credentials come from the URL's user information, percent-decoded.
struct ProxyServer {
  std::string host;  // an IPv6 literal without its brackets
  std::string port;  // the URL's, else 80
  std::string user;
  std::string password;  // never logged
  bool has_credentials = false;
  std::string shown;  // the URL with the password masked: what logs and errors name
};

// "http://[user[:password]@]host[:port][/]"; a URL without a scheme is taken as http://.
// Other schemes (https://, socks5://) are refused: the daemon speaks to a proxy in plain HTTP
// and keeps TLS for the coordinator.
base::Result<ProxyServer> parse_proxy_url(std::string_view url);

// The NO_PROXY list: comma- or space-separated host names (matching the name and every name
// below it; a leading "." or "*." is the same), "*" for every destination, IP addresses and
// CIDR ranges ("10.0.0.0/8", "::1/128"), each optionally with ":port". Nothing is bypassed
// that the list does not name, loopback included.
class NoProxy {
 public:
  static NoProxy parse(std::string_view list);
  bool matches(std::string_view host, std::string_view port) const;
  bool empty() const { return !all_ && entries_.empty(); }

  struct Entry {
    std::string name;                    // lower-case host name, or the address's text
    std::string port;                    // empty: any port
    std::vector<unsigned char> network;  // address bytes of an IP entry, else empty
    unsigned prefix_bits = 0;
  };

 private:
  bool all_ = false;
  std::vector<Entry> entries_;
};

struct ProxySettings {
  std::optional<ProxyServer> for_secure;  // wss and https destinations
  std::optional<ProxyServer> for_plain;   // ws and http destinations
  NoProxy bypass;
  std::string source;  // where the setting came from, for the start-up log line

  // The proxy a connection to host:port goes through, or null for a direct connection.
  const ProxyServer* route(bool secure, std::string_view host, std::string_view port) const;
};

// `option`: --proxy / VELLOQUIN_PROXY (every scheme). Without it, https_proxy/HTTPS_PROXY for
// secure destinations and http_proxy/HTTP_PROXY for plain ones (the lower-case name first),
// then, on Windows, the machine's WinHTTP or the user's Internet settings. `getenv` is the
// environment. Errors name the variable and show the URL masked.
base::Result<ProxySettings> choose_proxy_settings(
    const std::string& option,
    const std::function<std::optional<std::string>(const char*)>& getenv);

// The process-wide choice; set once at start, before any connection is made.
void use_proxy_settings(ProxySettings settings);
const ProxySettings& proxy_settings();

// The machine's own proxy where the platform has one (Windows: WinHTTP's default, else the
// current user's Internet settings), as "proxy list" and "bypass list" texts; nullopt elsewhere
// or when none is set. Blocking.
struct SystemProxy {
  std::string proxy;   // "host:port" or "http=host:port;https=host:port"
  std::string bypass;  // ";"-separated; "<local>" entries are dropped by the caller
  std::string source;
};
std::optional<SystemProxy> system_proxy();

// Standard Base64 of `bytes` (the Basic credentials of a proxy).
std::string base64(std::string_view bytes);

}  // namespace velloquin::networking
