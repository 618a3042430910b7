// velloquin-wasm: runs a WASI command module with our engine (a developer tool).
//
//   velloquin-wasm run [--dir HOST::GUEST] [--dir-ro HOST::GUEST] [--env NAME=VALUE]
//                      [--fuel N] [--timeout S] [--max-memory BYTES] [--disk-quota-mb N]
//                      [--tier interp|jit]
//                      module.wasm [args...]
//
// The program's stdin, stdout and stderr pass through and nothing else is printed on success; its
// WASI exit status becomes this process's status (125 for a trap, 2 for a usage or load error).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wasm/engine.hpp"
#include "wasm/wasi/wasi.hpp"

namespace {

using namespace velloquin::wasm;

// Status for every failure that is not the module's own doing: bad options, an unreadable or
// invalid module, a preopen that cannot be opened, or an instantiation error that is not a trap.
constexpr int kUsageError = 2;
// Status when the module traps or runs out of fuel or time, whether during instantiation or during
// the run.
constexpr int kTrapped = 125;

constexpr const char* kHelp =
    "usage: velloquin-wasm run [options] module.wasm [args...]\n"
    "       velloquin-wasm inspect module.wasm\n"
    "\n"
    "inspect validates the module and lists the WebAssembly features it uses beyond the first\n"
    "release (simd, tail-call, multi-memory, ...), its imports and exports, and the tier that\n"
    "would run it; a module using a feature the engine lacks fails with a message naming it.\n"
    "\n"
    "Runs a WASI command module; its stdin, stdout and stderr pass through.\n"
    "\n"
    "  --dir HOST::GUEST      give the module the host directory HOST as GUEST, read-write\n"
    "  --dir-ro HOST::GUEST   the same, read-only\n"
    "  --env NAME=VALUE       set an environment variable (none are inherited)\n"
    "  --fuel N               stop after N executed instructions\n"
    "  --timeout SECONDS      stop after this much wall-clock time\n"
    "  --max-memory BYTES     what linear memories and tables may hold in all\n"
    "  --disk-quota-mb N      let files grow by at most N MiB in all (then writes fail: nospc)\n"
    "  --tier interp|jit      run interpreted or as compiled machine code (default: jit)\n"
    "\n"
    "Exit status: the module's WASI exit status (0 when _start returns); 125 when the module\n"
    "traps, runs out of fuel or time (a message on stderr says which); 2 for a usage error or a\n"
    "module or directory that cannot be loaded.\n";

// Prints the help to stderr instead of stdout and returns the usage status, so each caller can
// simply `return usage();`.
int usage() {
  std::cerr << kHelp;
  return kUsageError;
}

// "HOST::GUEST" as a preopen; GUEST is the name the module's libc matches its paths against.
std::optional<wasi::Preopen> parse_dir(const std::string& host_and_guest, bool read_only) {
  // Splits at the first "::"; host comes first and guest second, but Preopen is built guest first.
  // For example "/tmp::/data" gives sep 4, host "/tmp" and guest "/data".
  const std::string& arg = host_and_guest;  // HOST::GUEST
  const std::size_t sep = arg.find("::");
  // Rejects a missing separator, an empty host (sep 0) and an empty guest: for "a::", sep + 2 is
  // 3, which equals the size.
  if (sep == std::string::npos || sep == 0 || sep + 2 >= arg.size()) return std::nullopt;
  return wasi::Preopen{arg.substr(sep + 2), arg.substr(0, sep), read_only};
}

// Trailing characters are rejected by comparing `used` with the length, so "10k" fails; exceptions
// from non-numeric or out-of-range text also become nullopt.
std::optional<std::uint64_t> parse_u64(const std::string& s) {
  try {
    std::size_t used = 0;
    unsigned long long v = std::stoull(s, &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Advances the store's epoch once `limit` has passed, unless stopped first.
class Watchdog {
 public:
  // The thread waits until `limit` passes or `done_` becomes true. wait_for returns false only
  // when time ran out with `done_` still false, and only then is the epoch bumped. Paired with
  // set_epoch_deadline(1), that single increment stops the running code.
  Watchdog(Store& store, std::chrono::duration<double> limit)
      : thread_([this, &store, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) store.increment_epoch();
        }) {}
  // Setting `done_` under the lock means the thread either sees it before waiting or is woken by
  // the notify. The join guarantees the thread no longer touches the store once the watchdog is
  // gone.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last on purpose, because members are initialised in declaration order: the thread
  // must not start until mu_, cv_ and done_ exist.
  std::thread thread_;
};

// argv[1] is "run", so options begin at index 2. The loop stops at the first argument not starting
// with "--", which is taken as the module path.
int run(int argc, char** argv) {
  std::optional<std::uint64_t> fuel;
  std::optional<double> timeout;
  StoreLimits limits;
  std::optional<std::uint64_t> disk_quota;
  std::vector<wasi::Preopen> dirs;
  std::vector<std::string> env;
  Tier tier = EngineConfig{}.tier;
  int i = 2;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // An option given as the last argument, with no value after it, fails this test and is
    // rejected by the "--" branch below.
    if (a == "--fuel" && i + 1 < argc) {
      fuel = parse_u64(argv[++i]);
      if (!fuel) return usage();
    } else if (a == "--timeout" && i + 1 < argc) {
      try {
        timeout = std::stod(argv[++i]);
      } catch (...) {
        return usage();
      }
      // Fractional seconds such as "1.5" are accepted; zero and negative values are rejected.
      if (*timeout <= 0) return usage();
    } else if (a == "--max-memory" && i + 1 < argc) {
      auto v = parse_u64(argv[++i]);
      if (!v) return usage();
      limits.max_memory_bytes = *v;
      // One number sets both the per-object maximum and the overall budget.
      limits.memory_budget_bytes = *v;
    } else if (a == "--disk-quota-mb" && i + 1 < argc) {
      auto v = parse_u64(argv[++i]);
      // The shift multiplies by 1 MiB, for example 5 becomes 5242880 bytes. The bound on *v keeps
      // the shift from overflowing.
      if (!v || *v > (UINT64_MAX >> 20)) return usage();
      disk_quota = *v << 20;
    } else if ((a == "--dir" || a == "--dir-ro") && i + 1 < argc) {
      auto dir = parse_dir(argv[++i], a == "--dir-ro");
      if (!dir) return usage();
      dirs.push_back(*dir);
    } else if (a == "--env" && i + 1 < argc) {
      std::string pair = argv[++i];
      // Needs an '=' and a non-empty name: "=x" is rejected, while "A=" is accepted with an empty
      // value.
      if (pair.find('=') == std::string::npos || pair.front() == '=') return usage();
      env.push_back(pair);
    } else if (a == "--tier" && i + 1 < argc) {
      const std::string t = argv[++i];
      if (t != "interp" && t != "jit") return usage();
      tier = t == "jit" ? Tier::kJit : Tier::kInterpreter;
    } else if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      break;
    }
  }
  // No module path followed the options.
  if (i >= argc) return usage();
  const std::string path = argv[i];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "velloquin-wasm: cannot read " << path << "\n";
    return kUsageError;
  }
  // Reads the whole file; the extra parentheses keep this from parsing as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());

