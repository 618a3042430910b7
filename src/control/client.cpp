// The control commands: connect, send one line, print the reply for people.
#include "control/client.hpp"

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "control/transport.hpp"

namespace velloquin::control {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Anything but an unsigned number (absent, null, negative) reads as no cap; the division drops
// partial MiB, so 67'108'864 bytes is "64 MiB".
std::string mib(const json& bytes) {
  if (!bytes.is_number_unsigned()) return "no cap";
  return std::to_string(bytes.get<std::uint64_t>() / 1'048'576) + " MiB";
}

// Up to three significant digits, no trailing zeros: 50, 12.5, 0.25.
std::string number(double value) {
  std::ostringstream out;
  out << std::setprecision(3) << value;
  return out.str();
}

// "cpu 50 % (1 of 2 cores)", or "cpu no cap (2 cores)".
std::string cpu_text(const json& limits) {
  // An absent core count is 0, and then the cores part is left out entirely.
  const unsigned cores = limits.value("cpuCores", 0u);
  const json& percent = limits.value("cpuLimitPercent", json());
  const std::string all = std::to_string(cores) + (cores == 1 ? " core" : " cores");
  if (!percent.is_number()) return "cpu no cap" + (cores > 0 ? " (" + all + ")" : "");
  const double p = percent.get<double>();
  std::string out = "cpu " + number(p) + " %";
  // The share in cores is the percent applied to all cores: 50 % of 2 is "1 of 2 cores", 37.5 % of
  // 4 is "1.5 of 4 cores".
  if (cores > 0) out += " (" + number(p * cores / 100.0) + " of " + all + ")";
  return out;
}

// Only an integer becomes a span; a negative one shows as "0 s" through span_text's clamp.
std::string uptime(const json& seconds) {
  if (!seconds.is_number_integer()) return "?";
  return base::span_text(std::chrono::seconds(seconds.get<std::int64_t>()));
}

void print_status(const json& reply) {
  // Every field is read with a default, so a reply missing parts still prints, with "?" for what
  // is absent.
  const json& limits = reply.value("limits", json::object());
  std::cout << "worker:     " << reply.value("workerId", "?") << " (velloquin-daemon "
            << reply.value("version", "?") << ", up " << uptime(reply.value("uptimeSec", json()))
            << ")\n";
  std::cout << "room:       " << reply.value("roomId", "?") << " at "
            << reply.value("coordinator", "?") << "\n";
  std::cout << "connection: " << reply.value("connection", "?") << "\n";
  const json& last = reply.value("lastError", json());
  if (last.is_object()) {
    std::cout << "last error: " << last.value("at", "?") << ": " << last.value("error", "?")
              << (last.value("refused", false) ? " (still refused)" : "") << "\n";
  }
  std::cout << "admission:  " << reply.value("admission", "?") << "\n";
  std::cout << "limits:     " << cpu_text(limits) << ", memory "
            << mib(limits.value("memoryLimitBytes", json())) << ", cache "
            << mib(limits.value("cacheMaxBytes", json())) << ", gpu "
            << (limits.value("gpu", false) ? "on" : "off") << "\n";
  const json& isolation = reply.value("isolation", json::object());
  std::string missing;
  const json layers = isolation.value("layers", json::object());
  // Only layers whose state is exactly "missing" are listed, in the object's key order, which for
  // nlohmann::json is sorted.
  for (const auto& [layer, state] : layers.items()) {
    if (state == "missing") missing += (missing.empty() ? "" : ", ") + layer;
  }
  std::cout << "isolation:  " << isolation.value("mode", "?")
            << (missing.empty() ? "" : " (missing: " + missing + ")") << "\n";
  const json& pause = reply.value("pause", json::object());
  std::cout << "pause:      ";
  // The owner's start time is shown even when another reason holds; the wording then marks it as
  // the owner's pause lying beneath that reason.
  if (pause.value("paused", false)) {
    const std::string reason = pause.value("reason", "");
    std::cout << "yes (" << reason << ")";
    const json& since = pause.value("ownerSince", json());
    if (since.is_string() && !since.get<std::string>().empty()) {
      std::cout << (reason == "paused by the owner" ? " since " : "; the owner's pause since ")
                << since.get<std::string>();
    }
  } else {
    std::cout << "no";
  }
  std::cout << "\n";
  const json& tasks = reply.value("tasks", json::array());
  std::cout << "tasks:      " << tasks.size() << " running\n";
  for (const json& t : tasks) {
    std::ostringstream elapsed;
    // Elapsed time is fixed to one decimal, so 3 s prints "3.0 s".
    elapsed << std::fixed << std::setprecision(1) << t.value("elapsedSec", 0.0) << " s";
    std::cout << "  " << t.value("taskId", "?") << "  " << t.value("runtime", "?") << "  "
              << elapsed.str() << "  " << t.value("state", "?") << "\n";
  }
}

// The state directory a command asks about when none is given: the packaged service's when
// this program is the package's own binary (the service's unit passes that directory), else
// the daemon's default, relative to the current directory.
std::string default_state_dir() {
#if defined(VELLOQUIN_PACKAGED_BINARY) && defined(VELLOQUIN_PACKAGED_STATE_DIR)
  std::error_code ec;
  // Linux names the running program here; elsewhere the read fails and the default stays.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self == std::filesystem::path(VELLOQUIN_PACKAGED_BINARY)) {
    return VELLOQUIN_PACKAGED_STATE_DIR;
  }
#endif
  return ".velloquin/state";
}

}  // namespace

