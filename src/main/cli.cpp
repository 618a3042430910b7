// Command-line parsing on CLI11.
#include "main/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "control/pause.hpp"
#include "daemon/identity.hpp"
#include "metrics/http_server.hpp"
#include "networking/connection.hpp"
#include "networking/proxy.hpp"

#ifndef VELLOQUIN_DEFAULT_COORDINATOR
#error "VELLOQUIN_DEFAULT_COORDINATOR must be set by the build"
#endif

namespace velloquin::main {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
// build_config raises any smaller --cache-max-mb to this value, so "--cache-max-mb 0" still gives
// a 64 MiB cache.
constexpr std::uint64_t kCacheFloorMb = 64;

// Saturates instead of wrapping: a cap too large for 64 bits is no cap at all.
std::uint64_t mib_to_bytes(std::uint64_t mib) {
  // UINT64_MAX / kMiB is 17,592,186,044,415. Any larger MiB count would overflow when multiplied,
  // so it yields UINT64_MAX.
  if (mib > UINT64_MAX / kMiB) return UINT64_MAX;
  return mib * kMiB;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `unit` is what the number counts ("MiB", "seconds"), so "4G" tells the owner what to write.
std::uint64_t to_unsigned(const char* option, const std::string& text, const char* unit,
                          std::uint64_t least = 0) {
  // `least` is an inclusive floor, and the error names it only when it is above 0. For example,
  // "0" with least 1 produces "... as a decimal integer of at least 1, got '0'".
  const auto value = parse_decimal_unsigned(text);
  if (value && *value >= least) return *value;
  const std::string range = least == 0 ? std::string() : " of at least " + std::to_string(least);
  throw CLI::ValidationError(std::string(option) + " takes " + unit + " as a decimal integer" +
                             range + ", got '" + text + "'");
}

// A percentage in 1..100: the share of the processor a limit or a threshold names.
double to_percent(const char* option, const std::string& text, const char* what) {
  const auto value = parse_decimal_number(text);
  // Both ends are inclusive: "100" and "1" pass, while "0.5", "101" and "-5" parse but fail the
  // range check.
  if (value && *value >= 1.0 && *value <= 100.0) return *value;
  throw CLI::ValidationError(std::string(option) + " takes " + what +
                             " as a decimal number from 1 to 100, got '" + text + "'");
}

// The coordinator's URL must say how to reach it: "localhost:4000" would otherwise read as a
// URL of scheme "localhost" and fail only later, at every connection attempt.
void check_coordinator(const std::string& text) {
  // build_ws_url turns the http(s) or ws(s) base URL into a WebSocket URL. Only failure matters
  // here.
  if (auto url = networking::build_ws_url(text); url) return;
  // The echoed input goes through redact_url before it reaches the message.
  throw CLI::ValidationError(
      "--coordinator takes a URL that starts with http://, https://, ws:// or wss:// (e.g. " +
      std::string(VELLOQUIN_DEFAULT_COORDINATOR) +
      " or " VELLOQUIN_COORDINATOR_EXAMPLE_LOCAL "), got '" + base::redact_url(text) + "'");
}

void check_worker_id(const std::string& text) {
  // Callers pass the text already trimmed by base::trim_unicode.
  if (daemon::is_usable_worker_id(text)) return;
  throw CLI::ValidationError(
      "--worker-id must not contain control characters (line ends, tabs, escapes), got " +
      base::LogField("", text).text());
}

void check_log_filter() {
  // Checked at parse time, so a bad filter becomes a usage error. An unset variable is accepted.
  const char* filter = std::getenv("VELLOQUIN_LOG");
  if (filter == nullptr) return;
  if (std::string problem = base::log_filter_problem(filter); !problem.empty()) {
    // A non-empty problem string becomes the whole error message.
    throw CLI::ValidationError(problem);
  }
}

// Levenshtein distance kept in a single row of length |b|+1. `diagonal` holds the previous row's
// value at j-1 before it is overwritten. Example: "--gpu" against "--gpus" is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The three choices are deletion (from above), insertion (from the left) and substitution or
      // match (from the diagonal).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The option the owner most likely meant by `typed`, when one is close enough.
std::string nearest_option(const CLI::App& app, std::string_view typed) {
  // Drops any "=value", so "--cpu-limt=50" is compared as "--cpu-limt".
  typed = typed.substr(0, typed.find('='));
  std::string best;
  // A candidate must be strictly below this bound, so at most max(3, len/3) edits are allowed. For
  // "--cpu-limt" (10 chars) that is 3. On a tie, the option met first wins.
  std::size_t best_distance = std::max<std::size_t>(3, typed.size() / 3) + 1;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      // get_lnames returns long names without dashes, so they are restored before comparing with
      // what was typed.
      const std::string candidate = "--" + name;
      const std::size_t d = edit_distance(typed, candidate);
      if (d < best_distance) {
        best_distance = d;
        best = candidate;
      }
    }
  }
  // Empty when no option came within the bound; the caller then prints nothing.
  return best;
}

