// Store benchmark: save throughput, full-text and hybrid search latency at N memories.
//
//   store_bench [N ...]        (default: 10000 100000)
//
// Memories are 15 to 40 words drawn from a Zipf-distributed synthetic vocabulary; every
// memory gets a 256-dimension vector (written as the back-fill writes it) so that the
// hybrid search runs the vector table for real, with a fake query embedder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embed/embedder.h"
#include "storage/store.h"
#include "util/log.h"
#include "util/runtime.h"

namespace {

using namespace quorvanel;
using Clock = std::chrono::steady_clock;

// Matches `cfg.embedding.model2vec.dims` and the `embedding_dims=256` written during vector setup,
// so stored and query vectors have the same length.
constexpr std::size_t kDims = 256;
constexpr std::size_t kVocabulary = 20000;
// Each of the three timed passes (full-text, vector-only, hybrid) runs this many queries, so with
// 300 the p95 reads index floor(0.95*299) = 284 of the sorted samples.
constexpr int kQueries = 300;

// Gives each text a repeatable 256-float vector drawn from a normal distribution seeded by the
// text's hash, so stored and query vectors agree without loading a model.
class RandomEmbedder : public embed::Embedder {
 public:
  std::vector<float> embed_one(const std::string& text) const override {
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(text)));
    std::normal_distribution<float> d;
    std::vector<float> v(kDims);
    for (float& x : v) x = d(rng);
    return v;
  }
  // Embeds one text at a time; the results keep the input order.
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(embed_one(t));
    return out;
  }
  const char* variant() const override { return "Model2Vec"; }
};

// Pronounceable synthetic words, so the tokenizer sees ordinary text.
std::vector<std::string> make_vocabulary() {
  static const char* kSyl[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "to",  "vi",  "zo",  "pe",
                               "qua", "dri", "fen", "gor", "hal", "jin", "bel", "cor", "dun", "wix"};
  std::vector<std::string> words;
  words.reserve(kVocabulary);
  // Writes `i` in base 20 with the lowest digit first, one syllable per digit: i=0 gives "ka",
  // i=20 gives "kalo", i=21 gives "lolo". Each pass pushes one word, so the loop stops at exactly
  // kVocabulary words.
  for (std::size_t i = 0; words.size() < kVocabulary; ++i) {
    std::string w;
    std::size_t n = i;
    do {
      w += kSyl[n % 20];
      n /= 20;
    } while (n > 0);
    words.push_back(w);
  }
  return words;
}

