// WASI calls on descriptors: the standard streams, files and directories (fd_*). Every call
// checks the descriptor's rights before it touches the host.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "wasm/runtime.hpp"
#include "wasm/wasi/context.hpp"

namespace velloquin::wasm::wasi {

namespace {

// Filetype codes as the guest sees them; fd_fdstat_get, list_directory and filetype_of all write
// these same values.
constexpr std::uint8_t kFiletypeCharacterDevice = 2;
constexpr std::uint8_t kFiletypeDirectory = 3;
constexpr std::uint8_t kFiletypeRegularFile = 4;
constexpr std::uint8_t kFiletypeSymlink = 7;

// Turns a POSIX byte count into itself, or a failure into the negated host errno. It must run
// right after the host call, while errno still holds that failure: a write returning -1 with errno
// EBADF gives -EBADF.
std::int64_t host_result(ssize_t n) { return n >= 0 ? n : -static_cast<std::int64_t>(errno); }

// One write to the file `fd`, at its position or at `offset`, that lengthens the file only as
// far as the disk budget allows: what fits is written (a short write), and a write of which
// nothing fits fails with ENOSPC. The budget follows the file's real change in length.
std::int64_t write_file(WasiContext::Impl& w, int fd, std::span<const std::uint8_t> b,
                        std::optional<std::uint64_t> offset) {
  // Every write starts at b's first byte; only the length varies, cut down to what the budget
  // allows.
  auto host_write = [&](std::size_t len) {
    return offset ? ::pwrite(fd, b.data(), len, static_cast<off_t>(*offset))
                  : ::write(fd, b.data(), len);
  };
  // Without a disk budget, or for an empty buffer, the write goes straight to the host with no
  // size checks and no accounting.
  if (!w.disk_left || b.empty()) return host_result(host_write(b.size()));
  struct stat st {};
  // The status flags are needed for O_APPEND, and the size before the write is needed for both the
  // budget check and the accounting afterwards.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fstat(fd, &st) != 0) return -errno;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = size;  // appending, also through pwrite on Linux
  // Without O_APPEND the bytes land at the explicit offset, or else at the descriptor's current
  // position.
  if ((fl & O_APPEND) == 0) {
    if (offset) {
      at = *offset;
    } else {
      const off_t pos = ::lseek(fd, 0, SEEK_CUR);
      if (pos < 0) return -errno;
      at = static_cast<std::uint64_t>(pos);
    }
  }
  const std::optional<std::uint64_t> fits = bytes_within_budget(at, b.size(), size, w.disk_room());
  // No byte fits, so the write fails as a whole; a partial fit falls through as a short write.
  if (!fits) return -ENOSPC;
  const ssize_t n = host_write(static_cast<std::size_t>(*fits));
  if (n < 0) return -errno;
  // The size is measured again, not derived from n, so overwriting existing bytes charges nothing.
  // If this fstat fails, the change goes unrecorded.
  struct stat after {};
  if (::fstat(fd, &after) == 0) w.resized(st.st_size, after.st_size);
  return n;
}

}  // namespace

// With one host read.
std::uint32_t read_forwarded_stdin(WasiContext::Impl& w, Caller& c, const Guest& g,
                                   std::uint32_t iovs, std::uint32_t count, std::uint64_t& total) {
  // poll waits in 10 ms slices so the epoch deadline is checked between them.
  constexpr int kSliceMs = 10;
  constexpr std::uint32_t kMaxIovecs = 1024;  // what Linux takes in one readv
  std::vector<iovec> buffers;
  std::uint64_t wanted = 0;
  // Each iovec is 8 bytes, a 32-bit pointer then a 32-bit length. The address is computed in 64
  // bits: i = 3 reads the pointer at iovs + 24 and the length at iovs + 28. Iovecs past the 1024th
  // are ignored, not refused.
  for (std::uint32_t i = 0; i < count && i < kMaxIovecs; ++i) {
    std::uint32_t ptr = 0, len = 0;
    const std::uint64_t at = iovs + static_cast<std::uint64_t>(i) * 8;
    // One bad iovec fails the whole call before anything is read.
    if (!g.get32(at, ptr) || !g.get32(at + 4, len) || !g.ok(ptr, len)) return kFault;
    buffers.push_back({g.at(ptr), len});
    wanted += len;
  }
  // total is cleared before the first return that reports success.
  total = 0;
  if (wanted == 0) return kSuccess;  // nothing asked: no wait
  const StoreImpl& store = c.store().impl();
  // EINTR and time-outs loop again. A hang-up also makes poll return a positive count, so readv
  // then sees the end of input instead of this loop waiting forever.
  while (true) {
    pollfd p{w.config.stdin_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) return from_host_errno(errno);
    if (ready > 0) break;
    // The guest is interrupted only between slices, once the store's epoch reaches its deadline.
    if (store.epoch.load(std::memory_order_relaxed) >= store.epoch_deadline) return kIntr;
  }
  // One readv fills the buffers in order; it may return less than wanted, and 0 at the end of
  // input.
  const ssize_t n = ::readv(w.config.stdin_fd, buffers.data(), static_cast<int>(buffers.size()));
  if (n < 0) return from_host_errno(errno);
  total = static_cast<std::uint64_t>(n);
  return kSuccess;
}

// Returns the byte count, or a negated WASI errno. Both read paths and write_file yield negated
// host errnos, which are translated once at the end.
std::int64_t transfer(WasiContext::Impl& w, Descriptor& d, std::span<std::uint8_t> b,
                      std::optional<std::uint64_t> offset, bool write) {
  const int fd = d.host.get();
  std::int64_t n = 0;
  if (write) {
    n = write_file(w, fd, b, offset);
  } else if (offset) {
    n = host_result(::pread(fd, b.data(), b.size(), static_cast<off_t>(*offset)));
  } else {
    n = host_result(::read(fd, b.data(), b.size()));
  }
  return n >= 0 ? n : -static_cast<std::int64_t>(from_host_errno(static_cast<int>(-n)));
}

// whence must be 0, 1 or 2, because it indexes how[] directly.
std::uint32_t seek(Descriptor& d, std::int64_t offset, std::uint8_t whence, std::uint64_t& pos) {
  const int how[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t at = ::lseek(d.host.get(), offset, how[whence]);
  if (at < 0) return from_host_errno(errno);
  pos = static_cast<std::uint64_t>(at);
  return kSuccess;
}

std::uint32_t stat(const Descriptor& d, FileStat& out) {
  struct stat st {};
  if (::fstat(d.host.get(), &st) != 0) return from_host_errno(errno);
  out = file_stat(st);
  return kSuccess;
}

namespace {

// Shared by fd_sync and fd_datasync, which differ only in the right checked and the host call.
// Streams answer inval.
std::uint32_t sync_with(WasiContext::Impl& w, Args a, std::uint64_t needed, int (*fn)(int)) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), needed, e);
  if (d == nullptr) return e;
  if (is_stream(*d)) return kInval;
  return fn(d->host.get()) == 0 ? kSuccess : from_host_errno(errno);
}

