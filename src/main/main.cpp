// Process entry: logging, configuration, identity, then the daemon run.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "base/log.hpp"
#include "control/client.hpp"
#include "daemon/identity.hpp"
#include "daemon/run.hpp"
#include "main/cli.hpp"

namespace {

int fail(const velloquin::base::Error& error) {
  std::cerr << "Error: " << error.chain() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velloquin;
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

  const daemon::DaemonConfig config = main::build_config(cli, std::move(worker_id).value(),
                                                         std::move(state_dir), std::move(work_dir));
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
