// How Windows would read the names in a guest's path. A guest writes POSIX paths; on Windows some
// of those names mean something else: a drive, a device, another stream of a file, or another
// name of the same entry. Lookups on Windows refuse them before asking the system. Pure, so it
// is tested on every build.
#pragma once

#include <cstdint>
#include <string_view>

namespace velloquin::wasm::wasi::windows_names {

enum class Verdict : std::uint8_t {
  kPlain,           // means the same on Windows as on Linux
  kMayBeShortName,  // looks like an 8.3 short name ("PROGRA~1"): the walk checks what it opened
  kEscape,   // reaches outside the tree: drive, UNC or device path, backslash, stream, device
  kInvalid,  // Windows cannot hold it: trailing dot or space, a reserved character
};

// One component of a guest path (no '/'); "." and ".." are plain (the walk handles them).
Verdict component(std::string_view name);

// A whole guest path, split at '/': 0 when every component is plain or may be a short name, or
// the WASI errno refusing it (notcapable for an escape, inval for a name Windows cannot hold).
std::uint32_t path_errno(std::string_view path);

}  // namespace velloquin::wasm::wasi::windows_names
