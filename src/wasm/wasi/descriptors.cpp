// What the descriptor and path calls decide the same way on every system: the calls that never
// touch a host file, the rights and modes of an open, directory listings and filestat records as
// the guest sees them, and how far the disk budget lets a file grow.
#include <algorithm>
#include <cstring>

#include "wasm/wasi/context.hpp"

namespace velloquin::wasm::wasi {

namespace {
constexpr std::uint32_t kLookupFollow = 1;
constexpr std::uint32_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
}  // namespace

// Checks every flag and right before writing anything to `out`, so a refused open leaves `out` as
// it was. For example, with base = kFdRead|kFdWrite through a directory whose inheriting set is
// kFileReadOnly, wants_write is true and the call returns notcapable.
std::uint32_t plan_open(const Descriptor& dir, std::uint32_t lookupflags, std::uint32_t oflags,
                        std::uint64_t base, std::uint64_t inheriting, std::uint32_t fdflags,
                        OpenPlan& out) {
  // 0xF covers the four oflags bits defined above and 0x1F the five fdflags bits; any higher bit
  // is unknown and refused.
  if ((oflags & ~0xFu) != 0 || (fdflags & ~0x1Fu) != 0) return kInval;
  // Asking for a directory while also creating or truncating is contradictory, so it is refused
  // before any rights are checked.
  if ((oflags & kOflagDirectory) != 0 && (oflags & (kOflagCreat | kOflagTrunc)) != 0) {
    return kInval;
  }
  // Creating and truncating are rights of the directory; writing is a right it passes on.
  // Other rights a guest asks for beyond what it may have are dropped, as libc expects.
  if ((oflags & kOflagCreat) != 0 && (dir.base & right::kPathCreateFile) == 0) return kNotcapable;
  // Truncating changes a file's size, so it needs the directory's set-size right, as creating
  // needs its create-file right.
  if ((oflags & kOflagTrunc) != 0 && (dir.base & right::kPathFilestatSetSize) == 0) {
    return kNotcapable;
  }
  // Append mode counts as a request to write even when the base rights leave out kFdWrite.
  const bool wants_write = (base & right::kFdWrite) != 0 || (fdflags & fdflag::kAppend) != 0;
  if (wants_write && (dir.inheriting & right::kFdWrite) == 0) return kNotcapable;
  // The granted rights are what was asked for, cut to what the directory passes on; nothing
  // outside that is an error. For example, base = all ones through inheriting = kFileReadOnly
  // grants exactly kFileReadOnly.
  out.granted = base & dir.inheriting;
  out.granted_inheriting = inheriting & dir.inheriting;
  out.follow = (lookupflags & kLookupFollow) != 0;
  out.create = (oflags & kOflagCreat) != 0;
  out.exclusive = (oflags & kOflagExcl) != 0;
  out.truncate = (oflags & kOflagTrunc) != 0;
  out.directory = (oflags & kOflagDirectory) != 0;
  out.fdflags = static_cast<std::uint16_t>(fdflags);
  // The host handle is opened for writing only when a granted right or append needs it. When
  // neither write nor read is needed it is still opened for reading: granted = kFdFilestatGet
  // alone gives read true and write false.
  out.write =
      (out.granted & (right::kFdWrite | right::kFdAllocate | right::kFdFilestatSetSize)) != 0 ||
      (fdflags & fdflag::kAppend) != 0;
  out.read = (out.granted & (right::kFdRead | right::kFdReaddir)) != 0 || !out.write;
  return kSuccess;
}

// The standard streams take no flag changes at all; a file or directory may change only append and
// nonblock.
std::uint32_t check_new_fdflags(const Descriptor& d, std::uint16_t flags) {
  if (d.kind == FdKind::kStdin || d.kind == FdKind::kStdout || d.kind == FdKind::kStderr) {
    return kNotsup;
  }
  // Linux changes only these two on an open descriptor; the sync modes are fixed at open.
  if ((flags & ~(fdflag::kAppend | fdflag::kNonblock)) != 0) return kNotsup;
  // Turning on append needs the write right, matching plan_open's rule for opening in append mode.
  if ((flags & fdflag::kAppend) != 0 && (d.base & right::kFdWrite) == 0) return kNotcapable;
  return kSuccess;
}

// Only growth past `size` draws on `room`; a write that ends inside the file always fits. With
// size 100 and room 10, at 95 and len 20 grows 15, so 110 - 95 = 15 bytes fit. At 50 and len 20
// all 20 fit. At 120 and len 5, 110 <= 120 gives nothing.
std::optional<std::uint64_t> bytes_within_budget(std::uint64_t at, std::uint64_t len,
                                                 std::uint64_t size, std::uint64_t room) {
  // The growth at + len - size is computed only after the first test shows it is positive, so it
  // cannot wrap below zero.
  if (at + len > size && at + len - size > room) {
    if (size + room <= at) return std::nullopt;
    return size + room - at;
  }
  return len;
}

// The cookie is an index into the snapshot, and each record carries i + 1 as the next cookie. Each
// record is a 24-byte header (next cookie, inode, 4-byte name length, type byte) followed by the
// name without a terminator. A cookie at or past the end writes nothing and sets `used` to 0.
std::uint32_t put_dirents(const Guest& g, std::uint32_t buf, std::uint32_t len,
                          std::uint64_t cookie, const std::vector<DirEntry>& listing,
                          std::uint32_t& used_out) {
  constexpr std::uint64_t kHeaderBytes = 24;
  // Bounds are checked once for the whole buffer, so every copy below stays inside [buf, buf +
  // len).
  if (!g.ok(buf, len)) return kFault;
  // Entries are laid out back to back; the last one is cut where the buffer ends, which tells
  // the guest to ask again from that entry's cookie.
  std::uint64_t used = 0;
  // The loop stops once the buffer is full. With len 40 and a 26-byte name, the header takes 24
  // bytes and 16 bytes of the name fill the rest, so used equals len.
  for (std::uint64_t i = cookie; i < listing.size() && used < len; ++i) {
    const DirEntry& entry = listing[i];
    // Zero-filling makes header bytes 21 to 23, after the type, reach the guest as zeros.
    std::uint8_t header[kHeaderBytes] = {};
    const std::uint64_t next = i + 1;
    const auto namlen = static_cast<std::uint32_t>(entry.name.size());
    std::memcpy(header, &next, 8);
    std::memcpy(header + 8, &entry.ino, 8);
    std::memcpy(header + 16, &namlen, 4);
    header[20] = entry.type;
    const std::uint64_t h = std::min<std::uint64_t>(kHeaderBytes, len - used);
    std::memcpy(g.at(buf + used), header, h);
    used += h;
    const std::uint64_t n = std::min<std::uint64_t>(entry.name.size(), len - used);
    std::memcpy(g.at(buf + used), entry.name.data(), n);
    used += n;
  }
  // `used` never exceeds `len`, so the narrowing to 32 bits keeps its value.
  used_out = static_cast<std::uint32_t>(used);
  return kSuccess;
}

// The record is zeroed first so that the padding after the filetype byte (offsets 17 to 23) is
// zero. Once the 64-byte bounds check passes, none of the puts can fail.
bool put_filestat(const Guest& g, std::uint64_t ptr, const FileStat& st) {
  if (!g.ok(ptr, 64)) return false;
  std::memset(g.at(ptr), 0, 64);
  g.put64(ptr, st.dev);
  g.put64(ptr + 8, st.ino);
  g.put8(ptr + 16, st.filetype);
  g.put64(ptr + 24, st.nlink);
  g.put64(ptr + 32, st.size);
  g.put64(ptr + 40, st.atim);
  g.put64(ptr + 48, st.mtim);
  g.put64(ptr + 56, st.ctim);
  return true;
}

// A flag setting a given time and the "now" flag for that same time contradict each other. For
// example, 3 (atim and atim-now) is inval, while 5 (atim and mtim) passes.
std::uint32_t check_time_flags(std::uint32_t flags) {
  if ((flags & ~0xFu) != 0 || ((flags & fstflag::kAtim) && (flags & fstflag::kAtimNow)) ||
      ((flags & fstflag::kMtim) && (flags & fstflag::kMtimNow))) {
    return kInval;
  }
  return kSuccess;
}

namespace shared {

namespace {
// transfer already returns a negated WASI errno, so the iovec walk must pass the number through
// unchanged rather than map it as a host errno.
std::uint32_t as_wasi(int e) { return static_cast<std::uint32_t>(e); }
}  // namespace

// Arguments are fd, iovec array, iovec count and the address for the byte count. Output to stdout
// and stderr goes to the run's OutputPipe; files go through transfer and so through the disk
// budget.
std::uint32_t fd_write(WasiContext::Impl& w, Caller& c, Args a) {
  // The standard streams go one way each; the other way is a bad descriptor, as on a pipe.
  if (Descriptor* s = w.fd(arg32(a, 0)); s != nullptr && s->kind == FdKind::kStdin) return kBadf;
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdWrite, e);
  if (d == nullptr) return e;
  Guest g(c);
  std::uint64_t total = 0;
  if (d->kind == FdKind::kStdout || d->kind == FdKind::kStderr) {
    OutputPipe& pipe = d->kind == FdKind::kStdout ? w.out : w.err;
    e = for_each_iovec(g, arg32(a, 1), arg32(a, 2), total, [&](std::span<std::uint8_t> b) {
      return static_cast<std::int64_t>(pipe.write(b));
    });
  } else {
    e = for_each_iovec(
        g, arg32(a, 1), arg32(a, 2), total,
        [&](std::span<std::uint8_t> b) { return transfer(w, *d, b, std::nullopt, true); }, as_wasi);
  }
  // On error the byte count is left unwritten, so the guest sees only the errno.
  if (e != kSuccess) return e;
  return g.put32(arg32(a, 3), static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
}

// A read from stdout or stderr is refused with badf before rights are looked at, mirroring
// fd_write's rule for stdin.
std::uint32_t fd_read(WasiContext::Impl& w, Caller& c, Args a) {
  if (Descriptor* s = w.fd(arg32(a, 0));
      s != nullptr && (s->kind == FdKind::kStdout || s->kind == FdKind::kStderr)) {
    return kBadf;
  }
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdRead, e);
  if (d == nullptr) return e;
  Guest g(c);
  std::uint64_t total = 0;
  // A stdin_fd of 0 or more means stdin is forwarded from a host descriptor. Otherwise the guest
  // reads the fixed stdin_bytes from stdin_pos onward.
  if (d->kind == FdKind::kStdin && w.config.stdin_fd >= 0) {
    e = read_forwarded_stdin(w, c, g, arg32(a, 1), arg32(a, 2), total);
  } else if (d->kind == FdKind::kStdin) {
    e = for_each_iovec(g, arg32(a, 1), arg32(a, 2), total, [&](std::span<std::uint8_t> b) {
      const std::string& in = w.config.stdin_bytes;
      // stdin_pos only grows by at most what is left, so the subtraction cannot wrap. Once the
      // input is used up, n is 0 and the iovec walk stops, which the guest reads as end of input.
      std::size_t n = std::min(b.size(), in.size() - w.stdin_pos);
      std::memcpy(b.data(), in.data() + w.stdin_pos, n);
      w.stdin_pos += n;
      return static_cast<std::int64_t>(n);
    });
  } else {
    e = for_each_iovec(
        g, arg32(a, 1), arg32(a, 2), total,
        [&](std::span<std::uint8_t> b) { return transfer(w, *d, b, std::nullopt, false); },
        as_wasi);
  }
  if (e != kSuccess) return e;
  return g.put32(arg32(a, 3), static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
}

// fd_pread and fd_pwrite: positioned transfers that leave the file offset alone.
std::uint32_t positioned(WasiContext::Impl& w, Caller& c, Args a, bool write) {
  std::uint32_t e = kSuccess;
  // A positioned transfer needs the seek right on top of read or write.
  const std::uint64_t needed = (write ? right::kFdWrite : right::kFdRead) | right::kFdSeek;
  Descriptor* d = lookup(w, arg32(a, 0), needed, e);
  if (d == nullptr) return e;
  if (is_stream(*d)) return kSpipe;
  if (d->kind == FdKind::kDirectory) return kIsdir;
  const std::uint64_t offset = a[3];
  // Offsets above INT64_MAX cannot be a host file offset, so they are refused as inval.
  if (offset > kMaxOffset) return kInval;
  Guest g(c);
  std::uint64_t total = 0;
  // Each buffer starts where the previous one ended. With offset 100 and a first iovec that moves
  // 10 bytes, the second one transfers at 110.
  e = for_each_iovec(
      g, arg32(a, 1), arg32(a, 2), total,
      [&](std::span<std::uint8_t> b) { return transfer(w, *d, b, offset + total, write); },
      as_wasi);
  if (e != kSuccess) return e;
  return g.put32(arg32(a, 4), static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
}

std::uint32_t fd_pread(WasiContext::Impl& w, Caller& c, Args a) {
  return positioned(w, c, a, false);
}
std::uint32_t fd_pwrite(WasiContext::Impl& w, Caller& c, Args a) {
  return positioned(w, c, a, true);
}

// Rights are checked before the kind and whence. A descriptor lacking the right therefore gets
// notcapable even when whence is out of range.
std::uint32_t fd_seek(WasiContext::Impl& w, Caller& c, Args a) {
  const auto offset = static_cast<std::int64_t>(a[1]);
  const auto whence = static_cast<std::uint8_t>(a[2]);
  // Asking where one is (0 from the current position) needs only the right to tell.
  const std::uint64_t needed = offset == 0 && whence == 1 ? right::kFdTell : right::kFdSeek;
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), needed, e);
  if (d == nullptr) return e;
  if (is_stream(*d)) return kSpipe;
  // A directory has no seekable position here, so seek and tell on it answer badf rather than
  // spipe.
  if (d->kind == FdKind::kDirectory) return kBadf;
  if (whence > 2) return kInval;
  std::uint64_t pos = 0;
  if (std::uint32_t bad = seek(*d, offset, whence, pos)) return bad;
  return Guest(c).put64(arg32(a, 3), pos) ? kSuccess : kFault;
}

// The position comes from a seek of 0 from the current position, which reports it without moving
// it.
std::uint32_t fd_tell(WasiContext::Impl& w, Caller& c, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdTell, e);
  if (d == nullptr) return e;
  if (is_stream(*d)) return kSpipe;
  if (d->kind == FdKind::kDirectory) return kBadf;
  std::uint64_t pos = 0;
  if (std::uint32_t bad = seek(*d, 0, 1, pos)) return bad;
  return Guest(c).put64(arg32(a, 1), pos) ? kSuccess : kFault;
}

