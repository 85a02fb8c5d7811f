// Process entry: logging, the crash report, the command line, the configuration, then
// the command: setup, daemon and install-model at once on this thread, every other
// command through the command body with the runtime's pool beside it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/cli.h"
#include "cli/command_body.h"
#include "cli/daemon.h"
#include "cli/install_model.h"
#include "cli/setup_wizard.h"
#include "config/config.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/self_path.h"

namespace {

using namespace quorvanel;

// Work started by a command in the background (the triples of a save, an observation)
// gets this long to finish before the process ends.
constexpr auto kBackgroundGrace = std::chrono::seconds(5);

// Status of a process that ends by an unexpected exception on the main thread.
constexpr int kPanicStatus = 101;

int finish(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Worker threads may still be blocked in I/O; do not run static destructors under them.
  std::_Exit(status);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  cli::ParseOutcome parsed = cli::parse(args);
  if (!parsed.cli) return parsed.exit_code;
  cli::Cli command_line = std::move(*parsed.cli);

  std::optional<std::uint16_t> port_override;
  if (const auto* m = std::get_if<cli::Mcp>(&command_line.command)) port_override = m->port;
  config::Config cfg = config::Config::load(port_override, command_line.config);

  try {
    if (const auto* m = std::get_if<cli::InstallModel>(&command_line.command)) {
      cli::install_model(m->model, m->endpoint, m->revision);
    } else if (const auto* d = std::get_if<cli::Daemon>(&command_line.command)) {
      std::string program = d->binary ? *d->binary : util::current_exe().value_or("quorvanel");
      cli::daemon::run(d->action, d->port, program);
    } else if (const auto* s = std::get_if<cli::Setup>(&command_line.command)) {
      cli::setup_wizard::run(s->force);
    } else {
      async_main(std::move(command_line), std::move(cfg));
      runtime::wait_idle(kBackgroundGrace);
    }
  } catch (const std::logic_error&) {
    throw;  // our own bug: reported as a crash below
  } catch (const std::exception& e) {
    std::cerr << "Error: " << to_error(e).report() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::init();
  // A peer that closes its end of a pipe or socket must not kill the process; the
  // failed write is reported where it happens.
  std::signal(SIGPIPE, SIG_IGN);
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    runtime::report_panic(e.what());
    std::cerr << "thread 'main' panicked: " << e.what() << '\n';
    status = kPanicStatus;
  }
  return finish(status);
}
