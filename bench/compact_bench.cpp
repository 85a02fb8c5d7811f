// Semantic compaction benchmark: compact_semantic over N embedded memories.
//
//   compact_bench [N ...]      (default: 2000 10000)
//
// Vectors are 256 random normal floats; one memory in twenty is a slightly perturbed
// copy of another, so the grouping and the deletes run too. The time covers the whole
// operation: the query, the pairwise comparison, the deletes, the full-text rebuild and
// VACUUM.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/store.h"
#include "util/log.h"

namespace {

using namespace quorvanel;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kDims = 256;

void run(std::size_t n) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvanel-compact-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  config::Config cfg;
  cfg.db_dir = dir.string();
  cfg.embedding.backend = config::EmbeddingBackend::None;
  storage::Store store = storage::Store::open(cfg);

  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors;
  std::size_t twins = 0;
  {
    auto conn = store.pool().acquire();
    conn->execute("BEGIN");
    auto ins = conn->prepare(
        "INSERT INTO memories (id, content, embedding, embedding_model, embedding_dims, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'model2vec:bench:256d', 256, '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')");
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> v(kDims);
      if (i > 0 && i % 20 == 0) {
        v = vectors[rng() % vectors.size()];
        for (float& x : v) x += 0.01f * normal(rng);
        ++twins;
      } else {
        for (float& x : v) x = normal(rng);
      }
      ins.bind_all({"mem_" + std::to_string(i), "memory number " + std::to_string(i), storage::f32_vec_to_bytes(v)});
      ins.step();
      ins.reset();
      vectors.push_back(std::move(v));
    }
    conn->execute("COMMIT");
  }

  const auto t0 = Clock::now();
  const storage::CompactOutcome out = store.compact_semantic(0.95f);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("N=%zu  compact_semantic %.3f s  (%zu pairs, removed %zu of ~%zu twins, %zu remain)\n", n, seconds,
              n * (n - 1) / 2, out.removed, twins, out.remaining);
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  log::init_with_filter("warn");
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {2000, 10000};
  for (std::size_t n : sizes) run(n);
  return 0;
}