std::uint32_t fd_sync(WasiContext::Impl& w, Caller&, Args a) {
  return sync_with(w, a, right::kFdSync, ::fsync);
}
std::uint32_t fd_datasync(WasiContext::Impl& w, Caller&, Args a) {
  return sync_with(w, a, right::kFdDatasync, ::fdatasync);
}

std::uint32_t fd_advise(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = regular_file(w, arg32(a, 0), right::kFdAdvise, e);
  if (d == nullptr) return e;
  const std::uint64_t offset = a[1], len = a[2];
  const auto advice = static_cast<std::uint32_t>(a[3]);
  const int how[] = {POSIX_FADV_NORMAL,   POSIX_FADV_SEQUENTIAL, POSIX_FADV_RANDOM,
                     POSIX_FADV_WILLNEED, POSIX_FADV_DONTNEED,   POSIX_FADV_NOREUSE};
  // The advice is checked before it indexes how[], whose order follows the guest's advice
  // numbering.
  if (advice > 5 || offset > kMaxOffset || len > kMaxOffset) return kInval;
  int r = ::posix_fadvise(d->host.get(), static_cast<off_t>(offset), static_cast<off_t>(len),
                          how[advice]);
  // posix_fadvise returns its error number instead of setting errno.
  return r == 0 ? kSuccess : from_host_errno(r);
}

std::uint32_t fd_allocate(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = regular_file(w, arg32(a, 0), right::kFdAllocate, e);
  if (d == nullptr) return e;
  const std::uint64_t offset = a[1], len = a[2];
  // This comparison rejects an offset + len that would pass kMaxOffset without computing the sum,
  // so it cannot overflow. For example, offset = kMaxOffset with len = 1 is refused.
  if (offset > kMaxOffset || len > kMaxOffset - offset) return kInval;
  struct stat st {};
  if (::fstat(d->host.get(), &st) != 0) return from_host_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only growth past the current end is charged: with size 100, offset 50 and len 100, the end is
  // 150, so 50 bytes must fit in disk_room().
  if (offset + len > size && offset + len - size > w.disk_room()) return kNospc;
  int r = ::posix_fallocate(d->host.get(), static_cast<off_t>(offset), static_cast<off_t>(len));
  struct stat after {};
  // The size is re-measured whatever r is, so any change in length is recorded before an error is
  // returned.
  if (::fstat(d->host.get(), &after) == 0) w.resized(st.st_size, after.st_size);
  return r == 0 ? kSuccess : from_host_errno(r);
}

