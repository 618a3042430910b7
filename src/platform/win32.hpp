// What the Windows twins in this folder share: owned handles, UTF-8 <-> UTF-16, and errors that
// keep the system's code. Only *_win32.cpp include it (it brings in windows.h).
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <windows.h>

#include "base/error.hpp"

namespace velloquin::platform::win32 {

// Closes a handle when it goes; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for `code`, without the trailing line break, and its number.
std::string system_message(DWORD code);

// The error for a failed call: the codes callers decide on get their portable names
// (std::errc::no_such_file_or_directory, permission_denied, no_space_on_device, ...), the rest
// keep the Windows code. The message always holds the Windows number.
std::error_code error_code_of(DWORD code);
base::Error last_error(const std::string& what, DWORD code = ::GetLastError());

// `path` made absolute and given the \\?\ prefix: no length limit, and names such as "NUL",
// "a." or "b " are taken as they are rather than as devices or trimmed.
std::wstring verbatim_path(const std::wstring& path);

}  // namespace velloquin::platform::win32
