// Container runs through the runtime's client: its command line, its housekeeping calls
// (pause, removal, leftovers) and what each ending of a run means.
#include "executor/container.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "executor/child_run.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace velloquin::executor {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Floor for the memory cap: memory_cap raises anything smaller to this 64 MiB, so 1000 bytes
// becomes "67108864b".
constexpr std::uint64_t kMinMemory = 67'108'864;
// Seconds between SIGTERM and SIGKILL that force_remove asks of the client; removal_args drops it
// for docker.
constexpr unsigned kRemovalGraceSec = 2;
// Each pause, unpause and forced removal gets at most six seconds of the client before run_bounded
// gives up on it.
constexpr std::chrono::milliseconds kRemovalBound{6'000};
// Most characters of the task id kept in a container name; with the 19-character prefix, a "-" and
// a 12-digit hash the name stays at 63 characters or fewer.
constexpr std::size_t kNameTaskChars = 31;

const base::Logger& log() { return base::logger("velloquin_daemon::executor::container"); }

// The client never sees the daemon's own settings, the room token above all.
std::vector<std::string> client_environment() {
  // Every variable whose name begins with VELLOQUIN_ is dropped; rfind at position 0 is a prefix
  // test, so a name that merely contains it elsewhere is kept.
  std::vector<std::string> env;
  for (std::string& entry : platform::environment_without({})) {
    if (entry.rfind("VELLOQUIN_", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  return env;
}

// "<client> pause|unpause <name>": the whole container stops and goes on, whatever it runs. A
// client that hangs must not hold the task's ending: it is bounded like a removal.
asio::awaitable<void> pause_container(std::string binary, std::string name, bool pause) {
  platform::SpawnSpec command;
  command.program = std::move(binary);
  command.args = {pause ? "pause" : "unpause", name};
  command.env = client_environment();
  // The result has three layers: an error when the client could not be run, an empty inner value
  // when the bound ran out, and otherwise the exit code, which only counts as success when it is
  // 0.
  auto status = co_await run_bounded(std::move(command), kRemovalBound);
  if (!status) {
    VQ_WARN(log(), "Could not run the container client to suspend a container", {"container", name},
            {"error", status.error().message()});
  } else if (!*status || **status != 0) {
    VQ_WARN(log(), pause ? "Container could not be paused" : "Container could not be unpaused",
            {"container", name}, {"status", status->value_or(-1)});
  }
}

// The first hex_chars hex digits of the SHA-256 of text: 8 for the worker prefix, 12 for a run.
std::string short_hash(std::string_view text, std::size_t hex_chars) {
  return base::sha256_hex(text).substr(0, hex_chars);
}

// Removes the container and waits for the client without blocking a thread. The grace and the
// bound on the client keep the whole ending well inside the daemon's flush limit at a stop.
asio::awaitable<void> force_remove(std::string binary, std::string name) {
  platform::SpawnSpec command;
  command.program = binary;
  // Only the client's file name is passed, so removal_args can tell a docker client from the
  // others whatever folder it lives in.
  command.args = removal_args(fs::path(binary).filename().string(), name, kRemovalGraceSec);
  command.env = client_environment();
  auto status = co_await run_bounded(std::move(command), kRemovalBound);
  // Only an overrun of the bound is logged; a failed spawn or a nonzero exit of the removal passes
  // here without a word.
  if (status && !*status) {
    VQ_WARN(log(), "Container removal did not finish in time; ending the client",
            {"container", name});
  }
}

// A paused container cannot be stopped: it is let go on first.
asio::awaitable<void> remove_container(std::string binary, std::string name, bool paused) {
  // Unpausing must come first; the removal follows whether or not the unpause worked.
  if (paused) co_await pause_container(binary, name, false);
  co_await force_remove(std::move(binary), std::move(name));
}

// Logs the endings that lead to a forced removal; a normal exit, a memory kill and a failed wait
// log nothing here.
void announce(const ChildEnding& end, const std::string& task_id, const std::string& name) {
  using Kind = ChildEnding::Kind;
  switch (end.kind) {
    case Kind::kTimedOut:
      VQ_WARN(log(), "Container timed out; force-removing", {"task_id", task_id},
              {"container", name});
      break;
    case Kind::kDiskLimit:
      VQ_WARN(log(), "Container task exceeded its disk limit; force-removing", {"task_id", task_id},
              {"container", name}, {"workspace_bytes", end.bytes});
      break;
    case Kind::kCancelled:
      VQ_WARN(log(), "Container cancelled; force-removing", {"task_id", task_id},
              {"container", name});
      break;
    case Kind::kExited:
    case Kind::kOutOfMemory:  // the runtime enforces the cap; the client is not watched for it
    case Kind::kWaitFailed:
      break;
  }
}

// docker and podman exit 125 when they fail themselves, 126 when the command in the image
// cannot be run and 127 when it is not found: the task never ran.
bool is_runtime_failure(int exit_code) { return exit_code >= 125 && exit_code <= 127; }

// What the coordinator is told of an ending; nullopt for a clean exit.
std::optional<base::Error> container_failure(const ChildEnding& end, std::uint64_t timeout,
                                             const ExecutionContext& ctx) {
  using Kind = ChildEnding::Kind;
  // Maps each ending to the error the run reports; the kinds give distinct RunEnding codes, so
  // classify later reads them as timeout, cancellation or plain failure.
  switch (end.kind) {
    case Kind::kExited:
      // Exit status 0 is the only clean ending; any other exit code is a failure.
      if (end.exit_code == 0) return std::nullopt;
      if (is_runtime_failure(end.exit_code)) {
        // The runtime itself failed (not the task): its own words say what to mend.
        return run_failed("container exited with status " + std::to_string(end.exit_code) +
                          " (the container runtime failed: " +
                          (end.last_stderr.empty() ? "it wrote no reason" : end.last_stderr) + ")");
      }
      return run_failed("container exited with status " + std::to_string(end.exit_code));
    case Kind::kWaitFailed:
      return run_failed("container wait error: " + end.detail);
    case Kind::kTimedOut:
      return run_error(RunEnding::kTimedOut,
                       "container exceeded timeout of " + std::to_string(timeout) + "s");
    case Kind::kOutOfMemory:
      return run_error(RunEnding::kOutOfMemory, "container exceeded its memory limit");
    case Kind::kDiskLimit:
      // A context without a disk limit still produces the message, with 0 as the limit.
      return run_failed(disk_limit_message(ctx.disk_limit_bytes.value_or(0)));
    case Kind::kCancelled:
      return cancellation_error("container");
  }
  // Reached only by a kind value outside the named cases.
  return run_failed("unknown ending");
}

}  // namespace

// Lists every container, stopped ones included (-a), whose name begins with this worker's prefix,
// one name per line, and removes each with no grace. A failed or nonzero listing returns an empty
// list and removes nothing; each call is limited to 60 seconds.
std::vector<std::string> remove_leftover_containers(const hardware::ContainerRuntime& runtime,
                                                    std::string_view worker_id) {
  const std::string prefix = container_name_prefix(worker_id);
  platform::RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  options.env = client_environment();
  auto listed = platform::run_captured(
      runtime.binary, {"ps", "-a", "--filter", "name=^" + prefix, "--format", "{{.Names}}"},
      options);
  if (!listed || listed->exit_code != 0) return {};
  std::vector<std::string> removed;
  std::istringstream lines(listed->stdout_text);
  const std::string client = fs::path(runtime.binary).filename().string();
  for (std::string name; std::getline(lines, name);) {
    if (!name.starts_with(prefix)) continue;  // the filter is a pattern to some clients
    auto done = platform::run_captured(runtime.binary, removal_args(client, name, 0), options);
    // A name is reported only when its removal exited 0; a failed one is skipped silently and the
    // loop goes on.
    if (done && done->exit_code == 0) removed.push_back(name);
  }
  return removed;
}

std::string container_name_prefix(std::string_view worker_id) {
  // "velloquin-" plus 8 hex digits plus "-": always 19 characters.
  return "velloquin-" + short_hash(worker_id, 8) + "-";
}

std::string container_name(std::string_view worker_id, std::string_view task_id,
                           std::uint32_t attempt) {
  std::string name = container_name_prefix(worker_id);
  // Marks where the task part begins, so the loop can count only the characters it adds.
  const std::size_t task_start = name.size();
  // One "-" per character, not per byte: a multi-byte character is a single replacement.
  const std::string text = base::utf8_lossy(task_id);
  // Stops at the end of the text or once 31 task characters have been added, whichever comes
  // first.
  for (std::size_t i = 0; i < text.size() && name.size() - task_start < kNameTaskChars;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const char c = text[i];
    // Only a one-byte character can be kept; any multi-byte one is always replaced.
    const bool ok = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-');
    name.push_back(ok ? c : '-');
    i += len;
  }
  // The hash covers the raw task id, not the cut and replaced one, so "c8.x" and "c8_x" differ.
  // The NUL keeps id and attempt apart: ("a1", 2) hashes "a1\0" "2" and ("a", 12) hashes "a\0"
  // "12".
  std::string run(task_id);
  run.push_back('\0');
  run += std::to_string(attempt);
  return name + "-" + short_hash(run, 12);
}

std::vector<std::string> removal_args(std::string_view client, const std::string& name,
                                      unsigned grace_sec) {
  // Any client whose file name contains "docker" gets the form without -t; every other client,
  // podman included, gets the grace.
  if (client.find("docker") != std::string_view::npos) return {"rm", "-f", name};
  return {"rm", "-f", "-t", std::to_string(grace_sec), name};
}

std::string cpu_cap(double cpu) {
  // NaN and anything below a quarter CPU become 0.25; there is no upper bound, so 2 stays 2.
  const double cap = std::isnan(cpu) ? 0.25 : std::max(cpu, 0.25);
  char buf[64];
  // Two decimals with C rounding of the binary value: the test expects 1.555 to give "1.55".
  std::snprintf(buf, sizeof buf, "%.2f", cap);
  return buf;
}

std::string memory_cap(std::uint64_t effective_bytes) {
  // The byte count with a "b" suffix, never below kMinMemory.
  return std::to_string(std::max(effective_bytes, kMinMemory)) + "b";
}

std::string mount_path(std::string_view host_path) {
  std::string text = base::utf8_lossy(host_path);
  // The extended-length prefix is stripped first, so "\\?\D:\w" goes on as "D:\w" and ends as
  // "/d/w".
  if (text.starts_with(R"(\\?\)")) text = text.substr(4);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive path is a letter followed by ":"; the letter is lowercased and the rest gets a leading
  // "/": "C:/work" becomes "/c/work", "D:" becomes "/d/" and "e:rel" becomes "/e/rel". A UNC path
  // only has its slashes turned: "//server/share/dir".
  if (text.size() >= 2 && text[1] == ':' && is_letter(text[0])) {
    const char drive =
        static_cast<char>(text[0] >= 'A' && text[0] <= 'Z' ? text[0] - 'A' + 'a' : text[0]);
    const std::string rest = text.substr(2);
    return std::string("/") + drive + (rest.starts_with("/") ? rest : "/" + rest);
  }
  return text;
}

// Only a host with drive paths needs the conversion: elsewhere a backslash is part of a name.
static std::string host_mount_path(const fs::path& p) {
  // The path goes through utf8_lossy on both branches, so an invalid byte never reaches the
  // command line as it stands.
  if (platform::host_paths_have_drives()) return mount_path(p.string());
  return base::utf8_lossy(p.string());
}

std::vector<std::string> container_args(const ExecutionContext& ctx,
                                        const protocol::TaskManifest& manifest,
                                        const std::string& image, bool gpu_required) {
  // The whole parent folder of the output file is mounted writable, so the task may write other
  // files next to it.
  const fs::path output_dir = ctx.output_path.parent_path();
  // The order is fixed: tests read the hardening at positions 19 to 22, the memory cap at 8, and
  // every runtime option must come before the image, since what follows the image is the command.
  std::vector<std::string> args = {
      "run",
      "--rm",
      "--name",
      container_name(ctx.worker_id, manifest.task_id, manifest.attempt),
      "--network=none",
      "--cpus",
      cpu_cap(manifest.resources.cpu),
      "--memory",
      memory_cap(effective_memory_bytes(ctx, manifest)),
      "-v",
      host_mount_path(ctx.input_dir) + ":/workspace/input:ro",
      "-v",
      host_mount_path(output_dir) + ":/workspace/output:rw",
      "-w",
      "/workspace/input",
      "-e",
      "VELLOQUIN_INPUT_DIR=/workspace/input",
      "-e",
      "VELLOQUIN_OUTPUT_PATH=/workspace/output/" + manifest.output_filename,
      // The task gets no privilege of the runtime's: no capability, no setuid gain, a bounded
      // number of processes, and an image it cannot change (its scratch space is a tmpfs).
      "--cap-drop=ALL",
      "--security-opt=no-new-privileges",
      "--pids-limit",
      std::to_string(ctx.container_hardening.pids_limit),
  };
  // With a read-only root, /tmp is the task's only writable place besides the output mount.
  if (ctx.container_hardening.read_only_root) {
    args.insert(args.end(), {"--read-only", "--tmpfs", "/tmp:rw,nosuid,nodev,mode=1777"});
  }
  if (gpu_required) {
    args.push_back("--gpus");
    args.push_back("all");
  }
  // Task variables follow in manifest.env's iteration order; the test sees them sorted by name,
  // and a value may itself hold "=".
  for (const auto& [name, value] : manifest.env) {
    args.push_back("-e");
    args.push_back(name + "=" + value);
  }
  args.push_back(image);
  // The entrypoint is not passed as a runtime option; it becomes the first word of the command
  // after the image, and manifest.args follow it.
  if (!manifest.entrypoint.empty()) args.push_back(manifest.entrypoint);
  args.insert(args.end(), manifest.args.begin(), manifest.args.end());
  return args;
}

asio::awaitable<ExecutionResult> run_container(hardware::ContainerRuntime runtime,
                                               ExecutionContext ctx,
                                               protocol::TaskManifest manifest) {
  const auto& meta = manifest.metadata;
  // Refuses before anything is written or spawned when metadata is missing, not an object, lacks
  // "image" or holds a non-string there.
  if (!meta || !meta->is_object() || !meta->contains("image") || !(*meta)["image"].is_string()) {
    co_return run_failed("Container task must specify metadata.image (e.g. 'python:3.11-slim')");
  }
  const std::string image = (*meta)["image"].get<std::string>();
  // Only the exact string "required" asks for GPUs; any other value runs without --gpus.
  const bool gpu_required = manifest.resources.gpu == "required";
  if (gpu_required && !runtime.nvidia_toolkit_available) {
    co_return run_failed(
        "Container task requires GPU, but host OCI runtime lacks NVIDIA Container Toolkit / CDI "
        "support");
  }
  // task_meta_failure gives no error for the "container" runtime, so a failed write of
  // task_meta.json is ignored here and the run goes on.
  if (auto written = write_task_meta(manifest, ctx); !written) {
    if (auto failure = task_meta_failure("container", written.error()))
      co_return *std::move(failure);
  }
  const fs::path output_dir = ctx.output_path.parent_path();
  // An output path with no parent folder cannot be mounted, so it is refused before the client
  // starts.
  if (output_dir.empty()) co_return run_failed("invalid output path");
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) co_return run_failed("failed to create output dir: " + ec.message());

  platform::SpawnSpec command;
  command.program = runtime.binary;
  command.args = container_args(ctx, manifest, image, gpu_required);
  command.env = client_environment();
  // container_name depends only on worker, task and attempt, so this is the same name the
  // arguments carry, which pause and removal must address.
  const std::string name = container_name(ctx.worker_id, manifest.task_id, manifest.attempt);

  const std::uint64_t timeout = manifest.timeout_sec;
  // Shared by the callbacks below: suspend records the state and before_kill reads it so a paused
  // container is unpaused before it is removed. The lambdas hold references to locals, which stay
  // alive across the co_await of run_child.
  bool paused = false;
  ChildWatch watch;
  watch.task_id = manifest.task_id;
  watch.timeout_sec = timeout;
  watch.suspend = [&runtime, &name, &paused](bool pause) {
    paused = pause;
    return pause_container(runtime.binary, name, pause);
  };
  watch.announce = [&manifest, &name](const ChildEnding& end, int) {
    announce(end, manifest.task_id, name);
  };
  watch.before_kill = [&runtime, &name, &paused] {
    return remove_container(runtime.binary, name, paused);
  };
  // run_child drives the client, timeout, cancellation and disk checks through the watch's
  // callbacks and returns how the run ended.
  auto end = co_await run_child(std::move(command), ctx, std::move(watch));
  // Only a failure to start the client lands here; every ending after a start is mapped by
  // container_failure.
  if (!end) {
    co_return run_failed("failed to spawn " + runtime.binary +
                         " container: " + end.error().message());
  }
  // A runtime failure is logged with the client's stderr before it becomes the task's error, since
  // the task itself never ran.
  if (end->kind == ChildEnding::Kind::kExited && is_runtime_failure(end->exit_code)) {
    VQ_WARN(log(), "The container runtime failed; the task did not run",
            {"task_id", manifest.task_id}, {"runtime", runtime.binary}, {"status", end->exit_code},
            {"error", end->last_stderr});
  }
  if (auto failure = container_failure(*end, timeout, ctx)) co_return *failure;

  ExecutionOutcome outcome;
  // Compute time is the run's wall time as run_child measured it, cut to whole milliseconds.
  outcome.compute_ms = whole_ms(end->ran);
  VQ_DEBUG(log(), "Container task completed", {"task_id", manifest.task_id},
           {"compute_ms", outcome.compute_ms});
  // symlink_status makes a dangling symlink count as output; when nothing is at the path, or the
  // check fails into ec, output_path stays empty and the run still succeeds.
  if (fs::exists(fs::symlink_status(ctx.output_path, ec))) outcome.output_path = ctx.output_path;
  co_return outcome;
}

}  // namespace velloquin::executor
