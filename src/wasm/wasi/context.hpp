// Internal to wasi/: one run's descriptor table and the helpers the call files share (guest
// memory access, error numbers, rights).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <time.h>

#include "wasm/engine.hpp"
#include "wasm/wasi/sandbox.hpp"
#include "wasm/wasi/wasi.hpp"

namespace velloquin::wasm::wasi {

// Error numbers of the preview 1 ABI.
enum Errno : std::uint32_t {
  kSuccess = 0,
  k2big = 1,
  kAcces = 2,
  kAgain = 6,
  kBadf = 8,
  kBusy = 10,
  kExist = 20,
  kFault = 21,
  kFbig = 22,
  kIlseq = 25,
  kIntr = 27,
  kInval = 28,
  kIo = 29,
  kIsdir = 31,
  kLoop = 32,
  kMfile = 33,
  kMlink = 34,
  kNametoolong = 37,
  kNfile = 41,
  kNoent = 44,
  kNomem = 48,
  kNospc = 51,
  kNosys = 52,
  kNotdir = 54,
  kNotempty = 55,
  kNotsock = 57,
  kNotsup = 58,
  kNxio = 60,
  kOverflow = 61,
  kPerm = 63,
  kRofs = 69,
  kSpipe = 70,
  kTxtbsy = 74,
  kXdev = 75,
  kNotcapable = 76,
};

// The WASI errno for a host errno; a path that tried to leave its preopen (EXDEV from the
// resolver) is "not capable".
std::uint32_t from_host_errno(int host_errno);

namespace right {
constexpr std::uint64_t kFdDatasync = 1ull << 0;
constexpr std::uint64_t kFdRead = 1ull << 1;
constexpr std::uint64_t kFdSeek = 1ull << 2;
constexpr std::uint64_t kFdFdstatSetFlags = 1ull << 3;
constexpr std::uint64_t kFdSync = 1ull << 4;
constexpr std::uint64_t kFdTell = 1ull << 5;
constexpr std::uint64_t kFdWrite = 1ull << 6;
constexpr std::uint64_t kFdAdvise = 1ull << 7;
constexpr std::uint64_t kFdAllocate = 1ull << 8;
constexpr std::uint64_t kPathCreateDirectory = 1ull << 9;
constexpr std::uint64_t kPathCreateFile = 1ull << 10;
constexpr std::uint64_t kPathLinkSource = 1ull << 11;
constexpr std::uint64_t kPathLinkTarget = 1ull << 12;
constexpr std::uint64_t kPathOpen = 1ull << 13;
constexpr std::uint64_t kFdReaddir = 1ull << 14;
constexpr std::uint64_t kPathReadlink = 1ull << 15;
constexpr std::uint64_t kPathRenameSource = 1ull << 16;
constexpr std::uint64_t kPathRenameTarget = 1ull << 17;
constexpr std::uint64_t kPathFilestatGet = 1ull << 18;
constexpr std::uint64_t kPathFilestatSetSize = 1ull << 19;
constexpr std::uint64_t kPathFilestatSetTimes = 1ull << 20;
constexpr std::uint64_t kFdFilestatGet = 1ull << 21;
constexpr std::uint64_t kFdFilestatSetSize = 1ull << 22;
constexpr std::uint64_t kFdFilestatSetTimes = 1ull << 23;
constexpr std::uint64_t kPathSymlink = 1ull << 24;
constexpr std::uint64_t kPathRemoveDirectory = 1ull << 25;
constexpr std::uint64_t kPathUnlinkFile = 1ull << 26;
constexpr std::uint64_t kPollFdReadwrite = 1ull << 27;

// What a directory of a read-only preopen allows: look, never touch.
constexpr std::uint64_t kDirReadOnly =
    kPathOpen | kFdReaddir | kPathReadlink | kPathFilestatGet | kFdFilestatGet;
constexpr std::uint64_t kDirReadWrite =
    kDirReadOnly | kPathCreateDirectory | kPathCreateFile | kPathLinkSource | kPathLinkTarget |
    kPathRenameSource | kPathRenameTarget | kPathFilestatSetSize | kPathFilestatSetTimes |
    kFdFilestatSetTimes | kPathSymlink | kPathRemoveDirectory | kPathUnlinkFile | kFdSync |
    kFdDatasync | kFdFdstatSetFlags;
constexpr std::uint64_t kFileReadOnly =
    kFdRead | kFdSeek | kFdTell | kFdAdvise | kFdFilestatGet | kPollFdReadwrite;
constexpr std::uint64_t kFileReadWrite = kFileReadOnly | kFdWrite | kFdAllocate |
                                         kFdFilestatSetSize | kFdFilestatSetTimes | kFdSync |
                                         kFdDatasync | kFdFdstatSetFlags;
// Rights that create, change or delete; a read-only tree refuses a request for any of them.
constexpr std::uint64_t kMutating =
    kFdWrite | kFdAllocate | kFdFilestatSetSize | kFdFilestatSetTimes | kPathCreateDirectory |
    kPathCreateFile | kPathLinkSource | kPathLinkTarget | kPathRenameSource | kPathRenameTarget |
    kPathFilestatSetSize | kPathFilestatSetTimes | kPathSymlink | kPathRemoveDirectory |
    kPathUnlinkFile;
}  // namespace right

namespace fdflag {
constexpr std::uint16_t kAppend = 1;
constexpr std::uint16_t kDsync = 2;
constexpr std::uint16_t kNonblock = 4;
constexpr std::uint16_t kRsync = 8;
constexpr std::uint16_t kSync = 16;
}  // namespace fdflag

namespace fstflag {
constexpr std::uint32_t kAtim = 1;
constexpr std::uint32_t kAtimNow = 2;
constexpr std::uint32_t kMtim = 4;
constexpr std::uint32_t kMtimNow = 8;
}  // namespace fstflag

enum class FdKind : std::uint8_t { kStdin, kStdout, kStderr, kFile, kDirectory };

struct DirEntry {
  std::string name;
  std::uint64_t ino = 0;
  std::uint8_t type = 0;  // WASI filetype
};

// A descriptor table entry. Files and directories own their host descriptor.
struct Descriptor {
  FdKind kind = FdKind::kStdin;
  sandbox::UniqueFd host;
  std::uint64_t base = 0;         // rights on this descriptor
  std::uint64_t inheriting = 0;   // rights that descriptors opened through it may get
  std::string preopen;            // guest path of a preopened directory; empty otherwise
  std::vector<DirEntry> listing;  // fd_readdir's snapshot, taken when a listing starts
  bool listed = false;
  // The fdflags the descriptor has, where the host handle cannot be asked (Windows); Linux asks
  // the descriptor itself.
  std::uint16_t fdflags = 0;
  // The file's last name was deleted while this descriptor was open, where the host may show it
  // until the last handle closes (Windows); Linux asks the descriptor's link count.
  bool unlinked = false;
};

struct WasiContext::Impl {
  WasiConfig config;
  OutputPipe out;
  OutputPipe err;
  std::size_t stdin_pos = 0;
  std::vector<std::optional<Descriptor>> fds;
  sandbox::Resolver resolver = sandbox::kernel_resolver();
  std::optional<std::int64_t> disk_left;  // see WasiConfig::disk_quota_bytes

