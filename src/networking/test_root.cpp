// The test variant's extra root, held for the TLS set-up of either system.
#include "networking/test_root.hpp"

#include <string>

namespace velloquin::networking {
namespace {

std::string& extra_root() {
  static std::string pem;
  return pem;
}

}  // namespace

void trust_test_root(std::string_view pem) { extra_root() = std::string(pem); }

std::string_view test_root_pem() { return extra_root(); }

}  // namespace velloquin::networking