// Samples ranks 0..n-1 with probability proportional to 1/(k+1)^s. For n=3 and s=1 the weights 1,
// 0.5 and 0.333 sum to 1.833, so the normalized CDF is about 0.545, 0.818 and 1.0.
class Zipf {
 public:
  explicit Zipf(std::size_t n, double s = 1.0) : cdf_(n) {
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) cdf_[k] = (sum += 1.0 / std::pow(static_cast<double>(k + 1), s));
    for (double& c : cdf_) c /= sum;
  }
  // Inverse-CDF sampling: lower_bound finds the first CDF entry at or above u. With the CDF above,
  // u=0.7 returns rank 1.
  std::size_t operator()(std::mt19937& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// Nearest-rank percentile with no interpolation, taken at index floor(p*(size-1)). The vector is
// taken by value, so sorting leaves the caller's samples in measurement order.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void run(std::size_t n) {
  // Includes the process id so concurrent runs get separate databases, and clears any leftover
  // directory so every size starts from an empty store.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvanel-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  config::Config cfg;
  cfg.db_dir = dir.string();
  cfg.embedding.backend = config::EmbeddingBackend::Model2Vec;
  cfg.embedding.model2vec.dims = kDims;
  auto embedder = std::make_shared<RandomEmbedder>();
  storage::Store store = storage::Store::open(cfg, embedder);
  // Hybrid search needs the vector table, so the run stops here rather than report numbers without
  // it.
  if (!store.vec_enabled()) {
    std::fprintf(stderr, "vectors are off; cannot measure hybrid search\n");
    std::exit(1);
  }

  const auto vocab = make_vocabulary();
  const Zipf zipf(vocab.size());
  // Fixed seed: contents and queries are the same on every run, so results from different runs
  // compare.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> length(15, 40);
  std::vector<std::string> contents;
  contents.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string c;
    const int words = length(rng);
    for (int w = 0; w < words; ++w) {
      if (w) c += ' ';
      c += vocab[zipf(rng)];
    }
    // The numeric suffix keeps two Zipf draws with identical words from producing identical
    // contents.
    c += " n" + std::to_string(i);  // every memory distinct
    contents.push_back(std::move(c));
  }

  // Saves, one statement each, as callers make them.
  std::vector<std::string> ids;
  ids.reserve(n);
  const auto t0 = Clock::now();
  for (const auto& c : contents) {
    storage::NewMemory m;
    m.content = c;
    ids.push_back(store.save(std::move(m)));
  }
  // Save throughput covers only the save loop and is converted from milliseconds to seconds.
  const double save_s = ms_since(t0) / 1000.0;
  // Lets the runtime settle before the untimed setup, waiting at most five minutes.
  runtime::wait_idle(std::chrono::minutes(5));

  // Vectors as the back-fill writes them (setup, not measured), in one transaction.
  {
    // One transaction for all rows keeps the untimed setup from committing n times.
    auto conn = store.pool().acquire();
    conn->execute("BEGIN");
    auto upd = conn->prepare(
        "UPDATE memories SET embedding=?1, embedding_model='model2vec:bench:256d', "
        "embedding_dims=256 WHERE id=?2");
    auto rowid = conn->prepare("SELECT rowid FROM memories WHERE id=?1");
    auto ins = conn->prepare("INSERT INTO vec_memories(rowid, embedding) VALUES (?1, ?2)");
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = embedder->embed_one(contents[i]);
      // Each prepared statement is reset after stepping so it can be rebound on the next row
      // instead of being prepared again.
      upd.bind_all({storage::f32_vec_to_bytes(v), ids[i]});
      upd.step();
      upd.reset();
      rowid.bind_all({ids[i]});
      rowid.step();
      const auto r = rowid.get<std::int64_t>(0);
      rowid.reset();
      // The vector table is keyed by the memory's rowid and receives the L2-normalized vector as
      // JSON, while the memories row keeps the raw vector as bytes.
      ins.bind_all({r, storage::f32_vec_to_json(storage::l2_normalized(v))});
      ins.step();
      ins.reset();
    }
    conn->execute("COMMIT");
  }

  std::vector<std::string> queries;
  // Two Zipf-drawn words per query, so frequent words, and their large posting lists, dominate the
  // workload.
  for (int q = 0; q < kQueries; ++q) queries.push_back(vocab[zipf(rng)] + " " + vocab[zipf(rng)]);

  // Warm the page cache and the pool.
  for (int q = 0; q < 20; ++q) store.search_fts(queries[q], std::nullopt, 10);

  // The three passes run one after another over the same queries, so each pass sees the cache the
  // previous one left.
  std::vector<double> fts_ms, vec_ms, hybrid_ms;
  std::size_t fts_hits = 0;
  for (const auto& q : queries) {
    const auto t = Clock::now();
    fts_hits += store.search_fts(q, std::nullopt, 10).size();
    fts_ms.push_back(ms_since(t));
  }
  for (const auto& q : queries) {
    // The query vector is computed before the clock starts, so vector-only latency measures only
    // the store lookup; the hybrid pass below includes the store's own call to the fake embedder.
    const auto v = embedder->embed_one(q);
    const auto t = Clock::now();
    store.search_vec(v, 10, std::nullopt);
    vec_ms.push_back(ms_since(t));
  }
  for (const auto& q : queries) {
    const auto t = Clock::now();
    store.search(q, 10, std::nullopt);
    hybrid_ms.push_back(ms_since(t));
  }

  std::printf(
      "N=%zu  saves/s=%.0f  fts p50=%.2f ms p95=%.2f ms (avg hits %.1f)  vector-only p50=%.2f ms  "
      "hybrid p50=%.2f ms p95=%.2f ms\n",
      n, static_cast<double>(n) / save_s, percentile(fts_ms, 0.5), percentile(fts_ms, 0.95),
      static_cast<double>(fts_hits) / queries.size(), percentile(vec_ms, 0.5), percentile(hybrid_ms, 0.5),
      percentile(hybrid_ms, 0.95));
  std::fflush(stdout);
  // Setting the variable (to any value) keeps the database on disk for inspection.
  if (std::getenv("STORE_BENCH_KEEP")) {
    std::printf("kept %s\n", dir.c_str());
    return;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  log::init_with_filter("warn");
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::vector<std::size_t> sizes;
  // Each argument is one store size, run in order; std::stoul throws on text that is not a number.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  for (std::size_t n : sizes) run(n);
  return 0;
}
