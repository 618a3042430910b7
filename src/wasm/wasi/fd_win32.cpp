// Descriptor and path calls on Windows. Preopened directories and everything opened beneath them
// are handles (kept as C runtime descriptors so the table is the same as on Linux); every lookup
// goes through sandbox_win32::open_beneath, one component at a time relative to a directory
// handle, so no joined path string ever reaches the system. Answers and errno values follow
// Linux; symbolic links cannot be made here (notsup) and reparse points are never followed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <io.h>
#include <windows.h>
#include <winternl.h>

#include "wasm/runtime.hpp"
#include "wasm/wasi/context.hpp"
#include "wasm/wasi/sandbox_win32.hpp"

namespace velloquin::wasm::wasi {

namespace sandbox {

// Windows has no kernel-confined lookup: its lookups go one component at a time.
Resolver kernel_resolver() { return Resolver::kComponentwise; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) _close(fd_);
}

}  // namespace sandbox

namespace {

namespace sw = sandbox_win32;

constexpr std::uint8_t kFiletypeCharacterDevice = 2;
constexpr std::uint8_t kFiletypeDirectory = 3;
constexpr std::uint8_t kFiletypeRegularFile = 4;
constexpr std::uint8_t kFiletypeSymlink = 7;
constexpr ULONG kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3, kFileOverwrite = 4,
                kFileOverwriteIf = 5;
// What looking at an entry needs: its attributes, and deleting it.
constexpr ACCESS_MASK kLook = FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// 100 ns ticks from 1601 to 1970.
constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000ull;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The errno for a failed Win32 call, as the Linux build would answer the same failure.
std::uint32_t from_win32_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kNoent;
    case ERROR_ACCESS_DENIED:
      return kAcces;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kBusy;
    case ERROR_DIR_NOT_EMPTY:
      return kNotempty;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return kNospc;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
      return kInval;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kExist;
    case ERROR_NOT_SAME_DEVICE:
      return kXdev;
    case ERROR_DIRECTORY:
      return kNotdir;
    case ERROR_TOO_MANY_LINKS:
      return kMlink;
    case ERROR_INVALID_HANDLE:
      return kBadf;
    default:
      return kIo;
  }
}

std::uint32_t last_error() { return from_win32_error(GetLastError()); }

std::uint64_t ns_of(const FILETIME& t) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return ticks < kUnixEpochTicks ? 0 : (ticks - kUnixEpochTicks) * 100;
}