std::uint32_t fd_filestat_get(WasiContext::Impl& w, Caller& c, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdFilestatGet, e);
  if (d == nullptr) return e;
  FileStat st;
  // The standard streams have no host file to stat; they report a character device with every
  // other field zero.
  if (is_stream(*d)) {
    st.filetype = 2;  // a character device
  } else if (std::uint32_t bad = stat(*d, st)) {
    return bad;
  }
  return put_filestat(Guest(c), arg32(a, 1), st) ? kSuccess : kFault;
}

// Arguments are fd, buffer, buffer length, cookie and the address for the bytes used.
std::uint32_t fd_readdir(WasiContext::Impl& w, Caller& c, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdReaddir, e);
  if (d == nullptr) return e;
  if (d->kind != FdKind::kDirectory) return kNotdir;
  Guest g(c);
  const std::uint32_t buf = arg32(a, 1), len = arg32(a, 2);
  const std::uint64_t cookie = a[3];
  // The buffer is checked before listing, so a bad buffer does not cost a host directory read.
  if (!g.ok(buf, len)) return kFault;
  // A new snapshot is taken at cookie 0 or when none exists. Later cookies page through the
  // existing snapshot, so one listing stays consistent across calls.
  if (cookie == 0 || !d->listed) {
    if (std::uint32_t bad = list_directory(*d)) return bad;
  }
  std::uint32_t used = 0;
  if (std::uint32_t bad = put_dirents(g, buf, len, cookie, d->listing, used)) return bad;
  return g.put32(arg32(a, 4), used) ? kSuccess : kFault;
}

