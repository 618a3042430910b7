// The Windows service: the commands that install and steer it, the settings it starts with, and
// the entry point the service manager calls. The daemon's run is the console's own; only how it
// is started, stopped, paused and heard from differs.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "base/log.hpp"
#include "control/server.hpp"
#include "control/task_board.hpp"
#include "daemon/identity.hpp"
#include "daemon/run.hpp"
#include "main/cli.hpp"
#include "main/service.hpp"
#include "main/service_state.hpp"
#include "main/settings.hpp"
#include "platform/files.hpp"
#include "platform/secure_store.hpp"
#include "platform/win32.hpp"

namespace velloquin::main {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using platform::win32::last_error;
using platform::win32::widen;

// The logger is looked up once, on the first call; every later call returns the same reference.
const base::Logger& log() {
  static const base::Logger& l = base::logger("velloquin_daemon::main::service");
  return l;
}

// The service's name, used to create, open and register it and as the Event Log source that
// report_event registers under.
constexpr const wchar_t* kServiceNameW = L"velloquin-daemon";
// The virtual account the service runs as; it has no password, so CreateServiceW gets none.
constexpr const wchar_t* kAccount = L"NT SERVICE\\velloquin-daemon";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\velloquin-daemon";
// The log file's size before it rotates, and how many older files are kept beside it.
constexpr std::uint64_t kLogFileBytes = 10ull << 20;
constexpr std::size_t kLogFilesKept = 5;

// The event ids; Windows' own EventCreate.exe, named as the source's message file, shows
// ids 1-1000 as their text alone.
enum EventId : DWORD { kEventStarted = 1, kEventStopped = 2, kEventFatal = 3, kEventRefused = 4 };
// Service-specific exit codes the service manager shows (and its recovery acts on).
constexpr std::uint32_t kExitFailed = 1;
constexpr std::uint32_t kExitRefusedConfiguration = 2;

// Owns one service-manager handle and closes it when it goes out of scope. Copying is deleted so
// the handle is never closed twice, and a null handle, from a failed open or create, is only
// tested and never closed.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// ----- where things are kept

struct DataPaths {
  fs::path root, settings, state, work, logs;
};

// The root comes from the platform's program-data folder, and everything else sits directly
// beneath it. If that folder can't be found, its error is passed on as it is.
Result<DataPaths> data_paths() {
  auto program_data = platform::program_data_dir();
  if (!program_data) return program_data.error();
  DataPaths p;
  p.root = *program_data / "Velloquin";
  p.settings = p.root / "settings.json";
  p.state = p.root / "state";
  p.work = p.root / "work";
  p.logs = p.root / "logs";
  return p;
}

// Makes the folders and gives them their access rules: administrators and SYSTEM own them, the
// service's account writes only where it keeps state, work and logs.
Result<void> prepare_data_folders(const DataPaths& paths) {
  // The SID is derived from the service name, so the rules can name the service's account before
  // the service even exists.
  const std::string sid = service_sid(kServiceName);
  // The root comes first, so it exists and carries its rules before the writable subfolders
  // beneath it get theirs; the first failure stops the loop, leaving any remaining folders as they
  // were.
  for (const auto& [dir, kind] :
       {std::pair{paths.root, DataPath::kRoot}, std::pair{paths.state, DataPath::kWritable},
        std::pair{paths.work, DataPath::kWritable}, std::pair{paths.logs, DataPath::kWritable}}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message(), ec).wrap("failed to create " + dir.string());
    if (auto ruled = platform::apply_sddl(dir, data_sddl(kind, sid)); !ruled) return ruled;
  }
  return {};
}

Result<StoredSettings> load_settings(const DataPaths& paths) {
  std::ifstream in(paths.settings, std::ios::binary);
  // A missing file means nothing is stored yet and gives default settings; a file that exists but
  // can't be opened is reported as an error.
  if (!in) {
    std::error_code ec;
    if (!fs::exists(paths.settings, ec)) return StoredSettings{};
    return Error("failed to read " + paths.settings.string() +
                 " (administrators and the service may read it)");
  }
  std::stringstream text;
  text << in.rdbuf();
  auto settings = settings_from_json(text.str());
  if (!settings) return settings.error().wrap("the settings in " + paths.settings.string());
  return settings;
}

