// getaddrinfo, whose headers and error codes differ between the systems.
#include "platform/host_lookup.hpp"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <boost/asio/error.hpp>

namespace velloquin::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

boost::system::error_code gai_error(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_NONAME:
#ifdef EAI_NODATA
#if EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
#ifdef EAI_SYSTEM
    case EAI_SYSTEM:
      return {errno, boost::system::generic_category()};
#endif
    default:
      return asio::error::no_recovery;
  }
}

}  // namespace

HostAddresses lookup_host(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  HostAddresses out;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    out.error = gai_error(rc);
    return out;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.endpoints.push_back(ep);
  }
  ::freeaddrinfo(list);
  if (out.endpoints.empty()) out.error = asio::error::host_not_found;
  return out;
}

}  // namespace velloquin::platform
