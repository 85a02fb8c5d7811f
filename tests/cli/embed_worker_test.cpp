// The embed worker's pacing with a scripted back-fill: what it logs, when it sleeps, and
// that stopping wakes it at once.
#include "cli/embed_worker.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace quorvanel::cli::embed_worker {
namespace {

using namespace std::chrono_literals;

// Collects the records of the "quorvanel" logger while alive.
class LogCapture {
 public:
  // Adds a ring-buffer sink of up to 1000 records to the shared logger, formatted as level then
  // message, e.g. "info embed-worker: ...".
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)), logger_(log::get("quorvanel")) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // Removes exactly this sink, so records from later tests do not land in this capture.
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // last_formatted returns records with their line end; trailing CR and LF are stripped so the
  // lines compare equal to plain strings.
  std::vector<std::string> lines() {
    std::vector<std::string> out = sink_->last_formatted();
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// A back-fill that plays a script of results (-1 throws), then answers 0.
struct Script {
  std::vector<long> results;
  // calls is atomic because the worker thread increments it while the test thread polls it, and
  // batches is guarded by mu for the same reason.
  std::atomic<std::size_t> calls{0};
  std::vector<std::uint64_t> batches;
  std::mutex mu;

  Backfill backfill() {
    return [this](std::uint64_t batch) -> std::uint64_t {
      std::size_t i = calls.fetch_add(1);
      {
        std::lock_guard lock(mu);
        batches.push_back(batch);
      }
      // Past the end of the script every call returns 0, meaning nothing was flushed.
      long r = i < results.size() ? results[i] : 0;
      if (r < 0) throw Error(std::vector<std::string>{"endpoint unreachable", "connection refused"});
      return static_cast<std::uint64_t>(r);
    };
  }
};

// Polls every 5 ms until pred holds or the bound passes, then checks once more so a result
// arriving right at the deadline still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 5s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(EmbedWorker, IdentityFromTheConfiguration) {
  struct Case {
    const char* id;
    config::EmbeddingConfig config;
    std::string identifier;
    std::size_t dims;
  };
  config::EmbeddingConfig defaults;
  config::EmbeddingConfig remote_unset;
  remote_unset.backend = config::EmbeddingBackend::Remote;
  config::EmbeddingConfig remote_set = remote_unset;
  remote_set.remote.model = "text-embedding-3-small";
  remote_set.remote.dims = 1536;
  config::EmbeddingConfig local_folder = defaults;
  local_folder.model2vec.model2vec_path = "/models/mine";
  local_folder.model2vec.dims = 256;
  // Defaults give model2vec:<model id>:<dims>d with 512 dims. A remote backend without a model
  // reports unknown and 768. A local model folder changes only the dims in the identifier, not the
  // model id.
  Case cases[] = {
      {"model2vec defaults", defaults, "model2vec:BAAI/bge-small-zh-v1.5:512d", 512},
      {"remote without model", remote_unset, "unknown", 768},
      {"remote with model", remote_set, "text-embedding-3-small", 1536},
      {"local folder keeps the model id", local_folder, "model2vec:BAAI/bge-small-zh-v1.5:256d", 256},
  };
  for (const auto& c : cases) {
    Identity got = identity(c.config);
    EXPECT_EQ(got.identifier, c.identifier) << c.id;
    EXPECT_EQ(got.dims, c.dims) << c.id;
  }
}

TEST(EmbedWorker, BatchesBackToBackThenIdles) {
  LogCapture logs;
  // Pacing is {batch, poll, retry}. A nonzero result is followed by another call at once; the
  // fourth call returns 0, logs nothing and starts the 1h poll wait, so the count stays at 4.
  Script script{{500, 500, 200}};
  {
    Worker worker(script.backfill(), {"model2vec:m:512d", 512}, {500, 1h, 1h});
    ASSERT_TRUE(eventually([&] { return script.calls.load() >= 4; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(script.calls.load(), 4u) << "idle after nothing was pending";

    auto start = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the poll sleep wakes on stop";
  }
  std::vector<std::string> want = {
      "info embed-worker: started (identifier=model2vec:m:512d, dims=512)",
      "info embed-worker: flushed 500 vectors",
      "info embed-worker: flushed 500 vectors",
      "info embed-worker: flushed 200 vectors",
  };
  EXPECT_EQ(logs.lines(), want);
  // Every call, the idle one included, asks for the configured batch of 500.
  EXPECT_EQ(script.batches, std::vector<std::uint64_t>(4, 500));
}

TEST(EmbedWorker, ErrorsAreLoggedAtInfoAndRetried) {
  LogCapture logs;
  Script script{{-1, -1, 3}};
  // A retry of 0ms repeats the two failures at once. Only the first message of the error's list is
  // logged, at info level, and lines[0] is the start line.
  Worker worker(script.backfill(), {"unknown", 768}, {10, 1h, 0ms});
  ASSERT_TRUE(eventually([&] { return script.calls.load() >= 4; }));
  worker.stop();
  std::vector<std::string> lines = logs.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "info embed-worker: error flushing: endpoint unreachable");
  EXPECT_EQ(lines[2], "info embed-worker: error flushing: endpoint unreachable");
  EXPECT_EQ(lines[3], "info embed-worker: flushed 3 vectors");
}

TEST(EmbedWorker, RetrySleepWakesOnStop) {
  Script script{{-1}};
  // A 1h retry after the scripted failure keeps the worker waiting, and stop must cut that wait
  // short.
  Worker worker(script.backfill(), {"unknown", 768}, {10, 0ms, 1h});
  ASSERT_TRUE(eventually([&] { return script.calls.load() >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script.calls.load(), 1u) << "backing off after the error";
  auto start = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(EmbedWorker, ZeroPollGoesOnWithoutWaiting) {
  Script script;
  // With both intervals zero and only zero results, the worker calls back-fill without pause;
  // after stop at most one call already under way may still finish.
  Worker worker(script.backfill(), {"unknown", 768}, {10, 0ms, 0ms});
  EXPECT_TRUE(eventually([&] { return script.calls.load() >= 50; }));
  worker.stop();
  std::size_t after = script.calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(script.calls.load(), after + 1) << "the loop ended";
}

TEST(EmbedWorker, PacingFromSearchSettings) {
  config::SearchConfig search;
  search.embed_batch = 7;
  search.embed_poll_secs = 3;
  // UINT64_MAX seconds exceeds what a chrono duration holds, so the conversion must saturate
  // rather than wrap to a small or negative value.
  search.embed_retry_secs = UINT64_MAX;
  Pacing p = Pacing::from(search);
  EXPECT_EQ(p.batch, 7u);
  EXPECT_EQ(p.poll, 3s);
  EXPECT_GT(p.retry, std::chrono::hours(24 * 365)) << "a huge interval stays huge instead of wrapping";
}

}  // namespace
}  // namespace quorvanel::cli::embed_worker