// The stored token is machine-protected bytes in base64; both steps must succeed before the clear
// token is returned.
Result<std::string> open_token(const StoredSettings& settings) {
  auto sealed = base64_decode(settings.protected_token);
  if (!sealed) return Error("the settings' token is not base64");
  return platform::unprotect(*sealed);
}

// Parses `args` as a run would, its output kept rather than printed. The error holds what the
// parser said.
Result<Cli> parse_quietly(const std::vector<std::string>& args) {
  // The parser wants mutable, argv-style char pointers, so it works on a copy of the strings, with
  // a null pointer at the end just as a real argv has.
  std::vector<std::string> copy = args;
  std::vector<char*> pointers;
  for (std::string& arg : copy) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::ostringstream said;
  // Both streams point at one buffer, so help and error text end up together in the order they
  // were written; the originals are put back before anything is examined.
  auto* old_err = std::cerr.rdbuf(said.rdbuf());
  auto* old_out = std::cout.rdbuf(said.rdbuf());
  auto parsed = parse_cli(static_cast<int>(copy.size()), pointers.data());
  std::cerr.rdbuf(old_err);
  std::cout.rdbuf(old_out);
  // An int means the parser finished without a configuration (help, or a refusal). Its text, with
  // trailing line breaks trimmed, becomes the error; when it printed nothing, the error is the
  // bare status, for example "status 2".
  if (const int* status = std::get_if<int>(&parsed)) {
    std::string text = said.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error(text.empty() ? "status " + std::to_string(*status) : text);
  }
  return std::get<Cli>(std::move(parsed));
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ----- the Event Log

void report_event(WORD type, DWORD id, const std::string& text) {
  // Each call registers and deregisters the source. If registration fails the event is dropped
  // silently, so logging never fails the caller.
  HANDLE source = ::RegisterEventSourceW(nullptr, kServiceNameW);
  if (source == nullptr) return;
  const std::wstring wide = widen(text);
  const wchar_t* strings[] = {wide.c_str()};
  ::ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

Result<void> register_event_source() {
  HKEY key = nullptr;
  // The key is created if absent and reopened if present, so installing again simply rewrites the
  // values.
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return last_error("failed to register the Event Log source", static_cast<DWORD>(status));
  }
  const std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size counts the terminating null: a path of N wide characters is written as (N + 1) * 2
  // bytes.
  status = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  // The types are written only if the file value went in; the key is closed either way, and
  // whichever call failed is the one reported.
  if (status == ERROR_SUCCESS) {
    status = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&types), sizeof(types));
  }
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return last_error("failed to register the Event Log source", static_cast<DWORD>(status));
  }
  return {};
}

// The result is ignored, so removing a source that was never registered is harmless.
void remove_event_source() { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey); }

// ----- config set | unset | show

int usage(const std::string& text) {
  // Returns 2 for a wrong command line, while fail returns 1 for a failure while running; callers
  // hand these on as the process's exit status.
  std::cerr << "Error: " << text << "\n"
            << "Usage: velloquin-daemon config set --OPTION VALUE ... | config unset OPTION ... | "
               "config show\n"
               "       velloquin-daemon service install [--OPTION VALUE ...] | uninstall | start "
               "| stop | pause | continue\n";
  return 2;
}

int fail(const Error& error) {
  std::cerr << "Error: " << error.chain() << std::endl;
  return 1;
}

