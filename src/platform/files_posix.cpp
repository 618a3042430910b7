// File opening without following links, on POSIX: every component below the trusted root is
// opened relative to its parent's descriptor with O_NOFOLLOW, so a link swapped in between two
// steps is refused rather than followed.
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace velloquin::platform {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// Symbolic links are tested first. The text completes messages such as "outputs/x is a FIFO, not a
// regular file".
const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "of an unknown type";
}

// For example, shown "outputs/dir" with a directory's mode and wanted "a regular file" gives
// "outputs/dir is a directory, not a regular file", with code invalid_argument.
Error wrong_kind(const std::string& shown, mode_t mode, const char* wanted) {
  return Error(shown + " is " + kind_of(mode) + ", not " + wanted,
               std::make_error_code(std::errc::invalid_argument));
}

// Why `name` in `dir` could not be opened as `wanted`: its own type when it has the wrong one,
// otherwise the system's error.
Error explain(int dir, const std::string& name, const std::string& shown, int err,
              const char* wanted) {
  struct stat st {};
  // The entry is looked at without following a link. If even that look fails, the open's own error
  // is reported instead.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only the exact text "a directory" selects the folder check; any other wanted text means a
    // regular file.
    const bool right =
        std::string_view(wanted) == "a directory" ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!right) return wrong_kind(shown, st.st_mode, wanted);
  }
  // The open's errno arrives as `err` because the fstatat call above may have overwritten errno.
  return base::errno_error("failed to open " + shown, err);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self-check, moving into itself would close the descriptor and then take back that
  // closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Components are checked as text first, then opened one at a time relative to the previous
// directory's descriptor. The last one is looked at, opened and checked again on its descriptor.
Result<OpenedFile> open_regular_beneath(const fs::path& root, const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string text = part.string();
    // An empty element comes from a trailing separator, so it adds no component.
    if (text.empty()) continue;  // a trailing separator
    // An absolute relative path yields "/" (or a root name) as a component, so "/etc/x" is refused
    // here just like "outputs/../../host.txt" is at "..".
    if (part.is_absolute() || text == "/" || text == "." || text == "..") {
      // Built in steps: GCC 12 warns falsely about "literal" + std::string&& in release builds.
      std::string message = "'";
      message += relative.string();
      message += "' is not a plain path below ";
      message += root.string();
      return Error(message);
    }
    parts.push_back(text);
  }
  if (parts.empty()) return Error("no file named below " + root.string());

  // The root is trusted, so its own links are followed. O_PATH suffices because it serves only as
  // the base for openat.
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::errno_error("failed to open " + root.string(), errno);
  std::string shown;
  // All parts except the last must be directories. `shown` accumulates the relative name for
  // messages, e.g. "outputs" then "outputs/real.txt".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown += (shown.empty() ? "" : "/") + parts[i];
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A regular file in the middle fails with ENOTDIR. explain turns that into "outputs/real.txt
    // is a regular file, not a directory"; a link becomes "is a symbolic link, not a directory".
    if (!next) return explain(dir.get(), parts[i], shown, errno, "a directory");
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing; O_DIRECTORY refuses it,
    // and this check keeps that true whatever the kernel does.
    struct stat st {};
    if (::fstat(next.get(), &st) != 0)
      return base::errno_error("failed to inspect " + shown, errno);
    if (!S_ISDIR(st.st_mode)) return wrong_kind(shown, st.st_mode, "a directory");
    // The move closes the parent's descriptor, so only one directory descriptor is held at any
    // step.
    dir = std::move(next);
  }
  const std::string& name = parts.back();
  shown += (shown.empty() ? "" : "/") + name;

  // Look before opening, so a device is refused without being opened at all; the type is
  // checked again on the descriptor, which is what is read.
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::errno_error("failed to open " + shown, errno);
  }
  // Devices, sockets, FIFOs and links stop here, before any open that could block or touch
  // hardware.
  if (!S_ISREG(st.st_mode)) return wrong_kind(shown, st.st_mode, "a regular file");
  // Non-blocking: a FIFO swapped in after the look opens at once instead of waiting for a
  // writer, and is then refused below.
  UniqueFd file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // If a link was swapped in after the look, O_NOFOLLOW makes this open fail, and explain then
  // names the link.
  if (!file) return explain(dir.get(), name, shown, errno, "a regular file");
  if (::fstat(file.get(), &st) != 0) return base::errno_error("failed to inspect " + shown, errno);
  if (!S_ISREG(st.st_mode)) return wrong_kind(shown, st.st_mode, "a regular file");
  OpenedFile out;
  out.fd = std::move(file);
  // The size comes from the descriptor's own fstat, the one that is read, not from the earlier
  // look by name.
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<OpenedFile> open_for_reading(const fs::path& path) {
  // Links are followed here, since the path belongs to the daemon and not to a task.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::errno_error("failed to open " + path.string(), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::errno_error("failed to inspect " + path.string(), errno);
  OpenedFile out;
  out.fd = std::move(fd);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<UniqueFd> create_for_writing(const fs::path& path) {
  // O_NOFOLLOW refuses a link only as the last component; parent folders are followed. 0644 is
  // further reduced by the umask.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return base::errno_error("failed to create " + path.string(), errno);
  return fd;
}

Result<void> truncate_file(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return base::errno_error("failed to truncate", errno);
  return {};
}

namespace {

// Gives the owner back the right to list and change every real folder below `path` (a task
// may have taken it away); links are not followed.
void make_removable(const fs::path& path) {
  // A task may have removed the owner's read right, in which case this read-only open fails.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // Without the right to read it, a folder opens only for its mode to be changed.
    UniqueFd bare(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!bare) return;
    struct stat st {};
    if (::fstat(bare.get(), &st) != 0) return;
    // On Linux, fchmod refuses an O_PATH descriptor. chmod through the descriptor's /proc entry
    // changes the very folder held open, even if its name has since been swapped.
    const std::string self = "/proc/self/fd/" + std::to_string(bare.get());
    // All existing mode bits, including setuid, setgid and sticky, are kept; only the owner's
    // read, write and search rights are added.
    if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return;
    dir = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
  } else {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return;
    // The mode is changed only when some owner right is missing.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(dir.get(), (st.st_mode & 07777) | S_IRWXU);
  }
  std::error_code ec;
  // symlink_status keeps a link to a folder from being entered. Any listing error simply ends the
  // walk of that folder.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) make_removable(it->path());
  }
}

}  // namespace

