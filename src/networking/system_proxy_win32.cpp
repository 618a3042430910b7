// The machine's proxy on Windows: WinHTTP's default (netsh winhttp set proxy), which a service
// sees, else the current user's Internet settings, which a daemon started from the owner's
// console shares with the owner's browser. Automatic configuration scripts are not run.
#include <windows.h>
#include <winhttp.h>

#include "networking/proxy.hpp"
#include "platform/win32.hpp"

namespace velloquin::networking {

namespace {

std::string take(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = platform::win32::narrow(text);
  ::GlobalFree(text);
  return out;
}

}  // namespace

std::optional<SystemProxy> system_proxy() {
  WINHTTP_PROXY_INFO info{};
  if (::WinHttpGetDefaultProxyConfiguration(&info)) {
    SystemProxy out;
    out.proxy = take(info.lpszProxy);
    out.bypass = take(info.lpszProxyBypass);
    out.source = "the WinHTTP proxy setting";
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !out.proxy.empty()) return out;
  }
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    SystemProxy out;
    out.proxy = take(user.lpszProxy);
    out.bypass = take(user.lpszProxyBypass);
    (void)take(user.lpszAutoConfigUrl);
    out.source = "the user's Internet proxy setting";
    if (!out.proxy.empty()) return out;
  }
  return std::nullopt;
}

}  // namespace velloquin::networking
