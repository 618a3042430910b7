// The coordinator's address as both clients (HTTP and WebSocket) read it from a URL.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velloquin::networking {

struct ServerUrl {
  bool secure = false;      // https or wss
  std::string host;         // an IPv6 literal without its brackets
  std::string port;         // the URL's, else 443 or 80
  std::string host_header;  // host and port as the URL writes them
  std::string path;         // encoded, as written
  std::string query;        // encoded, without the "?"; empty when there is none
};

// Takes http, https, ws and wss in any case. Errors: not a URL, another scheme, no host.
base::Result<ServerUrl> parse_server_url(std::string_view url);

}  // namespace velloquin::networking
