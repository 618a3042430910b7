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

std::uint32_t plan_open(const Descriptor& dir, std::uint32_t lookupflags, std::uint32_t oflags,
                        std::uint64_t base, std::uint64_t inheriting, std::uint32_t fdflags,
                        OpenPlan& out) {
  if ((oflags & ~0xFu) != 0 || (fdflags & ~0x1Fu) != 0) return kInval;
  if ((oflags & kOflagDirectory) != 0 && (oflags & (kOflagCreat | kOflagTrunc)) != 0) {
    return kInval;
  }
  // Creating and truncating are rights of the directory; writing is a right it passes on.
  // Other rights a guest asks for beyond what it may have are dropped, as libc expects.
  if ((oflags & kOflagCreat) != 0 && (dir.base & right::kPathCreateFile) == 0) return kNotcapable;
  if ((oflags & kOflagTrunc) != 0 && (dir.base & right::kPathFilestatSetSize) == 0) {
    return kNotcapable;
  }
  const bool wants_write = (base & right::kFdWrite) != 0 || (fdflags & fdflag::kAppend) != 0;
  if (wants_write && (dir.inheriting & right::kFdWrite) == 0) return kNotcapable;
  out.granted = base & dir.inheriting;
  out.granted_inheriting = inheriting & dir.inheriting;
  out.follow = (lookupflags & kLookupFollow) != 0;
  out.create = (oflags & kOflagCreat) != 0;
  out.exclusive = (oflags & kOflagExcl) != 0;
  out.truncate = (oflags & kOflagTrunc) != 0;
  out.directory = (oflags & kOflagDirectory) != 0;
  out.fdflags = static_cast<std::uint16_t>(fdflags);
  out.write =
      (out.granted & (right::kFdWrite | right::kFdAllocate | right::kFdFilestatSetSize)) != 0 ||
      (fdflags & fdflag::kAppend) != 0;
  out.read = (out.granted & (right::kFdRead | right::kFdReaddir)) != 0 || !out.write;
  return kSuccess;
}

std::uint32_t check_new_fdflags(const Descriptor& d, std::uint16_t flags) {
  if (d.kind == FdKind::kStdin || d.kind == FdKind::kStdout || d.kind == FdKind::kStderr) {
    return kNotsup;
  }
  // Linux changes only these two on an open descriptor; the sync modes are fixed at open.
  if ((flags & ~(fdflag::kAppend | fdflag::kNonblock)) != 0) return kNotsup;
  if ((flags & fdflag::kAppend) != 0 && (d.base & right::kFdWrite) == 0) return kNotcapable;
  return kSuccess;
}

std::optional<std::uint64_t> bytes_within_budget(std::uint64_t at, std::uint64_t len,
                                                 std::uint64_t size, std::uint64_t room) {
  if (at + len > size && at + len - size > room) {
    if (size + room <= at) return std::nullopt;
    return size + room - at;
  }
  return len;
}

std::uint32_t put_dirents(const Guest& g, std::uint32_t buf, std::uint32_t len,
                          std::uint64_t cookie, const std::vector<DirEntry>& listing,
                          std::uint32_t& used_out) {
  constexpr std::uint64_t kHeaderBytes = 24;
  if (!g.ok(buf, len)) return kFault;
  // Entries are laid out back to back; the last one is cut where the buffer ends, which tells
  // the guest to ask again from that entry's cookie.
  std::uint64_t used = 0;
  for (std::uint64_t i = cookie; i < listing.size() && used < len; ++i) {
    const DirEntry& entry = listing[i];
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
  used_out = static_cast<std::uint32_t>(used);
  return kSuccess;
}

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

std::uint32_t check_time_flags(std::uint32_t flags) {
  if ((flags & ~0xFu) != 0 || ((flags & fstflag::kAtim) && (flags & fstflag::kAtimNow)) ||
      ((flags & fstflag::kMtim) && (flags & fstflag::kMtimNow))) {
    return kInval;
  }
  return kSuccess;
}

namespace shared {

std::uint32_t fd_renumber(WasiContext::Impl& w, Caller&, Args a) {
  const std::uint32_t from = arg32(a, 0), to = arg32(a, 1);
  if (w.fd(from) == nullptr || w.fd(to) == nullptr) return kBadf;
  if (from == to) return kSuccess;
  w.close(to);
  w.fds[to] = std::move(w.fds[from]);
  w.fds[from].reset();
  return kSuccess;
}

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
  if (len < d->preopen.size()) return kNametoolong;
  if (!g.ok(ptr, d->preopen.size())) return kFault;
  std::memcpy(g.at(ptr), d->preopen.data(), d->preopen.size());
  return kSuccess;
}

std::uint32_t fd_close(WasiContext::Impl& w, Caller&, Args a) {
  const std::uint32_t n = arg32(a, 0);
  if (w.fd(n) == nullptr) return kBadf;
  w.close(n);
  return kSuccess;
}

}  // namespace shared

}  // namespace velloquin::wasm::wasi
