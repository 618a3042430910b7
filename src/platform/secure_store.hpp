// What an installed service needs of Windows to keep its settings: the machine's data folder,
// secrets protected by the system (DPAPI), and access rules given as SDDL. Windows only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velloquin::platform {

// %ProgramData% (C:\ProgramData on a usual machine).
base::Result<std::filesystem::path> program_data_dir();

// `secret` sealed by DPAPI for this machine: any program on this machine can open it, none
// elsewhere, so who may read the sealed bytes is decided by the file's access rules.
base::Result<std::string> protect_for_machine(std::string_view secret);
// Opens what protect_for_machine sealed; an error for anything else (or a changed byte).
base::Result<std::string> unprotect(std::string_view sealed);

// Replaces the DACL of `path` (a file or folder) with the one `sddl` gives ("D:P(...)"), cutting
// off what it would inherit.
base::Result<void> apply_sddl(const std::filesystem::path& path, const std::string& sddl);

// Writes `data` to `path` through a new file beside it that then replaces it, so a reader sees
// the old content or the new one, never a part; `sddl` is given to the new file first.
base::Result<void> replace_file_protected(const std::filesystem::path& path, std::string_view data,
                                          const std::string& sddl);

}  // namespace velloquin::platform