// Writes `settings` after checking that a run would take them (the room and the token may still
// be missing: they can be set later).
Result<void> check_and_save(const DataPaths& paths, const StoredSettings& settings,
                            const std::optional<std::string>& clear_token) {
  // Neither the token nor the room id has to be stored yet, so "-" is put in for them. That lets
  // the parse judge every other option without failing merely because those two are absent.
  std::map<std::string, std::string> options = settings.options;
  options["token"] = clear_token.value_or("-");
  if (!options.contains("room-id")) options["room-id"] = "-";
  // The environment lookup always answers nothing, so the check judges the stored settings alone
  // and not whatever variables the current shell happens to hold.
  const auto args = merge_stored_options({"velloquin-daemon"}, options, {},
                                         [](const char*) { return std::optional<std::string>(); });
  if (auto parsed = parse_quietly(args); !parsed) {
    return parsed.error().wrap("the settings were not changed");
  }
  // Nothing is written until the parse succeeds. The folders are prepared first so the file lands
  // in a folder that already carries its rules.
  if (auto prepared = prepare_data_folders(paths); !prepared) return prepared;
  const std::string sid = service_sid(kServiceName);
  return platform::replace_file_protected(paths.settings, settings_to_json(settings),
                                          data_sddl(DataPath::kSettings, sid));
}

// `config set` for `args`: the given options replace the stored ones; an empty value leaves one
// as it is (an installer passes every property, set or not).
Result<void> set_settings(const DataPaths& paths, const std::vector<std::string>& args) {
  auto given = options_from_args(args);
  if (!given) return given.error();
  auto settings = load_settings(paths);
  if (!settings) return settings.error();
  std::optional<std::string> clear_token;
  // Every option other than the token is stored in clear. The token is sealed for the machine and
  // kept as base64, and its clear value goes on only to the check.
  for (auto& [name, value] : *given) {
    if (name != "token") {
      settings->options[name] = value;
      continue;
    }
    auto sealed = platform::protect_for_machine(value);
    if (!sealed) return sealed.error();
    settings->protected_token = base64_encode(*sealed);
    clear_token = value;
  }
  return check_and_save(paths, *settings, clear_token);
}

int config_command(const std::vector<std::string>& args) {
  // Paths are resolved before the verb is looked at, so even an unknown verb fails first if the
  // program-data folder can't be found.
  if (args.empty()) return usage("config needs set, unset or show");
  auto paths = data_paths();
  if (!paths) return fail(paths.error());
  const std::string& verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "show") {
    auto settings = load_settings(*paths);
    if (!settings) return fail(settings.error());
    std::cout << "Settings in " << paths->settings.string() << ":\n"
              << describe_settings(settings->options, !settings->protected_token.empty());
    return 0;
  }
  if (verb == "set") {
    if (rest.empty()) return usage("config set needs at least one --OPTION VALUE");
    if (auto set = set_settings(*paths, rest); !set) return fail(set.error());
    std::cout << "Saved to " << paths->settings.string()
              << "; restart the service to use them: velloquin-daemon service stop, then start\n";
    return 0;
  }
  if (verb == "unset") {
    auto settings = load_settings(*paths);
    if (!settings) return fail(settings.error());
    // Names can be given with or without the leading "--". Unsetting a name that isn't stored
    // changes nothing, and the rest are still saved.
    for (std::string name : rest) {
      if (name.starts_with("--")) name = name.substr(2);
      if (name == "token") {
        settings->protected_token.clear();
      } else {
        settings->options.erase(name);
      }
    }
    // No clear token is passed, so the check uses "-" even when a sealed token remains stored.
    if (auto saved = check_and_save(*paths, *settings, std::nullopt); !saved)
      return fail(saved.error());
    std::cout << "Saved to " << paths->settings.string() << "\n";
    return 0;
  }
  return usage("unknown config command '" + verb + "'");
}

// ----- service install | uninstall | start | stop | configure | unconfigure

