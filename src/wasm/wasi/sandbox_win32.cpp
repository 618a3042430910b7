// The sandbox's opens and listings on Windows, relative to an open folder handle through
// NtCreateFile and NtQueryDirectoryFile.
#include "wasm/wasi/sandbox_win32.hpp"

#include <vector>

#include "wasm/wasi/context.hpp"
#include "wasm/wasi/windows_names.hpp"

// clang-format off
#include <winternl.h>
// clang-format on

// Not in mingw-w64's user-mode headers; exported by ntdll.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace velloquin::wasm::wasi::sandbox_win32 {
namespace {

constexpr NTSTATUS kSuccessStatus = 0;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileNonDirectory = 0x00000040;  // FILE_NON_DIRECTORY_FILE

bool failed(NTSTATUS s) { return s < 0; }

UNICODE_STRING counted(std::wstring& name) {
  UNICODE_STRING u;
  u.Buffer = name.data();
  u.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  u.MaximumLength = u.Length;
  return u;
}

// Opens the single name `name` in the directory `dir`, never following a reparse point.
NTSTATUS open_in(HANDLE dir, std::wstring& name, ACCESS_MASK access, ULONG disposition,
                 ULONG options, UniqueHandle& out, bool* created = nullptr) {
  UNICODE_STRING u = counted(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS s = NtCreateFile(
      &h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
      disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!failed(s)) out = UniqueHandle(h);
  if (created != nullptr) *created = !failed(s) && io.Information == FILE_CREATED;
  return s;
}

// What the directory `dir` says of its entry `name`, asked through a listing (a handle keeps the
// first filter it is asked with, so each question gets a handle of its own). The listing matches
// a long or a short name and answers with the long one and the entry's attributes.
struct Entry {
  bool found = false;
  bool long_name = false;  // `name` is the entry's own name, not a short name standing for it
  ULONG attributes = 0;
};

Entry ask_directory(HANDLE dir, std::wstring& name) {
  Entry entry;
  std::wstring self;
  UniqueHandle listing;
  if (failed(open_in(dir, self, FILE_LIST_DIRECTORY, 1 /* FILE_OPEN */, FILE_DIRECTORY_FILE,
                     listing))) {
    return entry;
  }
  alignas(8) unsigned char buffer[sizeof(FILE_BOTH_DIR_INFORMATION) + 2 * MAX_PATH];
  UNICODE_STRING filter = counted(name);
  IO_STATUS_BLOCK io{};
  const NTSTATUS s =
      NtQueryDirectoryFile(listing.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                           FileBothDirectoryInformation, TRUE, &filter, TRUE);
  if (failed(s)) return entry;
  const auto* info = reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(buffer);
  const std::wstring_view found(info->FileName, info->FileNameLength / sizeof(wchar_t));
  entry.found = true;
  entry.long_name = CompareStringOrdinal(found.data(), static_cast<int>(found.size()), name.data(),
                                         static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  entry.attributes = info->FileAttributes;
  return entry;
}

// Whether `opened` is a reparse point. Windows says so of the handle (opened as the reparse
// point itself); wine only in a listing of the directory holding it (it shows a host's
// symbolic links to folders as reparse points there, and opens what they point to), so both
// are asked. A question that fails counts as a yes.
bool is_reparse_point(HANDLE opened, const Entry& entry) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return ((tag.FileAttributes | entry.attributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

bool widen(std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return true;
}

bool narrow(std::wstring_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n, nullptr, nullptr);
  return true;
}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  if (this != &other) {
    if (valid()) CloseHandle(h_);
    h_ = other.release();
  }
  return *this;
}

UniqueHandle::~UniqueHandle() {
  if (valid()) CloseHandle(h_);
}

std::uint32_t from_ntstatus(LONG status) {
  switch (static_cast<ULONG>(status)) {
    case 0xC0000034:  // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003A:  // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC0000056:  // STATUS_DELETE_PENDING
      return kNoent;
    case 0xC0000035:  // STATUS_OBJECT_NAME_COLLISION
      return kExist;
    case 0xC0000103:  // STATUS_NOT_A_DIRECTORY
      return kNotdir;
    case 0xC00000BA:  // STATUS_FILE_IS_A_DIRECTORY
      return kIsdir;
    case 0xC0000022:  // STATUS_ACCESS_DENIED
      return kAcces;
    case 0xC0000043:  // STATUS_SHARING_VIOLATION
      return kBusy;
    case 0xC0000033:  // STATUS_OBJECT_NAME_INVALID
    case 0xC000000D:  // STATUS_INVALID_PARAMETER
      return kInval;
    case 0xC000007F:  // STATUS_DISK_FULL
      return kNospc;
    case 0xC0000106:  // STATUS_NAME_TOO_LONG
      return kNametoolong;
    default:
      return kIo;
  }
}

std::uint32_t open_root(const std::wstring& host_path, UniqueHandle& out) {
  HANDLE h = CreateFileW(host_path.c_str(),
                         FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_DIRECTORY ? kNotdir : kNoent;
  }
  out = UniqueHandle(h);
  return kSuccess;
}

std::uint32_t open_beneath(HANDLE root, std::string_view path, const OpenRequest& request,
                           UniqueHandle& out, bool* reparse_point) {
  if (path.empty()) return kNoent;
  if (path.front() == '/') return kNotcapable;  // absolute: never beneath anything
  if (const std::uint32_t refused = windows_names::path_errno(path)) return refused;

  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  const bool trailing_slash = path.back() == '/';
  // The directories walked through, innermost last; `root` stays below them.
  std::vector<UniqueHandle> walked;
  auto current = [&] { return walked.empty() ? root : walked.back().get(); };
  std::wstring name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (part == "." || part == "..") {
      if (part == "..") {
        if (walked.empty()) return kNotcapable;  // above the root
        walked.pop_back();
      }
      if (!last) continue;
      // The path names a directory itself: an empty name opens the root directory handle's
      // own directory again, with what was asked.
      name.clear();
    } else if (!widen(part, name)) {
      return kIlseq;
    }
    UniqueHandle next;
    NTSTATUS s = kSuccessStatus;
    if (!last) {
      s = open_in(current(), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                  1 /* FILE_OPEN */, FILE_DIRECTORY_FILE, next);
    } else {
      ULONG options = 0;
      if (request.directory || trailing_slash) options |= FILE_DIRECTORY_FILE;
      if (request.disposition != 1 && !request.directory) options |= kFileNonDirectory;
      if (request.write_through) options |= FILE_WRITE_THROUGH;
      s = open_in(current(), name, request.access | FILE_READ_ATTRIBUTES, request.disposition,
                  options, next, request.created);
    }
    // Creating a name that is another entry's short name collides with that entry: exist.
    if (failed(s)) return from_ntstatus(s);
    // The directory itself (an empty name) is no entry of its own.
    const Entry entry = name.empty() ? Entry{true, true, 0} : ask_directory(current(), name);
    if (!entry.found) return kNoent;           // gone between opening and asking
    if (!entry.long_name) return kNotcapable;  // another entry's short name: an alias
    const bool reparse = is_reparse_point(next.get(), entry);
    if (reparse) {
      if (!last || request.follow) return kNotcapable;  // never traversed: it may lead anywhere
      // The last one may be looked at, never read or written through (as with O_NOFOLLOW).
      constexpr ACCESS_MASK kLookOnly = FILE_READ_ATTRIBUTES | SYNCHRONIZE | DELETE;
      if ((request.access & ~kLookOnly) != 0) return kLoop;
    }
    if (last) {
      if (reparse_point != nullptr) *reparse_point = reparse;
      out = std::move(next);
      return kSuccess;
    }
    walked.push_back(std::move(next));
  }
  // Only "." and ".." components that end in a directory reach here, handled above.
  return kNoent;
}

std::uint32_t open_parent(HANDLE root, std::string_view path, Parent& out) {
  if (path.empty()) return kNoent;
  if (path.front() == '/') return kNotcapable;
  if (const std::uint32_t refused = windows_names::path_errno(path)) return refused;
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  out.trailing_slash = trimmed.size() != path.size();
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const OpenRequest lookups{FILE_LIST_DIRECTORY | FILE_TRAVERSE, 1 /* FILE_OPEN */, true};
  if (last == "." || last == "..") {
    out.name.clear();
    return open_beneath(root, path, lookups, out.dir);
  }
  const std::string_view above =
      slash == std::string_view::npos ? std::string_view(".") : trimmed.substr(0, slash + 1);
  if (!widen(last, out.name)) return kIlseq;
  return open_beneath(root, above, lookups, out.dir);
}

}  // namespace velloquin::wasm::wasi::sandbox_win32
