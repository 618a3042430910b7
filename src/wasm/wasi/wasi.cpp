// WASI preview 1 calls: one function per import, registered through a name table.
#include "wasm/wasi/wasi.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace velloquin::wasm::wasi {

using base::Error;
using base::Result;

std::uint64_t OutputPipe::write(std::span<const std::uint8_t> bytes) {
  if (forward_fd_ >= 0) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(forward_fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  std::uint64_t room = capacity_ - std::min<std::uint64_t>(capacity_, data_.size());
  std::uint64_t n = std::min<std::uint64_t>(room, bytes.size());
  data_.append(reinterpret_cast<const char*>(bytes.data()), n);
  return n;
}

namespace {

// Error numbers of the preview 1 ABI.
enum Errno : std::uint32_t {
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kNosys = 52,
  kSpipe = 70,
};

enum class FdKind : std::uint8_t { kStdin, kStdout, kStderr };

// A descriptor table entry. Files and directories become further kinds.
struct Descriptor {
  FdKind kind;
};

constexpr std::uint8_t kFiletypeCharacterDevice = 2;
constexpr std::uint64_t kRightFdRead = 1ull << 1;
constexpr std::uint64_t kRightFdWrite = 1ull << 6;

}  // namespace

struct WasiContext::Impl {
  WasiConfig config;
  OutputPipe out;
  OutputPipe err;
  std::size_t stdin_pos = 0;
  std::vector<std::optional<Descriptor>> fds;

  explicit Impl(WasiConfig c)
      : config(std::move(c)),
        out(config.stdout_capacity, config.forward_stdout_fd),
        err(config.stderr_capacity, config.forward_stderr_fd) {
    fds.push_back(Descriptor{FdKind::kStdin});
    fds.push_back(Descriptor{FdKind::kStdout});
    fds.push_back(Descriptor{FdKind::kStderr});
  }

  Descriptor* fd(std::uint32_t n) {
    if (n >= fds.size() || !fds[n]) return nullptr;
    return &*fds[n];
  }
};

WasiContext::WasiContext(WasiConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
WasiContext::~WasiContext() = default;
OutputPipe& WasiContext::stdout_pipe() { return impl_->out; }
OutputPipe& WasiContext::stderr_pipe() { return impl_->err; }
const WasiConfig& WasiContext::config() const { return impl_->config; }

namespace {

// Guest memory with every access checked against its current size.
class Guest {
 public:
  explicit Guest(Caller& caller) : view_(caller.memory()) {}
  bool ok(std::uint64_t ptr, std::uint64_t len) const { return ptr + len <= view_.size; }
  std::uint8_t* at(std::uint64_t ptr) const { return view_.data + ptr; }
  bool put32(std::uint64_t ptr, std::uint32_t v) const {
    if (!ok(ptr, 4)) return false;
    std::memcpy(at(ptr), &v, 4);
    return true;
  }
  bool put64(std::uint64_t ptr, std::uint64_t v) const {
    if (!ok(ptr, 8)) return false;
    std::memcpy(at(ptr), &v, 8);
    return true;
  }
  bool get32(std::uint64_t ptr, std::uint32_t& v) const {
    if (!ok(ptr, 4)) return false;
    std::memcpy(&v, at(ptr), 4);
    return true;
  }

 private:
  MemoryView view_;
};

using Args = std::span<const std::uint64_t>;
using Results = std::span<std::uint64_t>;
using Call = std::uint32_t (*)(WasiContext::Impl&, Caller&, Args);

std::uint32_t arg32(Args a, std::size_t i) { return static_cast<std::uint32_t>(a[i]); }

// Lays out a string list the way args_get/environ_get return it: pointers, then NUL-ended text.
std::uint32_t put_strings(Caller& c, const std::vector<std::string>& list, std::uint32_t ptrs,
                          std::uint32_t buf) {
  Guest g(c);
  std::uint64_t p = ptrs;
  std::uint64_t b = buf;
  for (const std::string& s : list) {
    if (!g.put32(p, static_cast<std::uint32_t>(b)) || !g.ok(b, s.size() + 1)) return kFault;
    std::memcpy(g.at(b), s.data(), s.size());
    g.at(b)[s.size()] = 0;
    p += 4;
    b += s.size() + 1;
  }
  return kSuccess;
}

std::uint32_t put_sizes(Caller& c, const std::vector<std::string>& list, std::uint32_t count_ptr,
                        std::uint32_t size_ptr) {
  Guest g(c);
  std::uint64_t total = 0;
  for (const std::string& s : list) total += s.size() + 1;
  if (!g.put32(count_ptr, static_cast<std::uint32_t>(list.size())) ||
      !g.put32(size_ptr, static_cast<std::uint32_t>(total))) {
    return kFault;
  }
  return kSuccess;
}

std::uint32_t args_get(WasiContext::Impl& w, Caller& c, Args a) {
  return put_strings(c, w.config.args, arg32(a, 0), arg32(a, 1));
}
std::uint32_t args_sizes_get(WasiContext::Impl& w, Caller& c, Args a) {
  return put_sizes(c, w.config.args, arg32(a, 0), arg32(a, 1));
}
std::uint32_t environ_get(WasiContext::Impl& w, Caller& c, Args a) {
  return put_strings(c, w.config.env, arg32(a, 0), arg32(a, 1));
}
std::uint32_t environ_sizes_get(WasiContext::Impl& w, Caller& c, Args a) {
  return put_sizes(c, w.config.env, arg32(a, 0), arg32(a, 1));
}

bool clock_of(std::uint32_t id, clockid_t& out) {
  switch (id) {
    case 0: out = CLOCK_REALTIME; return true;
    case 1: out = CLOCK_MONOTONIC; return true;
    case 2: out = CLOCK_PROCESS_CPUTIME_ID; return true;
    case 3: out = CLOCK_THREAD_CPUTIME_ID; return true;
    default: return false;
  }
}

std::uint32_t clock_res_get(WasiContext::Impl&, Caller& c, Args a) {
  clockid_t id;
  if (!clock_of(arg32(a, 0), id)) return kInval;
  timespec ts{};
  if (clock_getres(id, &ts) != 0) return kInval;
  auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  return Guest(c).put64(arg32(a, 1), ns) ? kSuccess : kFault;
}

std::uint32_t clock_time_get(WasiContext::Impl&, Caller& c, Args a) {
  clockid_t id;
  if (!clock_of(arg32(a, 0), id)) return kInval;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return kInval;
  auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  return Guest(c).put64(arg32(a, 2), ns) ? kSuccess : kFault;
}

std::uint32_t random_get(WasiContext::Impl&, Caller& c, Args a) {
  Guest g(c);
  std::uint32_t ptr = arg32(a, 0), len = arg32(a, 1);
  if (!g.ok(ptr, len)) return kFault;
  std::uint32_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(g.at(ptr + static_cast<std::uint64_t>(done)), len - done, 0);
    if (n <= 0) return kIo;
    done += static_cast<std::uint32_t>(n);
  }
  return kSuccess;
}

// Walks an iovec array, handing each in-bounds buffer to `fn`, which returns bytes moved.
template <typename Fn>
std::uint32_t for_each_iovec(Guest& g, std::uint32_t iovs, std::uint32_t count, std::uint64_t& total, Fn fn) {
  total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t ptr, len;
    std::uint64_t at = iovs + static_cast<std::uint64_t>(i) * 8;
    if (!g.get32(at, ptr) || !g.get32(at + 4, len)) return kFault;
    if (!g.ok(ptr, len)) return kFault;
    std::uint64_t n = fn(std::span<std::uint8_t>(g.at(ptr), len));
    total += n;
    if (n < len) break;  // short transfer: report what happened so far
  }
  return kSuccess;
}

std::uint32_t fd_write(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr || d->kind == FdKind::kStdin) return kBadf;
  OutputPipe& pipe = d->kind == FdKind::kStdout ? w.out : w.err;
  Guest g(c);
  std::uint64_t total = 0;
  std::uint32_t e = for_each_iovec(g, arg32(a, 1), arg32(a, 2), total,
                                   [&](std::span<std::uint8_t> b) { return pipe.write(b); });
  if (e != kSuccess) return e;
  return g.put32(arg32(a, 3), static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
}

std::uint32_t fd_read(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr || d->kind != FdKind::kStdin) return kBadf;
  Guest g(c);
  std::uint64_t total = 0;
  std::uint32_t e = for_each_iovec(g, arg32(a, 1), arg32(a, 2), total, [&](std::span<std::uint8_t> b) {
    const std::string& in = w.config.stdin_bytes;
    std::size_t n = std::min(b.size(), in.size() - w.stdin_pos);
    std::memcpy(b.data(), in.data() + w.stdin_pos, n);
    w.stdin_pos += n;
    return static_cast<std::uint64_t>(n);
  });
  if (e != kSuccess) return e;
  return g.put32(arg32(a, 3), static_cast<std::uint32_t>(total)) ? kSuccess : kFault;
}