std::uint32_t fd_filestat_set_size(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = regular_file(w, arg32(a, 0), right::kFdFilestatSetSize, e);
  if (d == nullptr) return e;
  if (a[1] > kMaxOffset) return kInval;
  struct stat st {};
  if (::fstat(d->host.get(), &st) != 0) return from_host_errno(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Growing must fit the budget; shrinking always passes and gives bytes back. Cutting 1000 bytes
  // to 400 calls resized(1000, 400).
  if (a[1] > size && a[1] - size > w.disk_room()) return kNospc;
  if (::ftruncate(d->host.get(), static_cast<off_t>(a[1])) != 0) return from_host_errno(errno);
  w.resized(st.st_size, static_cast<std::int64_t>(a[1]));
  return kSuccess;
}

std::uint32_t fd_filestat_set_times(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdFilestatSetTimes, e);
  if (d == nullptr) return e;
  // Streams answer badf here, where the sync calls answer inval.
  if (is_stream(*d)) return kBadf;
  timespec times[2];
  if (std::uint32_t bad = times_from(a[1], a[2], arg32(a, 3), times)) return bad;
  return ::futimens(d->host.get(), times) == 0 ? kSuccess : from_host_errno(errno);
}

}  // namespace

std::uint32_t list_directory(Descriptor& d) {
  // fdopendir takes the descriptor it is given and closedir closes it, so a duplicate is used to
  // keep d.host open.
  int copy = ::dup(d.host.get());
  if (copy < 0) return from_host_errno(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return from_host_errno(err);
  }
  ::rewinddir(dir);
  d.listing.clear();
  while (dirent* entry = ::readdir(dir)) {
    DirEntry item;
    item.name = entry->d_name;
    item.ino = entry->d_ino;
    switch (entry->d_type) {
      case DT_DIR:
        item.type = kFiletypeDirectory;
        break;
      case DT_REG:
        item.type = kFiletypeRegularFile;
        break;
      case DT_LNK:
        item.type = kFiletypeSymlink;
        break;
      // For DT_UNKNOWN and the other kinds, the entry is stat'ed without following links. If that
      // fails, the type keeps DirEntry's default.
      default: {
        struct stat st {};
        if (::fstatat(d.host.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          item.type = filetype_of(st.st_mode);
        }
      }
    }
    d.listing.push_back(std::move(item));
  }
  ::closedir(dir);
  // readdir gives no way here to tell an error from the end, so what was read becomes the listing.
  d.listed = true;
  return kSuccess;
}

namespace {

// No right is checked: any open descriptor answers. The 24 bytes are zeroed first, so padding
// between the type at offset 0, the flags at 2 and the rights at 8 and 16 stays zero.
std::uint32_t fd_fdstat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr) return kBadf;
  Guest g(c);
  const std::uint32_t ptr = arg32(a, 1);
  if (!g.ok(ptr, 24)) return kFault;
  std::memset(g.at(ptr), 0, 24);
  // Streams report a character device with no flags.
  std::uint8_t type = kFiletypeCharacterDevice;
  std::uint16_t flags = 0;
  if (!is_stream(*d)) {
    type = d->kind == FdKind::kDirectory ? kFiletypeDirectory : kFiletypeRegularFile;
    int fl = ::fcntl(d->host.get(), F_GETFL);
    if (fl < 0) return from_host_errno(errno);
    if ((fl & O_APPEND) != 0) flags |= fdflag::kAppend;
    if ((fl & O_NONBLOCK) != 0) flags |= fdflag::kNonblock;
    // On Linux, O_SYNC includes the O_DSYNC bit, so the full O_SYNC pattern is tested first.
    if ((fl & O_SYNC) == O_SYNC) {
      flags |= fdflag::kSync;
    } else if ((fl & O_DSYNC) != 0) {
      flags |= fdflag::kDsync;
    }
  }
  g.put8(ptr, type);
  g.put16(ptr + 2, flags);
  g.put64(ptr + 8, d->base);
  g.put64(ptr + 16, d->inheriting);
  return kSuccess;
}

std::uint32_t fd_fdstat_set_flags(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdFdstatSetFlags, e);
  if (d == nullptr) return e;
  const auto flags = static_cast<std::uint16_t>(a[1]);
  if (std::uint32_t refused = check_new_fdflags(*d, flags)) return refused;
  int fl = ::fcntl(d->host.get(), F_GETFL);
  if (fl < 0) return from_host_errno(errno);
  // Only append and non-blocking are replaced; the host's other status flags are written back
  // unchanged.
  fl &= ~(O_APPEND | O_NONBLOCK);
  if ((flags & fdflag::kAppend) != 0) fl |= O_APPEND;
  if ((flags & fdflag::kNonblock) != 0) fl |= O_NONBLOCK;
  return ::fcntl(d->host.get(), F_SETFL, fl) == 0 ? kSuccess : from_host_errno(errno);
}

}  // namespace

