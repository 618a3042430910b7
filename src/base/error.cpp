// Formatting of error chains.
#include "base/error.hpp"

namespace velloquin::base {

// Walks the cause() links down from this error, e.g. "load module" wrapping "No such file" gives
// "load module: No such file".
std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

const Error* Error::find(const std::error_category& category) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code() && e->code().category() == category) return e;
  }
  return nullptr;
}

Error errno_error(const std::string& what, int err) {
  const std::error_code ec(err, std::generic_category());
  // The generic category lets callers compare the kept code against std::errc values.
  return Error(what + ": " + ec.message(), ec);
}

}  // namespace velloquin::base
