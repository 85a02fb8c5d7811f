// The `mcp` command: serves MCP over HTTP on 127.0.0.1 when --port was given (with the
// embed worker beside it when an embedder exists), else over standard input and output.
// Runs until the transport returns; then stops the worker and, when the transport ended
// without error (stdio at the end of its input), checkpoints and closes the database.
#pragma once

#include "cli/cli.h"
#include "config/config.h"
#include "embed/embedder.h"

namespace quorvanel::storage {
class Store;
}

namespace quorvanel::cli::mcp_command {

// `config.port` already holds --port. Throws the transport's Error (a port that cannot
// be bound, a read failure on standard input); the database is not checkpointed then.
void run(const Mcp& args, const config::Config& config, storage::Store store, embed::EmbedderHandle embedder);

}  // namespace quorvanel::cli::mcp_command
