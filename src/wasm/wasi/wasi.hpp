// WASI preview 1 for command modules: arguments, environment, clocks, randomness, sleeping,
// the three standard streams, proc_exit, and files and directories beneath preopened host
// directories, with rights (a read-only preopen refuses whatever would create, change or delete).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/engine.hpp"

namespace velloquin::wasm::wasi {

constexpr std::uint64_t kDaemonPipeCapacity = 524'288;  // per stream, what a task may print

// Captured output of one stream. Writes beyond the capacity are cut short, and the guest
// sees a short write, as from a full pipe. With a forwarding fd the bytes go straight to that
// host descriptor instead (the developer tool prints as the program runs).
class OutputPipe {
 public:
  explicit OutputPipe(std::uint64_t capacity, int forward_fd = -1)
      : capacity_(capacity), forward_fd_(forward_fd) {}
  // Returns how many bytes were accepted.
  std::uint64_t write(std::span<const std::uint8_t> bytes);
  const std::string& contents() const { return data_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  std::uint64_t capacity_;
  int forward_fd_;
  std::string data_;
};

struct WasiConfig {
  std::vector<std::string> args;  // args[0] is the program name
  std::vector<std::string> env;   // "KEY=value"
  std::string stdin_bytes;
  // When set, the guest's stdin is this host descriptor instead of stdin_bytes, read as the guest
  // reads (the developer tool passes its own stdin); a wait for input still ends at the run's
  // deadline. Not owned.
  int stdin_fd = -1;
  std::uint64_t stdout_capacity = kDaemonPipeCapacity;
  std::uint64_t stderr_capacity = kDaemonPipeCapacity;
  int forward_stdout_fd = -1;  // see OutputPipe
  int forward_stderr_fd = -1;
  // Confines lookups by walking components even where the kernel has openat2: the way taken on
  // kernels without it, so tests can cover both.
  bool componentwise_lookup = false;
  // How many bytes the guest may add to disk during the run, in total (it writes only under its
  // writable preopens). A write that would go past it places what fits and the next answers
  // nospc, as on a full disk. Truncating or replacing a file gives its bytes back, and so does
  // deleting one once its last name and the guest's last descriptor on it are gone. Sizes are
  // the files' lengths, so holes count in full. Every name the guest adds (a file, a folder, a
  // symbolic or hard link) costs disk_bytes_per_name more while it exists; one that does not fit
  // is refused with nospc, so empty folders and files cannot fill the disk either.
  std::optional<std::uint64_t> disk_quota_bytes;
  // A block of the usual file systems: enough for a folder's first block, or a name's entry and
  // inode, or the block a small file's first byte takes.
  std::uint64_t disk_bytes_per_name = 4096;
};

// A host directory the guest sees under `guest_path` (e.g. "/input"). Nothing outside it is
// reachable through it: not by absolute paths, "..", nor symlinks, whoever planted them.
struct Preopen {
  std::string guest_path;
  std::string host_path;
  bool read_only = false;
};

// One run's WASI state. Used by the thread running the store; the pipes may be read after.
// Owns the host descriptors of everything the guest opened, and closes them with itself.
class WasiContext {
 public:
  explicit WasiContext(WasiConfig config);
  ~WasiContext();
  WasiContext(const WasiContext&) = delete;
  WasiContext& operator=(const WasiContext&) = delete;

  // Opens the host directory and gives it the next descriptor (3, 4, ... in call order, which
  // is the order the guest's libc finds them). Fails when the host directory cannot be opened.
  base::Result<void> preopen(const Preopen& dir);

  OutputPipe& stdout_pipe();
  OutputPipe& stderr_pipe();
  const WasiConfig& config() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Defines every supported call under "wasi_snapshot_preview1". `context` must outlive every
// instance linked with it.
void add_to_linker(Linker& linker, WasiContext& context);

// Runs a command module's `_start` and maps its end to an exit status: 0 on return, the code
// given to proc_exit, or the trap as an error (with its kind, see trap_kind).
base::Result<std::uint32_t> run_command(Store& store, Instance& instance);

}  // namespace velloquin::wasm::wasi
