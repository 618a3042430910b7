// The test variant of the daemon (velloquin-daemon-test) trusts one test certificate authority
// beside the built-in roots, so that the whole-program tests can run TLS servers of their own.
// The program a user runs never calls this, and never holds the test CA's bytes.
#pragma once

#include <string_view>

namespace velloquin::networking {

// Adds the PEM `pem` to the trusted roots; only before the first TLS connection.
void trust_test_root(std::string_view pem);

// What trust_test_root gave; empty in the program a user runs.
std::string_view test_root_pem();

}  // namespace velloquin::networking