// Both numbers must already be open. The target's old descriptor is closed through w.close so that
// its disk accounting runs before the slot is overwritten.
std::uint32_t fd_renumber(WasiContext::Impl& w, Caller&, Args a) {
  const std::uint32_t from = arg32(a, 0), to = arg32(a, 1);
  if (w.fd(from) == nullptr || w.fd(to) == nullptr) return kBadf;
  if (from == to) return kSuccess;
  w.close(to);
  w.fds[to] = std::move(w.fds[from]);
  // Moving out of an optional leaves it engaged with a moved-from Descriptor, so the source slot
  // must be reset to become free.
  w.fds[from].reset();
  return kSuccess;
}

// Each new set must be a subset of the current one, and equal sets are allowed. From
// kFileReadWrite, asking for kFileReadOnly succeeds, but adding kFdReaddir is notcapable.
std::uint32_t fd_fdstat_set_rights(WasiContext::Impl& w, Caller&, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr) return kBadf;
  const std::uint64_t base = a[1], inheriting = a[2];
  // Rights only ever shrink.
  if ((base & ~d->base) != 0 || (inheriting & ~d->inheriting) != 0) return kNotcapable;
  d->base = base;
  d->inheriting = inheriting;
  return kSuccess;
}

// Only descriptors with a preopen name have a prestat. The 8-byte record holds a tag byte and then
// the name length as a 32-bit value at offset 4.
std::uint32_t fd_prestat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr || d->preopen.empty()) return kBadf;
  Guest g(c);
  const std::uint32_t ptr = arg32(a, 1);
  if (!g.ok(ptr, 8)) return kFault;
  std::memset(g.at(ptr), 0, 8);  // tag 0: a directory
  g.put32(ptr + 4, static_cast<std::uint32_t>(d->preopen.size()));
  return kSuccess;
}

