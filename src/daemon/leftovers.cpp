// The start-up clean-up: only names the daemon makes, never through a link.
#include "daemon/leftovers.hpp"

#include <array>
#include <vector>

#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/config.hpp"
#include "daemon/task_runner.hpp"
#include "executor/container.hpp"
#include "platform/child_records.hpp"
#include "platform/files.hpp"

namespace velloquin::daemon {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

const base::Logger& log() { return base::logger("velloquin_daemon::daemon"); }

// Empty text is rejected, so a name like "t-attempt-" with nothing after the marker fails the
// digit check.
bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHex = "0123456789abcdef";

// Only lowercase hex is accepted, with dashes at offsets 8, 13, 18 and 23; the version and variant
// digits are not checked.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : kHex.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

// `removed` counts only entries whose removal reported something deleted.
struct Sweep {
  std::size_t removed = 0;
  std::vector<std::string> left;  // names that are not the daemon's
};

// Removes the entries of `dir` that `ours` accepts; the folder must be the daemon's own.
Result<Sweep> sweep(const fs::path& dir, bool (*ours)(std::string_view)) {
  std::error_code ec;
  // symlink_status does not follow a link at `dir`. A missing folder is simply nothing to clean,
  // not an error.
  if (!fs::exists(fs::symlink_status(dir, ec))) return Sweep{};
  // A folder that fails this check ends the sweep before anything in it is listed or removed.
  if (auto own = platform::ensure_private_dir(dir); !own) return own.error();
  Sweep out;
  std::vector<fs::path> entries;
  // Names are collected first and removed afterwards, so the directory is not changed while it is
  // being iterated.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (ours(name)) {
      entries.push_back(it->path());
    } else {
      out.left.push_back(name);
    }
  }
  // A listing error returns before any removal, even of entries already collected.
  if (ec) return Error(ec.message(), ec).wrap("failed to list " + dir.string());
  for (const fs::path& entry : entries) {
    // Failed removals are not reported as errors; they just do not count.
    if (auto gone = platform::remove_tree(entry); gone && *gone > 0) ++out.removed;
  }
  return out;
}

void warn_left(const fs::path& dir, const Sweep& s) {
  if (s.left.empty()) return;
  VQ_WARN(log(), "Left files the daemon did not make in its folder", {"folder", dir.string()},
          {"names", s.left});
}

}  // namespace

bool is_workspace_name(std::string_view name) {
  // The last "-attempt-" is taken, so "job-1-task-2-attempt-1" splits into the id "job-1-task-2"
  // and the attempt "1". An `at` of 0 would mean an empty task id, and 9 is the marker's length.
  const auto at = name.rfind("-attempt-");
  if (at == std::string_view::npos || at == 0) return false;
  return is_safe_task_id(name.substr(0, at)) && all_of(name.substr(at + 9), kDigits);
}

bool is_partial_download_name(std::string_view name) {
  // 64 hex digits, '.', a uuid, ".part"
  if (name.size() != 64 + 1 + 36 + 5 || !name.ends_with(".part") || name[64] != '.') return false;
  return all_of(name.substr(0, 64), kHex) && is_uuid(name.substr(65, 36));
}

bool is_trash_entry_name(std::string_view name) {
  // Longer than 37 means at least one digit must follow "<uuid>-", so uuid + "-" alone is
  // rejected.
  return name.size() > 37 && is_uuid(name.substr(0, 36)) && name[36] == '-' &&
         all_of(name.substr(37), kDigits);
}

Result<std::string> load_or_create_record_key(const fs::path& state_dir) {
  const fs::path file = state_dir / "records.key";
  if (auto opened = platform::open_for_reading(file); opened) {
    // At most 256 bytes are read, and only exactly 64 characters that decode as hex are accepted.
    // Anything else falls through to a new key.
    std::string text(std::min<std::uint64_t>(opened->size, 256), '\0');
    auto got = platform::read_at(opened->fd.get(), 0, text.data(), text.size());
    if (got && *got == 64) {
      text.resize(*got);
      if (base::from_hex(text)) return text;
    }
  }
  // Missing or spoilt: a new key. Records sealed with the old one are then left alone.
  std::array<std::uint8_t, 32> bytes{};
  if (!base::random_bytes(bytes)) return Error("no random bytes for the record key");
  const std::string key = base::to_hex(bytes);
  auto made = platform::create_for_writing(file);
  if (!made) return made.error();
  if (auto written = platform::write_at(made->get(), 0, key); !written) {
    return written.error().wrap("failed to write " + file.string());
  }
  return key;
}

Result<void> clean_leftovers(const DaemonConfig& config,
                             const std::optional<hardware::ContainerRuntime>& containers,
                             std::string_view record_key) {
  const fs::path records = config.work_dir / "processes";
  std::error_code ec;
  // The records folder is handled only when present. It gets the same ownership check as the swept
  // folders before any recorded group is ended.
  if (fs::exists(fs::symlink_status(records, ec))) {
    if (auto own = platform::ensure_private_dir(records); !own) return own.error();
    const auto groups = platform::end_recorded_groups(records, record_key);
    if (groups.records > 0) {
      VQ_INFO(log(), "Ended leftover task processes", {"records", groups.records},
              {"killed", groups.killed});
    }
    std::vector<std::string> left;
    // Everything still in the folder after the groups are ended is named in the warning. A listing
    // error here just ends the list.
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
      left.push_back(it->path().filename().string());
    }
    // The names are wrapped in a Sweep with nothing removed so that warn_left can report them.
    warn_left(records, Sweep{0, left});
  }
  if (containers) {
    // Only containers matched against this worker's id are considered.
    const auto removed = executor::remove_leftover_containers(*containers, config.worker_id);
    if (!removed.empty()) {
      VQ_INFO(log(), "Removed leftover containers", {"count", removed.size()}, {"names", removed});
    }
  }
  const fs::path tasks = config.work_dir / "tasks";
  // A failure on the tasks folder returns before the cache is swept.
  auto workspaces = sweep(tasks, is_workspace_name);
  if (!workspaces) return workspaces.error();
  if (workspaces->removed > 0) {
    VQ_INFO(log(), "Removed leftover task workspaces", {"count", workspaces->removed});
  }
  warn_left(tasks, *workspaces);
  // Other names in the cache are not reported.
  auto partial = sweep(config.cache_dir, is_partial_download_name);
  if (!partial) return partial.error();
  if (partial->removed > 0) {
    VQ_INFO(log(), "Removed unfinished downloads", {"count", partial->removed});
  }
  // The cache's own entries are the cache's business; only .part names are ours to clean here.
  return {};
}

}  // namespace velloquin::daemon
