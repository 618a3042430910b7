// Plays a daemon for the job object test: takes the daemon's lock, starts the child helper
// (which starts a grandchild) through platform::Child, then waits to be killed.
//   velloquin_job_holder LOCKFILE PIDFILE
#include <filesystem>

#include <windows.h>

#include <boost/asio/io_context.hpp>

#include "platform/child.hpp"
#include "platform/child_records.hpp"
#include "platform/process.hpp"

int wmain(int argc, wchar_t** argv) {
  namespace fs = std::filesystem;
  using namespace velloquin::platform;
  if (argc != 3) return 2;
  auto locked = lock_for_process_life(fs::path(argv[1]));
  if (!locked || !*locked) return 3;
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  SpawnSpec command;
  command.program = (fs::path(self).parent_path() / "velloquin_child_helper.exe").string();
  command.args = {"spawn", fs::path(argv[2]).string(), "spin"};
  command.env = environment_without({});
  boost::asio::io_context io(1);
  auto child = Child::spawn(io.get_executor(), command);
  if (!child) return 4;
  ::Sleep(INFINITE);
  return 0;
}
