// Opening files that a task controls without following its links: the daemon reads a task's
// output with its own rights, so a symlink, device or FIFO planted there must never lead it to
// a host file or block it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velloquin::platform {

// An owned file descriptor, closed when dropped. On Windows it is a C runtime descriptor over the
// file's handle (the handle goes with it).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `root`/`relative` for reading. `root` itself is trusted and resolved normally; below it
// no component may be a symbolic link and none may be "..", and the last one must be a regular
// file (a FIFO is opened without waiting for a writer and then refused). Errors name what was
// found, e.g. "outputs/out.txt is a symbolic link, not a regular file".
base::Result<OpenedFile> open_regular_beneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relative);

// Opens the daemon's own file `path` for reading, with its size.
base::Result<OpenedFile> open_for_reading(const std::filesystem::path& path);

// Creates `path` for reading and writing, emptied when it exists. A link at `path` is refused,
// never followed.
base::Result<UniqueFd> create_for_writing(const std::filesystem::path& path);

// Cuts the file to `size` bytes.
base::Result<void> truncate_file(int fd, std::uint64_t size);

// Deletes `path` and everything below it without following links: a link (or a Windows
// junction) is removed itself, never what it points to, so a task cannot aim the daemon's
// clean-up at host files. Entries a task made read-only are deleted too. Returns how many
// entries went; a missing `path` is 0. The error names the first entry that stayed.
base::Result<std::uint64_t> remove_tree(const std::filesystem::path& path);

// What the file at `path` itself is (a link is not followed).
struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t links = 0;  // names the file has; more than one: it is also linked elsewhere
  std::chrono::nanoseconds modified{0};  // since 1970; only its order is meant to be used
};
// The facts of a regular file; nullopt for anything else (a link, a folder) or when unreadable.
std::optional<FileFacts> regular_file_facts(const std::filesystem::path& path);

// Makes the folder `path` when it is missing (owner-only access; missing parents as usual) and
// checks that it is the daemon's own: a folder, not a link to one, owned by the daemon's user and
// writable by nobody else (a group that is the user's own private group excepted). Anything else
// could be emptied, filled or watched by another user. On Windows: a folder, not a reparse
// point. The error says what was found and what to do.
base::Result<void> ensure_private_dir(const std::filesystem::path& path);

// What the disk gives the tree at `dir`: the allocated blocks of every file and folder in it
// (a file reached by several names counted once; a file preallocated beyond its size counted
// in full; a sparse one only for what it holds). Links are not followed. A folder its owner
// made unreadable is given back the owner's rights (the daemon is that owner) and counted.
std::uint64_t allocated_bytes(const std::filesystem::path& dir);

// The allocated bytes of files that the processes `pids` still hold open after their last name
// was removed (such a file keeps its blocks until it is closed). Each file once.
std::uint64_t unlinked_open_bytes(const std::vector<int>& pids);

// Raises this process's soft limit on open descriptors to its hard limit (a daemon serving
// many tasks and connections needs more than the usual 1,024); returns the limit now in force,
// or nullopt where the system has no such limit.
std::optional<std::uint64_t> raise_descriptor_limit();

// Reads up to `size` bytes at `offset`, retrying short and interrupted reads; returns how many
// bytes were read (fewer only at the end of the file).
base::Result<std::size_t> read_at(int fd, std::uint64_t offset, char* data, std::size_t size);

// Writes all of `data` at `offset`, retrying short and interrupted writes. The error keeps the
// system's code; a full disk is std::errc::no_space_on_device everywhere (on Windows
// ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL, their number kept in the message).
base::Result<void> write_at(int fd, std::uint64_t offset, std::string_view data);

// True where host paths start with a drive and use backslashes (a container runtime then wants
// them converted before it takes one as a mount source).
bool host_paths_have_drives();

// Bytes available to an unprivileged writer on the file system holding `path`, if known.
base::Result<std::uint64_t> free_bytes(const std::filesystem::path& path);

}  // namespace velloquin::platform
