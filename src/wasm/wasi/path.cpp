// WASI calls on paths (path_*): each resolves its path beneath the directory descriptor it was
// given (see sandbox.hpp) and acts on what it found through host *at calls that never follow a
// symlink, so nothing outside a preopen is ever opened, changed or described.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wasm/wasi/context.hpp"

namespace velloquin::wasm::wasi {

namespace {

constexpr std::uint32_t kLookupFollow = 1;
constexpr std::uint32_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
constexpr std::uint32_t kFdflagAppend = 1, kFdflagDsync = 2, kFdflagNonblock = 4, kFdflagRsync = 8,
                        kFdflagSync = 16;

// A directory descriptor with `needed` rights and the guest's path text.
struct Target {
  Descriptor* dir = nullptr;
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
  return kSuccess;
}

// Opens the parent of the target's path (following a final symlink with `follow`).
std::uint32_t parent_of(WasiContext::Impl& w, const Target& t, bool follow, sandbox::Parent& out) {
  int e = follow ? sandbox::open_final(w.resolver, t.dir->host.get(), t.path, out)
                 : sandbox::open_parent(w.resolver, t.dir->host.get(), t.path, out);
  return e == 0 ? kSuccess : from_host_errno(e);
}

std::uint32_t host_call(int r) { return r == 0 ? kSuccess : from_host_errno(errno); }

std::uint32_t path_open(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  if (std::uint32_t e = target(w, g, arg32(a, 0), right::kPathOpen, arg32(a, 2), arg32(a, 3), t)) {
    return e;
  }
  const bool follow = (arg32(a, 1) & kLookupFollow) != 0;
  const std::uint32_t oflags = arg32(a, 4);
  const std::uint64_t base = a[5], inheriting = a[6];
  const std::uint32_t fdflags = arg32(a, 7);
  if ((oflags & ~0xFu) != 0 || (fdflags & ~0x1Fu) != 0) return kInval;
  if ((oflags & kOflagDirectory) != 0 && (oflags & (kOflagCreat | kOflagTrunc)) != 0) {
    return kInval;
  }
  // Creating and truncating are rights of the directory; writing is a right it passes on.
  // Other rights a guest asks for beyond what it may have are dropped, as libc expects.
  if ((oflags & kOflagCreat) != 0 && (t.dir->base & right::kPathCreateFile) == 0) {
    return kNotcapable;
  }
  if ((oflags & kOflagTrunc) != 0 && (t.dir->base & right::kPathFilestatSetSize) == 0) {
    return kNotcapable;
  }
  const bool wants_write = (base & right::kFdWrite) != 0 || (fdflags & kFdflagAppend) != 0;
  if (wants_write && (t.dir->inheriting & right::kFdWrite) == 0) return kNotcapable;
  const std::uint64_t granted = base & t.dir->inheriting;
  const std::uint64_t granted_inheriting = inheriting & t.dir->inheriting;

  int flags = O_NONBLOCK;  // a FIFO planted in a host folder must not hang the open
  const bool write =
      (granted & (right::kFdWrite | right::kFdAllocate | right::kFdFilestatSetSize)) != 0 ||
      (fdflags & kFdflagAppend) != 0;
  const bool read = (granted & (right::kFdRead | right::kFdReaddir)) != 0 || !write;
  if ((oflags & kOflagDirectory) != 0) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  }
  if ((oflags & kOflagCreat) != 0) flags |= O_CREAT;
  if ((oflags & kOflagExcl) != 0) flags |= O_EXCL;
  if ((oflags & kOflagTrunc) != 0) flags |= O_TRUNC;
  if ((fdflags & kFdflagAppend) != 0) flags |= O_APPEND;
  if ((fdflags & kFdflagDsync) != 0) flags |= O_DSYNC;
  if ((fdflags & (kFdflagSync | kFdflagRsync)) != 0) flags |= O_SYNC;

  int fd = sandbox::open_beneath(w.resolver, t.dir->host.get(), t.path, flags, 0666, follow);
  if (fd < 0) return from_host_errno(-fd);
  sandbox::UniqueFd host(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return from_host_errno(errno);
  Descriptor d;
  if (S_ISDIR(st.st_mode)) {
    d.kind = FdKind::kDirectory;
    d.base = granted & right::kDirReadWrite;
  } else if (S_ISREG(st.st_mode)) {
    d.kind = FdKind::kFile;
    d.base = granted & right::kFileReadWrite;
  } else {
    return kAcces;  // devices, FIFOs and sockets are not part of the sandbox
  }
  d.inheriting = granted_inheriting;
  if ((fdflags & kFdflagNonblock) == 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return from_host_errno(errno);
  }
  d.host = std::move(host);
  std::uint32_t slot = 0;
  if (!w.insert(std::move(d), slot)) return kMfile;
  return g.put32(arg32(a, 8), slot) ? kSuccess : kFault;
}

std::uint32_t path_create_directory(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathCreateDirectory, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  if (std::uint32_t e = parent_of(w, t, false, p)) return e;
  if (p.name == ".") return kExist;
  return host_call(::mkdirat(p.dir.get(), p.name.c_str(), 0777));
}

std::uint32_t path_remove_directory(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathRemoveDirectory, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  if (std::uint32_t e = parent_of(w, t, false, p)) return e;
  if (p.name == ".") return kInval;
  return host_call(::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR));
}

std::uint32_t path_unlink_file(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathUnlinkFile, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  if (std::uint32_t e = parent_of(w, t, false, p)) return e;
  if (p.name == ".") return kIsdir;
  if (p.trailing_slash) {
    struct stat st {};
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return from_host_errno(errno);
    }
    return S_ISDIR(st.st_mode) ? kIsdir : kNotdir;
  }
  return host_call(::unlinkat(p.dir.get(), p.name.c_str(), 0));
}