  // Bytes files may still grow by.
  std::uint64_t disk_room() const {
    if (!disk_left) return UINT64_MAX;
    return *disk_left > 0 ? static_cast<std::uint64_t>(*disk_left) : 0;
  }
  // A file's length went from `before` to `after` bytes.
  void resized(std::int64_t before, std::int64_t after) {
    if (disk_left) *disk_left -= after - before;
  }
  // Whether the budget has room for one more name (WasiConfig::disk_bytes_per_name).
  bool room_for_name() const { return disk_room() >= config.disk_bytes_per_name; }
  // A name was added or removed (by the guest or, for one it replaced, by its rename).
  void names_changed(std::int64_t count) {
    if (disk_left) *disk_left -= count * static_cast<std::int64_t>(config.disk_bytes_per_name);
  }
  // The bytes deleting the entry `name` in `dir` would give back: a file's length when this was
  // its last name and the guest holds no descriptor on it (else the data stays on disk).
  std::int64_t freed_by_removing(int dir, const std::string& name) const;
  // Closes descriptor `n`; a deleted file's bytes come back with the last descriptor on it.
  void close(std::uint32_t n);

  explicit Impl(WasiConfig c);
  Descriptor* fd(std::uint32_t n) {
    if (n >= fds.size() || !fds[n]) return nullptr;
    return &*fds[n];
  }
  // Puts `d` in the lowest free slot; false when the table is full.
  bool insert(Descriptor d, std::uint32_t& slot);
};

// Guest memory with every access checked against its current size.
class Guest {
 public:
  explicit Guest(Caller& caller) : view_(caller.memory()) {}
  bool ok(std::uint64_t ptr, std::uint64_t len) const { return ptr + len <= view_.size; }
  std::uint8_t* at(std::uint64_t ptr) const { return view_.data + ptr; }
  bool put8(std::uint64_t ptr, std::uint8_t v) const { return put(ptr, v); }
  bool put16(std::uint64_t ptr, std::uint16_t v) const { return put(ptr, v); }
  bool put32(std::uint64_t ptr, std::uint32_t v) const { return put(ptr, v); }
  bool put64(std::uint64_t ptr, std::uint64_t v) const { return put(ptr, v); }
  bool get32(std::uint64_t ptr, std::uint32_t& v) const { return get(ptr, v); }
  bool get64(std::uint64_t ptr, std::uint64_t& v) const { return get(ptr, v); }
  bool get16(std::uint64_t ptr, std::uint16_t& v) const { return get(ptr, v); }
  bool get8(std::uint64_t ptr, std::uint8_t& v) const { return get(ptr, v); }
  // The guest's bytes [ptr, ptr + len) as text, or nothing when out of bounds.
  std::optional<std::string> text(std::uint64_t ptr, std::uint64_t len) const {
    if (!ok(ptr, len)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(at(ptr)), len);
  }