// The descriptor table's file work and preopening, which need the host's files.

std::int64_t WasiContext::Impl::freed_by_removing(int dir, const std::string& name) const {
  // Returns the bytes a removal would free: 0 without a budget, for non-regular files, for files
  // with another link, or for files a guest descriptor still holds. In that last case, close gives
  // the bytes back instead.
  if (!disk_left) return 0;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1) {
    return 0;
  }
  for (const std::optional<Descriptor>& d : fds) {
    struct stat open {};
    if (d && d->kind == FdKind::kFile && ::fstat(d->host.get(), &open) == 0 &&
        open.st_dev == st.st_dev && open.st_ino == st.st_ino) {
      return 0;
    }
  }
  return st.st_size;
}

// fds[n] must hold a descriptor. A file left with no links has its size returned to the budget
// only when no other guest descriptor refers to the same device and inode. The reset then closes
// the host descriptor.
void WasiContext::Impl::close(std::uint32_t n) {
  struct stat st {};
  if (disk_left && fds[n]->kind == FdKind::kFile && ::fstat(fds[n]->host.get(), &st) == 0 &&
      st.st_nlink == 0) {
    bool last = true;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      struct stat other {};
      if (i != n && fds[i] && fds[i]->kind == FdKind::kFile &&
          ::fstat(fds[i]->host.get(), &other) == 0 && other.st_dev == st.st_dev &&
          other.st_ino == st.st_ino) {
        last = false;
      }
    }
    if (last) resized(st.st_size, 0);
  }
  fds[n].reset();
}

base::Result<void> WasiContext::preopen(const Preopen& dir) {
  // O_CLOEXEC keeps the preopened directory from passing to child processes.
  int fd = ::open(dir.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::error_code ec(errno, std::system_category());
    return base::Error(ec.message(), ec).wrap("cannot open directory " + dir.host_path);
  }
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

// Gives the size minus the position: 70 for size 100 at position 30. It gives 0 on any failure or
// when the position is past the end.
std::uint64_t file_readable_bytes(const Descriptor& d) {
  struct stat st {};
  off_t pos = ::lseek(d.host.get(), 0, SEEK_CUR);
  if (::fstat(d.host.get(), &st) != 0 || pos < 0 || st.st_size < pos) return 0;
  return static_cast<std::uint64_t>(st.st_size - pos);
}

// Kinds not listed, such as FIFOs, give 0.
std::uint8_t filetype_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFBLK:
      return 1;
    case S_IFCHR:
      return kFiletypeCharacterDevice;
    case S_IFDIR:
      return kFiletypeDirectory;
    case S_IFREG:
      return kFiletypeRegularFile;
    case S_IFSOCK:
      return 6;
    case S_IFLNK:
      return kFiletypeSymlink;
    default:
      return 0;
  }
}

FileStat file_stat(const struct stat& st) {
  // Seconds times 1e9 plus nanoseconds: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
  };
  FileStat out;
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  out.filetype = filetype_of(st.st_mode);
  out.nlink = static_cast<std::uint64_t>(st.st_nlink);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.atim = ns(st.st_atim);
  out.mtim = ns(st.st_mtim);
  out.ctim = ns(st.st_ctim);
  return out;
}

std::uint32_t times_from(std::uint64_t atim, std::uint64_t mtim, std::uint32_t flags,
                         timespec (&out)[2]) {
  using namespace fstflag;
  if (std::uint32_t bad = check_time_flags(flags)) return bad;
  // A time left neither "now" nor "set" stays UTIME_OMIT, so futimens leaves it as it is. When
  // both are set, "now" wins.
  auto one = [](std::uint64_t t, bool set, bool now) {
    timespec ts{0, UTIME_OMIT};
    if (now) {
      ts.tv_nsec = UTIME_NOW;
    } else if (set) {
      // A time of 1500000000 ns becomes 1 s and 500000000 ns.
      ts.tv_sec = static_cast<time_t>(t / 1'000'000'000u);
      ts.tv_nsec = static_cast<long>(t % 1'000'000'000u);
    }
    return ts;
  };
  // Access time comes first, then modification, the order futimens expects.
  out[0] = one(atim, (flags & kAtim) != 0, (flags & kAtimNow) != 0);
  out[1] = one(mtim, (flags & kMtim) != 0, (flags & kMtimNow) != 0);
  return kSuccess;
}

const std::vector<CallDef>& fd_calls() {
  // The table is built once, on the first call, and shared by every later call.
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

}  // namespace velloquin::wasm::wasi
