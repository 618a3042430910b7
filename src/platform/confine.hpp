// Confinement of a task's child process: the layers this system offers, what one child may
// reach, and how strict the owner wants it. The layers are applied by the child start itself
// (child_posix.cpp between fork and exec; child_win32.cpp through an AppContainer), so no
// outside tool and no privilege is needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloquin::platform {

// The owner's choice: strict refuses to run a confinable task without every layer, best-effort
// uses what the system has, off runs tasks with the daemon's full rights.
enum class IsolationMode { kStrict, kBestEffort, kOff };

std::optional<IsolationMode> parse_isolation_mode(std::string_view text);
std::string_view isolation_mode_name(IsolationMode mode);

// What the running system offers, probed once at start by actually using each layer.
struct IsolationLayers {
  bool user_namespace = false;
  bool pid_namespace = false;
  bool network_namespace = false;
  bool ipc_namespace = false;
  int landlock_abi = 0;              // 0: no Landlock
  bool seccomp = false;              // a filter under no_new_privs
  bool namespace_pid_limit = false;  // a pid_max of the task's own PID namespace
  bool process_rlimit = false;       // RLIMIT_NPROC binds (never for a daemon running as root)
  bool app_container = false;        // Windows: an AppContainer without capabilities
  bool job_object = false;           // Windows: a kill-on-close job with limits
};

// Probes this system. Blocking (starts short-lived children); for start-up.
IsolationLayers probe_isolation_layers();

enum class LayerState {
  kActive,
  kMissing,   // the system lacks it and nothing else holds its line
  kCovered,   // the system lacks it but another active layer holds the same line
  kOwnerOff,  // the owner gave it up (the task's network)
};

struct LayerReport {
  std::string name;  // stable, for status keys and metric labels
  LayerState state = LayerState::kMissing;
  std::string note;  // for people: why missing or covered, or what it holds
};

// Every layer of this platform with its state, for `layers` and the owner's network choice.
// Pure.
std::vector<LayerReport> describe_layers(const IsolationLayers& layers, bool task_network,
                                         bool windows);
// describe_layers for the platform this daemon was built for.
std::vector<LayerReport> describe_host_layers(const IsolationLayers& layers, bool task_network);
// The names (and notes) of the missing layers; empty: a strict daemon runs confinable tasks.
std::vector<std::string> missing_layers(const std::vector<LayerReport>& reports);
std::string_view layer_state_name(LayerState state);

// What one child may reach of the file system, by path (the path and all beneath it).
struct PathAccess {
  enum class Kind {
    kReadExecute,  // the interpreter and its libraries
    kRead,         // inputs, configuration
    kReadWrite,    // the workspace
    kDevice,       // a device node read and written, ioctls included (accelerators, /dev/null)
  };
  std::filesystem::path path;
  Kind kind = Kind::kRead;
};

// The confinement of one child. A layer missing from `layers` is not applied; what is there
// must apply, or the start fails.
struct Confinement {
  IsolationLayers layers;
  std::vector<PathAccess> paths;
  bool network = false;  // the task keeps the host's network
  std::uint64_t max_open_files = 1024;
  std::optional<std::uint64_t> max_file_bytes;  // the largest file it may write
  std::uint64_t max_processes = 256;            // processes and threads of the task
  // The memory of the whole task, where a limit of the system holds it (a Windows job); on
  // Linux the run's watch holds it.
  std::optional<std::uint64_t> max_memory_bytes;
};

// The accelerator device nodes under `dev` (a system's /dev): NVIDIA's nodes, AMD's compute
// node and the DRM folder. Empty when there are none or `dev` cannot be read.
std::vector<std::filesystem::path> accelerator_device_nodes(const std::filesystem::path& dev);

}  // namespace velloquin::platform
