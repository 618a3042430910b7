// Descriptor and path calls on Windows. So far a run there has only its three standard streams:
// preopening a directory is refused, so every path call and every call on files answers as for
// a descriptor without those rights (notcapable) or without an entry (badf), the same answers
// the Linux build gives for the standard streams.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <io.h>
#include <windows.h>

#include "wasm/runtime.hpp"
#include "wasm/wasi/context.hpp"

namespace velloquin::wasm::wasi {

namespace sandbox {

// Windows has no kernel-confined lookup: its lookups go one component at a time.
Resolver kernel_resolver() { return Resolver::kComponentwise; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) _close(fd_);
}

}  // namespace sandbox

namespace {

constexpr std::uint8_t kFiletypeCharacterDevice = 2;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Waits for the forwarded stdin in slices, so that the run's deadline still ends a guest
// waiting for input, then reads once into the first buffer the guest gave.
std::uint32_t read_forwarded_stdin(WasiContext::Impl& w, Caller& c, const Guest& g,
                                   std::uint32_t iovs, std::uint32_t count, std::uint64_t& total) {
  constexpr DWORD kSliceMs = 10;
  total = 0;
  std::uint8_t* buffer = nullptr;
  std::uint32_t wanted = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t ptr = 0, len = 0;
    const std::uint64_t at = iovs + static_cast<std::uint64_t>(i) * 8;
    if (!g.get32(at, ptr) || !g.get32(at + 4, len) || !g.ok(ptr, len)) return kFault;
    if (buffer == nullptr && len > 0) {
      buffer = g.at(ptr);
      wanted = len;
    }
  }
  if (buffer == nullptr) return kSuccess;  // nothing asked: no wait
  HANDLE h = handle_of(w.config.stdin_fd);
  if (h == INVALID_HANDLE_VALUE) return kBadf;
  const StoreImpl& store = c.store().impl();
  const DWORD type = GetFileType(h);
  while (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
    if (type == FILE_TYPE_PIPE) {
      DWORD available = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break;  // closed: the end
      if (available > 0) break;
      Sleep(kSliceMs);
    } else if (WaitForSingleObject(h, kSliceMs) == WAIT_OBJECT_0) {
      break;
    }
    if (store.epoch.load(std::memory_order_relaxed) >= store.epoch_deadline) return kIntr;
  }
  DWORD n = 0;
  if (!ReadFile(h, buffer, wanted, &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) return kIo;
    n = 0;  // the writer has gone: the end of input
  }
  total = n;
  return kSuccess;
}

std::uint32_t fd_write(WasiContext::Impl& w, Caller& c, Args a) {
  // The standard streams go one way each; the other way is a bad descriptor, as on a pipe.
  if (Descriptor* s = w.fd(arg32(a, 0)); s != nullptr && s->kind == FdKind::kStdin) return kBadf;
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdWrite, e);
  if (d == nullptr) return e;
  if (d->kind != FdKind::kStdout && d->kind != FdKind::kStderr) return kBadf;
  Guest g(c);
  std::uint64_t total = 0;
  OutputPipe& pipe = d->kind == FdKind::kStdout ? w.out : w.err;
  e = for_each_iovec(g, arg32(a, 1), arg32(a, 2), total, [&](std::span<std::uint8_t> b) {
    return static_cast<std::int64_t>(pipe.write(b));
  });
  if (e != kSuccess) return e;
  return g.put32(arg32(a, 3), static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
}

std::uint32_t fd_read(WasiContext::Impl& w, Caller& c, Args a) {
  if (Descriptor* s = w.fd(arg32(a, 0));
      s != nullptr && (s->kind == FdKind::kStdout || s->kind == FdKind::kStderr)) {
    return kBadf;
  }
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdRead, e);
  if (d == nullptr) return e;
  if (d->kind != FdKind::kStdin) return kBadf;
  Guest g(c);
  std::uint64_t total = 0;
  if (w.config.stdin_fd >= 0) {
    e = read_forwarded_stdin(w, c, g, arg32(a, 1), arg32(a, 2), total);
  } else {
    e = for_each_iovec(g, arg32(a, 1), arg32(a, 2), total, [&](std::span<std::uint8_t> b) {
      const std::string& in = w.config.stdin_bytes;
      std::size_t n = std::min(b.size(), in.size() - w.stdin_pos);
      std::memcpy(b.data(), in.data() + w.stdin_pos, n);
      w.stdin_pos += n;
      return static_cast<std::int64_t>(n);
    });
  }
  if (e != kSuccess) return e;
  return g.put32(arg32(a, 3), static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
}

std::uint32_t fd_filestat_get(WasiContext::Impl& w, Caller& c, Args a) {
  std::uint32_t e = kSuccess;
  Descriptor* d = lookup(w, arg32(a, 0), right::kFdFilestatGet, e);
  if (d == nullptr) return e;
  Guest g(c);
  const std::uint32_t ptr = arg32(a, 1);
  if (!g.ok(ptr, 64)) return kFault;
  std::memset(g.at(ptr), 0, 64);
  g.put8(ptr + 16, kFiletypeCharacterDevice);
  return kSuccess;
}

std::uint32_t fd_fdstat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr) return kBadf;
  Guest g(c);
  const std::uint32_t ptr = arg32(a, 1);
  if (!g.ok(ptr, 24)) return kFault;
  std::memset(g.at(ptr), 0, 24);
  g.put8(ptr, kFiletypeCharacterDevice);
  g.put64(ptr + 8, d->base);
  g.put64(ptr + 16, d->inheriting);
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

