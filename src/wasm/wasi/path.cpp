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

bool ends_in_slash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// A path ending in '/' names a directory, as on Linux: noent when nothing is there, notdir when
// something else is (a symlink too: callers that follow have followed it already).
std::uint32_t directory_only(const sandbox::Parent& p) {
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return from_host_errno(errno);
  }
  return S_ISDIR(st.st_mode) ? kSuccess : kNotdir;
}

// A new name ending in '/' (for a link) can never be made: exist when something is there
// already, noent otherwise.
std::uint32_t new_name_with_slash(const sandbox::Parent& p) {
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return kExist;
  return from_host_errno(errno);
}

// Opens as path_open asks, creating only where nothing is yet, so that a name the open adds is
// known and charged to the disk budget (and refused, nospc, when the budget has no room for
// it). Returns the descriptor or -errno.
int open_charging_new_name(WasiContext::Impl& w, int dir, const std::string& path, int flags,
                           bool follow) {
  if ((flags & O_CREAT) == 0 || !w.disk_left) {
    return sandbox::open_beneath(w.resolver, dir, path, flags, 0666, follow);
  }
  const bool exclusive = (flags & O_EXCL) != 0;
  if (!exclusive) {
    const int fd = sandbox::open_beneath(w.resolver, dir, path, flags & ~O_CREAT, 0, follow);
    if (fd != -ENOENT) return fd;  // there already (or refused): no new name
  }
  if (!w.room_for_name()) {
    if (exclusive) {
      sandbox::UniqueFd there(sandbox::open_beneath(w.resolver, dir, path, O_PATH, 0, false));
      if (there.valid()) return -EEXIST;
    }
    return -ENOSPC;
  }
  int fd = sandbox::open_beneath(w.resolver, dir, path, flags | O_EXCL, 0666, follow);
  if (fd == -EEXIST && !exclusive) {
    // Something is at the name after all: a symlink to follow to a new file, or an entry made
    // meanwhile. The host decides; what it may have made is charged.
    fd = sandbox::open_beneath(w.resolver, dir, path, flags, 0666, follow);
  }
  if (fd >= 0) w.names_changed(1);
  return fd;
}

bool same_directory(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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
  const bool follow = plan.follow;
  const bool write = plan.write;
  int flags = O_NONBLOCK;  // a FIFO planted in a host folder must not hang the open
  if (plan.directory) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= write ? (plan.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  }
  if (plan.create) flags |= O_CREAT;
  if (plan.exclusive) flags |= O_EXCL;
  if (plan.truncate) flags |= O_TRUNC;
  if ((plan.fdflags & fdflag::kAppend) != 0) flags |= O_APPEND;
  if ((plan.fdflags & fdflag::kDsync) != 0) flags |= O_DSYNC;
  if ((plan.fdflags & (fdflag::kSync | fdflag::kRsync)) != 0) flags |= O_SYNC;

  // Truncating gives the file's bytes back to the disk budget: note what is there first.
  struct stat before {};
  bool truncating = false;
  if ((flags & O_TRUNC) != 0 && w.disk_left) {
    sandbox::UniqueFd old(
        sandbox::open_beneath(w.resolver, t.dir->host.get(), t.path, O_PATH, 0, follow));
    truncating = old.valid() && ::fstat(old.get(), &before) == 0 && S_ISREG(before.st_mode);
  }
  int fd = open_charging_new_name(w, t.dir->host.get(), t.path, flags, follow);
  if (fd < 0) return from_host_errno(-fd);
  sandbox::UniqueFd host(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return from_host_errno(errno);
  if (truncating && st.st_dev == before.st_dev && st.st_ino == before.st_ino) {
    w.resized(before.st_size, st.st_size);
  }
  Descriptor d;
  if (S_ISDIR(st.st_mode)) {
    if (write) return kIsdir;  // as the host answers opening a directory for writing
    d.kind = FdKind::kDirectory;
    d.base = plan.granted & right::kDirReadWrite;
  } else if (S_ISREG(st.st_mode)) {
    d.kind = FdKind::kFile;
    d.base = plan.granted & right::kFileReadWrite;
  } else {
    return kAcces;  // devices, FIFOs and sockets are not part of the sandbox
  }
  d.inheriting = plan.granted_inheriting;
  if ((plan.fdflags & fdflag::kNonblock) == 0) {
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
  if (!w.room_for_name()) {
    struct stat st {};
    return ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? kExist : kNospc;
  }
  if (::mkdirat(p.dir.get(), p.name.c_str(), 0777) != 0) return from_host_errno(errno);
  w.names_changed(1);
  return kSuccess;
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
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) return from_host_errno(errno);
  w.names_changed(-1);
  return kSuccess;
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
  const std::int64_t freed = w.freed_by_removing(p.dir.get(), p.name);
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) return from_host_errno(errno);
  w.resized(freed, 0);
  w.names_changed(-1);
  return kSuccess;
}

