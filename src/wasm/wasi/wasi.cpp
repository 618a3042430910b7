// WASI preview 1 calls: one function per import, registered through a name table. This file
// holds the process-wide calls (arguments, environment, clocks, randomness, sleeping, exit) and
// the context; fd.cpp and path.cpp hold the calls on descriptors and paths.
#include "wasm/wasi/wasi.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "wasm/runtime.hpp"
#include "wasm/wasi/context.hpp"
#include "wasm/wasi/host.hpp"

namespace velloquin::wasm::wasi {

using base::Error;
using base::Result;

std::uint64_t OutputPipe::write(std::span<const std::uint8_t> bytes) {
  if (forward_fd_ >= 0) {
    return host::write_all(forward_fd_, bytes);
  }
  std::uint64_t room = capacity_ - std::min<std::uint64_t>(capacity_, data_.size());
  std::uint64_t n = std::min<std::uint64_t>(room, bytes.size());
  data_.append(reinterpret_cast<const char*>(bytes.data()), n);
  return n;
}

namespace {
constexpr std::size_t kMaxDescriptors = 256;  // bounds the host descriptors one run can hold
}  // namespace

WasiContext::Impl::Impl(WasiConfig c)
    : config(std::move(c)),
      out(config.stdout_capacity, config.forward_stdout_fd),
      err(config.stderr_capacity, config.forward_stderr_fd) {
  if (config.componentwise_lookup) resolver = sandbox::Resolver::kComponentwise;
  config.disk_bytes_per_name = std::min<std::uint64_t>(config.disk_bytes_per_name, 1ull << 40);
  if (config.disk_quota_bytes) {
    disk_left = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*config.disk_quota_bytes, static_cast<std::uint64_t>(INT64_MAX)));
  }
  for (FdKind kind : {FdKind::kStdin, FdKind::kStdout, FdKind::kStderr}) {
    Descriptor d;
    d.kind = kind;
    d.base = kind == FdKind::kStdin ? right::kFdRead : right::kFdWrite;
    d.base |= right::kFdFilestatGet | right::kPollFdReadwrite;
    fds.emplace_back(std::move(d));
  }
}

bool WasiContext::Impl::insert(Descriptor d, std::uint32_t& slot) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!fds[i]) {
      fds[i] = std::move(d);
      slot = static_cast<std::uint32_t>(i);
      return true;
    }
  }
  if (fds.size() >= kMaxDescriptors) return false;
  fds.emplace_back(std::move(d));
  slot = static_cast<std::uint32_t>(fds.size() - 1);
  return true;
}

std::uint32_t from_host_errno(int e) {
  switch (e) {
    case EPERM:
      return kPerm;
    case ENOENT:
      return kNoent;
    case ENXIO:
      return kNxio;
    case E2BIG:
      return k2big;
    case EBADF:
      return kBadf;
    case EAGAIN:
      return kAgain;
    case ENOMEM:
      return kNomem;
    case EACCES:
      return kAcces;
    case EFAULT:
      return kFault;
    case EBUSY:
      return kBusy;
    case EEXIST:
      return kExist;
    case EXDEV:
      return kNotcapable;  // the resolver's answer to a path leaving its preopen
    case ENOTDIR:
      return kNotdir;
    case EISDIR:
      return kIsdir;
    case EINVAL:
      return kInval;
    case ENFILE:
      return kNfile;
    case EMFILE:
      return kMfile;
    case ETXTBSY:
      return kTxtbsy;
    case EFBIG:
      return kFbig;
    case ENOSPC:
      return kNospc;
    case ESPIPE:
      return kSpipe;
    case EROFS:
      return kRofs;
    case EMLINK:
      return kMlink;
    case ENAMETOOLONG:
      return kNametoolong;
    case ENOTEMPTY:
      return kNotempty;
    case ELOOP:
      return kLoop;
    case EOVERFLOW:
      return kOverflow;
    case EOPNOTSUPP:
      return kNotsup;
    case EINTR:
      return kIntr;
    case ENOSYS:
      return kNosys;
    case EILSEQ:
      return kIlseq;
#if defined(EDQUOT)
    case EDQUOT:
      return 19;  // dquot
#endif
    default:
      return kIo;
  }
}

