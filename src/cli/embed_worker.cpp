#include "cli/embed_worker.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "util/error.h"
#include "util/log.h"

namespace quorvanel::cli::embed_worker {

namespace {

// Longer sleeps would overflow the clock arithmetic of a timed wait.
constexpr std::uint64_t kMaxSleepSecs = 100ull * 365 * 24 * 3600;

std::chrono::milliseconds secs(std::uint64_t s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(std::min(s, kMaxSleepSecs)));
}

}  // namespace

Identity identity(const config::EmbeddingConfig& config) {
  switch (config.backend) {
    case config::EmbeddingBackend::Model2Vec:
      return {fmt::format("model2vec:{}:{}d", config.model2vec.model, config.model2vec.dims), config.model2vec.dims};
    case config::EmbeddingBackend::Remote:
      return {config.remote.model.value_or("unknown"), config.remote.dims.value_or(768)};
    case config::EmbeddingBackend::None:
      break;
  }
  return {};
}

Pacing Pacing::from(const config::SearchConfig& search) {
  return {search.embed_batch, secs(search.embed_poll_secs), secs(search.embed_retry_secs)};
}

struct Worker::State {
  Backfill backfill;
  Pacing pacing;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;

  // Sleeps `d` or until stop is requested; true when stopped.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // Nothing else wakes this wait: it ends at the deadline or on stop.
    cv.wait_for(lock, stop.get_token(), d, [] { return false; });
    return stop.stop_requested();
  }

  void loop() {
    auto logger = log::get("quorvanel");
    while (!stop.stop_requested()) {
      try {
        std::uint64_t n = backfill(pacing.batch);
        if (n >= 1) {
          logger->info("embed-worker: flushed {} vectors", n);
          continue;
        }
        if (sleep(pacing.poll)) break;
      } catch (const std::exception& e) {
        logger->info("embed-worker: error flushing: {}", to_error(e).message());
        if (sleep(pacing.retry)) break;
      }
    }
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
};

Worker::Worker(Backfill backfill, const Identity& identity, Pacing pacing) : state_(std::make_shared<State>()) {
  state_->backfill = std::move(backfill);
  state_->pacing = pacing;
  log::get("quorvanel")->info("embed-worker: started (identifier={}, dims={})", identity.identifier, identity.dims);
  std::thread([state = state_] { state->loop(); }).detach();
}

Worker::~Worker() { stop(); }

void Worker::stop(std::chrono::milliseconds bound) {
  state_->stop.request_stop();
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, bound, [&] { return state_->finished; });
}

}  // namespace quorvanel::cli::embed_worker

namespace quorvanel::cli::embed_worker {

// The store's back-fill of one batch. Until the store offers it, every call fails, which
// the loop logs and retries like any other back-fill error.
Backfill store_backfill(const storage::Store&, embed::EmbedderHandle, const Identity&) {
  return [](std::uint64_t) -> std::uint64_t { throw Error("the embedding back-fill is not available yet"); };
}

}  // namespace quorvanel::cli::embed_worker
