// Proxy choice: URL parsing, the NO_PROXY list and the order of the settings.
#include "networking/proxy.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

std::vector<unsigned char> address_bytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = v6.to_bytes();
  return {b.begin(), b.end()};
}

// Strips brackets only when both ends have one, so "[::1]" parses as an address. A host name or
// any other non-address text gives nullopt.
std::optional<std::vector<unsigned char>> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address_bytes(a);
}

bool in_network(const std::vector<unsigned char>& address, const NoProxy::Entry& e) {
  if (address.size() != e.network.size()) return false;
  unsigned bits = e.prefix_bits;
  for (std::size_t i = 0; i < address.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // For take 4, 0xFF << 4 is 0xFF0, and the cast keeps 0xF0.
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((address[i] & mask) != (e.network[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Splits "name:port", "[v6]:port", "v6" (more than one colon) and "name".
std::pair<std::string_view, std::string_view> split_port(std::string_view item) {
  // "[::1]:8080" gives host "::1" and port "8080". Text after "]" that does not start with ':' is
  // dropped. A missing "]" returns the whole item as host with no port.
  if (item.starts_with('[')) {
    const auto close = item.find(']');
    if (close == std::string_view::npos) return {item, {}};
    const std::string_view host = item.substr(1, close - 1);
    const std::string_view rest = item.substr(close + 1);
    return {host, rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  }
  const auto colon = item.find(':');
  // Two or more colons mean an unbracketed IPv6 address, so none of them is read as a port
  // separator.
  if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
    return {item, {}};
  }
  return {item.substr(0, colon), item.substr(colon + 1)};
}

// Decodes %XX, so "p%40ss" becomes "p@ss". A '%' without two hex digits after it is kept as
// written.
std::string percent_decoded(boost::core::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      unsigned v = 0;
      const char* first = encoded.data() + i + 1;
      const auto [end, ec] = std::from_chars(first, first + 2, v, 16);
      if (ec == std::errc() && end == first + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += encoded[i];
  }
  return out;
}

// The first name whose value is set and non-empty wins, so the lower-case name is preferred.
// *which is written only on a hit.
std::optional<std::string> first_set(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    std::initializer_list<const char*> names, std::string* which) {
  for (const char* name : names) {
    auto value = getenv(name);
    if (value && !value->empty()) {
      *which = name;
      return value;
    }
  }
  return std::nullopt;
}

// "host:port" or "http=host:port;https=host:port" (WinHTTP's and Internet settings' form): the
// entry for `scheme`, or the single entry without one.
std::string pick_system_entry(std::string_view list, std::string_view scheme) {
  // An entry tagged with the scheme wins wherever it appears. Otherwise the first untagged entry
  // is used. For "http=a:1;https=b:2" and "https" this gives "b:2", and "a:1" alone serves both
  // schemes. Tags are compared lower-cased, so `scheme` must be lower case.
  std::string fallback;
  while (!list.empty()) {
    const auto sep = list.find_first_of("; ");
    std::string_view item = list.substr(0, sep);
    list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (fallback.empty()) fallback = std::string(item);
    } else if (base::ascii_lower(item.substr(0, eq)) == scheme) {
      return std::string(item.substr(eq + 1));
    }
  }
  return fallback;
}

// Guards current_settings while it is set or read.
std::mutex settings_mutex;
ProxySettings* current_settings = nullptr;

}  // namespace

Result<ProxyServer> parse_proxy_url(std::string_view text) {
  std::string url(base::trim_unicode(text));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Error("invalid proxy URL '" + base::redact_url(url) + "': " + parsed.error().message());
  }
  const std::string scheme = base::ascii_lower(parsed->scheme());
  if (scheme != "http") {
    return Error("unsupported proxy URL scheme '" + scheme + "' in '" + base::redact_url(url) +
                 "': only http:// proxies are supported (TLS runs through the proxy to the "
                 "coordinator)");
  }
  ProxyServer p;
  p.host = std::string(parsed->encoded_host_address());
  // The encoded host of an IPv6 literal keeps its brackets, and they are removed here.
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.host.empty()) return Error("proxy URL '" + base::redact_url(url) + "' names no host");
  p.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (p.port.empty()) p.port = "80";
  std::string shown_host(parsed->encoded_host_and_port());
  // The user and password are stored decoded. `shown` keeps the encoded user and replaces any
  // password with "***".
  if (parsed->has_userinfo()) {
    p.has_credentials = true;
    p.user = percent_decoded(parsed->encoded_user());
    p.password = percent_decoded(parsed->encoded_password());
    p.shown = "http://" + std::string(parsed->encoded_user()) +
              (parsed->has_password() ? ":***" : "") + "@" + shown_host;
  } else {
    p.shown = "http://" + shown_host;
  }
  return p;
}

// Items are separated by commas, spaces, tabs or semicolons. "*" anywhere bypasses every host.
NoProxy NoProxy::parse(std::string_view list) {
  NoProxy out;
  while (!list.empty()) {
    const auto sep = list.find_first_of(", \t;");
    std::string_view item = list.substr(0, sep);
    list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
    if (item.empty()) continue;
    if (item == "*") {
      out.all_ = true;
      continue;
    }
    Entry e;
    // A CIDR range first: its "/" would otherwise read as part of a name.
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      auto net = parse_address(item.substr(0, slash));
      unsigned bits = 0;
      const std::string_view digits = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (!net || ec != std::errc() || end != digits.data() + digits.size() ||
          bits > net->size() * 8) {
        continue;  // not a range this list can mean; never widens what bypasses the proxy
      }
      e.network = std::move(*net);
      e.prefix_bits = bits;
      out.entries_.push_back(std::move(e));
      continue;
    }
    if (auto whole = parse_address(item)) {  // a bare IPv6 address (its colons are not a port)
      e.network = std::move(*whole);
      e.prefix_bits = static_cast<unsigned>(e.network.size() * 8);
      out.entries_.push_back(std::move(e));
      continue;
    }
    auto [host, port] = split_port(item);
    e.port = std::string(port);
    if (auto address = parse_address(host)) {
      e.network = std::move(*address);
      e.prefix_bits = static_cast<unsigned>(e.network.size() * 8);
    } else {
      // "*.example.com" and ".example.com" both become "example.com". That entry matches the name
      // itself and every subdomain.
      if (host.starts_with("*.")) host.remove_prefix(2);
      while (host.starts_with('.')) host.remove_prefix(1);
      while (host.ends_with('.')) host.remove_suffix(1);
      if (host.empty()) continue;
      e.name = base::ascii_lower(host);
    }
    out.entries_.push_back(std::move(e));
  }
  return out;
}

