// What a daemon that died (SIGKILL, a crash, a power cut) left in its work directory, and the
// names the daemon gives what it makes there: the start-up clean-up removes only those, so an
// owner's file that happens to sit in one of its folders survives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "hardware/discovery.hpp"

namespace velloquin::daemon {

struct DaemonConfig;

// "<task id>-attempt-<n>", a task's workspace in tasks/.
bool is_workspace_name(std::string_view name);
// "<sha-256 hex>.<uuid>.part", an unfinished download in the cache.
bool is_partial_download_name(std::string_view name);
// "<uuid>-<n>", a workspace waiting in the cache's trash to be deleted.
bool is_trash_entry_name(std::string_view name);

// The secret that seals the records of running process groups, kept in the state directory
// (made there on first use). Records sealed with another key are never acted on.
base::Result<std::string> load_or_create_record_key(const std::filesystem::path& state_dir);

// Ends the recorded task processes, removes the worker's containers, its workspaces and its
// unfinished downloads. Only done while holding the work directory's lock, so nothing here can
// belong to a daemon that still runs. Anything else found there is left, named once in a WARN.
// Fails when one of the folders is not the daemon's own (a link, another user's): then
// nothing in it is touched.
base::Result<void> clean_leftovers(const DaemonConfig& config,
                                   const std::optional<hardware::ContainerRuntime>& containers,
                                   std::string_view record_key);

}  // namespace velloquin::daemon
