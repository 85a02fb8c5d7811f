#include "cli/command_body.h"

#include <fmt/format.h>

#include "util/error.h"

namespace quorvanel {

void async_main(cli::Cli cli, config::Config /*config*/) {
  throw Error(fmt::format("the `{}` command is not available yet", cli::command_name(cli.command)));
}

}  // namespace quorvanel
