// TLS client settings shared by every connection to the coordinator: the public web roots
// built into the binary, peer verification always on.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace velloquin::networking {

// One context for the whole process (it is safe to share between connections). Trusts only the
// roots embedded at build time, never the OS store.
std::shared_ptr<boost::asio::ssl::context> tls_client_context();

// Names the server for SNI and has the handshake check the certificate against `host` (a DNS
// name or a literal address; literal addresses get no SNI).
base::Result<void> expect_server(ssl_st* ssl, const std::string& host);

}  // namespace velloquin::networking