FILETIME filetime_of(std::uint64_t ns) {
  const std::uint64_t ticks = ns / 100 + kUnixEpochTicks;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// What the system says of an open entry.
struct Info {
  BY_HANDLE_FILE_INFORMATION by_handle{};
  bool directory() const {
    return (by_handle.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !reparse_point();
  }
  bool reparse_point() const {
    return (by_handle.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  std::uint64_t size() const {
    return (static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
  }
  std::uint64_t id() const {
    return (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  }
  bool same_file(const Info& other) const {
    return by_handle.dwVolumeSerialNumber == other.by_handle.dwVolumeSerialNumber &&
           id() == other.id();
  }
};

std::uint32_t info_of(HANDLE h, Info& out) {
  return GetFileInformationByHandle(h, &out.by_handle) ? kSuccess : last_error();
}

// `reparse` is what the lookup found (wine shows reparse points only in listings).
FileStat file_stat(const Info& info, bool reparse) {
  FileStat st;
  st.dev = info.by_handle.dwVolumeSerialNumber;
  st.ino = info.id();
  st.filetype = reparse || info.reparse_point() ? kFiletypeSymlink
                : info.directory()              ? kFiletypeDirectory
                                                : kFiletypeRegularFile;
  st.nlink = info.by_handle.nNumberOfLinks;
  st.size = info.size();
  st.atim = ns_of(info.by_handle.ftLastAccessTime);
  st.mtim = ns_of(info.by_handle.ftLastWriteTime);
  st.ctim = ns_of(info.by_handle.ftLastWriteTime);  // no change time through this call
  return st;
}

// Whether the entry is gone from its folder while still open: deleted, its data kept for the
// handles on it.
bool deleted(HANDLE h) {
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return false;
  return standard.DeletePending || standard.NumberOfLinks == 0;
}

// Deletes the open entry: its name goes at once where the system can (POSIX semantics), else
// when the last handle on it closes.
std::uint32_t delete_entry(HANDLE h) {
  // FileDispositionInfoEx (Windows 10 1809 on; older systems refuse it) with delete, POSIX
  // semantics and ignoring the read-only attribute, which Linux does not have.
  constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  DWORD flags = 0x1 | 0x2 | 0x10;
  if (SetFileInformationByHandle(h, kDispositionEx, &flags, sizeof flags)) return kSuccess;
  const DWORD error = GetLastError();
  if (error == ERROR_DIR_NOT_EMPTY) return kNotempty;
  FILE_DISPOSITION_INFO plain{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) return kSuccess;
  return last_error();
}

// Gives the open entry `h` the name `name` in the directory `dir` (FileRenameInformation or
// FileLinkInformation, which share one layout), relative to the handle.
std::uint32_t name_entry(HANDLE h, HANDLE dir, const std::wstring& name, bool replace,
                         FILE_INFORMATION_CLASS what) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  if (what == FileRenameInformation && replace) {
    // FileRenameInformationEx (Windows 10 1709 on) with replace-if-exists and POSIX semantics
    // (0x1 | 0x2) replaces a file the guest still holds open, as Linux does; the flags take the
    // place of ReplaceIfExists. Older systems refuse the class, and the classic rename follows.
    // The class is past the end of mingw-w64's enum: called with the class as the ULONG it is.
    using SetInformation = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
    const auto set_information =
        reinterpret_cast<SetInformation>(reinterpret_cast<void (*)()>(&NtSetInformationFile));
    constexpr ULONG kRenameEx = 65;
    ULONG flags = 0x1 | 0x2;
    std::memcpy(info, &flags, sizeof flags);
    const NTSTATUS s = set_information(h, &io, info, static_cast<ULONG>(bytes), kRenameEx);
    if (s >= 0) return kSuccess;
    constexpr auto kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
    constexpr auto kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
    constexpr auto kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
    if (s != kInvalidInfoClass && s != kNotSupported && s != kNotImplemented &&
        s != static_cast<NTSTATUS>(0xC000000D)) {
      return sw::from_ntstatus(s);
    }
    std::memset(info, 0, sizeof(ULONG));
  }
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  const NTSTATUS s = NtSetInformationFile(h, &io, info, static_cast<ULONG>(bytes), what);
  return s < 0 ? sw::from_ntstatus(s) : kSuccess;
}

// Moves the file position; `how` is FILE_BEGIN, FILE_CURRENT or FILE_END.
std::uint32_t move_position(HANDLE h, std::int64_t offset, DWORD how, std::uint64_t& at) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  LARGE_INTEGER now;
  if (!SetFilePointerEx(h, to, &now, how)) return last_error();
  at = static_cast<std::uint64_t>(now.QuadPart);
  return kSuccess;
}

std::uint32_t set_length(HANDLE h, std::uint64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) ? kSuccess
                                                                            : last_error();
}
}  // namespace

// Into the first buffer the guest gave.
std::uint32_t read_forwarded_stdin(WasiContext::Impl& w, Caller& c, const Guest& g,
                                   std::uint32_t iovs, std::uint32_t count, std::uint64_t& total) {
  constexpr DWORD kSliceMs = 10;
  total = 0;
  std::uint8_t* buffer = nullptr;
  std::uint32_t wanted = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t ptr = 0, len = 0;
    const std::uint64_t at = iovs + static_cast<std::uint64_t>(i) * 8;
    if (!g.get32(at, ptr) || !g.get32(at + 4, len) || !g.ok(ptr, len)) return kFault;
    if (buffer == nullptr && len > 0) {
      buffer = g.at(ptr);
      wanted = len;
    }
  }
  if (buffer == nullptr) return kSuccess;  // nothing asked: no wait
  HANDLE h = handle_of(w.config.stdin_fd);
  if (h == INVALID_HANDLE_VALUE) return kBadf;
  const StoreImpl& store = c.store().impl();
  const DWORD type = GetFileType(h);
  while (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
    if (type == FILE_TYPE_PIPE) {
      DWORD available = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break;  // closed: the end
      if (available > 0) break;
      Sleep(kSliceMs);
    } else if (WaitForSingleObject(h, kSliceMs) == WAIT_OBJECT_0) {
      break;
    }
    if (store.epoch.load(std::memory_order_relaxed) >= store.epoch_deadline) return kIntr;
  }
  DWORD n = 0;
  if (!ReadFile(h, buffer, wanted, &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) return kIo;
    n = 0;  // the writer has gone: the end of input
  }
  total = n;
  return kSuccess;
}

std::int64_t transfer(WasiContext::Impl& w, Descriptor& d, std::span<std::uint8_t> b,
                      std::optional<std::uint64_t> offset, bool write) {
  HANDLE h = handle_of(d.host.get());
  std::uint64_t pos = 0;
  if (std::uint32_t e = move_position(h, 0, FILE_CURRENT, pos))
    return -static_cast<std::int64_t>(e);
  std::uint64_t at = offset ? *offset : pos;
  std::uint64_t len = b.size();
  std::uint64_t size = 0;
  if (write) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(h, &length)) return -static_cast<std::int64_t>(last_error());
    size = static_cast<std::uint64_t>(length.QuadPart);
    if ((d.fdflags & fdflag::kAppend) != 0) at = size;
    if (w.disk_left && len > 0) {
      const std::optional<std::uint64_t> fits = bytes_within_budget(at, len, size, w.disk_room());
      if (!fits) return -static_cast<std::int64_t>(kNospc);
      len = *fits;
    }
  }
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD n = 0;
  const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(len, 1u << 30));
  const BOOL ok =
      write ? WriteFile(h, b.data(), chunk, &n, &where) : ReadFile(h, b.data(), chunk, &n, &where);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // A transfer at an offset moves a synchronous handle's position: put it back, or after what
  // was moved for a plain transfer.
  std::uint64_t ignored = 0;
  move_position(h, static_cast<std::int64_t>(offset ? pos : at + n), FILE_BEGIN, ignored);
  if (!ok && error != ERROR_HANDLE_EOF) return -static_cast<std::int64_t>(from_win32_error(error));
  if (write && w.disk_left) {
    LARGE_INTEGER after;
    if (GetFileSizeEx(h, &after)) {
      w.resized(static_cast<std::int64_t>(size), static_cast<std::int64_t>(after.QuadPart));
    }
  }
  return n;
}

