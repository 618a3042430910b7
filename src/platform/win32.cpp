// Shared Windows helpers: text conversion, error codes, verbatim paths.
#include "platform/win32.hpp"

#include <filesystem>

namespace velloquin::platform::win32 {

// Makes two calls: the first, with no buffer, returns the UTF-16 length needed, and the second
// fills a string of exactly that length.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // If the first call fails it returns 0, and std::max keeps that from becoming a length; the
  // second call then writes nothing.
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Uses the same two-call scheme as widen, from UTF-16 to UTF-8.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, so &text is passed cast and must later go to LocalFree.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : L"";
  if (text != nullptr) ::LocalFree(text);
  // Trailing line breaks, spaces and full stops are stripped, so a text ending ".\r\n" loses all
  // three before the number is appended.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  // A code with no system text still yields "system error (Windows error N)".
  std::string out = message.empty() ? "system error" : narrow(message);
  return out + " (Windows error " + std::to_string(code) + ")";
}

// The codes that callers compare against get generic std::errc conditions, so the same checks work
// as on POSIX. Every other code keeps system_category with its raw number.
std::error_code error_code_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_BAD_EXE_FORMAT:
      return std::make_error_code(std::errc::executable_format_error);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

// The header's default reads GetLastError at the call, so no system call may come between the
// failure and this call.
base::Error last_error(const std::string& what, DWORD code) {
  return base::Error(what + ": " + system_message(code), error_code_of(code));
}

std::wstring verbatim_path(const std::wstring& path) {
  if (path.starts_with(LR"(\\?\)") || path.starts_with(LR"(\\.\)")) return path;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
  // If the path cannot be made absolute, it is used as given.
  if (ec) full = path;
  std::wstring text = full.lexically_normal().make_preferred().wstring();
  // A UNC path such as \\server\share\f becomes \\?\UNC\server\share\f, with the prefix replacing
  // the two leading backslashes.
  if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
  return LR"(\\?\)" + text;
}

}  // namespace velloquin::platform::win32
