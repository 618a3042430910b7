// Error values with a chain of causes: each layer says what it was doing.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace velloquin::base {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // A new error that says what the caller was doing, with this one as its cause.
  [[nodiscard]] Error wrap(std::string context) const {
    Error outer(std::move(context));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
  }

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }  // set on the root only
  const Error* cause() const { return cause_.get(); }

  // The message followed by each cause, joined with ": ".
  std::string chain() const;

  // The first error of the chain, this one included, whose code is of `category`; nullptr when
  // none is. Every question of the kind "was this, somewhere down, a trap / a stop / a corrupt
  // artifact" asks it, so wrapping an error never changes the answer.
  const Error* find(const std::error_category& category) const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;  // shared, so copying a chain is cheap
};

// An error from a system error code, e.g. errno or a filesystem failure.
inline Error system_error(std::error_code ec) { return Error(ec.message(), ec); }

// "<what>: <the system's text for err>", keeping the code so callers can decide on it.
Error errno_error(const std::string& what, int err = errno);

}  // namespace velloquin::base