std::uint32_t seek(Descriptor& d, std::int64_t offset, std::uint8_t whence, std::uint64_t& pos) {
  const DWORD how[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
  return move_position(handle_of(d.host.get()), offset, how[whence], pos);
}

std::uint32_t stat(const Descriptor& d, FileStat& out) {
  Info info;
  if (std::uint32_t bad = info_of(handle_of(d.host.get()), info)) return bad;
  out = file_stat(info, false);
  return kSuccess;
}

namespace {

// fd_sync and fd_datasync: what was written reaches the disk. A handle without write access
// has nothing of its own to flush (Windows refuses to flush it; Linux syncs it all the same).
std::uint32_t sync(WasiContext::Impl& w, Args a, std::uint64_t needed) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), needed, e);
  if (d == nullptr) return e;
  if (is_stream(*d)) return kInval;
  if (d->kind == FdKind::kDirectory || (d->base & right::kFdWrite) == 0) return kSuccess;
  return FlushFileBuffers(handle_of(d->host.get())) ? kSuccess : last_error();
}

std::uint32_t fd_sync(WasiContext::Impl& w, Caller&, Args a) { return sync(w, a, right::kFdSync); }
std::uint32_t fd_datasync(WasiContext::Impl& w, Caller&, Args a) {
  return sync(w, a, right::kFdDatasync);
}

// Advice is only a hint, and Windows takes none on an open handle: checked, then nothing to do.
std::uint32_t fd_advise(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = regular_file(w, arg32(a, 0), right::kFdAdvise, e);
  if (d == nullptr) return e;
  if (a[3] > 5 || a[1] > kMaxOffset || a[2] > kMaxOffset) return kInval;
  return kSuccess;
}

// Makes the file at least offset + len bytes long (never shorter), within the disk budget.
std::uint32_t grow_to(WasiContext::Impl& w, Descriptor& d, std::uint64_t length, bool shrink) {
  HANDLE h = handle_of(d.host.get());
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) return last_error();
  const auto before = static_cast<std::uint64_t>(size.QuadPart);
  if (length <= before && !shrink) return kSuccess;
  if (length > before && length - before > w.disk_room()) return kNospc;
  if (std::uint32_t bad = set_length(h, length)) return bad;
  w.resized(static_cast<std::int64_t>(before), static_cast<std::int64_t>(length));
  return kSuccess;
}

std::uint32_t fd_allocate(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = regular_file(w, arg32(a, 0), right::kFdAllocate, e);
  if (d == nullptr) return e;
  const std::uint64_t offset = a[1], len = a[2];
  if (offset > kMaxOffset || len > kMaxOffset - offset) return kInval;
  return grow_to(w, *d, offset + len, false);
}

std::uint32_t fd_filestat_set_size(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = regular_file(w, arg32(a, 0), right::kFdFilestatSetSize, e);
  if (d == nullptr) return e;
  if (a[1] > kMaxOffset) return kInval;
  return grow_to(w, *d, a[1], true);
}

// Sets the times of the open entry `h` as (atim, mtim, fstflags) say.
std::uint32_t set_times(HANDLE h, std::uint64_t atim, std::uint64_t mtim, std::uint32_t flags) {
  if (std::uint32_t bad = check_time_flags(flags)) return bad;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FILETIME access = now, write = now;
  const FILETIME* access_at = nullptr;
  const FILETIME* write_at = nullptr;
  if ((flags & fstflag::kAtim) != 0) access = filetime_of(atim);
  if ((flags & (fstflag::kAtim | fstflag::kAtimNow)) != 0) access_at = &access;
  if ((flags & fstflag::kMtim) != 0) write = filetime_of(mtim);
  if ((flags & (fstflag::kMtim | fstflag::kMtimNow)) != 0) write_at = &write;
  if (access_at == nullptr && write_at == nullptr) return kSuccess;
  return SetFileTime(h, nullptr, access_at, write_at) ? kSuccess : last_error();
}