WasiContext::WasiContext(WasiConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
WasiContext::~WasiContext() = default;
OutputPipe& WasiContext::stdout_pipe() { return impl_->out; }
OutputPipe& WasiContext::stderr_pipe() { return impl_->err; }
const WasiConfig& WasiContext::config() const { return impl_->config; }

namespace {

using Results = std::span<std::uint64_t>;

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

std::uint32_t clock_res_get(WasiContext::Impl&, Caller& c, Args a) {
  std::uint64_t ns = 0;
  if (!host::clock_resolution(arg32(a, 0), ns)) return kInval;
  return Guest(c).put64(arg32(a, 1), ns) ? kSuccess : kFault;
}

std::uint32_t clock_time_get(WasiContext::Impl&, Caller& c, Args a) {
  std::uint64_t ns = 0;
  if (!host::clock_time(arg32(a, 0), ns)) return kInval;
  return Guest(c).put64(arg32(a, 2), ns) ? kSuccess : kFault;
}

std::uint32_t random_get(WasiContext::Impl&, Caller& c, Args a) {
  Guest g(c);
  std::uint32_t ptr = arg32(a, 0), len = arg32(a, 1);
  if (!g.ok(ptr, len)) return kFault;
  return host::random_bytes({g.at(ptr), len}) ? kSuccess : kIo;
}

std::uint64_t monotonic_ns() {
  std::uint64_t ns = 0;
  host::clock_time(1, ns);
  return ns;
}

// Sleeps until `deadline` (monotonic ns), waking every few milliseconds to see whether the run's
// epoch deadline has passed, so a time limit or a cancellation also ends a sleeping task at once.
void sleep_until(Caller& c, std::uint64_t deadline) {
  constexpr std::uint64_t kSlice = 10'000'000;
  const StoreImpl& store = c.store().impl();
  while (true) {
    const std::uint64_t now = monotonic_ns();
    if (now >= deadline) return;
    // A pause does not cut the sleep short; the run stops at its next check after it.
    const std::uint64_t epoch = store.epoch.load(std::memory_order_relaxed);
    if ((epoch & ~StoreImpl::kPausedBit) >= store.epoch_deadline) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(deadline - now, kSlice)));
  }
}

struct PollEvent {
  std::uint64_t userdata = 0;
  std::uint16_t error = 0;
  std::uint8_t type = 0;
  std::uint64_t nbytes = 0;
};

// Bytes a read on `d` would return now: files and stdin are always ready (a forwarded stdin
// says what it holds; reading it waits for more).
std::uint64_t readable_bytes(WasiContext::Impl& w, const Descriptor& d) {
  if (d.kind == FdKind::kStdin && w.config.stdin_fd >= 0)
    return host::pending_input(w.config.stdin_fd);
  if (d.kind == FdKind::kStdin) return w.config.stdin_bytes.size() - w.stdin_pos;
  if (d.kind != FdKind::kFile) return 0;
  return file_readable_bytes(d);
}