  EngineConfig config;
  // Fuel is metered only when --fuel was given.
  config.consume_fuel = fuel.has_value();
  config.tier = tier;
  Engine engine(config);
  auto module = Module::compile(engine, bytes);
  if (!module) {
    std::cerr << "velloquin-wasm: " << path << ": " << module.error().chain() << "\n";
    return kUsageError;
  }

  wasi::WasiConfig wc;
  // The module's argument list starts with the module path itself, followed by everything after
  // it.
  for (int k = i; k < argc; ++k) wc.args.emplace_back(argv[k]);
  wc.stdin_fd = 0;
  wc.forward_stdout_fd = 1;
  wc.forward_stderr_fd = 2;
  wc.env = env;
  wc.disk_quota_bytes = disk_quota;
  wasi::WasiContext ctx(wc);
  for (const wasi::Preopen& dir : dirs) {
    if (auto opened = ctx.preopen(dir); !opened) {
      std::cerr << "velloquin-wasm: --dir " << dir.host_path << ": " << opened.error().chain()
                << "\n";
      return kUsageError;
    }
  }
  Linker linker;
  wasi::add_to_linker(linker, ctx);
  Store store(engine, limits);
  if (fuel) store.set_fuel(*fuel);
  // A deadline of one epoch is reached by the watchdog's single increment. The watchdog is created
  // only after instantiation, so the time limit covers run_command alone.
  if (timeout) store.set_epoch_deadline(1);

  auto instance = linker.instantiate(store, *module);
  if (!instance) {
    std::cerr << "velloquin-wasm: " << path << ": " << instance.error().chain() << "\n";
    // An instantiation error that trap_kind recognises, such as one raised while initialising,
    // counts as a trap (125); any other counts as a load error (2).
    return trap_kind(instance.error()) ? kTrapped : kUsageError;
  }
  std::optional<Watchdog> watchdog;
  if (timeout) watchdog.emplace(store, std::chrono::duration<double>(*timeout));
  auto status = wasi::run_command(store, **instance);
  // Stops and joins the watchdog before the status is examined, so no epoch increment can arrive
  // later.
  watchdog.reset();
  // Pushes out any buffered program output before the trap message on stderr or before the process
  // exits.
  std::fflush(stdout);
  if (!status) {
    std::cerr << "velloquin-wasm: trap: " << status.error().chain() << "\n";
    return kTrapped;
  }
  // Only the low 8 bits survive as a process status: 300 becomes 44 and 256 becomes 0.
  return static_cast<int>(*status & 0xFF);
}

std::optional<std::vector<std::uint8_t>> read_module(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "velloquin-wasm: cannot read " << path << "\n";
    return std::nullopt;
  }
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

// Compiles with the default engine configuration, so the reported tier is the one a run without
// --tier would use.
int inspect(const std::string& path) {
  auto bytes = read_module(path);
  if (!bytes) return kUsageError;
  Engine engine(EngineConfig{});
  auto module = Module::compile(engine, *bytes);
  if (!module) {
    std::cerr << "velloquin-wasm: " << path << ": " << module.error().chain() << "\n";
    return kUsageError;
  }
  auto kind = [](ExternKind k) { return to_string(k); };
  const auto features = module->features();
  std::cout << "features:";
  // Prints "none" so the features line is never left empty.
  if (features.empty()) std::cout << " none";
  for (const std::string& f : features) std::cout << " " << f;
  std::cout << "\n";
  std::cout << "tier: " << (module->runs_machine_code() ? "machine code" : "interpreter") << "\n";
  for (const ImportInfo& im : module->imports()) {
    std::cout << "import: " << kind(im.kind) << " " << im.module << "." << im.name << "\n";
  }
  for (const ExportInfo& ex : module->exports()) {
    std::cout << "export: " << kind(ex.kind) << " " << ex.name << "\n";
  }
  return 0;
}

}  // namespace

// Help is recognised here only as the sole argument, and inspect only with exactly one path. Every
// other form must start with "run", and run handles its own --help.
int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kHelp;
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "inspect") return inspect(argv[2]);
  if (argc < 2 || std::string(argv[1]) != "run") return usage();
  return run(argc, argv);
}