std::uint32_t fd_filestat_set_times(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdFilestatSetTimes, e);
  if (d == nullptr) return e;
  if (is_stream(*d)) return kBadf;
  return set_times(handle_of(d->host.get()), a[1], a[2], arg32(a, 3));
}

std::uint8_t filetype_of_attributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return kFiletypeSymlink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kFiletypeDirectory : kFiletypeRegularFile;
}

}  // namespace

// "." and ".." come first, as on Linux, also for a drive's root, which lists neither. Each
// listing reads the folder through a handle of its own, opened afresh: a handle may answer a
// restarted listing from what it read the first time (wine does), without the entries made since.
std::uint32_t list_directory(Descriptor& d) {
  sw::UniqueHandle fresh;
  const sw::OpenRequest again{kDirectoryAccess, kFileOpen, true};
  if (std::uint32_t bad = sw::open_beneath(handle_of(d.host.get()), ".", again, fresh)) {
    return bad;
  }
  HANDLE h = fresh.get();
  Info self;
  if (std::uint32_t bad = info_of(h, self)) return bad;
  d.listing.clear();
  d.listing.push_back({".", self.id(), kFiletypeDirectory});
  d.listing.push_back({"..", 0, kFiletypeDirectory});
  alignas(8) unsigned char buffer[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS ask = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(h, ask, buffer, sizeof buffer)) {
    ask = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      DirEntry item;
      if (name != L"." && name != L".." && sw::narrow(name, item.name)) {
        item.ino = static_cast<std::uint64_t>(entry->FileId.QuadPart);
        item.type = filetype_of_attributes(entry->FileAttributes);
        d.listing.push_back(std::move(item));
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND) return from_win32_error(error);
  d.listed = true;
  return kSuccess;
}

namespace {

std::uint32_t fd_fdstat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr) return kBadf;
  Guest g(c);
  const std::uint32_t ptr = arg32(a, 1);
  if (!g.ok(ptr, 24)) return kFault;
  std::memset(g.at(ptr), 0, 24);
  std::uint8_t type = kFiletypeCharacterDevice;
  if (!is_stream(*d)) {
    type = d->kind == FdKind::kDirectory ? kFiletypeDirectory : kFiletypeRegularFile;
  }
  g.put8(ptr, type);
  g.put16(ptr + 2, d->fdflags);
  g.put64(ptr + 8, d->base);
  g.put64(ptr + 16, d->inheriting);
  return kSuccess;
}

// Append and non-blocking are the descriptor's own state here: writes look at it each time.
std::uint32_t fd_fdstat_set_flags(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdFdstatSetFlags, e);
  if (d == nullptr) return e;
  const auto flags = static_cast<std::uint16_t>(a[1]);
  if (std::uint32_t refused = check_new_fdflags(*d, flags)) return refused;
  d->fdflags =
      static_cast<std::uint16_t>((d->fdflags & ~(fdflag::kAppend | fdflag::kNonblock)) | flags);
  return kSuccess;
}

// ---- Calls on paths ----

// A directory descriptor with `needed` rights and the guest's path text.
struct Target {
  Descriptor* dir = nullptr;
  HANDLE root = nullptr;
  std::string path;
};

std::uint32_t target(WasiContext::Impl& w, const Guest& g, std::uint32_t fd, std::uint64_t needed,
                     std::uint32_t ptr, std::uint32_t len, Target& out) {
  std::uint32_t e = kSuccess;
  out.dir = lookup(w, fd, needed, e);
  if (out.dir == nullptr) return e;
  if (out.dir->kind != FdKind::kDirectory) return kNotdir;
  std::optional<std::string> text = g.text(ptr, len);
  if (!text) return kFault;
  out.path = std::move(*text);
  out.root = handle_of(out.dir->host.get());
  return kSuccess;
}

