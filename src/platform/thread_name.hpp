// Names the calling thread, so an owner looking at the daemon's threads (top -H, a debugger,
// Process Explorer) sees which one runs a task.
#pragma once

namespace velloquin::platform {

// At most 15 characters survive on Linux. Best effort: a system that cannot name threads keeps
// the old name.
void name_this_thread(const char* name);

}  // namespace velloquin::platform
