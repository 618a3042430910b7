// Process entry: logging, configuration, identity, then the daemon run.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "control/client.hpp"
#include "daemon/identity.hpp"
#include "daemon/run.hpp"
#include "main/cli.hpp"
#include "main/service.hpp"
#include "platform/arguments.hpp"
#include "platform/files.hpp"

#if defined(VELLOQUIN_TEST_BUILD)
#include <cstring>

#include "base/version.hpp"
#include "control/schedule.hpp"
#include "networking/test_root.hpp"

namespace velloquin::networking {
extern const char kTestRootPem[];
extern const unsigned long kTestRootPemSize;
}  // namespace velloquin::networking
#endif

namespace {

#if defined(VELLOQUIN_TEST_BUILD)
// The test variant trusts a certificate authority whose key lies in the build folder: it says
// so, and runs only where the test suite asks for it, never by mistake on an owner's machine.
// An exit status, or -1 to go on.
int enter_test_build(int argc, char** argv) {
  using namespace velloquin;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::cout << "velloquin-daemon " << base::kVersion
                << " (test build: trusts the test CA of its build folder)" << std::endl;
      return 0;
    }
  }
  const char* allowed = std::getenv("VELLOQUIN_TEST_BUILD");
  if (allowed == nullptr || std::strcmp(allowed, "1") != 0) {
    std::cerr << "Error: this is a test build of velloquin-daemon: it trusts a test certificate "
                 "authority made on the build machine and runs only with VELLOQUIN_TEST_BUILD=1. "
                 "Run velloquin-daemon, built by a release preset, instead."
              << std::endl;
    return 2;
  }
  networking::trust_test_root(
      std::string_view(networking::kTestRootPem, networking::kTestRootPemSize));
  return -1;
}
#endif

int fail(const velloquin::base::Error& error) {
  std::cerr << "Error: " << error.chain() << std::endl;
  return 1;
}

}  // namespace

int main(int argc_in, char** argv_in) {
  using namespace velloquin;
  // Everything past this point reads text as UTF-8 (a token is signed as its UTF-8 bytes).
  std::vector<std::string> arguments = platform::utf8_arguments(argc_in, argv_in);
  platform::use_utf8_environment("VELLOQUIN_");
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = pointers.data();
#if defined(VELLOQUIN_TEST_BUILD)
  if (const int status = enter_test_build(argc, argv); status >= 0) return status;
#endif
#if defined(_WIN32)
  if (argc > 1 && main::is_service_command(argv[1])) {
    const int status = main::run_service_command(argc, argv);
    // The daemon's run may leave work abandoned on its pools, as below.
    std::fflush(nullptr);
    std::_Exit(status);
  }
#endif
  if (argc > 1 && control::is_control_command(argv[1])) {
    return control::run_control_command(argc, argv);
  }
  base::init_logging(base::log_options_from_env());

  auto parsed = main::parse_cli(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const main::Cli& cli = std::get<main::Cli>(parsed);

  auto work_dir = main::normalize_dir(cli.work_dir);
  auto state_dir = main::normalize_dir(cli.state_dir);
  auto worker_id = daemon::load_or_create_worker_id(state_dir, cli.worker_id);
  if (!worker_id) return fail(worker_id.error());
  // Before anything else is kept there (the control socket, the records' key).
  if (auto own = platform::ensure_private_dir(state_dir); !own) return fail(own.error());

  daemon::DaemonConfig config = main::build_config(cli, std::move(worker_id).value(),
                                                   std::move(state_dir), std::move(work_dir));
#if defined(VELLOQUIN_TEST_BUILD)
  // The busy hold's tests give it a processor whose counters they write themselves.
  if (const char* proc_root = std::getenv("VELLOQUIN_TEST_PROC_ROOT")) config.proc_root = proc_root;
  // The power and heat holds' tests give it supplies and sensors they write themselves.
  if (const char* sys_root = std::getenv("VELLOQUIN_TEST_SYS_ROOT")) config.sys_root = sys_root;
  // The transfer hours' tests turn a clock of their own.
  if (const char* clock = std::getenv("VELLOQUIN_TEST_CLOCK_FILE")) control::use_test_clock(clock);
#endif
  int status = 0;
  try {
    if (auto ran = daemon::run_daemon(config); !ran) status = fail(ran.error());
  } catch (const std::exception& e) {
    status = fail(base::Error(e.what()).wrap("the daemon stopped on an unexpected failure"));
  }
  // Work abandoned on the blocking pool may still be running: end the process without running
  // static destructors underneath it.
  std::fflush(nullptr);
  std::_Exit(status);
}