// Clock subscriptions sleep; descriptor subscriptions are ready at once (files and the
// in-memory streams never block), and a ready descriptor ends the wait without sleeping.
std::uint32_t poll_oneoff(WasiContext::Impl& w, Caller& c, Args a) {
  constexpr std::uint64_t kSubscriptionBytes = 48;
  constexpr std::uint64_t kEventBytes = 32;
  Guest g(c);
  const std::uint32_t in = arg32(a, 0), out = arg32(a, 1), count = arg32(a, 2);
  if (count == 0) return kInval;
  if (!g.ok(in, count * kSubscriptionBytes) || !g.ok(out, count * kEventBytes)) return kFault;
  std::vector<PollEvent> ready;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> clocks;  // (deadline, userdata)
  const std::uint64_t now = monotonic_ns();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = in + i * kSubscriptionBytes;
    std::uint64_t userdata = 0;
    std::uint8_t tag = 0;
    g.get64(at, userdata);
    g.get8(at + 8, tag);
    if (tag == 0) {
      std::uint32_t id = 0;
      std::uint64_t timeout = 0;
      std::uint16_t flags = 0;
      g.get32(at + 16, id);
      g.get64(at + 24, timeout);
      g.get16(at + 40, flags);
      std::uint64_t clock_now = 0;
      if (id > 1 || !host::clock_time(id, clock_now)) {
        ready.push_back({userdata, kInval, 0, 0});
        continue;
      }
      std::uint64_t wait = timeout;
      if ((flags & 1) != 0) {  // an absolute time on that clock
        wait = timeout > clock_now ? timeout - clock_now : 0;
      }
      clocks.emplace_back(wait > UINT64_MAX - now ? UINT64_MAX : now + wait, userdata);
    } else if (tag == 1 || tag == 2) {
      std::uint32_t fd = 0;
      g.get32(at + 16, fd);
      Descriptor* d = w.fd(fd);
      if (d == nullptr) {
        ready.push_back({userdata, kBadf, tag, 0});
      } else {
        ready.push_back({userdata, kSuccess, tag, tag == 1 ? readable_bytes(w, *d) : 0});
      }
    } else {
      return kInval;
    }
  }
  if (ready.empty()) {
    auto first = std::min_element(clocks.begin(), clocks.end());
    sleep_until(c, first->first);
    const std::uint64_t woke = monotonic_ns();
    for (const auto& [deadline, userdata] : clocks) {
      if (deadline <= woke) ready.push_back({userdata, kSuccess, 0, 0});
    }
    // Woken early by the run's deadline: the earliest clock answers, and the run stops at
    // its next epoch check.
    if (ready.empty()) ready.push_back({first->second, kSuccess, 0, 0});
  }
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const std::uint64_t at = out + i * kEventBytes;
    std::memset(g.at(at), 0, kEventBytes);
    g.put64(at, ready[i].userdata);
    g.put16(at + 8, ready[i].error);
    g.put8(at + 10, ready[i].type);
    g.put64(at + 16, ready[i].nbytes);
  }
  return g.put32(arg32(a, 3), static_cast<std::uint32_t>(ready.size())) ? kSuccess : kFault;
}

std::uint32_t sched_yield(WasiContext::Impl&, Caller&, Args) {
  std::this_thread::yield();
  return kSuccess;
}

// No descriptor is ever a socket (none can be made or given), so the socket calls only tell
// which way a descriptor is wrong; programs import them whether or not they use them.
std::uint32_t sock_call(WasiContext::Impl& w, Caller&, Args a) {
  return w.fd(arg32(a, 0)) == nullptr ? kBadf : kNotsock;
}

// Signals have no meaning here; a program that raises one learns so, like on a host without it.
std::uint32_t proc_raise(WasiContext::Impl&, Caller&, Args) { return kNotsup; }

using V = ValType;

const std::vector<CallDef>& process_calls() {
  static const std::vector<CallDef> table = {
      {"args_get", {V::kI32, V::kI32}, args_get},
      {"args_sizes_get", {V::kI32, V::kI32}, args_sizes_get},
      {"environ_get", {V::kI32, V::kI32}, environ_get},
      {"environ_sizes_get", {V::kI32, V::kI32}, environ_sizes_get},
      {"clock_res_get", {V::kI32, V::kI32}, clock_res_get},
      {"clock_time_get", {V::kI32, V::kI64, V::kI32}, clock_time_get},
      {"random_get", {V::kI32, V::kI32}, random_get},
      {"poll_oneoff", {V::kI32, V::kI32, V::kI32, V::kI32}, poll_oneoff},
      {"sched_yield", {}, sched_yield},
      {"sock_accept", {V::kI32, V::kI32, V::kI32}, sock_call},
      {"sock_recv", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, sock_call},
      {"sock_send", {V::kI32, V::kI32, V::kI32, V::kI32, V::kI32}, sock_call},
      {"sock_shutdown", {V::kI32, V::kI32}, sock_call},
      {"proc_raise", {V::kI32}, proc_raise},
  };
  return table;
}

}  // namespace

void add_to_linker(Linker& linker, WasiContext& context) {
  constexpr const char* kModule = "wasi_snapshot_preview1";
  WasiContext::Impl* w = &context.impl();
  for (const auto* table : {&process_calls(), &fd_calls(), &path_calls()}) {
    for (const CallDef& def : *table) {
      Call fn = def.fn;
      linker.define_func(kModule, def.name, FuncType{def.params, {V::kI32}},
                         [w, fn](Caller& c, Args args, Results results) -> std::optional<Trap> {
                           results[0] = fn(*w, c, args);
                           return std::nullopt;
                         });
    }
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
