// The portable half of task confinement: the owner's mode and what each layer's state means.
#include "platform/confine.hpp"

#include <algorithm>

namespace velloquin::platform {

// Only these three exact spellings are accepted. Any other text, including other letter cases or
// an empty string, gives nullopt and leaves the error to the caller.
std::optional<IsolationMode> parse_isolation_mode(std::string_view text) {
  if (text == "strict") return IsolationMode::kStrict;
  if (text == "best-effort") return IsolationMode::kBestEffort;
  if (text == "off") return IsolationMode::kOff;
  return std::nullopt;
}

std::string_view isolation_mode_name(IsolationMode mode) {
  switch (mode) {
    case IsolationMode::kStrict:
      return "strict";
    case IsolationMode::kBestEffort:
      return "best-effort";
    case IsolationMode::kOff:
      return "off";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "off";
}

std::string_view layer_state_name(LayerState state) {
  switch (state) {
    case LayerState::kActive:
      return "active";
    case LayerState::kMissing:
      return "missing";
    case LayerState::kCovered:
      return "covered";
    case LayerState::kOwnerOff:
      return "off";
  }
  return "missing";
}

namespace {

// Takes the `holds` note when active and the `missing` note otherwise. It only ever yields kActive
// or kMissing; covered and owner-off reports are built directly.
LayerReport layer(std::string name, bool active, std::string holds, std::string missing) {
  return {std::move(name), active ? LayerState::kActive : LayerState::kMissing,
          active ? std::move(holds) : std::move(missing)};
}

// Gives two reports in a fixed order. `task_network` changes only the AppContainer's note, not its
// state.
std::vector<LayerReport> windows_layers(const IsolationLayers& l, bool task_network) {
  std::vector<LayerReport> out;
  out.push_back(layer("app-container", l.app_container,
                      task_network ? "files: workspace and interpreter only; network allowed"
                                   : "files: workspace and interpreter only; no network",
                      "AppContainer unavailable: the task runs with the daemon user's rights"));
  out.push_back(layer("job-object", l.job_object, "processes, memory and UI limited",
                      "job object limits unavailable"));
  return out;
}

}  // namespace

// On Linux it always gives nine reports in a fixed order, so their names can serve as keys.
std::vector<LayerReport> describe_layers(const IsolationLayers& l, bool task_network,
                                         bool windows) {
  if (windows) return windows_layers(l, task_network);
  std::vector<LayerReport> out;
  out.push_back(layer("user-namespace", l.user_namespace, "the task's own user namespace",
                      "user namespaces unavailable"));
  out.push_back(layer("pid-namespace", l.pid_namespace,
                      "the task sees and signals only its own processes",
                      "PID namespaces unavailable: the task sees the machine's processes"));
  if (task_network) {
    // An allowed network makes this layer kOwnerOff whatever the system has, so missing_layers
    // never lists it.
    out.push_back({"network-namespace", LayerState::kOwnerOff, "the owner allows the network"});
  } else {
    out.push_back(layer("network-namespace", l.network_namespace, "loopback only, down",
                        "network namespaces unavailable"));
  }
  out.push_back(layer("ipc-namespace", l.ipc_namespace, "the task's own System V IPC",
                      "IPC namespaces unavailable"));
  const std::string abi = "Landlock ABI " + std::to_string(l.landlock_abi);
  out.push_back(
      layer("landlock-files", l.landlock_abi >= 1,
            abi + ": files limited to the workspace and the runtime",
            "Landlock unavailable: the task reads and writes what the daemon's user can"));
  // Network rules need ABI 4. For example, at ABI 3 with no task network the report reads
  // "Landlock ABI 3: network rules unavailable" and is covered only if a network namespace is
  // available.
  LayerReport net{"landlock-network", LayerState::kActive, abi + ": no TCP bind or connect"};
  if (task_network) {
    net = {"landlock-network", LayerState::kOwnerOff, "the owner allows the network"};
  } else if (l.landlock_abi < 4) {
    net.state = l.network_namespace ? LayerState::kCovered : LayerState::kMissing;
    net.note = abi + ": network rules unavailable" +
               (l.network_namespace ? " (the network namespace holds the line)" : "");
  }
  out.push_back(std::move(net));
  LayerReport scope{"landlock-scope", LayerState::kActive,
                    abi + ": no signals or abstract sockets outside the task"};
  // Scoping needs ABI 6. Below that, with the task's network allowed, `covered` is false, so the
  // layer is reported missing even when both namespaces exist.
  if (l.landlock_abi < 6) {
    // Signals stop at the PID namespace's edge and abstract sockets at the network namespace's.
    const bool covered = l.pid_namespace && l.network_namespace && !task_network;
    scope.state = covered ? LayerState::kCovered : LayerState::kMissing;
    scope.note = abi + ": signal and abstract socket scoping unavailable" +
                 (covered ? " (the PID and network namespaces hold the line)" : "");
  }
  out.push_back(std::move(scope));
  out.push_back(
      layer("seccomp", l.seccomp, "no_new_privs and a system call filter", "seccomp unavailable"));
  LayerReport procs{"process-limit", LayerState::kActive, "a PID limit of the task's namespace"};
  // Without a per-namespace PID limit, RLIMIT_NPROC covers only when it binds, and the probe sets
  // that only for a daemon not running as root.
  if (!l.namespace_pid_limit) {
    procs.state = l.process_rlimit ? LayerState::kCovered : LayerState::kMissing;
    procs.note = l.process_rlimit
                     ? "no per-namespace PID limit (RLIMIT_NPROC holds the line)"
                     : "no per-namespace PID limit, and RLIMIT_NPROC does not bind the root user";
  }
  out.push_back(std::move(procs));
  return out;
}

// The platform is fixed when the daemon is compiled, not at run time.
std::vector<LayerReport> describe_host_layers(const IsolationLayers& layers, bool task_network) {
#if defined(_WIN32)
  return describe_layers(layers, task_network, true);
#else
  return describe_layers(layers, task_network, false);
#endif
}

// Only kMissing counts, so covered and owner-off layers do not stop a strict daemon. Each entry
// reads "name (note)".
std::vector<std::string> missing_layers(const std::vector<LayerReport>& reports) {
  std::vector<std::string> out;
  for (const LayerReport& r : reports) {
    if (r.state == LayerState::kMissing) out.push_back(r.name + " (" + r.note + ")");
  }
  return out;
}

std::vector<std::filesystem::path> accelerator_device_nodes(const std::filesystem::path& dev) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code form never throws: an unreadable `dev` gives an empty list, and a later error
  // ends the loop with what was found so far.
  for (std::filesystem::directory_iterator it(dev, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("nvidia") || name == "kfd" || name == "dri") out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting gives the same list on every call.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velloquin::platform