Result<std::uint64_t> remove_tree(const fs::path& path) {
  std::error_code ec;
  // The fast path: on success, the count is returned as is. A missing path also succeeds, with 0.
  if (const auto n = fs::remove_all(path, ec); !ec) return static_cast<std::uint64_t>(n);
  // What went in the first attempt is not counted: callers want to know whether it all went.
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory) make_removable(path);
  const auto n = fs::remove_all(path, ec);
  // The error names the path that stayed, wrapping the system's message and code.
  if (ec) return Error(ec.message(), ec).wrap("failed to remove " + path.string());
  return static_cast<std::uint64_t>(n);
}

std::optional<FileFacts> regular_file_facts(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself, so a link never passes the S_ISREG test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  // The whole seconds and the nanosecond part are added into a single count from the 1970 epoch.
  facts.modified =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return facts;
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, char* data, std::size_t size) {
  std::size_t done = 0;
  // A result of 0 means end of file, which ends the loop early with a short count. EINTR retries
  // the same offset.
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The generic category maps errno values onto std::errc, which keeps the codes portable.
      const std::error_code ec(errno, std::generic_category());
      return Error(ec.message(), ec);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> write_at(int fd, std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A partial write advances `done`, and the next pwrite continues at `offset + done`.
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      return Error(ec.message(), ec);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::uint64_t> free_bytes(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    const std::error_code ec(errno, std::generic_category());
    return Error(ec.message(), ec);
  }
  // Blocks free for unprivileged users times the fragment size: for example, 1,000 blocks of 4,096
  // bytes give 4,096,000.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool host_paths_have_drives() { return false; }

namespace {

// Device and inode together identify one file under every name it has; the ordering lets std::set
// keep each one once.
struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const InodeKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::uint64_t blocks_of(const struct stat& st) {
  // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks are 4,096
  // bytes.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Opens the folder `name` in `parent` without following a link; a folder without the owner's
// read and search rights gets them back first.
UniqueFd open_subfolder(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Only a missing right (EACCES) is repaired. A link fails with ELOOP or ENOTDIR and comes back
  // invalid.
  if (fd || errno != EACCES) return fd;
  UniqueFd bare(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bare) return bare;
  struct stat st {};
  // Only folders owned by the daemon's effective user have their rights changed; any other gives
  // an invalid descriptor.
  if (::fstat(bare.get(), &st) != 0 || st.st_uid != ::geteuid()) return UniqueFd();
  const std::string self = "/proc/self/fd/" + std::to_string(bare.get());
  if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return UniqueFd();
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// A depth-first walk over a stack of folder descriptors. Each entry is examined with fstatat
// relative to its folder's descriptor, so a renamed parent cannot redirect the walk. `seen` counts
// each inode once, the root included.
std::uint64_t allocated_bytes(const fs::path& dir) {
  std::set<InodeKey> seen;
  std::uint64_t total = 0;
  UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return 0;
  std::vector<UniqueFd> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    UniqueFd folder = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    // A folder's own blocks are added when it is popped, provided it was not seen before.
    if (::fstat(folder.get(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second) {
      total += blocks_of(st);
    }
    // The listing gets a descriptor of its own; `folder` stays for the lookups below.
    const int listing = ::dup(folder.get());
    if (listing < 0) continue;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      ::close(listing);
      continue;
    }
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // A subfolder that opens is counted when it is popped. One that cannot be opened is still
        // counted from the facts fstatat already gave.
        if (UniqueFd sub = open_subfolder(folder.get(), entry->d_name)) {
          pending.push_back(std::move(sub));
        } else if (seen.insert({st.st_dev, st.st_ino}).second) {
          total += blocks_of(st);
        }
      } else if (seen.insert({st.st_dev, st.st_ino}).second) {
        total += blocks_of(st);
      }
    }
    ::closedir(d);
  }
  return total;
}

std::uint64_t unlinked_open_bytes(const std::vector<int>& pids) {
  std::set<InodeKey> seen;
  std::uint64_t total = 0;
  for (const int pid : pids) {
    // Each entry in the process's fd folder is a link to an open file. The kernel appends "
    // (deleted)" to its target once the file's last name is gone.
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // An unreadable fd folder, for example of a process that has exited, is skipped silently.
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (link_ec || !target.ends_with(" (deleted)")) continue;
      struct stat st {};
      // stat through the descriptor's link reaches the open file itself, name or not.
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A zero link count confirms the file really has no name left, since a live file could
      // itself be named "x (deleted)".
      if (st.st_nlink == 0 && seen.insert({st.st_dev, st.st_ino}).second) total += blocks_of(st);
    }
  }
  return total;
}

std::optional<std::uint64_t> raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old limit is kept and reported as the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

Result<void> ensure_private_dir(const fs::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  // lstat is used so that a link at `path` counts as existing and is judged below, never followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::errno_error("failed to inspect " + shown, errno);
    std::error_code ec;
    // Missing parents get the default modes; only the last folder is made with 0700.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message(), ec).wrap("failed to create directory " + shown);
    // EEXIST is accepted because another process may have made it after the lstat. The checks
    // below still apply to whatever is there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::errno_error("failed to create directory " + shown, errno);
    }
  }
  // O_NOFOLLOW makes a link fail to open here instead of opening the folder it points to.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    // A non-folder such as a link is named by kind, e.g. "x is a symbolic link, not a folder: …";
    // any other failure reports the open's errno.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Error(shown + " is " + kind_of(st.st_mode) +
                       ", not a folder: the daemon uses only real folders of its own",
                   std::make_error_code(std::errc::not_a_directory));
    }
    return base::errno_error("failed to open " + shown, err);
  }
  // Owner and mode are read from the open descriptor, the same folder that the checks judged.
  if (::fstat(dir.get(), &st) != 0) return base::errno_error("failed to inspect " + shown, errno);
  if (st.st_uid != ::geteuid()) {
    return Error(shown + " belongs to another user (uid " + std::to_string(st.st_uid) +
                     "); the daemon uses only folders of its own user (uid " +
                     std::to_string(::geteuid()) + ")",
                 std::make_error_code(std::errc::permission_denied));
  }
  // Group write is allowed only when the folder's group is the daemon's effective group. For
  // example, 0770 with that group passes, while 0757 fails on other users' write.
  const bool others_write =
      (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
  if (others_write) {
    char mode[8];
    // The permission bits are printed as four octal digits, e.g. "0777", which matches what chmod
    // takes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error(shown + " can be written by other users (mode " + mode +
                     "); make it writable by its owner only (chmod go-w)",
                 std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

}  // namespace velloquin::platform
