// Confined lookups: openat2(RESOLVE_BENEATH) where the kernel has it, else a walk that opens one
// component at a time with O_NOFOLLOW and resolves symlinks and ".." itself.
#include "wasm/wasi/sandbox.hpp"

#include <cerrno>
#include <cstdint>
#include <deque>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velloquin::wasm::wasi::sandbox {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kMaxSymlinks = 40;  // what Linux allows in one lookup
constexpr std::size_t kLinkBuffer = 4096;

std::deque<std::string> split(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The target of the symlink `name` in `dir`, or an errno (EINVAL: not a symlink).
int read_link(int dir, const std::string& name, std::string& target) {
  char buf[kLinkBuffer];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) == sizeof buf) return ENAMETOOLONG;
  target.assign(buf, static_cast<std::size_t>(n));
  return 0;
}

// Puts the components of the symlink `name` in `dir` in front of the rest of the walk.
int splice_link(int dir, const std::string& name, std::deque<std::string>& parts, int& links) {
  std::string target;
  if (int e = read_link(dir, name, target)) return e;
  if (++links > kMaxSymlinks) return ELOOP;
  if (target.empty()) return ENOENT;
  if (target.front() == '/') return EXDEV;
  std::deque<std::string> head = split(target);
  parts.insert(parts.begin(), head.begin(), head.end());
  if (parts.empty()) parts.emplace_back(".");
  return 0;
}

int open_with_openat2(int dir, const std::string& path, int flags, unsigned mode,
                      bool follow_last) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW));
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel answers EAGAIN when a rename elsewhere races a ".." step; a retry sees the
  // settled tree. A tree kept in motion on purpose gets EAGAIN back in the end.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
    return -errno;
  }
}

// Every directory the walk holds stays open, so ".." is a step back on this stack rather than
// a lookup the host could redirect; symlinks are read and walked by the same rules.
int open_componentwise(int root, std::string_view path, int flags, unsigned mode,
                       bool follow_last) {
  std::deque<std::string> parts = split(path);
  if (parts.empty()) parts.emplace_back(".");
  std::vector<UniqueFd> held;
  int links = 0;
  auto current = [&] { return held.empty() ? root : held.back().get(); };
  while (true) {
    std::string comp = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    if (comp == "." || comp == "..") {
      if (comp == "..") {
        if (held.empty()) return -EXDEV;
        held.pop_back();
      }
      if (!last) continue;
      int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
      return fd >= 0 ? fd : -errno;
    }
    if (!last) {
      int fd = ::openat(current(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -errno;
      UniqueFd step(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return -errno;
      if (S_ISLNK(st.st_mode)) {
        if (int e = splice_link(current(), comp, parts, links)) return -e;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
      held.push_back(std::move(step));
      continue;
    }
    int fd = ::openat(current(), comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int failure = fd >= 0 ? 0 : errno;
    if (fd >= 0) {
      if ((flags & O_PATH) == 0 || !follow_last) return fd;
      // O_PATH with O_NOFOLLOW opens a symlink itself instead of failing: follow it here.
      struct stat st {};
      UniqueFd opened(fd);
      if (::fstat(fd, &st) != 0) return -errno;
      if (!S_ISLNK(st.st_mode)) return opened.release();
    } else if (!follow_last || (failure != ELOOP && failure != ENOTDIR)) {
      return -failure;
    }
    int e = splice_link(current(), comp, parts, links);
    if (e == EINVAL) return -failure;  // not a symlink after all: the open's own answer
    if (e != 0) return -e;
  }
}

}  // namespace

Resolver kernel_resolver() {
  static const Resolver probed = [] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return Resolver::kOpenat2;
    }
    // Old kernels answer ENOSYS; some seccomp filters answer EPERM for calls they don't know.
    return errno == ENOSYS || errno == EPERM ? Resolver::kComponentwise : Resolver::kOpenat2;
  }();
  return probed;
}

int open_beneath(Resolver resolver, int dir, std::string_view path, int flags, unsigned mode,
                 bool follow_last) {
  if (path.empty()) return -ENOENT;
  if (path.front() == '/') return -EXDEV;
  if (path.find('\0') != std::string_view::npos) return -EINVAL;
  if (resolver == Resolver::kOpenat2) {
    return open_with_openat2(dir, std::string(path), flags, mode, follow_last);
  }
  if (path.back() == '/') {
    // The walk drops empty components, so keep "name/" meaning "a directory called name",
    // reached through a final symlink as the kernel does.
    if ((flags & O_CREAT) != 0) return -EISDIR;
    flags |= O_DIRECTORY;
    follow_last = true;
  }
  return open_componentwise(dir, path, flags, mode, follow_last);
}

int open_parent(Resolver resolver, int dir, std::string_view path, Parent& out) {
  if (path.empty()) return ENOENT;
  if (path.front() == '/') return EXDEV;
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  bool trailing = false;
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
    trailing = true;
  }
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view prefix = slash == std::string_view::npos ? "." : path.substr(0, slash + 1);
  if (name == "." || name == "..") {
    prefix = path;
    name = ".";
  }
  int fd = open_beneath(resolver, dir, prefix, O_PATH | O_DIRECTORY, 0, true);
  if (fd < 0) return -fd;
  out.dir = UniqueFd(fd);
  out.name = std::string(name);
  out.trailing_slash = trailing;
  return 0;
}

int open_final(Resolver resolver, int dir, std::string_view path, Parent& out) {
  std::string current(path);
  for (int links = 0;; ++links) {
    Parent p;
    if (int e = open_parent(resolver, dir, current, p)) return e;
    std::string target;
    if (read_link(p.dir.get(), p.name, target) != 0) {
      out = std::move(p);  // not a symlink, or absent: the caller's own call says which
      return 0;
    }
    if (links >= kMaxSymlinks) return ELOOP;
    if (target.empty()) return ENOENT;
    if (target.front() == '/') return EXDEV;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    // The target replaces the link's name in the path: it is read from the link's folder.
    const std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) {
      current = target;
    } else {
      current.resize(slash + 1);
      current += target;
    }
  }
}