bool is_control_command(std::string_view arg) {
  return arg == "status" || arg == "drain" || arg == "pause" || arg == "resume";
}

// Expects argv[1] to be a command that is_control_command accepts; it is sent to the daemon as
// given.
int run_control_command(int argc, const char* const* argv) {
  const std::string command = argv[1];
  CLI::App app("Ask the running daemon through its control channel", "velloquin-daemon " + command);
  std::string state_dir = default_state_dir();
  bool raw = false;
  app.add_option("--state-dir", state_dir, "The daemon's state directory")
      ->capture_default_str()
      ->envname("VELLOQUIN_STATE_DIR");
  app.add_flag("--json", raw, "Print the daemon's reply as JSON");
  try {
    // Skipping argv[0] makes the command word serve as the program name, so only the options
    // remain to parse.
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the parse error; help yields 0 and any other parse failure
    // becomes the usage status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  const detail::Exchanged got = detail::exchange(state_dir, command + "\n", kMaxReplyBytes);
  if (!got.reached) {
    std::error_code ec;
    // The absolute path tells the user which directory was meant; if it cannot be formed, the path
    // as given is shown.
    const auto absolute = std::filesystem::absolute(state_dir, ec);
    std::cerr << "Error: cannot reach the daemon of the state directory "
              << (ec ? std::filesystem::path(state_dir) : absolute).string() << " at " << got.where
              << ": " << got.error
              << (got.not_listening ? " (is it running with this --state-dir?)" : "") << "\n";
    return 1;
  }
  const std::string& reply = got.reply;
  // A reached daemon that sends nothing back is reported apart from an unreadable reply.
  if (reply.empty()) {
    std::cerr << "Error: the daemon closed the control connection without an answer"
              << " (only its own user may use it)\n";
    return 1;
  }
  const json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::cerr << "Error: unreadable reply from the daemon\n";
    return 1;
  }
  // --json prints the reply even when ok is false; the exit status still follows ok at the end.
  if (raw) {
    std::cout << parsed.dump(2) << "\n";
  } else if (!parsed.value("ok", false)) {
    std::cerr << "Error: " << parsed.value("error", "refused") << "\n";
  } else if (command == "status") {
    print_status(parsed);
  } else if (command == "pause" || command == "resume") {
    const std::string hold = parsed.value("pause", "");
    std::cout << (command == "pause"
                      ? "paused: new tasks are refused until resume (kept across restarts)\n"
                      : "resumed by hand\n");
    if (command == "resume" && !hold.empty()) std::cout << "still holding back: " << hold << "\n";
  } else {
    // Any drain reply other than "draining" is shown as stopping at once.
    const std::string step = parsed.value("drain", "");
    if (step == "draining") {
      std::cout << "draining: " << parsed.value("running", 0)
                << " running task(s) will finish, then the daemon exits\n";
    } else {
      std::cout << "stopping now\n";
    }
  }
  return parsed.value("ok", false) ? 0 : 1;
}

}  // namespace velloquin::control