std::uint32_t path_filestat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Guest g(c);
  Target t;
  sandbox::Parent p;
  if (std::uint32_t e =
          target(w, g, arg32(a, 0), right::kPathFilestatGet, arg32(a, 2), arg32(a, 3), t)) {
    return e;
  }
  const bool slash = ends_in_slash(t.path);
  if (std::uint32_t e = parent_of(w, t, (arg32(a, 1) & kLookupFollow) != 0 || slash, p)) return e;
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return from_host_errno(errno);
  }
  if (slash && !S_ISDIR(st.st_mode)) return kNotdir;
  return put_filestat(g, arg32(a, 4), file_stat(st)) ? kSuccess : kFault;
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
  const bool slash = ends_in_slash(t.path);
  if (std::uint32_t e = parent_of(w, t, (arg32(a, 1) & kLookupFollow) != 0 || slash, p)) return e;
  if (slash) {
    if (std::uint32_t e = directory_only(p)) return e;
  }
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
  // A trailing slash on either name: only a directory moves, and only onto a directory or
  // nothing; the host call sees the names without it.
  if (pf.trailing_slash || pt.trailing_slash) {
    if (std::uint32_t e = directory_only(pf)) return e;
    struct stat st {};
    if (::fstatat(pt.dir.get(), pt.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      return kNotdir;
    }
  }
  // A link that would lead out from elsewhere stays where it is; within one folder nothing
  // lands at another level, so only moves between folders look inside directories.
  const bool elsewhere = !same_directory(pf.dir.get(), pt.dir.get());
  if (int e = sandbox::check_movable(pf.dir.get(), pf.name, elsewhere)) return from_host_errno(e);
  // A file replaced by the move gives its bytes back (not when both names are one file: then
  // nothing moves).
  // An entry replaced by the move gives its name back too.
  struct stat src {};
  struct stat dst {};
  std::int64_t freed = 0;
  bool replaces = false;
  if (::fstatat(pf.dir.get(), pf.name.c_str(), &src, AT_SYMLINK_NOFOLLOW) == 0) {
    const bool there = ::fstatat(pt.dir.get(), pt.name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    const bool same = there && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
    replaces = there && !same;
    if (!same) freed = w.freed_by_removing(pt.dir.get(), pt.name);
  }
  if (::renameat(pf.dir.get(), pf.name.c_str(), pt.dir.get(), pt.name.c_str()) != 0) {
    return from_host_errno(errno);
  }
  w.resized(freed, 0);
  if (replaces) w.names_changed(-1);
  return kSuccess;
}

// A symlink is made only when its target stays beneath the link's own folder wherever the link
// is moved (see symlink_target_confined), even though lookups would refuse anything leading out:
// the host may follow links in the folder after the run.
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
  if (!sandbox::symlink_target_confined(*link_target)) return kNotcapable;
  if (std::uint32_t e = parent_of(w, t, false, p)) return e;
  if (p.name == ".") return kExist;
  if (p.trailing_slash) return new_name_with_slash(p);
  if (!w.room_for_name()) {
    const std::uint32_t e = new_name_with_slash(p);  // exist when taken
    return e == kExist ? kExist : kNospc;
  }
  if (::symlinkat(link_target->c_str(), p.dir.get(), p.name.c_str()) != 0) {
    return from_host_errno(errno);
  }
  w.names_changed(1);
  return kSuccess;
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
  const bool slash = ends_in_slash(t.path);
  if (std::uint32_t e = parent_of(w, t, slash, p)) return e;
  if (slash) {
    // "name/" is what the link leads to, never a link itself.
    std::uint32_t e = directory_only(p);
    return e == kSuccess ? kInval : e;
  }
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
  const bool slash = ends_in_slash(from.path);
  if (std::uint32_t e = parent_of(w, from, (arg32(a, 1) & kLookupFollow) != 0 || slash, pf)) {
    return e;
  }
  if (slash) {
    if (std::uint32_t e = directory_only(pf)) return e;
  }
  if (std::uint32_t e = parent_of(w, to, false, pt)) return e;
  if (pt.name == ".") return kExist;
  if (pt.trailing_slash) return new_name_with_slash(pt);
  // A second name for a symlink is a way to move it: the same rule as rename.
  if (int e = sandbox::check_movable(pf.dir.get(), pf.name, false)) return from_host_errno(e);
  if (!w.room_for_name()) {
    const std::uint32_t e = new_name_with_slash(pt);  // exist when taken
    return e == kExist ? kExist : kNospc;
  }
  if (::linkat(pf.dir.get(), pf.name.c_str(), pt.dir.get(), pt.name.c_str(), 0) != 0) {
    return from_host_errno(errno);
  }
  w.names_changed(1);
  return kSuccess;
}

}  // namespace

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