std::uint32_t fd_fdstat_get(WasiContext::Impl& w, Caller& c, Args a) {
  Descriptor* d = w.fd(arg32(a, 0));
  if (d == nullptr) return kBadf;
  Guest g(c);
  std::uint32_t ptr = arg32(a, 1);
  if (!g.ok(ptr, 24)) return kFault;
  std::memset(g.at(ptr), 0, 24);
  g.at(ptr)[0] = kFiletypeCharacterDevice;
  std::uint64_t rights = d->kind == FdKind::kStdin ? kRightFdRead : kRightFdWrite;
  g.put64(ptr + 8, rights);
  return kSuccess;
}

// No directory is preopened yet, so every descriptor answers "not a preopen".
// TODO(issue 8): preopened /input and /output directories.
std::uint32_t fd_prestat_get(WasiContext::Impl&, Caller&, Args) { return kBadf; }
std::uint32_t fd_prestat_dir_name(WasiContext::Impl&, Caller&, Args) { return kBadf; }

std::uint32_t fd_close(WasiContext::Impl& w, Caller&, Args a) {
  std::uint32_t n = arg32(a, 0);
  if (w.fd(n) == nullptr) return kBadf;
  w.fds[n].reset();
  return kSuccess;
}

std::uint32_t fd_seek(WasiContext::Impl& w, Caller&, Args a) {
  if (w.fd(arg32(a, 0)) == nullptr) return kBadf;
  return kSpipe;  // the standard streams are pipes
}