std::wstring own_path() {
  // GetModuleFileNameW returns the full buffer size when it had to truncate, so the buffer doubles
  // (260, 520, 1040 ...) until the path fits. A failure returns 0 and so gives an empty path.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// What the service manager keeps beside the service: its description, its own SID (which the
// folders' rules name) and the restarts after a crash.
std::vector<std::string> configure_service(SC_HANDLE service) {
  // Each setting is tried on its own and its failure only collected, so one setting the manager
  // refuses doesn't stop the others or the install.
  std::vector<std::string> problems;
  std::wstring description =
      L"Runs compute tasks for a Velloquin room. Settings: velloquin-daemon config show.";
  SERVICE_DESCRIPTIONW about{description.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &about)) {
    problems.push_back(last_error("the description").message());
  }
  // An unrestricted service SID gives the service an identity of its own, which the folder rules
  // from prepare_data_folders grant access to.
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) {
    problems.push_back(last_error("the service SID").message());
  }
  // Restart one minute after a crash, then after five; a day without one starts the count anew.
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 60'000}, {SC_ACTION_RESTART, 300'000}, {SC_ACTION_RESTART, 300'000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  // The reset period is in seconds (86,400 is a day), while the action delays are in milliseconds.
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    problems.push_back(last_error("the restart after a crash").message());
  }
  // At a shutdown the manager waits this long at most for a service that lets its running
  // tasks finish (--shutdown-drain-sec); a service without a drain time stops at once.
  SERVICE_PRESHUTDOWN_INFO preshutdown{
      static_cast<DWORD>((kMaxShutdownDrainSec * 1000) + ServiceStateMachine::kStopHintMs)};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
    problems.push_back(last_error("the time given at shutdown").message());
  }
  // A stop with an error code (a refused setting, a failed start) counts as a crash too.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    problems.push_back(last_error("the restart after a failed stop").message());
  }
  return problems;
}

Result<void> configure_machine(const DataPaths& paths, const std::vector<std::string>& args) {
  // With options, set_settings prepares the folders itself through check_and_save; without
  // options, only the folders are prepared. The event source is registered in both cases.
  if (!args.empty()) {
    if (auto set = set_settings(paths, args); !set) return set;
  } else if (auto prepared = prepare_data_folders(paths); !prepared) {
    return prepared;
  }
  return register_event_source();
}

void warn_each(const std::vector<std::string>& problems) {
  for (const std::string& p : problems) {
    std::cerr << "Warning: the service manager did not take " << p << "\n";
  }
}

// The loop queries at least once before it checks the deadline, so a state that has already been
// reached succeeds even with a zero bound.
Result<void> wait_for_state(SC_HANDLE service, DWORD wanted, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  for (;;) {
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof(status), &needed)) {
      return last_error("failed to ask the service manager for the service's state");
    }
    if (status.dwCurrentState == wanted) return {};
    // Only a start can be cut short this way: waiting for any other state keeps polling a stopped
    // service until the bound runs out.
    if (wanted == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED) {
      return Error("the service stopped while starting (exit code " +
                   std::to_string(status.dwServiceSpecificExitCode) +
                   "); see the Event Log and the log in %ProgramData%\\Velloquin\\logs");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("the service did not reach the state in " + std::to_string(bound.count()) +
                   " s");
    }
    ::Sleep(250);  // the service manager has no wait for a state; this is how its tools ask
  }
}