bool ends_in_slash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// The last component of a path is "." or "..": the path names a directory itself.
bool names_itself(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

// Opens the entry a path names beneath its directory descriptor.
std::uint32_t open_entry(const Target& t, ACCESS_MASK access, bool follow, sw::UniqueHandle& out,
                         bool* reparse = nullptr) {
  sw::OpenRequest request;
  request.access = access;
  request.follow = follow;
  return sw::open_beneath(t.root, t.path, request, out, reparse);
}

// For a path ending in "." or "..", which names a directory itself: `answer` once that
// directory is found beneath the preopen, else why not (".." above it is notcapable).
std::uint32_t itself(const Target& t, std::uint32_t answer) {
  sw::UniqueHandle h;
  const std::uint32_t e = open_entry(t, kLook, false, h);
  return e != kSuccess ? e : answer;
}

// What an open entry is, for the checks on names ending in '/': 0 when it is a directory.
std::uint32_t must_be_directory(const Target& t) {
  sw::UniqueHandle h;
  Info info;
  bool reparse = false;
  if (std::uint32_t e = open_entry(t, kLook, false, h, &reparse)) return e;
  if (std::uint32_t e = info_of(h.get(), info)) return e;
  return info.directory() && !reparse ? kSuccess : kNotdir;
}

// The bytes deleting the open entry `h` would give back: a file's length when this is its last
// name and the guest holds no descriptor on it.
std::int64_t freed_by_deleting(const WasiContext::Impl& w, HANDLE h) {
  Info info;
  if (!w.disk_left || info_of(h, info) != kSuccess || info.directory() ||
      info.by_handle.nNumberOfLinks != 1) {
    return 0;
  }
  for (const std::optional<Descriptor>& d : w.fds) {
    Info open;
    if (d && d->kind == FdKind::kFile && info_of(handle_of(d->host.get()), open) == kSuccess &&
        open.same_file(info)) {
      return 0;
    }
  }
  return static_cast<std::int64_t>(info.size());
}

// The file `info` lost a name to a deletion or a rename over it: when that was its last name, the
// descriptors the guest holds on it give its bytes back with the last of them.
void lost_last_name(WasiContext::Impl& w, const Info& info) {
  if (info.by_handle.nNumberOfLinks != 1) return;
  for (std::optional<Descriptor>& d : w.fds) {
    Info open;
    if (d && d->kind == FdKind::kFile && info_of(handle_of(d->host.get()), open) == kSuccess &&
        open.same_file(info)) {
      d->unlinked = true;
    }
  }
}

std::uint32_t path_open(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e = target(w, g, arg32(a, 0), right::kPathOpen, arg32(a, 2), arg32(a, 3), t)) {
    return e;
  }
  OpenPlan plan;
  if (std::uint32_t e =
          plan_open(*t.dir, arg32(a, 1), arg32(a, 4), a[5], a[6], arg32(a, 7), plan)) {
    return e;
  }
  // A name ending in '/' can only be a directory, which open never makes.
  if (plan.create && ends_in_slash(t.path)) {
    sw::Parent p;
    const std::uint32_t e = sw::open_parent(t.root, t.path, p);
    return e != kSuccess ? e : kIsdir;
  }
  sw::OpenRequest request;
  request.follow = plan.follow;
  request.directory = plan.directory;
  request.access = kDirectoryAccess;
  if (!plan.directory) {
    request.access = FILE_READ_ATTRIBUTES;
    if (plan.read) request.access |= FILE_GENERIC_READ;
    if (plan.write || plan.truncate) request.access |= FILE_GENERIC_WRITE;
    if ((plan.granted & right::kFdFilestatSetTimes) != 0) request.access |= FILE_WRITE_ATTRIBUTES;
  }
  if (plan.create && plan.exclusive) {
    request.disposition = kFileCreate;
  } else if (plan.create) {
    request.disposition = plan.truncate ? kFileOverwriteIf : kFileOpenIf;
  } else {
    request.disposition = plan.truncate ? kFileOverwrite : kFileOpen;
  }
  // The sync modes as Linux keeps them (O_RSYNC is O_SYNC there); any of them writes through.
  std::uint16_t sync_mode = 0;
  if ((plan.fdflags & (fdflag::kSync | fdflag::kRsync)) != 0) {
    sync_mode = fdflag::kSync;
  } else if ((plan.fdflags & fdflag::kDsync) != 0) {
    sync_mode = fdflag::kDsync;
  }
  request.write_through = sync_mode != 0 && !plan.directory;
  // A name the open adds is charged to the disk budget; without room for one, only what is
  // there already opens.
  bool created = false;
  request.created = &created;
  const bool full = plan.create && !w.room_for_name();
  if (full && request.disposition == kFileCreate) {
    sw::UniqueHandle there;
    const std::uint32_t e = open_entry(t, kLook, false, there);
    return e == kSuccess ? kExist : e == kNoent ? kNospc : e;
  }
  if (full) request.disposition = plan.truncate ? kFileOverwrite : kFileOpen;
  // Truncating gives the file's bytes back to the disk budget: note what is there first.
  Info before;
  bool truncating = false;
  if (plan.truncate && w.disk_left) {
    sw::UniqueHandle old;
    truncating = open_entry(t, kLook, plan.follow, old) == kSuccess &&
                 info_of(old.get(), before) == kSuccess && !before.directory();
  }
  sw::UniqueHandle opened;
  if (std::uint32_t e = sw::open_beneath(t.root, t.path, request, opened)) {
    return full && e == kNoent ? kNospc : e;
  }
  if (created) w.names_changed(1);
  Info info;
  if (std::uint32_t e = info_of(opened.get(), info)) return e;
  if (truncating && info.same_file(before)) {
    w.resized(static_cast<std::int64_t>(before.size()), static_cast<std::int64_t>(info.size()));
  }
  Descriptor d;
  if (info.directory()) {
    // As Linux answers opening a directory for writing, or for creating when a full budget
    // left only an open of what is there.
    if (plan.write || plan.create) return kIsdir;
    d.kind = FdKind::kDirectory;
    d.base = plan.granted & right::kDirReadWrite;
  } else {
    if (plan.directory) return kNotdir;
    d.kind = FdKind::kFile;
    d.base = plan.granted & right::kFileReadWrite;
  }
  d.inheriting = plan.granted_inheriting;
  d.fdflags = static_cast<std::uint16_t>((plan.fdflags & (fdflag::kAppend | fdflag::kNonblock)) |
                                         sync_mode);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(opened.get()), 0);
  if (fd < 0) return kNfile;
  opened.release();
  d.host = sandbox::UniqueFd(fd);
  std::uint32_t slot = 0;
  if (!w.insert(std::move(d), slot)) return kMfile;
  return g.put32(arg32(a, 8), slot) ? kSuccess : kFault;
}