constexpr const char* kCommandsFooter =
    "Commands (to the daemon running with the same --state-dir):\n"
    "  status   what the daemon is doing: connection, admission, limits, running tasks\n"
    "  drain    take no new tasks, let the running ones finish, then stop\n"
    "  pause    take no new tasks until resume (kept across restarts)\n"
    "  resume   take tasks again\n"
    "Run 'velloquin-daemon status --help' for their options.\n";

// The metrics tell anyone who can reach them what this machine runs: loopback only, unless the
// owner says otherwise in so many words.
void check_metrics_listen(const std::string& text, bool allow_remote) {
  // An empty address leaves metrics off, so there is nothing to check.
  if (text.empty()) return;
  auto address = metrics::parse_listen_address(text);
  if (!address) throw CLI::ValidationError("--metrics-listen", address.error().message());
  // Only non-loopback addresses need --metrics-allow-remote.
  if (!allow_remote && !metrics::is_loopback(*address)) {
    throw CLI::ValidationError("--metrics-listen",
                               "'" + text +
                                   "' is not a loopback address; add --metrics-allow-remote to "
                                   "serve metrics beyond this machine");
  }
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_unsigned(std::string_view text) {
  // The "+" is removed before the digit check, so a lone "+" becomes empty and is rejected, and
  // "-1" fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars reports result_out_of_range for values above 2^64-1, so "18446744073709551616"
  // yields nullopt instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A hand-written scan checks the grammar first, because from_chars on its own also accepts forms
// like "inf" and "nan".
std::optional<double> parse_decimal_number(std::string_view text) {
  // Digits with an optional sign, fraction and exponent; no hex, no "inf", no white space.
  std::string_view rest = text;
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  const auto digits = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    rest.remove_prefix(n);
    return n;
  };
  std::size_t mantissa = digits();
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    mantissa += digits();
  }
  // At least one digit is needed before or after the point: "5.", ".5" and "5" pass, while ".",
  // "-" and "e5" fail.
  if (mantissa == 0) return std::nullopt;
  if (rest.starts_with('e') || rest.starts_with('E')) {
    rest.remove_prefix(1);
    if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
    // An exponent marker needs digits after it, so "1e" and "1e+" are rejected.
    if (digits() == 0) return std::nullopt;
  }
  if (!rest.empty()) return std::nullopt;
  // from_chars does not take a leading "+", so it is stripped here. A "-" stays for from_chars to
  // read.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow such as "1e999" is rejected, whether it shows up as an error code or as a non-finite
  // value.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::variant<Cli, int> parse_cli(int argc, const char* const* argv) {
  Cli cli;
  // Set before the option is added, so capture_default_str shows this default in --help.
  cli.coordinator = VELLOQUIN_DEFAULT_COORDINATOR;
  CLI::App app("Velloquin background compute worker daemon", "velloquin-daemon");
  app.set_version_flag("-V,--version", std::string("velloquin-daemon ") + base::kVersion);
  app.footer(kCommandsFooter);
  app.add_option("--coordinator", cli.coordinator,
                 "Coordinator base URL (e.g. " VELLOQUIN_DEFAULT_COORDINATOR
                 " or " VELLOQUIN_COORDINATOR_EXAMPLE_LOCAL ")")
      ->type_name("COORDINATOR")
      ->capture_default_str()
      ->envname("VELLOQUIN_COORDINATOR");
  app.add_option("--room-id", cli.room_id, "Room ID to join")
      ->type_name("ROOM_ID")
      ->envname("VELLOQUIN_ROOM_ID")
      ->required();
  app.add_option("--token", cli.token, "Room secret / authentication token")
      ->type_name("TOKEN")
      ->envname("VELLOQUIN_TOKEN")
      ->required();
  app.add_option("--state-dir", cli.state_dir,
                 "Directory for persistent worker state (stable worker ID)")
      ->type_name("STATE_DIR")
      ->capture_default_str()
      ->envname("VELLOQUIN_STATE_DIR");
  app.add_option("--work-dir", cli.work_dir,
                 "Directory for ephemeral per-task workspaces and artifact cache")
      ->type_name("WORK_DIR")
      ->capture_default_str()
      ->envname("VELLOQUIN_WORK_DIR");
  // Numbers are taken as text and converted here: CLI11 would read "0512" as octal, "0x10" as
  // hex and " 5" as 5.
  std::string cpu_text;
  auto* cpu_opt = app.add_option("--cpu-limit", cpu_text,
                                 "Maximum percentage of host CPU cores to contribute (1-100)")
                      ->type_name("CPU_LIMIT")
                      ->envname("VELLOQUIN_CPU_LIMIT");
  std::string memory_text;
  auto* memory_opt =
      app.add_option("--memory-limit", memory_text, "Maximum host memory to contribute in MiB")
          ->type_name("MEMORY_LIMIT")
          ->envname("VELLOQUIN_MEMORY_LIMIT");
  // Numeric options start from the struct's default as text, so --help shows it. The text is
  // converted after parse, whether or not the option was given.
  std::string cache_text = std::to_string(cli.cache_max_mb);
  app.add_option("--cache-max-mb", cache_text,
                 "Maximum local content-addressed artifact cache size in MiB (LRU eviction)")
      ->type_name("CACHE_MAX_MB")
      ->capture_default_str()
      ->envname("VELLOQUIN_CACHE_MAX_MB");
  // disable_flag_override makes CLI11 refuse a value such as "--gpu=false" for this flag. The loop
  // below catches "--gpu=" earlier with its own message.
  auto* gpu_opt = app.add_flag("--gpu", cli.gpu, "Explicitly opt-in to contributing GPU resources")
                      ->disable_flag_override();
  std::string heartbeat_text = std::to_string(cli.heartbeat_interval_sec);
  app.add_option("--heartbeat-interval-sec", heartbeat_text, "Heartbeat interval in seconds")
      ->type_name("HEARTBEAT_INTERVAL_SEC")
      ->capture_default_str()
      ->envname("VELLOQUIN_HEARTBEAT_SEC");
  std::string disk_text;
  auto* disk_opt =
      app.add_option("--task-disk-limit-mb", disk_text,
                     "Maximum size of one task's workspace in MiB (default: the smaller of "
                     "10240 and half of the work directory's free space at start)")
          ->type_name("TASK_DISK_LIMIT_MB")
          ->envname("VELLOQUIN_TASK_DISK_LIMIT_MB");
  std::string worker_id;
  auto* worker_opt =
      app.add_option("--worker-id", worker_id, "Optional explicit worker ID override")
          ->type_name("WORKER_ID")
          ->envname("VELLOQUIN_WORKER_ID");

  app.add_option("--metrics-listen", cli.metrics_listen,
                 "Serve Prometheus metrics and a health check on ADDR:PORT (off when unset)")
      ->type_name("ADDR:PORT")
      ->envname("VELLOQUIN_METRICS_LISTEN");
  app.add_flag("--metrics-allow-remote", cli.metrics_allow_remote,
               "Allow --metrics-listen on an address other than loopback")
      ->envname("VELLOQUIN_METRICS_ALLOW_REMOTE");
  std::string busy_text;
  auto* busy_opt =
      app.add_option("--pause-when-busy", busy_text,
                     "Take no new tasks while other programs use more than PCT % of the CPU")
          ->type_name("PCT")
          ->envname("VELLOQUIN_PAUSE_WHEN_BUSY");
  std::string drain_text;
  auto* drain_opt =
      app.add_option("--shutdown-drain-sec", drain_text,
                     "As a Windows service, let running tasks finish for up to SECS seconds "
                     "(at most 600) when the machine shuts down; 0 cancels them at once")
          ->type_name("SECS")
          ->envname("VELLOQUIN_SHUTDOWN_DRAIN_SEC");
  std::string user_active_text;
  auto* user_opt =
      app.add_option("--pause-when-user-active", user_active_text,
                     "Take no new tasks, and suspend running ones, while the machine's keyboard "
                     "or mouse was used less than MIN minutes ago (Linux: logind's idle hint)")
          ->type_name("MIN")
          ->envname("VELLOQUIN_PAUSE_WHEN_USER_ACTIVE");
  app.add_option("--active-hours", cli.active_hours,
                 "Take new tasks only between these local times (HH:MM-HH:MM, may wrap midnight)")
      ->type_name("HH:MM-HH:MM")
      ->envname("VELLOQUIN_ACTIVE_HOURS")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto hours = control::parse_active_hours(value);
            return hours ? std::string() : hours.error().message();
          },
          ""));

  app.add_flag("--pause-on-battery", cli.pause_on_battery,
               "Take no new tasks, and suspend running ones, while the machine runs on battery")
      ->envname("VELLOQUIN_PAUSE_ON_BATTERY");
  // Read by CLI11 as a double and range-checked to 30–120. It is copied into cli only when given,
  // so the optional stays empty otherwise.
  double pause_when_hot = 0;
  auto* hot_opt =
      app.add_option("--pause-when-hot", pause_when_hot,
                     "Take no new tasks, and suspend running ones, while the hottest processor "
                     "sensor is above CELSIUS; go on once it is 5 degrees below (Linux)")
          ->type_name("CELSIUS")
          ->envname("VELLOQUIN_PAUSE_WHEN_HOT")
          ->check(CLI::Range(30.0, 120.0));
  std::string download_kbps_text;
  auto* download_opt =
      app.add_option("--max-download-kbps", download_kbps_text,
                     "Cap every artifact download together at KBPS kilobits per second")
          ->type_name("KBPS")
          ->envname("VELLOQUIN_MAX_DOWNLOAD_KBPS");
  std::string upload_kbps_text;
  auto* upload_opt =
      app.add_option("--max-upload-kbps", upload_kbps_text,
                     "Cap every artifact upload together at KBPS kilobits per second")
          ->type_name("KBPS")
          ->envname("VELLOQUIN_MAX_UPLOAD_KBPS");
  app.add_option("--transfer-hours", cli.transfer_hours,
                 "Download task inputs only between these local times (HH:MM-HH:MM); tasks "
                 "assigned outside wait, and their time limit does not run while they do")
      ->type_name("HH:MM-HH:MM")
      ->envname("VELLOQUIN_TRANSFER_HOURS")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto hours = control::parse_active_hours(value);
            return hours ? std::string() : hours.error().message();
          },
          ""));
  app.add_option("--proxy", cli.proxy,
                 "Reach the coordinator through this HTTP proxy (http://[user:password@]host:port; "
                 "default: HTTPS_PROXY/HTTP_PROXY, honouring NO_PROXY)")
      ->type_name("URL")
      ->envname("VELLOQUIN_PROXY")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto proxy = networking::parse_proxy_url(value);
            return proxy ? std::string() : proxy.error().message();
          },
          ""));
  app.add_option("--task-isolation", cli.task_isolation,
                 "How Python and GPU tasks are confined: strict (refuse them where a layer is "
                 "missing), best-effort (every layer the system has) or off")
      ->type_name("MODE")
      ->capture_default_str()
      ->envname("VELLOQUIN_TASK_ISOLATION")
      ->check(CLI::IsMember({"strict", "best-effort", "off"}));
  app.add_flag("--task-network", cli.task_network,
               "Give Python and GPU tasks the network (containers never have it)")
      ->envname("VELLOQUIN_TASK_NETWORK");
  std::string pids_text = std::to_string(cli.container_pids_limit);
  app.add_option("--container-pids-limit", pids_text,
                 "Most processes a container task may have at once")
      ->type_name("N")
      ->capture_default_str()
      ->envname("VELLOQUIN_CONTAINER_PIDS_LIMIT");
  app.add_flag("--container-writable-root", cli.container_writable_root,
               "Let container tasks write their image's root file system (read-only otherwise)")
      ->envname("VELLOQUIN_CONTAINER_WRITABLE_ROOT");

  try {
    // A flag takes no value at all; CLI11 would take "--gpu=true" and turn other values into
    // a different error.
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--") break;
      if (arg.starts_with("--gpu=")) throw CLI::ValidationError("--gpu", "the flag takes no value");
    }
    // CLI11's own errors come first. The checks below then run in order, and the first failure is
    // the one reported.
    app.parse(argc, argv);
    check_log_filter();
    check_coordinator(cli.coordinator);
    // Any value is accepted, 0 included; build_config applies the 64 MiB floor.
    cli.cache_max_mb = to_unsigned("--cache-max-mb", cache_text, "MiB");
    cli.heartbeat_interval_sec = to_unsigned("--heartbeat-interval-sec", heartbeat_text, "seconds");
    // These optionals are set only when the option was supplied, so "not given" differs from any
    // number.
    if (memory_opt->count() > 0) {
      cli.memory_limit = to_unsigned("--memory-limit", memory_text, "MiB", 1);
    }
    if (cpu_opt->count() > 0) {
      cli.cpu_limit = to_percent("--cpu-limit", cpu_text, "a percentage of the host's CPU cores");
    }
    if (disk_opt->count() > 0) {
      cli.task_disk_limit_mb = to_unsigned("--task-disk-limit-mb", disk_text, "MiB", 1);
    }
    if (busy_opt->count() > 0) {
      cli.pause_when_busy =
          to_percent("--pause-when-busy", busy_text, "a percentage of the whole machine's CPU");
    }
    if (drain_opt->count() > 0) {
      const std::uint64_t secs = to_unsigned("--shutdown-drain-sec", drain_text, "seconds");
      // The upper bound is kMaxShutdownDrainSec (600). 0 is allowed and means running tasks are
      // cancelled at once.
      if (secs > kMaxShutdownDrainSec) {
        throw CLI::ValidationError("--shutdown-drain-sec takes seconds from 0 to " +
                                   std::to_string(kMaxShutdownDrainSec) + ", got '" + drain_text +
                                   "'");
      }
      cli.shutdown_drain_sec = secs;
    }
    if (user_opt->count() > 0) {
      const std::uint64_t minutes =
          to_unsigned("--pause-when-user-active", user_active_text, "minutes", 1);
      // 1440 minutes is one day, so the accepted range is 1 to 1440.
      if (minutes > 1440) {
        throw CLI::ValidationError("--pause-when-user-active takes minutes from 1 to 1440, got '" +
                                   user_active_text + "'");
      }
      cli.pause_when_user_active_min = static_cast<unsigned>(minutes);
    }
    // Both bandwidth caps share one validation. Each tuple pairs an option with its text and its
    // destination in cli, and an absent cap stays 0.
    for (auto [opt, text, out] :
         {std::tuple{download_opt, &download_kbps_text, &cli.max_download_kbps},
          std::tuple{upload_opt, &upload_kbps_text, &cli.max_upload_kbps}}) {
      if (opt->count() == 0) continue;
      const std::uint64_t kbps = to_unsigned(opt->get_name().c_str(), *text, "kilobits per second");
      // 8 kbit/s is about the slowest link anything still runs over; 100 Gbit/s the fastest cap
      // worth setting.
      if (kbps < 8 || kbps > 100'000'000) {
        throw CLI::ValidationError(
            opt->get_name(),
            "expected kilobits per second from 8 to 100000000, got '" + *text + "'");
      }
      *out = kbps;
    }
    // Only the trimmed form is checked.
    if (worker_opt->count() > 0) check_worker_id(std::string(base::trim_unicode(worker_id)));
    cli.container_pids_limit = to_unsigned("--container-pids-limit", pids_text, "processes", 1);
    // Runs after parse, so both the address and the allow-remote flag hold their final values from
    // the command line or the environment.
    check_metrics_listen(cli.metrics_listen, cli.metrics_allow_remote);
    // The flag's variable takes only the literals true and false, which CLI11's own boolean
    // parsing would widen to yes/on/1 and friends.
    if (gpu_opt->count() == 0) {
      // --gpu has no envname, so VELLOQUIN_GPU is read here. It applies only when the flag was
      // absent from the command line.
      if (const char* env = std::getenv("VELLOQUIN_GPU"); env != nullptr) {
        const std::string value(env);
        if (value == "true") {
          cli.gpu = true;
        } else if (value == "false") {
          cli.gpu = false;
        } else {
          throw CLI::ValidationError(
              "--gpu", "invalid value '" + value + "' from VELLOQUIN_GPU: expected true or false");
        }
      }
    }
  } catch (const CLI::RequiredError& e) {
    // CLI11 stops at the first missing option; name every one that is missing.
    std::string missing;
    // Both required options are checked, so the message lists every missing one.
    for (const char* name : {"--room-id", "--token"}) {
      if (app.get_option(name)->count() == 0)
        missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    // If neither is missing, the error came from something else and is passed through as CLI11
    // reports it.
    if (missing.empty()) return app.exit(e);
    return app.exit(
        CLI::RequiredError("the following required options were not provided: " + missing,
                           static_cast<int>(CLI::ExitCodes::RequiredError)));
  } catch (const CLI::ExtrasError& e) {
    // app.exit prints the error first. The suggestions follow on stderr, and the exit status is
    // unchanged.
    const int status = app.exit(e);
    for (const std::string& extra : app.remaining()) {
      // Only unknown long options get suggestions; stray positional words do not.
      if (!extra.starts_with("--")) continue;
      if (std::string nearest = nearest_option(app, extra); !nearest.empty()) {
        std::cerr << "Did you mean " << nearest << " (for " << extra << ")?\n";
      }
    }
    return status;
  } catch (const CLI::ParseError& e) {
    // This also covers --help, --version and the ValidationErrors thrown above. app.exit prints
    // what is due and returns the status for the caller to exit with.
    return app.exit(e);
  }
  // Assigned only after every check has passed. If --worker-id was absent, cli.worker_id stays
  // empty.
  if (worker_opt->count() > 0) cli.worker_id = worker_id;
  if (hot_opt->count() > 0) cli.pause_when_hot = pause_when_hot;
  return cli;
}