std::uint32_t fd_prestat_dir_name(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr || d->preopen.empty()) return kBadf;
  Guest g(c);
  const std::uint32_t ptr = arg32(a, 1), len = arg32(a, 2);
  // The name is copied without a terminator, so a buffer of exactly its length is enough. A
  // shorter one is refused before memory bounds are checked.
  if (len < d->preopen.size()) return kNametoolong;
  if (!g.ok(ptr, d->preopen.size())) return kFault;
  std::memcpy(g.at(ptr), d->preopen.data(), d->preopen.size());
  return kSuccess;
}

// Closing goes through w.close, which also gives a deleted file's bytes back to the budget when
// this was the last descriptor on it.
std::uint32_t fd_close(WasiContext::Impl& w, Caller&, Args a) {
  const std::uint32_t n = arg32(a, 0);
  if (w.fd(n) == nullptr) return kBadf;
  w.close(n);
  return kSuccess;
}

}  // namespace shared

// Each parameter list is the import's wasm signature. The positions match how the calls index
// Args, for example fd_seek's i64 offset at index 1. Shared calls and the system's own calls sit
// in one table.
std::vector<CallDef> fd_call_table(const FdHostCalls& host) {
  using V = ValType;
  using namespace shared;
  return {
      {"fd_write", {V::kI32, V::kI32, V::kI32, V::kI32}, fd_write},
      {"fd_read", {V::kI32, V::kI32, V::kI32, V::kI32}, fd_read},
      {"fd_pread", {V::kI32, V::kI32, V::kI32, V::kI64, V::kI32}, fd_pread},
      {"fd_pwrite", {V::kI32, V::kI32, V::kI32, V::kI64, V::kI32}, fd_pwrite},
      {"fd_seek", {V::kI32, V::kI64, V::kI32, V::kI32}, fd_seek},
      {"fd_tell", {V::kI32, V::kI32}, fd_tell},
      {"fd_sync", {V::kI32}, host.sync},
      {"fd_datasync", {V::kI32}, host.datasync},
      {"fd_advise", {V::kI32, V::kI64, V::kI64, V::kI32}, host.advise},
      {"fd_allocate", {V::kI32, V::kI64, V::kI64}, host.allocate},
      {"fd_filestat_get", {V::kI32, V::kI32}, fd_filestat_get},
      {"fd_filestat_set_size", {V::kI32, V::kI64}, host.filestat_set_size},
      {"fd_filestat_set_times", {V::kI32, V::kI64, V::kI64, V::kI32}, host.filestat_set_times},
      {"fd_readdir", {V::kI32, V::kI32, V::kI32, V::kI64, V::kI32}, fd_readdir},
      {"fd_renumber", {V::kI32, V::kI32}, fd_renumber},
      {"fd_fdstat_get", {V::kI32, V::kI32}, host.fdstat_get},
      {"fd_fdstat_set_flags", {V::kI32, V::kI32}, host.fdstat_set_flags},
      {"fd_fdstat_set_rights", {V::kI32, V::kI64, V::kI64}, fd_fdstat_set_rights},
      {"fd_prestat_get", {V::kI32, V::kI32}, fd_prestat_get},
      {"fd_prestat_dir_name", {V::kI32, V::kI32, V::kI32}, fd_prestat_dir_name},
      {"fd_close", {V::kI32}, fd_close},
  };
}

// Every path call depends on the host's file system, so each entry comes from the system's own
// implementation.
std::vector<CallDef> path_call_table(const PathHostCalls& host) {
  using V = ValType;
  return {
      {"path_open",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI64, V::kI64, V::kI32, V::kI32},
       host.open},
      {"path_create_directory", {V::kI32, V::kI32, V::kI32}, host.create_directory},
      {"path_remove_directory", {V::kI32, V::kI32, V::kI32}, host.remove_directory},
      {"path_unlink_file", {V::kI32, V::kI32, V::kI32}, host.unlink_file},
      {"path_filestat_get", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, host.filestat_get},
      {"path_filestat_set_times",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI64, V::kI64, V::kI32},
       host.filestat_set_times},
      {"path_rename", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, host.rename},
      {"path_symlink", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, host.symlink},
      {"path_readlink", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, host.readlink},
      {"path_link", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, host.link},
  };
}

}  // namespace velloquin::wasm::wasi
