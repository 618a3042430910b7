// The persistent worker identifier kept in the state directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velloquin::daemon {

// Creates `state_dir`, then returns the trimmed override (writing it to `worker_id`), else the
// trimmed content of `worker_id`, else a new "worker-<uuid v4>" written there. A blank
// override or file counts as none. Fails with "failed to create state dir {path}" when the
// directory cannot be made, or with the system error when the file cannot be read or written.
base::Result<std::string> load_or_create_worker_id(const std::filesystem::path& state_dir,
                                                   const std::optional<std::string>& override_id);

// Replaces `path` with `content` (no line end added) through a temporary file and a rename,
// so a crash never leaves a half-written file behind.
base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content);

}  // namespace velloquin::daemon
