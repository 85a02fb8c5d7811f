/*
 * Runs the commands that need the database: it loads the configured embedder, opens the store with
 * it, and probes for ast-grep when the knowledge graph is on. It then dispatches the parsed
 * variant to the matching command function through an overload set of lambdas. The embedder is
 * built first because the store takes it at open, and the MCP server is handed both. Setup, daemon
 * and install-model reach the catch-all branch, which throws.
 */
#include "cli/command_body.h"

#include <iostream>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "cli/mcp_command.h"
#include "cli/memory.h"
#include "cli/scan.h"
#include "cli/seed.h"
#include "embed/embedder.h"
#include "storage/store.h"
#include "util/error.h"
#include "util/log.h"
#include "util/process.h"

namespace quorvanel {

namespace {

// Merges several lambdas into one visitor whose operator() overloads are all of theirs; the
// deduction guide below lets it be built from a brace list.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A `None` backend gives a null handle without any message. A load failure is reported as a
// warning and also gives a null handle, so commands still run without embeddings instead of
// failing.
embed::EmbedderHandle load_embedder(const config::EmbeddingConfig& embedding) {
  if (embedding.backend == config::EmbeddingBackend::None) return nullptr;
  std::cerr << fmt::format("Loading embedding model (backend={})...\n", config::debug_name(embedding.backend));
  try {
    embed::EmbedderHandle embedder = embed::Embedder::from_config(embedding);
    std::cerr << "Embedding model loaded.\n";
    return embedder;
  } catch (const std::exception& e) {
    std::cerr << fmt::format("Warning: embedding model failed: {}\n", to_error(e).message());
    return nullptr;
  }
}

}  // namespace

void async_main(cli::Cli cli, config::Config config) {
  const embed::EmbedderHandle embedder = load_embedder(config.embedding);
  const storage::Store store = storage::Store::open(config, embedder);

  if (config.knowledge_graph.enabled) cli::scan::probe_ast_grep();

  std::visit(Overloaded{
                 [&](const cli::Save& a) { cli::memory::cmd_save(store, a); },
                 [&](const cli::Search& a) { cli::memory::cmd_search(store, a); },
                 [&](const cli::List& a) { cli::memory::cmd_list(store, a); },
                 [&](const cli::Stats&) { cli::memory::cmd_stats(store); },
                 [&](const cli::Forget& a) { cli::memory::cmd_forget(store, a); },
                 [&](const cli::Wipe& a) { cli::memory::cmd_wipe(store, a); },
                 [&](const cli::Seed&) { cli::seed::cmd_seed(store); },
                 [&](const cli::Init&) { cli::memory::cmd_init(store); },
                 [&](const cli::Doctor&) { cli::memory::cmd_doctor(store); },
                 [&](const cli::Mcp& a) { cli::mcp_command::run(a, config, store, embedder); },
                 [&](const cli::Scan& a) { cli::scan::cmd_scan(store, a.path); },
                 [&](const auto&) {
                   // setup, daemon and install-model never reach the command body.
                   throw std::logic_error("internal error: entered unreachable code: handled before store open");
                 },
             },
             cli.command);
}

}  // namespace quorvanel