std::uint32_t path_create_directory(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathCreateDirectory, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  if (names_itself(t.path)) return itself(t, kExist);
  if (!w.room_for_name()) {
    sw::UniqueHandle there;
    const std::uint32_t e = open_entry(t, kLook, false, there);
    return e == kSuccess ? kExist : e == kNoent ? kNospc : e;
  }
  sw::OpenRequest request{kDirectoryAccess, kFileCreate, true};
  sw::UniqueHandle made;
  if (std::uint32_t e = sw::open_beneath(t.root, t.path, request, made)) return e;
  w.names_changed(1);
  return kSuccess;
}

std::uint32_t path_remove_directory(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathRemoveDirectory, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  if (names_itself(t.path)) return itself(t, kInval);
  sw::UniqueHandle h;
  bool reparse = false;
  if (std::uint32_t e = open_entry(t, kLook | DELETE, false, h, &reparse)) return e;
  Info info;
  if (std::uint32_t e = info_of(h.get(), info)) return e;
  if (!info.directory() || reparse) return kNotdir;
  if (std::uint32_t e = delete_entry(h.get())) return e;
  w.names_changed(-1);
  return kSuccess;
}

std::uint32_t path_unlink_file(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathUnlinkFile, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  if (names_itself(t.path)) return itself(t, kIsdir);
  sw::UniqueHandle h;
  bool reparse = false;
  if (std::uint32_t e = open_entry(t, kLook | DELETE, false, h, &reparse)) return e;
  Info info;
  if (std::uint32_t e = info_of(h.get(), info)) return e;
  const bool directory = info.directory() && !reparse;
  if (ends_in_slash(t.path)) return directory ? kIsdir : kNotdir;
  if (directory) return kIsdir;
  const std::int64_t freed = freed_by_deleting(w, h.get());
  if (std::uint32_t e = delete_entry(h.get())) return e;
  w.resized(freed, 0);
  w.names_changed(-1);
  lost_last_name(w, info);
  return kSuccess;
}

std::uint32_t path_filestat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathFilestatGet, arg32(a, 2), arg32(a, 3), t)) {
    return e;
  }
  const bool slash = ends_in_slash(t.path);
  sw::UniqueHandle h;
  bool reparse = false;
  if (std::uint32_t e = open_entry(t, kLook, (arg32(a, 1) & 1) != 0 || slash, h, &reparse)) {
    return e;
  }
  Info info;
  if (std::uint32_t e = info_of(h.get(), info)) return e;
  if (slash && !info.directory()) return kNotdir;
  return put_filestat(g, arg32(a, 4), file_stat(info, reparse)) ? kSuccess : kFault;
}

std::uint32_t path_filestat_set_times(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathFilestatSetTimes, arg32(a, 2), arg32(a, 3), t)) {
    return e;
  }
  if (std::uint32_t bad = check_time_flags(arg32(a, 6))) return bad;
  const bool slash = ends_in_slash(t.path);
  sw::UniqueHandle h;
  if (std::uint32_t e =
          open_entry(t, kLook | FILE_WRITE_ATTRIBUTES, (arg32(a, 1) & 1) != 0 || slash, h)) {
    return e;
  }
  if (slash) {
    Info info;
    if (std::uint32_t e = info_of(h.get(), info)) return e;
    if (!info.directory()) return kNotdir;
  }
  return set_times(h.get(), a[4], a[5], arg32(a, 6));
}

