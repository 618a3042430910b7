// The daemon's control pipe on Windows: its name, its ends, and who is at the other end. Windows
// only; a pipe is passed as the HANDLE it is (void*), which the caller hands to Asio.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velloquin::platform {

// \\.\pipe\velloquin-<16 hexadecimal digits>: a digest of the state directory's absolute path in
// lower case (Windows compares paths without case), so one state directory has one pipe
// whatever way it was spelled.
std::string control_pipe_name(const std::filesystem::path& state_dir);

// Creates one server instance of pipe `name`: overlapped, byte mode, remote clients rejected, and
// a security descriptor that grants access to this process's user alone. With `first`, fails
// with std::errc::address_in_use when the pipe exists already (another process serves it).
base::Result<void*> create_pipe_server(const std::string& name, bool first);

// Opens the client end of pipe `name`, waiting up to `wait` while every instance is busy. The
// server may learn who the client is, not act as it. Fails with
// std::errc::no_such_file_or_directory when nothing serves that name.
base::Result<void*> open_pipe_client(const std::string& name, std::chrono::milliseconds wait);

// Whether the client connected to `pipe` runs as this process's user, told from its token (by
// impersonating it for the moment it takes to read it). False when that cannot be told.
bool pipe_client_is_own_user(void* pipe);

// Closes a handle returned above.
void close_pipe(void* pipe);

}  // namespace velloquin::platform
