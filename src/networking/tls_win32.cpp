// The built-in root store on Windows: the same PEM bundle the OpenSSL build trusts.
#include <cstdio>
#include <cstdlib>

#include "networking/tls_stream.hpp"

namespace velloquin::networking {

// Generated at build time from Debian's Mozilla bundle (and, in test builds only, one test CA).
extern const char kBuiltinRootsPem[];
extern const unsigned long kBuiltinRootsPemSize;

const TlsTrust& tls_settings() {
  static const TlsTrust trust = [] {
    auto parsed = TlsTrust::from_pem(std::string_view(kBuiltinRootsPem, kBuiltinRootsPemSize));
    if (!parsed) {
      // The bundle is part of the binary: if it does not parse, no server could ever be
      // trusted, and that is a broken build rather than a condition to run with.
      std::fprintf(stderr, "built-in TLS roots unusable: %s\n", parsed.error().message().c_str());
      std::abort();
    }
    return *parsed;
  }();
  return trust;
}

}  // namespace velloquin::networking
