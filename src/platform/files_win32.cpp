// Files on Windows. A task's folder is walked one component at a time: each folder is opened as
// itself (a junction or symbolic link is opened, never followed, and then refused) and its
// handle is held without delete sharing until the walk ends, so no folder on the way can be
// renamed, removed or replaced by a link between the check and the next step. Paths carry the
// \\?\ prefix, so a name like "NUL" or "a." is the file of that name, not a device or "a".
//
// Descriptors stay C runtime ints over the file's handle, so the callers' code is the same on
// both systems; reads and writes go to the handle with explicit offsets.
#include <cstdio>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "platform/files.hpp"
#include "platform/win32.hpp"

namespace velloquin::platform {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using win32::Handle;
using win32::last_error;

namespace {

struct Kind {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  DWORD file_type = FILE_TYPE_UNKNOWN;
};

Result<Kind> kind_of(HANDLE h, const std::string& shown) {
  Kind kind;
  kind.file_type = ::GetFileType(h);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    kind.attributes = tag.FileAttributes;
    kind.reparse_tag = tag.ReparseTag;
    return kind;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_error("failed to inspect " + shown);
  kind.attributes = info.dwFileAttributes;
  return kind;
}

const char* describe(const Kind& kind) {
  if ((kind.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (kind.reparse_tag == IO_REPARSE_TAG_SYMLINK) return "a symbolic link";
    if (kind.reparse_tag == IO_REPARSE_TAG_MOUNT_POINT) return "a junction";
    return "a reparse point";
  }
  if (kind.file_type != FILE_TYPE_DISK) return "a device or pipe";
  if ((kind.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a directory";
  return "a regular file";
}

bool is_directory(const Kind& k) {
  return k.file_type == FILE_TYPE_DISK && (k.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (k.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_regular(const Kind& k) {
  return k.file_type == FILE_TYPE_DISK &&
         (k.attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

Error wrong_kind(const std::string& shown, const Kind& kind, const char* wanted) {
  return Error(shown + " is " + describe(kind) + ", not " + wanted,
               std::make_error_code(std::errc::invalid_argument));
}

// Opens `path` as itself (links and junctions included) without delete sharing.
Handle open_as_itself(const std::wstring& path, DWORD access) {
  return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// A negative descriptor is not passed on: the C runtime may end the program on it.
HANDLE handle_of(int fd) {
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

Error bad_descriptor() {
  return Error("not an open file", std::make_error_code(std::errc::bad_file_descriptor));
}

// A descriptor that owns `h` from now on (closed here when that fails).
Result<UniqueFd> adopt(Handle h, int flags, const std::string& shown) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags | _O_BINARY);
  if (fd < 0) return Error("failed to open " + shown + ": no descriptor left");
  h.release();
  return UniqueFd(fd);
}

Result<std::uint64_t> size_of(HANDLE h, const std::string& shown) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return last_error("failed to inspect " + shown);
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Deletes `path` (opened as itself) and, when it is a real folder, what it holds; counts what
// went into `removed` and keeps the first failure in `first`.
void remove_entry(const std::wstring& path, std::uint64_t& removed, std::optional<Error>& first) {
  Handle h(::CreateFileW(
      path.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  const std::string shown = win32::narrow(path.starts_with(LR"(\\?\)") ? path.substr(4) : path);
  if (!h) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    if (!first) first = last_error("failed to remove " + shown, code);
    return;
  }
  auto kind = kind_of(h.get(), shown);
  if (!kind) {
    if (!first) first = kind.error();
    return;
  }
  if (is_directory(*kind)) {
    // Listed through the handle already open, not by name: what is listed is this folder.
    std::vector<std::wstring> children;
    std::vector<char> buffer(64 * 1024);
    for (auto query = FileIdBothDirectoryRestartInfo;; query = FileIdBothDirectoryInfo) {
      if (!::GetFileInformationByHandleEx(h.get(), query, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_NO_MORE_FILES && !first)
          first = last_error("failed to list " + shown, code);
        break;
      }
      for (std::size_t at = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
        const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") children.push_back(path + L"\\" + name);
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
    for (const std::wstring& child : children) remove_entry(child, removed, first);
  }
  // A read-only file refuses deletion; a task may have left any of its files so.
  if ((kind->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = kind->attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose)) {
    if (!first) first = last_error("failed to remove " + shown);
    return;
  }
  ++removed;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<OpenedFile> open_regular_beneath(const fs::path& root, const fs::path& relative) {
  std::vector<std::wstring> parts;
  for (const auto& part : relative) {
    const std::wstring text = part.wstring();
    if (text.empty()) continue;  // a trailing separator
    // A colon names a drive or another stream of a file, never a plain file of the folder.
    if (part.has_root_name() || part.has_root_directory() || text == L"." || text == L".." ||
        text.find(L':') != std::wstring::npos) {
      std::string message = "'";
      message += relative.string();
      message += "' is not a plain path below ";
      message += root.string();
      return Error(message);
    }
    parts.push_back(text);
  }
  if (parts.empty()) return Error("no file named below " + root.string());

  // Every folder of the walk stays open (and so in place) until the file itself is open.
  std::vector<Handle> held;
  std::wstring path = win32::verbatim_path(root.wstring());
  held.push_back(open_as_itself(path, FILE_READ_ATTRIBUTES));
  if (!held.back()) return last_error("failed to open " + root.string());
  std::string shown;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown += (shown.empty() ? "" : "/") + win32::narrow(parts[i]);
    path += L"\\" + parts[i];
    Handle next = open_as_itself(path, FILE_READ_ATTRIBUTES);
    if (!next) return last_error("failed to open " + shown);
    auto kind = kind_of(next.get(), shown);
    if (!kind) return kind.error();
    if (!is_directory(*kind)) return wrong_kind(shown, *kind, "a directory");
    held.push_back(std::move(next));
  }
  shown += (shown.empty() ? "" : "/") + win32::narrow(parts.back());
  path += L"\\" + parts.back();
  Handle file = open_as_itself(path, GENERIC_READ);
  if (!file) return last_error("failed to open " + shown);
  auto kind = kind_of(file.get(), shown);
  if (!kind) return kind.error();
  if (!is_regular(*kind)) return wrong_kind(shown, *kind, "a regular file");
  auto size = size_of(file.get(), shown);
  if (!size) return size.error();
  auto fd = adopt(std::move(file), _O_RDONLY, shown);
  if (!fd) return fd.error();
  OpenedFile out;
  out.fd = std::move(fd).value();
  out.size = *size;
  return out;
}

Result<OpenedFile> open_for_reading(const fs::path& path) {
  // Delete sharing: the cache may evict a file while another task hashes it, as on POSIX.
  Handle h(::CreateFileW(win32::verbatim_path(path.wstring()).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return last_error("failed to open " + path.string());
  auto size = size_of(h.get(), path.string());
  if (!size) return size.error();
  auto fd = adopt(std::move(h), _O_RDONLY, path.string());
  if (!fd) return fd.error();
  OpenedFile out;
  out.fd = std::move(fd).value();
  out.size = *size;
  return out;
}

Result<UniqueFd> create_for_writing(const fs::path& path) {
  Handle h(::CreateFileW(win32::verbatim_path(path.wstring()).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return last_error("failed to create " + path.string());
  auto kind = kind_of(h.get(), path.string());
  if (!kind) return kind.error();
  if (!is_regular(*kind)) return wrong_kind(path.string(), *kind, "a regular file");
  return adopt(std::move(h), _O_RDWR, path.string());
}

Result<void> truncate_file(int fd, std::uint64_t size) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return bad_descriptor();
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    return last_error("failed to truncate");
  }
  return {};
}

Result<std::uint64_t> remove_tree(const fs::path& path) {
  std::uint64_t removed = 0;
  std::optional<Error> first;
  remove_entry(win32::verbatim_path(path.wstring()), removed, first);
  if (first) return *first;
  return removed;
}

std::uint64_t allocated_bytes(const fs::path& dir) {
  // Whole clusters of the usual NTFS size, and one for each folder: what the disk gives, not
  // what the names say.
  constexpr std::uint64_t kCluster = 4096;
  const auto clusters = [](std::uint64_t bytes) { return (bytes + kCluster - 1) / kCluster; };
  std::uint64_t total = kCluster;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_symlink(status)) {
      it.disable_recursion_pending();
      total += kCluster;
    } else if (fs::is_directory(status)) {
      total += kCluster;
    } else if (fs::is_regular_file(status)) {
      const std::uintmax_t size = it->file_size(entry_ec);
      if (!entry_ec) total += clusters(size) * kCluster;
    }
  }
  return total;
}

std::uint64_t unlinked_open_bytes(const std::vector<int>&) {
  // A file open in a task's job keeps its name until closed unless it was opened for deletion
  // sharing; its bytes are then still in the workspace's count.
  return 0;
}

std::optional<std::uint64_t> raise_descriptor_limit() {
  // Handles have no per-process limit to raise; the C runtime's descriptors are raised to its
  // most so that files opened as descriptors are not the first thing to run out.
  int most = _setmaxstdio(8192);
  if (most < 0) most = _setmaxstdio(2048);  // the older runtime's ceiling
  if (most < 0) return std::nullopt;
  return static_cast<std::uint64_t>(most);
}

Result<void> ensure_private_dir(const fs::path& path) {
  // Ownership and access are the folder's ACL here; the folder the installer or the owner made
  // is taken as it is. What is checked is what a planted link would change: the folder itself.
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error(ec.message(), ec).wrap("failed to create directory " + path.string());
  Handle h = open_as_itself(win32::verbatim_path(path.wstring()), FILE_READ_ATTRIBUTES);
  if (!h) return last_error("failed to open " + path.string());
  auto kind = kind_of(h.get(), path.string());
  if (!kind) return kind.error();
  if (!is_directory(*kind)) {
    return Error(path.string() + " is " + describe(*kind) +
                     ", not a folder: the daemon uses only real folders of its own",
                 std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

std::optional<FileFacts> regular_file_facts(const fs::path& path) {
  Handle h(::CreateFileW(win32::verbatim_path(path.wstring()).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h) return std::nullopt;
  auto kind = kind_of(h.get(), path.string());
  if (!kind || !is_regular(*kind)) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  FileFacts facts;
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.links = info.nNumberOfLinks;
  // 100 ns units since 1601; 11644473600 s separate that from 1970.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  facts.modified = std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 100) -
                   std::chrono::seconds(11'644'473'600LL);
  return facts;
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, char* data, std::size_t size) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return bad_descriptor();
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(h, data + done, want, &got, &where)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return Error(win32::system_message(code), win32::error_code_of(code));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<void> write_at(int fd, std::uint64_t offset, std::string_view data) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return bad_descriptor();
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h, data.data() + done, want, &put, &where)) {
      const DWORD code = ::GetLastError();
      return Error(win32::system_message(code), win32::error_code_of(code));
    }
    if (put == 0) return Error("failed to write: nothing was written");
    done += put;
  }
  return {};
}

Result<std::uint64_t> free_bytes(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(win32::verbatim_path(path.wstring()).c_str(), &available, nullptr,
                             nullptr)) {
    return last_error("failed to read the free space of " + path.string());
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

bool host_paths_have_drives() { return true; }

}  // namespace velloquin::platform