std::uint32_t fd_renumber(WasiContext::Impl& w, Caller&, Args a) {
  const std::uint32_t from = arg32(a, 0), to = arg32(a, 1);
  if (w.fd(from) == nullptr || w.fd(to) == nullptr) return kBadf;
  if (from == to) return kSuccess;
  w.close(to);
  w.fds[to] = std::move(w.fds[from]);
  w.fds[from].reset();
  return kSuccess;
}

std::uint32_t fd_close(WasiContext::Impl& w, Caller&, Args a) {
  const std::uint32_t n = arg32(a, 0);
  if (w.fd(n) == nullptr) return kBadf;
  w.close(n);
  return kSuccess;
}

// No descriptor here is a preopened directory.
std::uint32_t fd_prestat(WasiContext::Impl& w, Caller&, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  return d == nullptr || d->preopen.empty() ? kBadf : kNotsup;
}

// A call that needs `needed` rights on its first descriptor; a standard stream that has them
// answers `on_stream`, as on Linux.
template <std::uint64_t needed, Errno on_stream>
std::uint32_t needs(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t e = kSuccess;
  return lookup(w, arg32(a, 0), needed, e) == nullptr ? e : on_stream;
}

}  // namespace

std::int64_t WasiContext::Impl::freed_by_removing(int, const std::string&) const { return 0; }

void WasiContext::Impl::close(std::uint32_t n) { fds[n].reset(); }

base::Result<void> WasiContext::preopen(const Preopen& dir) {
  return base::Error("host directories cannot be given to programs on Windows yet")
      .wrap("cannot open directory " + dir.host_path);
}

std::uint64_t file_readable_bytes(const Descriptor&) { return 0; }

const std::vector<CallDef>& fd_calls() {
  using V = ValType;
  using namespace right;
  static const std::vector<CallDef> table = {
      {"fd_write", {V::kI32, V::kI32, V::kI32, V::kI32}, fd_write},
      {"fd_read", {V::kI32, V::kI32, V::kI32, V::kI32}, fd_read},
      {"fd_pread", {V::kI32, V::kI32, V::kI32, V::kI64, V::kI32}, needs<kFdRead | kFdSeek, kSpipe>},
      {"fd_pwrite",
       {V::kI32, V::kI32, V::kI32, V::kI64, V::kI32},
       needs<kFdWrite | kFdSeek, kSpipe>},
      {"fd_seek", {V::kI32, V::kI64, V::kI32, V::kI32}, needs<kFdSeek, kSpipe>},
      {"fd_tell", {V::kI32, V::kI32}, needs<kFdTell, kSpipe>},
      {"fd_sync", {V::kI32}, needs<kFdSync, kInval>},
      {"fd_datasync", {V::kI32}, needs<kFdDatasync, kInval>},
      {"fd_advise", {V::kI32, V::kI64, V::kI64, V::kI32}, needs<kFdAdvise, kSpipe>},
      {"fd_allocate", {V::kI32, V::kI64, V::kI64}, needs<kFdAllocate, kSpipe>},
      {"fd_filestat_get", {V::kI32, V::kI32}, fd_filestat_get},
      {"fd_filestat_set_size", {V::kI32, V::kI64}, needs<kFdFilestatSetSize, kSpipe>},
      {"fd_filestat_set_times",
       {V::kI32, V::kI64, V::kI64, V::kI32},
       needs<kFdFilestatSetTimes, kBadf>},
      {"fd_readdir", {V::kI32, V::kI32, V::kI32, V::kI64, V::kI32}, needs<kFdReaddir, kNotdir>},
      {"fd_renumber", {V::kI32, V::kI32}, fd_renumber},
      {"fd_fdstat_get", {V::kI32, V::kI32}, fd_fdstat_get},
      {"fd_fdstat_set_flags", {V::kI32, V::kI32}, needs<kFdFdstatSetFlags, kNotsup>},
      {"fd_fdstat_set_rights", {V::kI32, V::kI64, V::kI64}, fd_fdstat_set_rights},
      {"fd_prestat_get", {V::kI32, V::kI32}, fd_prestat},
      {"fd_prestat_dir_name", {V::kI32, V::kI32, V::kI32}, fd_prestat},
      {"fd_close", {V::kI32}, fd_close},
  };
  return table;
}

const std::vector<CallDef>& path_calls() {
  using V = ValType;
  using namespace right;
  static const std::vector<CallDef> table = {
      {"path_open",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI64, V::kI64, V::kI32, V::kI32},
       needs<kPathOpen, kNotdir>},
      {"path_create_directory", {V::kI32, V::kI32, V::kI32}, needs<kPathCreateDirectory, kNotdir>},
      {"path_remove_directory", {V::kI32, V::kI32, V::kI32}, needs<kPathRemoveDirectory, kNotdir>},
      {"path_unlink_file", {V::kI32, V::kI32, V::kI32}, needs<kPathUnlinkFile, kNotdir>},
      {"path_filestat_get",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32},
       needs<kPathFilestatGet, kNotdir>},
      {"path_filestat_set_times",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI64, V::kI64, V::kI32},
       needs<kPathFilestatSetTimes, kNotdir>},
      {"path_rename",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32},
       needs<kPathRenameSource, kNotdir>},
      {"path_symlink", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, needs<kPathSymlink, kNotdir>},
      {"path_readlink",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32},
       needs<kPathReadlink, kNotdir>},
      {"path_link",
       {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32},
       needs<kPathLinkSource, kNotdir>},
  };
  return table;
}

}  // namespace velloquin::wasm::wasi