// The new name of a rename or link: its folder (opened beneath the target's directory) and
// name. A new name that another entry answers to (its short name) is refused: it would act on
// that entry.
std::uint32_t new_name(const Target& t, sw::Parent& out) {
  if (std::uint32_t e = sw::open_parent(t.root, t.path, out)) return e;
  if (out.name.empty()) return kBusy;
  sw::UniqueHandle there;
  const std::uint32_t e = open_entry(t, kLook, false, there);
  return e == kNotcapable ? e : kSuccess;
}

std::uint32_t path_rename(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target from, to;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathRenameSource, arg32(a, 1), arg32(a, 2), from)) {
    return e;
  }
  if (std::uint32_t e =
          target(w, g, arg32(a, 3), right::kPathRenameTarget, arg32(a, 4), arg32(a, 5), to)) {
    return e;
  }
  if (names_itself(from.path)) return itself(from, kBusy);
  if (names_itself(to.path)) return itself(to, kBusy);
  sw::UniqueHandle src;
  bool reparse = false;
  if (std::uint32_t e = open_entry(from, kLook | DELETE, false, src, &reparse)) return e;
  // A reparse point planted by the host may lead anywhere: it stays where it was put.
  if (reparse) return kNotcapable;
  Info src_info;
  if (std::uint32_t e = info_of(src.get(), src_info)) return e;
  if (ends_in_slash(from.path) && !src_info.directory()) return kNotdir;
  sw::Parent dest;
  if (std::uint32_t e = new_name(to, dest)) return e;
  // What the new name holds decides as on Linux: a folder replaces only an empty folder, a
  // file only a file; both names of one file leave everything as it is.
  sw::UniqueHandle old;
  bool old_reparse = false;
  std::int64_t freed = 0;
  std::optional<Info> replaced;
  const std::uint32_t found = open_entry(to, kLook | DELETE, false, old, &old_reparse);
  if (found == kSuccess) {
    Info old_info;
    if (std::uint32_t e = info_of(old.get(), old_info)) return e;
    if (old_info.same_file(src_info)) return kSuccess;
    const bool old_directory = old_info.directory() && !old_reparse;
    if (src_info.directory() && !old_directory) return kNotdir;
    if (!src_info.directory() && old_directory) return kIsdir;
    if (old_directory) {
      if (std::uint32_t e = delete_entry(old.get())) return e;  // notempty when it holds any
      w.names_changed(-1);
    } else {
      freed = freed_by_deleting(w, old.get());
      replaced = old_info;
    }
    old = sw::UniqueHandle();  // an emptied folder goes with its last handle
  } else if (found != kNoent) {
    return found;
  } else if (dest.trailing_slash && !src_info.directory()) {
    return kNotdir;
  }
  if (std::uint32_t e =
          name_entry(src.get(), dest.dir.get(), dest.name, true, FileRenameInformation)) {
    return e;
  }
  w.resized(freed, 0);
  if (replaced) {
    w.names_changed(-1);
    lost_last_name(w, *replaced);
  }
  return kSuccess;
}

std::uint32_t path_link(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target from, to;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathLinkSource, arg32(a, 2), arg32(a, 3), from)) {
    return e;
  }
  if (std::uint32_t e =
          target(w, g, arg32(a, 4), right::kPathLinkTarget, arg32(a, 5), arg32(a, 6), to)) {
    return e;
  }
  const bool slash = ends_in_slash(from.path);
  sw::UniqueHandle src;
  bool reparse = false;
  if (std::uint32_t e = open_entry(from, kLook, (arg32(a, 1) & 1) != 0 || slash, src, &reparse)) {
    return e;
  }
  if (reparse) return kNotcapable;  // a second name would move a planted link
  Info src_info;
  if (std::uint32_t e = info_of(src.get(), src_info)) return e;
  if (slash && !src_info.directory()) return kNotdir;
  if (src_info.directory()) return kPerm;  // as Linux: no hard links to folders
  if (names_itself(to.path)) return itself(to, kExist);
  sw::Parent dest;
  if (std::uint32_t e = new_name(to, dest)) return e;
  sw::UniqueHandle there;
  const std::uint32_t found = open_entry(to, kLook, false, there);
  if (found == kSuccess) return kExist;
  if (dest.trailing_slash) return found == kNoent ? kNoent : found;
  if (!w.room_for_name()) return kNospc;
  if (std::uint32_t e =
          name_entry(src.get(), dest.dir.get(), dest.name, false, FileLinkInformation)) {
    return e;
  }
  w.names_changed(1);
  return kSuccess;
}

