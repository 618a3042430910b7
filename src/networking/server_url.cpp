// One reading of a coordinator URL.
#include "networking/server_url.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace velloquin::networking {

base::Result<ServerUrl> parse_server_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Error(parsed.error().message()).wrap("invalid coordinator URL");
  ServerUrl out;
  const std::string scheme = base::ascii_lower(parsed->scheme());
  if (scheme == "https" || scheme == "wss") {
    out.secure = true;
  } else if (scheme != "http" && scheme != "ws") {
    return base::Error("unsupported coordinator URL scheme: " + scheme);
  }
  out.host = std::string(parsed->encoded_host());
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return base::Error("the coordinator URL has no host");
  out.port = parsed->has_port() ? std::string(parsed->port()) : (out.secure ? "443" : "80");
  out.host_header = std::string(parsed->encoded_host_and_port());
  out.path = std::string(parsed->encoded_path());
  if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
  return out;
}

}  // namespace velloquin::networking