std::filesystem::path normalize_dir(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path joined = path;
  // A relative path is joined to the current directory. If that directory cannot be read, the path
  // stays relative.
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) joined = cwd / path;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  // canonical fails when the path does not exist, so a directory not yet created comes back joined
  // but not canonical.
  if (ec) return joined;
  std::string text = canonical.string();
  // Strips the four-character Windows extended-length prefix that canonical can add.
  if (text.starts_with(R"(\\?\)")) return fs::path(text.substr(4));
  return canonical;
}

daemon::DaemonConfig build_config(const Cli& cli, std::string worker_id,
                                  std::filesystem::path state_dir, std::filesystem::path work_dir) {
  daemon::DaemonConfig config;
  config.cpu_limit = cli.cpu_limit;
  if (cli.memory_limit) config.memory_limit_bytes = mib_to_bytes(*cli.memory_limit);
  config.worker_id = std::move(worker_id);
  config.coordinator = cli.coordinator;
  config.room_id = cli.room_id;
  config.token = cli.token;
  config.state_dir = std::move(state_dir);
  // Derived from work_dir before the next line moves work_dir away; swapping these two lines would
  // give a cache path built from a moved-from value.
  config.cache_dir = work_dir / "cache";
  config.work_dir = std::move(work_dir);
  // Example: cache_max_mb 10 is raised to 64, which gives 67,108,864 bytes.
  config.cache_max_bytes = mib_to_bytes(std::max(cli.cache_max_mb, kCacheFloorMb));
  config.heartbeat_interval_sec = cli.heartbeat_interval_sec;
  config.gpu = cli.gpu;
  if (cli.task_disk_limit_mb) config.task_disk_limit_bytes = mib_to_bytes(*cli.task_disk_limit_mb);
  config.metrics_listen = cli.metrics_listen;
  config.active_hours = cli.active_hours;
  config.pause_when_busy = cli.pause_when_busy;
  config.pause_when_user_active_min = cli.pause_when_user_active_min;
  config.shutdown_drain_sec = cli.shutdown_drain_sec;
  config.pause_on_battery = cli.pause_on_battery;
  config.pause_when_hot = cli.pause_when_hot;
  config.max_download_kbps = cli.max_download_kbps;
  config.max_upload_kbps = cli.max_upload_kbps;
  config.proxy = cli.proxy;
  config.transfer_hours = cli.transfer_hours;
  config.task_isolation =
      platform::parse_isolation_mode(cli.task_isolation).value_or(platform::IsolationMode::kStrict);
  config.task_network = cli.task_network;
  config.container_pids_limit = cli.container_pids_limit;
  // The option asks for a writable root, and the config stores the opposite: read-only unless the
  // flag is given.
  config.container_read_only_root = !cli.container_writable_root;
  return config;
}

}  // namespace velloquin::main
