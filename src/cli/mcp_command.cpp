/*
 * Runs the MCP server over HTTP when a port is given and over standard input and output otherwise.
 * An embed worker runs beside HTTP when there is an embedder. The store is moved into the
 * transport, so a copy is kept for the shutdown afterwards.
 */
#include "cli/mcp_command.h"

#include <memory>

#include "cli/embed_worker.h"
#include "mcp/transport_http.h"
#include "mcp/transport_stdio.h"
#include "storage/store.h"
#include "util/log.h"

namespace quorvanel::cli::mcp_command {

void run(const Mcp& args, const config::Config& config, storage::Store store, embed::EmbedderHandle embedder) {
  storage::Store for_shutdown = store;

  std::unique_ptr<embed_worker::Worker> worker;
  // The worker needs both HTTP mode and an embedder.
  if (args.port && embedder) {
    embed_worker::Identity identity = embed_worker::identity(config.embedding);
    worker = std::make_unique<embed_worker::Worker>(embed_worker::store_backfill(store, embedder, identity), identity,
                                                    embed_worker::Pacing::from(config.search));
  }

  try {
    if (args.port) {
      mcp::transport_http::run_http(std::move(store), config.port);
    } else {
      log::get("quorvanel")->info("quorvanel: stdio mode (embed worker disabled, use HTTP for embeddings)");
      mcp::transport_stdio::run_stdio(std::move(store));
    }
  } catch (...) {
    // On failure the worker is stopped before the exception propagates; the store is not shut down
    // on this path.
    if (worker) worker->stop();
    throw;
  }
  if (worker) worker->stop();
  for_shutdown.shutdown();
}

}  // namespace quorvanel::cli::mcp_command
