// Windows lookups that never leave a directory: the guarantee the WASI path calls will rest on
// there. A path is resolved one component at a time, each opened relative to the handle of the
// directory before it (NtCreateFile with a root directory), so no name is ever looked up from a
// drive root or the current directory. Reparse points (symbolic links, junctions, mount points)
// are opened as themselves and never traversed. Errors are WASI errno values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <windows.h>

namespace velloquin::wasm::wasi::sandbox_win32 {

// An owned handle, closed on destruction.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle();

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_ = nullptr;
};

struct OpenRequest {
  ACCESS_MASK access = FILE_GENERIC_READ;
  ULONG disposition = 1;   // FILE_OPEN; FILE_CREATE (2), FILE_OPEN_IF (3), FILE_OVERWRITE_IF (5)
  bool directory = false;  // the entry must be a directory (created as one with FILE_CREATE)
  // The caller would follow a symbolic link as the last component. Where a reparse point leads
  // cannot be checked beneath the root, so one there is refused (notcapable) instead.
  bool follow = false;
  bool write_through = false;  // writes reach the disk before they return (FILE_WRITE_THROUGH)
  bool* created = nullptr;     // when given, set to whether the open made the entry
};

// Opens a host directory to serve as the root of lookups.
std::uint32_t open_root(const std::wstring& host_path, UniqueHandle& out);

// Opens `path` (a guest path: '/'-separated UTF-8) beneath the directory `root`. Refuses what
// Windows would read as leaving the tree (see windows_names.hpp), absolute paths, ".." above
// `root`, reparse points on the way, and short names standing for another entry's long name
// (all notcapable). A reparse point as the last component opens only to look at it (attributes,
// deletion); asked for more, it answers loop, as a symbolic link opened without following does
// on Linux. Returns 0 and the handle, or a WASI errno.
// `reparse_point`, when given, tells whether the entry opened is a reparse point.
std::uint32_t open_beneath(HANDLE root, std::string_view path, const OpenRequest& request,
                           UniqueHandle& out, bool* reparse_point = nullptr);

// The directory holding the last component of a guest path, opened beneath `root` for lookups
// in it, and that component's name. A path that ends in "." or ".." names a directory itself:
// `name` is then empty and `dir` is that directory. The name passed the same checks as every
// component of an open_beneath path.
struct Parent {
  UniqueHandle dir;
  std::wstring name;
  bool trailing_slash = false;  // the path ended in '/': the entry must be a directory
};
std::uint32_t open_parent(HANDLE root, std::string_view path, Parent& out);

// UTF-8 to UTF-16 and back; false for text that is not valid in its encoding.
bool widen(std::string_view text, std::wstring& out);
bool narrow(std::wstring_view text, std::string& out);

// The WASI errno for an NTSTATUS.
std::uint32_t from_ntstatus(LONG status);

}  // namespace velloquin::wasm::wasi::sandbox_win32