bool symlink_target_confined(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  for (const std::string& c : split(target)) {
    if (c == "..") return false;
  }
  return true;
}

namespace {

constexpr std::size_t kMaxCheckedDepth = 128;  // folders held open at once while checking a tree

// 0 when the symlink `name` in `dir` is confined, EXDEV when not, or an errno.
int check_link(int dir, const char* name) {
  std::string target;
  if (int e = read_link(dir, name, target)) return e == EINVAL ? 0 : e;
  return symlink_target_confined(target) ? 0 : EXDEV;
}

// Walks the tree under the folder `top` (owned), holding one open folder per level.
int check_tree(int top) {
  std::vector<DIR*> stack;
  auto close_all = [&] {
    for (DIR* d : stack) ::closedir(d);
  };
  DIR* first = ::fdopendir(top);
  if (first == nullptr) {
    int e = errno;
    ::close(top);
    return e;
  }
  stack.push_back(first);
  while (!stack.empty()) {
    DIR* d = stack.back();
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) {
        int e = errno;
        close_all();
        return e;
      }
      ::closedir(d);
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      if (int e = check_link(::dirfd(d), entry->d_name)) {
        close_all();
        return e;
      }
    } else if (type == DT_DIR) {
      if (stack.size() >= kMaxCheckedDepth) {
        close_all();
        return EXDEV;
      }
      int fd = ::openat(::dirfd(d), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        close_all();
        return e;
      }
      DIR* sub = ::fdopendir(fd);
      if (sub == nullptr) {
        int e = errno;
        ::close(fd);
        close_all();
        return e;
      }
      stack.push_back(sub);
    }
  }
  return 0;
}

}  // namespace

int check_movable(int dir, const std::string& name, bool look_inside) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return check_link(dir, name.c_str());
  if (!S_ISDIR(st.st_mode) || !look_inside) return 0;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  return check_tree(fd);
}

}  // namespace velloquin::wasm::wasi::sandbox
