// The Windows owner's commands for an installed daemon: `service install|uninstall|start|stop`
// (and the service manager's own `service run`), and `config set|show` for the settings the
// service starts with. Windows only.
#pragma once

#include <string_view>

namespace velloquin::main {

// True when argv[1] names one of these commands rather than the daemon's own options.
bool is_service_command(std::string_view arg);

// Runs `velloquin-daemon service ...` or `config ...`; returns the exit status (0 done, 1 failed,
// 2 usage).
int run_service_command(int argc, char** argv);

}  // namespace velloquin::main