std::uint32_t path_filestat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathFilestatGet, arg32(a, 2), arg32(a, 3), t)) {
    return e;
  }
  if (std::uint32_t e = parent_of(w, t, (arg32(a, 1) & kLookupFollow) != 0, p)) return e;
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return from_host_errno(errno);
  }
  if (p.trailing_slash && !S_ISDIR(st.st_mode)) return kNotdir;
  return put_filestat(g, arg32(a, 4), st) ? kSuccess : kFault;
}

std::uint32_t path_filestat_set_times(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathFilestatSetTimes, arg32(a, 2), arg32(a, 3), t)) {
    return e;
  }
  timespec times[2];
  if (std::uint32_t bad = times_from(a[4], a[5], arg32(a, 6), times)) return bad;
  if (std::uint32_t e = parent_of(w, t, (arg32(a, 1) & kLookupFollow) != 0, p)) return e;
  return host_call(::utimensat(p.dir.get(), p.name.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

std::uint32_t path_rename(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target from, to;
  sandbox::Parent pf, pt;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathRenameSource, arg32(a, 1), arg32(a, 2), from)) {
    return e;
  }
  if (std::uint32_t e =
          target(w, g, arg32(a, 3), right::kPathRenameTarget, arg32(a, 4), arg32(a, 5), to)) {
    return e;
  }
  if (std::uint32_t e = parent_of(w, from, false, pf)) return e;
  if (std::uint32_t e = parent_of(w, to, false, pt)) return e;
  if (pf.name == "." || pt.name == ".") return kBusy;
  return host_call(::renameat(pf.dir.get(), pf.name.c_str(), pt.dir.get(), pt.name.c_str()));
}

// A symlink is made only when its target, read from where it is made, stays inside: no
// absolute targets and no climbing above the preopen, even though lookups would refuse them.
std::uint32_t path_symlink(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  std::optional<std::string> link_target = g.text(arg32(a, 0), arg32(a, 1));
  if (!link_target) return kFault;
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 2), right::kPathSymlink, arg32(a, 3), arg32(a, 4), t)) {
    return e;
  }
  if (link_target->find('\0') != std::string::npos) return kInval;
  if (!sandbox::symlink_stays_inside(t.path, *link_target)) return kNotcapable;
  if (std::uint32_t e = parent_of(w, t, false, p)) return e;
  if (p.name == ".") return kExist;
  return host_call(::symlinkat(link_target->c_str(), p.dir.get(), p.name.c_str()));
}

std::uint32_t path_readlink(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathReadlink, arg32(a, 1), arg32(a, 2), t)) {
    return e;
  }
  const std::uint32_t buf = arg32(a, 3), len = arg32(a, 4);
  if (!g.ok(buf, len)) return kFault;
  if (std::uint32_t e = parent_of(w, t, false, p)) return e;
  char link[4096];
  ssize_t n = ::readlinkat(p.dir.get(), p.name.c_str(), link, sizeof link);
  if (n < 0) return from_host_errno(errno);
  const auto copied = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), len);
  std::memcpy(g.at(buf), link, copied);
  return g.put32(arg32(a, 5), static_cast<std::uint32_t>(copied)) ? kSuccess : kFault;
}

std::uint32_t path_link(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target from, to;
  sandbox::Parent pf, pt;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathLinkSource, arg32(a, 2), arg32(a, 3), from)) {
    return e;
  }
  if (std::uint32_t e =
          target(w, g, arg32(a, 4), right::kPathLinkTarget, arg32(a, 5), arg32(a, 6), to)) {
    return e;
  }
  // Following is done here, beneath the preopen; the host call itself never follows.
  if (std::uint32_t e = parent_of(w, from, (arg32(a, 1) & kLookupFollow) != 0, pf)) return e;
  if (std::uint32_t e = parent_of(w, to, false, pt)) return e;
  if (pt.name == ".") return kExist;
  return host_call(::linkat(pf.dir.get(), pf.name.c_str(), pt.dir.get(), pt.name.c_str(), 0));
}

}  // namespace

const std::vector<CallDef>& path_calls() {
  using V = ValType;
  static const std::vector<CallDef> table = {
      {"path_open",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI64, V::kI64, V::kI32, V::kI32},
       path_open},
      {"path_create_directory", {V::kI32, V::kI32, V::kI32}, path_create_directory},
      {"path_remove_directory", {V::kI32, V::kI32, V::kI32}, path_remove_directory},
      {"path_unlink_file", {V::kI32, V::kI32, V::kI32}, path_unlink_file},
      {"path_filestat_get", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, path_filestat_get},
      {"path_filestat_set_times",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI64, V::kI64, V::kI32},
       path_filestat_set_times},
      {"path_rename", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, path_rename},
      {"path_symlink", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, path_symlink},
      {"path_readlink", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, path_readlink},
      {"path_link", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, path_link},
  };
  return table;
}

}  // namespace velloquin::wasm::wasi