std::uint32_t sched_yield(WasiContext::Impl&, Caller&, Args) {
  std::this_thread::yield();
  return kSuccess;
}

using V = ValType;

struct CallDef {
  const char* name;
  std::vector<V> params;
  Call fn;
};

const std::vector<CallDef>& calls() {
  static const std::vector<CallDef> table = {
      {"args_get", {V::kI32, V::kI32}, args_get},
      {"args_sizes_get", {V::kI32, V::kI32}, args_sizes_get},
      {"environ_get", {V::kI32, V::kI32}, environ_get},
      {"environ_sizes_get", {V::kI32, V::kI32}, environ_sizes_get},
      {"clock_res_get", {V::kI32, V::kI32}, clock_res_get},
      {"clock_time_get", {V::kI32, V::kI64, V::kI32}, clock_time_get},
      {"random_get", {V::kI32, V::kI32}, random_get},
      {"fd_write", {V::kI32, V::kI32, V::kI32, V::kI32}, fd_write},
      {"fd_read", {V::kI32, V::kI32, V::kI32, V::kI32}, fd_read},
      {"fd_fdstat_get", {V::kI32, V::kI32}, fd_fdstat_get},
      {"fd_prestat_get", {V::kI32, V::kI32}, fd_prestat_get},
      {"fd_prestat_dir_name", {V::kI32, V::kI32, V::kI32}, fd_prestat_dir_name},
      {"fd_close", {V::kI32}, fd_close},
      {"fd_seek", {V::kI32, V::kI64, V::kI32, V::kI32}, fd_seek},
      {"sched_yield", {}, sched_yield},
  };
  return table;
}

}  // namespace

void add_to_linker(Linker& linker, WasiContext& context) {
  constexpr const char* kModule = "wasi_snapshot_preview1";
  WasiContext::Impl* w = &context.impl();
  for (const CallDef& def : calls()) {
    Call fn = def.fn;
    linker.define_func(kModule, def.name, FuncType{def.params, {V::kI32}},
                       [w, fn](Caller& c, Args args, Results results) -> std::optional<Trap> {
                         results[0] = fn(*w, c, args);
                         return std::nullopt;
                       });
  }
  linker.define_func(kModule, "proc_exit", FuncType{{V::kI32}, {}},
                     [](Caller&, Args args, Results) -> std::optional<Trap> {
                       auto code = static_cast<std::uint32_t>(args[0]);
                       return Trap{TrapKind::kExit, "exit with code " + std::to_string(code), code};
                     });
}

Result<std::uint32_t> run_command(Store& store, Instance& instance) {
  auto r = instance.call(store, "_start", {});
  if (r) return 0u;
  const auto& trap = store.last_trap();
  if (trap && trap->kind == TrapKind::kExit) return trap->exit_code;
  return r.error();
}

}  // namespace velloquin::wasm::wasi
