// Host-side path resolution that never leaves a directory: the guarantee every WASI path call
// rests on. Errors are host errno values (positive); escapes answer EXDEV.
#pragma once

#include <string>
#include <string_view>

namespace velloquin::wasm::wasi::sandbox {

// An owned host descriptor, closed on destruction.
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
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// How lookups are confined: by the kernel (openat2 with RESOLVE_BENEATH), or by walking one
// component at a time with O_NOFOLLOW where the kernel lacks openat2.
enum class Resolver { kOpenat2, kComponentwise };

// openat2 when the running kernel has it; probed once per process.
Resolver kernel_resolver();

// Opens `path` beneath the directory `dir` with host open `flags` (O_CLOEXEC is added). A
// symlink as the last component is followed only with `follow_last`; symlinks elsewhere are
// followed but must stay beneath `dir`. Absolute paths, ".." above `dir` and symlinks leading
// out fail with EXDEV. Returns the descriptor, or -errno.
int open_beneath(Resolver resolver, int dir, std::string_view path, int flags, unsigned mode,
                 bool follow_last);

// The directory holding the last component of a path, and that component's name. A path that
// ends in "." or ".." (or is empty) names a directory itself: `dir` is then that directory and
// `name` is ".", so *at calls on (dir, name) act on it and never on what lies above.
struct Parent {
  UniqueFd dir;
  std::string name;
  bool trailing_slash = false;  // the path ended in '/': the entry must be a directory
};

// Opens the parent of `path` beneath `dir`. Returns 0 or an errno.
int open_parent(Resolver resolver, int dir, std::string_view path, Parent& out);

// Like open_parent, but when the entry is a symlink, follows it (and any chain of them) while
// staying beneath `dir`, so `out` names the final non-symlink entry. The *at call that uses the
// result must pass AT_SYMLINK_NOFOLLOW: then a symlink swapped in afterwards is acted on itself,
// never followed out. Returns 0 or an errno.
int open_final(Resolver resolver, int dir, std::string_view path, Parent& out);

// Whether a symlink with `target` stays beneath its own folder wherever it lies: relative, not
// empty, and without ".." components. Counting levels is not enough: a ".." after a component
// that is (or later becomes) a symlink climbs from where that link leads (through a link to "."
// it climbs above the link's folder), and a rename or a hard link can move the link upward. A
// link without ".." stays confined on any move, whatever its components turn out to be.
bool symlink_target_confined(std::string_view target);

// Whether the entry `name` in `dir` may be moved or linked elsewhere: not a symlink whose target
// is unconfined, nor a directory holding one (links planted by the host may be). Returns 0, EXDEV
// when it holds such a link (or a tree too deep to check), or an errno.
int check_movable(int dir, const std::string& name, bool look_inside);

}  // namespace velloquin::wasm::wasi::sandbox
