// The persistent worker identifier kept in the state directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velloquin::daemon {

// Creates `state_dir`, then returns the trimmed override (writing it to `worker_id`), else the
// trimmed content of `worker_id`, else a new "worker-<uuid v4>" written there. A blank
// override or file counts as none; a file whose id holds control characters is replaced by a
// new id, with a WARN (the override is checked by the command line). Fails with "failed to create
// state dir {path}" when the directory cannot be made, or with the system error when the file
// cannot be read or written.
base::Result<std::string> load_or_create_worker_id(const std::filesystem::path& state_dir,
                                                   const std::optional<std::string>& override_id);

// False when `id` holds a control character (U+0000-U+001F or U+007F): such an id cannot be
// sent in the connection's header and would keep every connection attempt failing.
bool is_usable_worker_id(std::string_view id);

// Replaces `path` with `content` (no line end added) through a temporary file and a rename,
// so a crash never leaves a half-written file behind.
base::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view content);

}  // namespace velloquin::daemon
