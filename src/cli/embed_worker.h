// The embed worker: while the MCP server runs over HTTP it keeps the stored vectors in
// step with the configured model, one back-fill batch after another. A batch that
// embedded something is followed at once by the next; when nothing was pending it sleeps
// the poll interval, after an error the retry interval (the error is logged and dropped).
//
// It runs on a thread of its own (not the runtime's pool, whose idle wait it would hold
// up) and never ends by itself; the mcp command stops it when the transport returns.
// Its sleeps wake at once on stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "embed/embedder.h"

namespace quorvanel::storage {
class Store;
}

namespace quorvanel::cli::embed_worker {

// The model identifier and dimension stored beside every vector the back-fill writes:
// "model2vec:{model}:{dims}d" and the model2vec dims, or the remote model ("unknown" when
// unset) and the remote dims (768 when unset). Nothing for the backend none.
struct Identity {
  std::string identifier;
  std::size_t dims = 0;
};
Identity identity(const config::EmbeddingConfig& config);

struct Pacing {
  std::uint64_t batch = 500;
  std::chrono::milliseconds poll{5000};
  std::chrono::milliseconds retry{10000};

  // embed_batch, embed_poll_secs and embed_retry_secs of the search section.
  static Pacing from(const config::SearchConfig& search);
};

// One back-fill call for at most `batch` memories: the number that got a vector (0 when
// nothing was pending). Throws quorvanel::Error.
using Backfill = std::function<std::uint64_t(std::uint64_t batch)>;

// The back-fill of `store` with `embedder` under `identity`.
Backfill store_backfill(const storage::Store& store, embed::EmbedderHandle embedder, const Identity& identity);

class Worker {
 public:
  // Logs the started record and starts the loop.
  Worker(Backfill backfill, const Identity& identity, Pacing pacing);
  // Stops the loop (see stop()).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks the loop to end and waits up to `bound` for it. A sleep ends at once; a batch in
  // flight cannot be interrupted, so when it outlasts the bound the thread is left to
  // finish it on its own (it owns everything it uses) and exits after it.
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(2));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvanel::cli::embed_worker