// Links cannot be made here: Windows needs a privilege for them, and where one leads could not
// be checked beneath a preopen. The rights and the arguments are checked first, as on Linux.
std::uint32_t path_symlink(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  std::optional<std::string> link_target = g.text(arg32(a, 0), arg32(a, 1));
  if (!link_target) return kFault;
  Target t;
  if (std::uint32_t e =
          target(w, g, arg32(a, 2), right::kPathSymlink, arg32(a, 3), arg32(a, 4), t)) {
    return e;
  }
  if (link_target->find('\0') != std::string::npos) return kInval;
  sw::Parent p;
  const std::uint32_t e = sw::open_parent(t.root, t.path, p);
  return e != kSuccess ? e : kNotsup;
}

// No entry here is a link the guest can read: a plain entry answers inval, as on Linux; a
// reparse point the host made answers notsup (where it leads is the host's business).
std::uint32_t path_readlink(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathReadlink, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  if (!g.ok(arg32(a, 3), arg32(a, 4))) return kFault;
  const bool slash = ends_in_slash(t.path);
  sw::UniqueHandle h;
  bool reparse = false;
  if (std::uint32_t e = open_entry(t, kLook, slash, h, &reparse)) return e;
  if (slash) return must_be_directory(t) == kSuccess ? kInval : kNotdir;
  return reparse ? kNotsup : kInval;
}

}  // namespace

// The descriptor table's file work and preopening, which need the host's files.

std::int64_t WasiContext::Impl::freed_by_removing(int dir, const std::string& name) const {
  sw::UniqueHandle h;
  sw::OpenRequest look{kLook, kFileOpen, false};
  if (sw::open_beneath(handle_of(dir), name, look, h) != kSuccess) return 0;
  return freed_by_deleting(*this, h.get());
}

void WasiContext::Impl::close(std::uint32_t n) {
  if (disk_left && fds[n]->kind == FdKind::kFile) {
    HANDLE h = handle_of(fds[n]->host.get());
    Info info;
    if ((fds[n]->unlinked || deleted(h)) && info_of(h, info) == kSuccess) {
      bool last = true;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Info other;
        if (i != n && fds[i] && fds[i]->kind == FdKind::kFile &&
            info_of(handle_of(fds[i]->host.get()), other) == kSuccess && other.same_file(info)) {
          last = false;
        }
      }
      if (last) resized(static_cast<std::int64_t>(info.size()), 0);
    }
  }
  fds[n].reset();
}

base::Result<void> WasiContext::preopen(const Preopen& dir) {
  std::wstring host_path;
  sw::UniqueHandle root;
  std::uint32_t e = sw::widen(dir.host_path, host_path) ? sw::open_root(host_path, root) : kIlseq;
  if (e != kSuccess) {
    const char* why = e == kNotdir ? "Not a directory" : "No such file or directory";
    return base::Error(why).wrap("cannot open directory " + dir.host_path);
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(root.get()), 0);
  if (fd < 0)
    return base::Error("too many open files").wrap("cannot open directory " + dir.host_path);
  root.release();
  Descriptor d;
  d.kind = FdKind::kDirectory;
  d.host = sandbox::UniqueFd(fd);
  d.base = dir.read_only ? right::kDirReadOnly : right::kDirReadWrite;
  d.inheriting = dir.read_only ? right::kDirReadOnly | right::kFileReadOnly
                               : right::kDirReadWrite | right::kFileReadWrite;
  d.preopen = dir.guest_path;
  std::uint32_t slot = 0;
  if (!impl_->insert(std::move(d), slot)) return base::Error("too many open descriptors");
  return {};
}

std::uint64_t file_readable_bytes(const Descriptor& d) {
  HANDLE h = handle_of(d.host.get());
  LARGE_INTEGER size;
  std::uint64_t pos = 0;
  if (!GetFileSizeEx(h, &size) || move_position(h, 0, FILE_CURRENT, pos) != kSuccess ||
      static_cast<std::uint64_t>(size.QuadPart) < pos) {
    return 0;
  }
  return static_cast<std::uint64_t>(size.QuadPart) - pos;
}

const std::vector<CallDef>& fd_calls() {
  static const std::vector<CallDef> table = fd_call_table({
      .sync = fd_sync,
      .datasync = fd_datasync,
      .advise = fd_advise,
      .allocate = fd_allocate,
      .filestat_set_size = fd_filestat_set_size,
      .filestat_set_times = fd_filestat_set_times,
      .fdstat_get = fd_fdstat_get,
      .fdstat_set_flags = fd_fdstat_set_flags,
  });
  return table;
}

const std::vector<CallDef>& path_calls() {
  static const std::vector<CallDef> table = path_call_table({
      .open = path_open,
      .create_directory = path_create_directory,
      .remove_directory = path_remove_directory,
      .unlink_file = path_unlink_file,
      .filestat_get = path_filestat_get,
      .filestat_set_times = path_filestat_set_times,
      .rename = path_rename,
      .symlink = path_symlink,
      .readlink = path_readlink,
      .link = path_link,
  });
  return table;
}

}  // namespace velloquin::wasm::wasi