 private:
  template <typename T>
  bool put(std::uint64_t ptr, T v) const {
    if (!ok(ptr, sizeof v)) return false;
    std::memcpy(at(ptr), &v, sizeof v);
    return true;
  }
  template <typename T>
  bool get(std::uint64_t ptr, T& v) const {
    if (!ok(ptr, sizeof v)) return false;
    std::memcpy(&v, at(ptr), sizeof v);
    return true;
  }
  MemoryView view_;
};

using Args = std::span<const std::uint64_t>;
using Call = std::uint32_t (*)(WasiContext::Impl&, Caller&, Args);

inline std::uint32_t arg32(Args a, std::size_t i) { return static_cast<std::uint32_t>(a[i]); }

struct CallDef {
  const char* name;
  std::vector<ValType> params;
  Call fn;
};

// The descriptor `n` when it holds every right in `needed`; otherwise null and `error` says
// why (badf: no such descriptor, notcapable: a right is missing).
inline Descriptor* lookup(WasiContext::Impl& w, std::uint32_t n, std::uint64_t needed,
                          std::uint32_t& error) {
  Descriptor* d = w.fd(n);
  if (d == nullptr) {
    error = kBadf;
  } else if ((d->base & needed) != needed) {
    error = kNotcapable;
    d = nullptr;
  }
  return d;
}

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(INT64_MAX);

inline bool is_stream(const Descriptor& d) {
  return d.kind == FdKind::kStdin || d.kind == FdKind::kStdout || d.kind == FdKind::kStderr;
}

// The descriptor `n` for calls that need a regular file, with `needed` rights; otherwise null
// and `error` says why (as lookup, and isdir or spipe for another kind).
inline Descriptor* regular_file(WasiContext::Impl& w, std::uint32_t n, std::uint64_t needed,
                                std::uint32_t& error) {
  Descriptor* d = lookup(w, n, needed, error);
  if (d != nullptr && d->kind != FdKind::kFile) {
    error = d->kind == FdKind::kDirectory ? kIsdir : kSpipe;
    return nullptr;
  }
  return d;
}

// Bytes a read on the file `d` would return now, from its position to its end.
std::uint64_t file_readable_bytes(const Descriptor& d);

// WASI filetype of a host mode.
std::uint8_t filetype_of(mode_t mode);

// A filestat record as the guest sees it; times in nanoseconds since 1970.
struct FileStat;
// The record for a host stat (POSIX builds).
FileStat file_stat(const struct stat& st);

struct FileStat {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint8_t filetype = 0;
  std::uint64_t nlink = 0;
  std::uint64_t size = 0;
  std::uint64_t atim = 0;
  std::uint64_t mtim = 0;
  std::uint64_t ctim = 0;
};

// Writes a filestat record (64 bytes) at `ptr`; false when it does not fit.
bool put_filestat(const Guest& g, std::uint64_t ptr, const FileStat& st);

// kInval for fstflags that ask for something unknown or contradictory (a time and "now").
std::uint32_t check_time_flags(std::uint32_t flags);

// Host timestamps for (atim, mtim, fstflags) as futimens/utimensat take them; kInval for
// contradictory flags.
std::uint32_t times_from(std::uint64_t atim, std::uint64_t mtim, std::uint32_t flags,
                         timespec (&out)[2]);

// What a path_open asks of the host, decided from the guest's flags and the rights of the
// directory it opens through.
struct OpenPlan {
  bool follow = false;  // a symlink as the last component is followed
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
  bool directory = false;  // the entry must be a directory
  bool read = false;       // the host descriptor is opened for reading...
  bool write = false;      // ...and/or writing
  std::uint16_t fdflags = 0;
  std::uint64_t granted = 0;  // the new descriptor's rights, before narrowing to its kind
  std::uint64_t granted_inheriting = 0;
};

// Checks a path_open's flags and rights against the directory `dir`: 0 and the plan, or the
// errno refusing it (inval for unknown or contradictory flags, notcapable for a missing right).
std::uint32_t plan_open(const Descriptor& dir, std::uint32_t lookupflags, std::uint32_t oflags,
                        std::uint64_t base, std::uint64_t inheriting, std::uint32_t fdflags,
                        OpenPlan& out);

// Whether fd_fdstat_set_flags may give `d` the fdflags `flags`: 0, or the errno refusing them.
std::uint32_t check_new_fdflags(const Descriptor& d, std::uint16_t flags);

// How many of `len` bytes written at `at` into a file of `size` bytes fit when files may grow
// by `room` more bytes: all of them, what fits before the budget ends (a short write), or
// nothing when the write would start past it (nospc).
std::optional<std::uint64_t> bytes_within_budget(std::uint64_t at, std::uint64_t len,
                                                 std::uint64_t size, std::uint64_t room);

// Lays out `listing` from `cookie` on as fd_readdir's records in the guest's buffer.
std::uint32_t put_dirents(const Guest& g, std::uint32_t buf, std::uint32_t len,
                          std::uint64_t cookie, const std::vector<DirEntry>& listing,
                          std::uint32_t& used);

// What the shared calls need of the host's files, one implementation per system (fd.cpp,
// fd_win32.cpp). Errors are WASI errno values.
//
// One read or write on the file `d`, at its position or at `offset` (which leaves the position
// alone); a write grows the file only as far as the disk budget allows (a short write, or nospc
// when nothing fits). Returns the bytes moved or a negative errno.
std::int64_t transfer(WasiContext::Impl& w, Descriptor& d, std::span<std::uint8_t> b,
                      std::optional<std::uint64_t> offset, bool write);
// Moves the position of the file `d` (whence 0: from the start, 1: from here, 2: from the end).
std::uint32_t seek(Descriptor& d, std::int64_t offset, std::uint8_t whence, std::uint64_t& pos);
std::uint32_t stat(const Descriptor& d, FileStat& out);
// Takes fd_readdir's snapshot of the directory `d`.
std::uint32_t list_directory(Descriptor& d);
// Reads the forwarded stdin (WasiConfig::stdin_fd) into the guest's buffers as it asks, waiting
// in slices so that the run's deadline still ends a guest waiting for input.
std::uint32_t read_forwarded_stdin(WasiContext::Impl& w, Caller& c, const Guest& g,
                                   std::uint32_t iovs, std::uint32_t count, std::uint64_t& total);

// The descriptor calls, the same on every system.
namespace shared {
std::uint32_t fd_renumber(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_fdstat_set_rights(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_prestat_get(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_prestat_dir_name(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_close(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_write(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_read(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_pread(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_pwrite(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_seek(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_tell(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_filestat_get(WasiContext::Impl& w, Caller& c, Args a);
std::uint32_t fd_readdir(WasiContext::Impl& w, Caller& c, Args a);
}  // namespace shared

// The calls on descriptors (fd_*) and on paths (path_*), defined per system (fd.cpp and
// path.cpp, fd_win32.cpp) from the tables below.
const std::vector<CallDef>& fd_calls();
const std::vector<CallDef>& path_calls();

// The descriptor calls each system makes itself; the rest are shared.
struct FdHostCalls {
  Call sync, datasync, advise, allocate, filestat_set_size, filestat_set_times, fdstat_get,
      fdstat_set_flags;
};
std::vector<CallDef> fd_call_table(const FdHostCalls& host);

struct PathHostCalls {
  Call open, create_directory, remove_directory, unlink_file, filestat_get, filestat_set_times,
      rename, symlink, readlink, link;
};
std::vector<CallDef> path_call_table(const PathHostCalls& host);

// Walks an iovec array, handing each in-bounds buffer to `fn`, which returns bytes moved or a
// negative error number, made a WASI errno by `to_wasi`. Stops at the first short transfer.
template <typename Fn>
std::uint32_t for_each_iovec(const Guest& g, std::uint32_t iovs, std::uint32_t count,
                             std::uint64_t& total, Fn fn,
                             std::uint32_t (*to_wasi)(int) = from_host_errno) {
  total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t ptr = 0;
    std::uint32_t len = 0;
    std::uint64_t at = iovs + static_cast<std::uint64_t>(i) * 8;
    if (!g.get32(at, ptr) || !g.get32(at + 4, len)) return kFault;
    if (!g.ok(ptr, len)) return kFault;
    std::int64_t n = fn(std::span<std::uint8_t>(g.at(ptr), len));
    if (n < 0) {
      if (total > 0) break;  // report what was moved; the error shows on the next call
      return to_wasi(static_cast<int>(-n));
    }
    total += static_cast<std::uint64_t>(n);
    if (static_cast<std::uint64_t>(n) < len) break;
  }
  return kSuccess;
}

}  // namespace velloquin::wasm::wasi
