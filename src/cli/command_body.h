// The body that runs every command needing the database (save, search, list, stats,
// forget, wipe, seed, init, doctor, scan, mcp): it builds the embedder, opens the
// store and dispatches. Runs on the main thread while the runtime's pool serves the
// work it starts. Throws quorvanel::Error when the command fails.
#pragma once

#include "cli/cli.h"
#include "config/config.h"

namespace quorvanel {

void async_main(cli::Cli cli, config::Config config);

}  // namespace quorvanel