int service_command(const std::vector<std::string>& args) {
  if (args.empty()) return usage("service needs install, uninstall, start or stop");
  const std::string& verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  auto paths = data_paths();
  if (!paths) return fail(paths.error());

  if (verb == "install" || verb == "configure") {
    // Settings, folders and the event source are written before the manager is opened, so they
    // stay in place even when the next step fails for lack of administrator rights.
    if (auto configured = configure_machine(*paths, rest); !configured) {
      return fail(configured.error());
    }
    ScHandle scm(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
    if (!scm) return fail(last_error("failed to open the service manager (run as administrator)"));
    std::optional<ScHandle> service;
    if (verb == "install") {
      // The path is quoted so a folder with spaces doesn't split it. "service run" is what
      // run_service_command sends to service_entry.
      const std::wstring command = L"\"" + own_path() + L"\" service run";
      service.emplace(::CreateServiceW(scm.h, kServiceNameW, L"Velloquin compute worker",
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                       nullptr, nullptr, nullptr, kAccount, nullptr));
      if (!*service) return fail(last_error("failed to install the service"));
    } else {
      service.emplace(::OpenServiceW(scm.h, kServiceNameW, SERVICE_ALL_ACCESS));
      if (!*service) return fail(last_error("failed to open the installed service"));
    }
    warn_each(configure_service(service->h));
    std::cout << "The service " << (verb == "install" ? "is installed" : "is configured")
              << "; settings in " << paths->settings.string()
              << ".\nStart it with: velloquin-daemon service start\n";
    return 0;
  }
  // This leaves the service itself registered. The data root is removed only when "--purge" is the
  // one and only option.
  if (verb == "unconfigure") {
    remove_event_source();
    if (rest == std::vector<std::string>{"--purge"}) {
      std::error_code ec;
      fs::remove_all(paths->root, ec);
      if (ec) return fail(Error(ec.message(), ec).wrap("failed to remove " + paths->root.string()));
    }
    return 0;
  }
  // Every verb from here on opens the service, and none of them takes options.
  if (!rest.empty()) return usage("service " + verb + " takes no options");
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(last_error("failed to open the service manager"));
  const DWORD access =
      SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS | DELETE;
  ScHandle service(::OpenServiceW(scm.h, kServiceNameW, access));
  if (!service) return fail(last_error("failed to open the service (is it installed?)"));
  SERVICE_STATUS status{};
  if (verb == "start") {
    // A service that is already running counts as started, and the wait then returns at its first
    // query.
    if (!::StartServiceW(service.h, 0, nullptr) &&
        ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      return fail(last_error("failed to start the service"));
    }
    if (auto up = wait_for_state(service.h, SERVICE_RUNNING, std::chrono::seconds(120)); !up) {
      return fail(up.error());
    }
    std::cout << "The service is running.\n";
    return 0;
  }
  if (verb == "pause" || verb == "continue") {
    const bool pause = verb == "pause";
    if (!::ControlService(service.h, pause ? SERVICE_CONTROL_PAUSE : SERVICE_CONTROL_CONTINUE,
                          &status)) {
      return fail(last_error("failed to " + verb + " the service"));
    }
    const DWORD wanted = pause ? SERVICE_PAUSED : SERVICE_RUNNING;
    if (auto done = wait_for_state(service.h, wanted, std::chrono::seconds(30)); !done) {
      return fail(done.error());
    }
    std::cout << (pause ? "The service is paused: it takes no new tasks.\n"
                        : "The service takes tasks again.\n");
    return 0;
  }
  if (verb == "stop" || verb == "uninstall") {
    // A service that is already stopped is not an error, so uninstall also works on a stopped
    // service.
    if (!::ControlService(service.h, SERVICE_CONTROL_STOP, &status) &&
        ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return fail(last_error("failed to stop the service"));
    }
    if (auto down = wait_for_state(service.h, SERVICE_STOPPED, std::chrono::seconds(60)); !down) {
      return fail(down.error());
    }
    if (verb == "stop") {
      std::cout << "The service is stopped.\n";
      return 0;
    }
    // Only the service entry and the event source go; the data root is left in place, as the
    // message says.
    if (!::DeleteService(service.h)) return fail(last_error("failed to remove the service"));
    remove_event_source();
    std::cout << "The service is removed; its settings, state and logs stay in "
              << paths->root.string() << ".\n";
    return 0;
  }
  return usage("unknown service command '" + verb + "'");
}

// ----- the service itself

struct ServiceRun {
  std::mutex mutex;
  std::condition_variable changed;
  SERVICE_STATUS_HANDLE handle = nullptr;
  ServiceStateMachine machine;
  StopLatch stop;
  fs::path state_dir;
  std::uint64_t drain_ms = 0;  // running tasks' time at a shutdown; 0: none
  bool settled = false;        // the run has ended: no more progress to report
  std::vector<std::string> args;
};

ServiceRun& service_run() {
  static ServiceRun* run = new ServiceRun();  // the manager's threads may outlive statics
  return *run;
}

// The final return covers any value outside the enumerators.
DWORD to_win32(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kPausePending:
      return SERVICE_PAUSE_PENDING;
    case ServiceState::kPaused:
      return SERVICE_PAUSED;
    case ServiceState::kContinuePending:
      return SERVICE_CONTINUE_PENDING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::kStopped:
      return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

// The caller must hold run.mutex, so the report is taken and sent in one piece. A nonzero exit
// code is sent as ERROR_SERVICE_SPECIFIC_ERROR with the code beside it; exit code 2, for example,
// is what the manager shows for refused settings.
void report_locked(ServiceRun& run) {
  const ServiceReport r = run.machine.report();
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = to_win32(r.state);
  if (r.accepts & kAcceptsStop) status.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
  if (r.accepts & kAcceptsShutdown) status.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
  if (r.accepts & kAcceptsPauseContinue) status.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  if (r.accepts & kAcceptsPreshutdown) status.dwControlsAccepted |= SERVICE_ACCEPT_PRESHUTDOWN;
  status.dwWin32ExitCode = r.exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = r.exit_code;
  status.dwCheckPoint = r.checkpoint;
  status.dwWaitHint = r.wait_hint_ms;
  ::SetServiceStatus(run.handle, &status);
}

void pause_or_resume(bool pause) {
  ServiceRun& run = service_run();
  // The path is copied under the lock and the lock is released for set_owner_pause, so that call
  // doesn't hold up the control handler or the progress thread while it runs.
  fs::path state_dir;
  {
    std::lock_guard lock(run.mutex);
    state_dir = run.state_dir;
  }
  control::set_owner_pause(state_dir, pause);
  std::lock_guard lock(run.mutex);
  if (pause) {
    run.machine.on_paused();
  } else {
    run.machine.on_resumed();
  }
  report_locked(run);
}

// The machine shuts down and the owner gave running tasks time: no new work, the daemon stops as
// soon as they are done, and at the end of the drain time whatever still runs is cancelled.
void drain_then_stop(ServiceRun& run) {
  std::uint64_t drain_ms = 0;
  {
    std::lock_guard lock(run.mutex);
    drain_ms = run.drain_ms;
  }
  VQ_INFO(log(), "The machine shuts down; running tasks may finish first",
          {"drain_sec", drain_ms / 1000});
  // When the board answers kStopping, the stop is requested at once and no timer is started.
  if (control::task_board().drain() == control::TaskBoard::Drain::kStopping) {
    run.stop.request();
    return;
  }
  // The detached thread waits up to drain_ms. It returns early once settled is set (after 30,000
  // ms at most for a 30 s drain); otherwise it requests the stop. `run` lives for the whole
  // process, so capturing it by reference holds.
  std::thread([&run, drain_ms] {
    std::unique_lock lock(run.mutex);
    if (run.changed.wait_for(lock, std::chrono::milliseconds(drain_ms),
                             [&run] { return run.settled; })) {
      return;
    }
    lock.unlock();
    VQ_WARN(log(), "The shutdown's drain time is over; cancelling the tasks still running");
    run.stop.request();
  }).detach();
}

DWORD WINAPI handle_control(DWORD code, DWORD, LPVOID, LPVOID) {
  ServiceControl control;
  switch (code) {
    case SERVICE_CONTROL_STOP:
      control = ServiceControl::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      control = ServiceControl::kShutdown;
      break;
    case SERVICE_CONTROL_PRESHUTDOWN:
      control = ServiceControl::kPreshutdown;
      break;
    case SERVICE_CONTROL_PAUSE:
      control = ServiceControl::kPause;
      break;
    case SERVICE_CONTROL_CONTINUE:
      control = ServiceControl::kContinue;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      control = ServiceControl::kInterrogate;
      break;
    // Unknown controls leave the machine and the reported status untouched.
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
  ServiceRun& run = service_run();
  ServiceAction action;
  {
    // The machine picks the action and the new status is reported while the lock is held. The
    // action itself runs after the lock is released, because pause_or_resume and drain_then_stop
    // lock the same non-recursive mutex.
    std::lock_guard lock(run.mutex);
    action = run.machine.on_control(control);
    report_locked(run);
  }
  switch (action) {
    case ServiceAction::kStop:
      VQ_INFO(log(), "The service manager asks the daemon to stop",
              {"control", code == SERVICE_CONTROL_SHUTDOWN ? "shutdown" : "stop"});
      run.stop.request();
      break;
    case ServiceAction::kDrain:
      drain_then_stop(run);
      break;
    case ServiceAction::kPause:
      VQ_INFO(log(), "The service manager pauses the daemon");
      pause_or_resume(true);
      break;
    case ServiceAction::kResume:
      VQ_INFO(log(), "The service manager lets the daemon go on");
      pause_or_resume(false);
      break;
    case ServiceAction::kNone:
      break;
  }
  return NO_ERROR;
}

// A service has no console of its own; the events that reach it anyway (the owner logging off)
// must not end it. The manager's own controls stop it.
BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// The configuration of a service run: the command line the manager gives, the variables, the
// stored settings, then the service's own folders.
Result<daemon::DaemonConfig> service_config(const DataPaths& paths,
                                            const std::vector<std::string>& args) {
  auto settings = load_settings(paths);
  if (!settings) return settings.error();
  std::map<std::string, std::string> stored = settings->options;
  // The token is unsealed only when one is stored; a token that can't be unsealed refuses the
  // whole configuration.
  if (!settings->protected_token.empty()) {
    auto token = open_token(*settings);
    if (!token) return token.error();
    stored["token"] = std::move(token).value();
  }
  const std::map<std::string, std::string> defaults = {{"state-dir", paths.state.string()},
                                                       {"work-dir", paths.work.string()}};
  auto cli = parse_quietly(merge_stored_options(args, stored, defaults, env_value));
  if (!cli) return cli.error().wrap("the settings are refused (velloquin-daemon config show)");
  auto work_dir = normalize_dir(cli->work_dir);
  auto state_dir = normalize_dir(cli->state_dir);
  // The worker id is read from, or created in, the normalized state folder, so the same folder
  // keeps the same id from one run to the next.
  auto worker_id = daemon::load_or_create_worker_id(state_dir, cli->worker_id);
  if (!worker_id) return worker_id.error();
  if (auto own = platform::ensure_private_dir(state_dir); !own) return own.error();
  return build_config(*cli, std::move(worker_id).value(), std::move(state_dir),
                      std::move(work_dir));
}

// Returns the service-specific exit code: 0 after a clean stop, kExitRefusedConfiguration when the
// settings are refused, and kExitFailed for every other failure. Each outcome also leaves an Event
// Log entry.
std::uint32_t serve(ServiceRun& run) {
  auto paths = data_paths();
  if (!paths) {
    report_event(EVENTLOG_ERROR_TYPE, kEventFatal, paths.error().chain());
    return kExitFailed;
  }
  auto config = service_config(*paths, run.args);
  if (!config) {
    VQ_ERROR(log(), "The service cannot start", {"error", config.error().chain()});
    report_event(EVENTLOG_ERROR_TYPE, kEventRefused,
                 "velloquin-daemon refused its configuration: " + config.error().chain());
    return kExitRefusedConfiguration;
  }
  {
    // These are written under the lock because the control handler and the drain thread read them.
    // For example, a 45 s drain gives 45,000 ms.
    std::lock_guard lock(run.mutex);
    run.state_dir = config->state_dir;
    run.drain_ms = config->shutdown_drain_sec * 1000;
    run.machine.set_drain_ms(static_cast<std::uint32_t>(run.drain_ms));
  }
  VQ_INFO(log(), "Running as a Windows service", {"account", "NT SERVICE\\velloquin-daemon"},
          {"settings", paths->settings.string()});
  // Said once: what the virtual account cannot reach, a run from the owner's console could.
  VQ_INFO(log(),
          "The service's account sees only what is granted to it: a container client limited "
          "to its group, or a Python installed for one user, is not offered until the owner "
          "grants NT SERVICE\\velloquin-daemon access (see the README)");
  daemon::RunHooks hooks;
  // The service has no console, so the daemon must not listen for console stops; stops reach it
  // through run.stop instead.
  hooks.console_stop = false;
  hooks.stopper_ready = [&run](std::function<void()> stop) {
    run.stop.set_stopper(std::move(stop));
  };
  // Called once the daemon serves: the machine leaves its start state for running or paused, and
  // the manager hears about it before the start event is written.
  hooks.serving = [&run](bool paused) {
    {
      std::lock_guard lock(run.mutex);
      run.machine.on_serving(paused);
      report_locked(run);
    }
    report_event(
        EVENTLOG_INFORMATION_TYPE, kEventStarted,
        std::string("velloquin-daemon started") + (paused ? " (paused by the owner)" : ""));
  };
  Result<void> ran;
  // An exception is turned into an ordinary failure, so it ends as kExitFailed with an Event Log
  // entry instead of escaping service_main.
  try {
    ran = daemon::run_daemon(*config, hooks);
  } catch (const std::exception& e) {
    ran = Error(e.what()).wrap("the daemon stopped on an unexpected failure");
  }
  if (!ran) {
    VQ_ERROR(log(), "The service stops on an error", {"error", ran.error().chain()});
    report_event(EVENTLOG_ERROR_TYPE, kEventFatal,
                 "velloquin-daemon stopped on an error: " + ran.error().chain());
    return kExitFailed;
  }
  report_event(EVENTLOG_INFORMATION_TYPE, kEventStopped, "velloquin-daemon stopped");
  return 0;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  ServiceRun& run = service_run();
  // Without a status handle nothing can be reported, so the function returns without serving.
  run.handle = ::RegisterServiceCtrlHandlerExW(kServiceNameW, handle_control, nullptr);
  if (run.handle == nullptr) return;
  {
    std::lock_guard lock(run.mutex);
    report_locked(run);
  }
  // The checkpoint moves while the run starts or stops, so the manager waits for it.
  std::thread progress([&run] {
    std::unique_lock lock(run.mutex);
    while (!run.changed.wait_for(lock, std::chrono::seconds(1), [&run] { return run.settled; })) {
      if (run.machine.report().wait_hint_ms == 0) continue;
      run.machine.on_progress();
      report_locked(run);
    }
  });
  const std::uint32_t exit_code = serve(run);
  {
    std::lock_guard lock(run.mutex);
    // settled is set under the lock and the thread is joined before the final report, so no
    // progress report can arrive after the stopped status.
    run.settled = true;
  }
  run.changed.notify_all();
  progress.join();
  std::lock_guard lock(run.mutex);
  // The final report carries serve's exit code, which the failure actions configured at install
  // treat as a crash when it is nonzero.
  run.machine.on_stopped(exit_code);
  report_locked(run);
}

int service_entry(const std::vector<std::string>& args) {
  auto paths = data_paths();
  if (paths) {
    std::error_code ec;
    // The logs folder is created here in case the service starts before it exists. If the log file
    // can't be opened, that becomes a warning in the Event Log and the service starts anyway.
    fs::create_directories(paths->logs, ec);
    auto file = base::log_to_rotating_file((paths->logs / "velloquin-daemon.log").string(),
                                           kLogFileBytes, kLogFilesKept);
    if (!file) report_event(EVENTLOG_WARNING_TYPE, kEventFatal, file.error().chain());
  }
  ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
  // The arguments are stored before the dispatcher starts, because service_main, on the
  // dispatcher's thread, reads them through serve.
  service_run().args = args;
  // SERVICE_TABLE_ENTRYW takes a mutable name, so the constant is copied into a buffer the table
  // can point at.
  std::wstring name = kServiceNameW;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  // The dispatcher blocks until the service has stopped. When the program is started from a
  // console rather than by the manager, it fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and
  // the user is told how to start it properly.
  if (!::StartServiceCtrlDispatcherW(table)) {
    if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::cerr << "Error: 'service run' is how the service manager starts the daemon; start it "
                   "with: velloquin-daemon service start\n";
      return 2;
    }
    return fail(last_error("failed to connect to the service manager"));
  }
  return 0;
}

}  // namespace

bool is_service_command(std::string_view arg) { return arg == "service" || arg == "config"; }

// argv[1] is read without a check, so callers must pass at least one argument, the command itself.
int run_service_command(int argc, char** argv) {
  base::init_logging(base::log_options_from_env());
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "config") return config_command(args);
  // For example, argv {prog, "service", "run", "--a", "b"} gives args {"run", "--a", "b"}, and the
  // run then gets {prog, "--a", "b"}.
  if (!args.empty() && args[0] == "run") {
    // The program's own name, then whatever the service manager passed beyond "service run".
    std::vector<std::string> run_args{argv[0]};
    run_args.insert(run_args.end(), args.begin() + 1, args.end());
    return service_entry(run_args);
  }
  return service_command(args);
}

}  // namespace velloquin::main