// Ports are compared as text, and an entry without a port matches any port. A name matches only at
// a dot boundary: "api.example.com" matches "example.com", but "badexample.com" does not.
bool NoProxy::matches(std::string_view host, std::string_view port) const {
  if (all_) return true;
  const auto address = parse_address(host);
  std::string name = base::ascii_lower(host);
  while (name.ends_with('.')) name.pop_back();
  for (const Entry& e : entries_) {
    if (!e.port.empty() && e.port != port) continue;
    if (!e.network.empty()) {
      if (address && in_network(*address, e)) return true;
      continue;
    }
    if (address) continue;  // names never match an address written as one
    if (name == e.name || (name.size() > e.name.size() && name.ends_with(e.name) &&
                           name[name.size() - e.name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Null means connect directly, either because no proxy is set for this scheme or because the host
// is bypassed. A non-null result points into this object.
const ProxyServer* ProxySettings::route(bool secure, std::string_view host,
                                        std::string_view port) const {
  const auto& proxy = secure ? for_secure : for_plain;
  if (!proxy || bypass.matches(host, port)) return nullptr;
  return &*proxy;
}

// NO_PROXY is read first and applies to whichever source supplies the proxy. A non-empty option
// wins and serves both schemes. After it come the two environment variables. The system setting is
// consulted only when neither variable gave a proxy. A parse error is returned wrapped with the
// name of its source.
Result<ProxySettings> choose_proxy_settings(
    const std::string& option,
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  ProxySettings out;
  std::string which;
  if (auto no = first_set(getenv, {"no_proxy", "NO_PROXY"}, &which)) {
    out.bypass = NoProxy::parse(*no);
  }
  if (!option.empty()) {
    auto p = parse_proxy_url(option);
    if (!p) return p.error().wrap("--proxy");
    out.for_secure = *p;
    out.for_plain = std::move(*p);
    out.source = "--proxy";
    return out;
  }
  std::vector<std::string> sources;
  // `which` is overwritten on each hit, so `sources` records the variable actually used.
  if (auto secure = first_set(getenv, {"https_proxy", "HTTPS_PROXY"}, &which)) {
    auto p = parse_proxy_url(*secure);
    if (!p) return p.error().wrap(which);
    out.for_secure = std::move(*p);
    sources.push_back(which);
  }
  if (auto plain = first_set(getenv, {"http_proxy", "HTTP_PROXY"}, &which)) {
    auto p = parse_proxy_url(*plain);
    if (!p) return p.error().wrap(which);
    out.for_plain = std::move(*p);
    sources.push_back(which);
  }
  if (!out.for_secure && !out.for_plain) {
    if (auto system = system_proxy()) {
      for (const bool secure : {true, false}) {
        const std::string entry = pick_system_entry(system->proxy, secure ? "https" : "http");
        if (entry.empty()) continue;
        auto p = parse_proxy_url(entry);
        if (!p) return p.error().wrap(system->source);
        (secure ? out.for_secure : out.for_plain) = std::move(*p);
      }
      // The system bypass list is used only when NO_PROXY was unset or parsed to no entries.
      if (out.bypass.empty()) {
        std::string list = system->bypass;
        // "<local>" (names without a dot) has no NO_PROXY spelling; it is left out rather
        // than guessed at.
        for (std::size_t at; (at = list.find("<local>")) != std::string::npos;) {
          list.erase(at, 7);
        }
        out.bypass = NoProxy::parse(list);
      }
      // The system source is listed only when it supplied at least one proxy.
      if (out.for_secure || out.for_plain) sources.push_back(system->source);
    }
  }
  // Joins the sources, for example "https_proxy, http_proxy".
  for (const auto& s : sources) out.source += (out.source.empty() ? "" : ", ") + s;
  return out;
}

// Each call allocates a new object, and earlier ones are not deleted. References already returned
// by proxy_settings therefore stay valid after a later call.
void use_proxy_settings(ProxySettings settings) {
  std::lock_guard lock(settings_mutex);
  // Kept for the life of the process: connections read it without a lock once it is set.
  current_settings = new ProxySettings(std::move(settings));
}

// Before any use_proxy_settings call this returns an empty default that routes everything
// directly. The lock covers only the read of the pointer.
const ProxySettings& proxy_settings() {
  static const ProxySettings none;
  std::lock_guard lock(settings_mutex);
  return current_settings != nullptr ? *current_settings : none;
}

// Standard base64 with '=' padding. The reserve covers the exact output size, for example 8
// characters for 4 or 6 input bytes.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of 3 bytes becomes 4 characters of 6 bits each, so "Man" becomes "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==". Two leftover bytes give three characters and
  // "=", so "Ma" becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace velloquin::networking
