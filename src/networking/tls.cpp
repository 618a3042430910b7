// The built-in root store.
#include "networking/tls.hpp"

#include <mutex>
#include <string_view>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "networking/test_root.hpp"

namespace velloquin::networking {

// Generated at build time from Debian's Mozilla bundle.
extern const char kBuiltinRootsPem[];
extern const unsigned long kBuiltinRootsPemSize;

namespace {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  // A fresh store: the OS default paths are never consulted.
  X509_STORE* store = X509_STORE_new();
  const std::string_view test_root = test_root_pem();
  for (const std::string_view pem :
       {std::string_view(kBuiltinRootsPem, kBuiltinRootsPemSize), test_root}) {
    if (pem.empty()) continue;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  SSL_CTX_set_cert_store(ctx->native_handle(), store);  // takes ownership
  return ctx;
}

}  // namespace

base::Result<void> expect_server(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return base::Error("failed to set the expected server address");
    }
    return {};
  }
  // SSL_set_tlsext_host_name is a macro with a C cast; this is what it expands to.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1 ||
      SSL_set1_host(ssl, host.c_str()) != 1) {
    return base::Error("failed to set TLS server name");
  }
  return {};
}

std::shared_ptr<ssl::context> tls_client_context() {
  static std::shared_ptr<ssl::context> ctx = make_context();
  return ctx;
}

}  // namespace velloquin::networking
