// The built-in root store on Windows: the same PEM bundle the OpenSSL build trusts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "networking/test_root.hpp"
#include "networking/tls_stream.hpp"

namespace velloquin::networking {

// Generated at build time from Debian's Mozilla bundle.
extern const char kBuiltinRootsPem[];
extern const unsigned long kBuiltinRootsPemSize;

const TlsTrust& tls_settings() {
  static const TlsTrust trust = [] {
    std::string pem(kBuiltinRootsPem, kBuiltinRootsPemSize);
    pem += test_root_pem();
    auto parsed = TlsTrust::from_pem(pem);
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
