// Back-fill throughput: 20,000 saved memories embedded in batches of 500 through a
// remote endpoint on loopback that answers at once. The figure covers the whole road
// of a batch: the pending query, building the request, parsing the answer, and the
// blob and vector-table writes.
//
// Usage: backfill_bench [memories=20000] [batch=500] [dims...=256 512 768]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "../tests/embed/remote/fake_embedding_server.h"
#include "embed/embedder.h"
#include "storage/store.h"
#include "util/runtime.h"

namespace fs = std::filesystem;
using namespace quorvanel;

namespace {

// Forwards to the remote embedder and keeps the time spent in it (request, transfer and
// parsing of the answer), so the figure can be split into endpoint and store parts.
class TimedEmbedder : public embed::Embedder {
 public:
  explicit TimedEmbedder(embed::EmbedderHandle inner) : inner_(std::move(inner)) {}
  std::vector<float> embed_one(const std::string& text) const override { return inner_->embed_one(text); }
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override {
    const auto start = std::chrono::steady_clock::now();
    auto out = inner_->embed_batch(texts);
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  }
  const char* variant() const override { return inner_->variant(); }
  double seconds() const { return seconds_; }

 private:
  embed::EmbedderHandle inner_;
  mutable double seconds_ = 0;
};

struct Figure {
  std::size_t embedded = 0;
  std::size_t requests = 0;
  double seconds = 0;
  double embedder_seconds = 0;
};

Figure run_once(const fs::path& dir, std::size_t memories, std::size_t batch, std::size_t dims) {
  // Answers are built once per batch size, so the endpoint costs next to nothing and the
  // figure is the back-fill's own (the client still parses every answer).
  std::vector<float> proto(dims);
  for (std::size_t i = 0; i < dims; ++i) proto[i] = static_cast<float>(i % 17) * 0.03125f - 0.25f;
  std::map<std::size_t, std::string> answers;
  testing::FakeEmbeddingServer server([&](const testing::RecordedRequest& r) {
    const std::size_t n = testing::FakeEmbeddingServer::inputs_of(r).size();
    auto it = answers.find(n);
    if (it == answers.end()) {
      it = answers.emplace(n, nlohmann::json{{"embeddings", std::vector<std::vector<float>>(n, proto)}}.dump()).first;
    }
    return testing::FakeResponse{200, "application/json", it->second};
  });

  config::Config cfg;
  cfg.db_dir = (dir / fmt::format("data-{}", dims)).string();
  cfg.embedding.backend = config::EmbeddingBackend::Remote;
  cfg.embedding.remote.url = server.url();
  cfg.embedding.remote.vendor = config::RemoteVendor::Ollama;
  cfg.embedding.remote.dims = static_cast<std::uint16_t>(dims);
  auto embedder = std::make_shared<const TimedEmbedder>(embed::Embedder::from_config(cfg.embedding));

  Figure f;
  storage::Store store = storage::Store::open(cfg, embedder);
  if (!store.vec_enabled()) {
    std::fprintf(stderr, "vectors are off: the figure would not include the vector-table writes\n");
    std::exit(1);
  }
  for (std::size_t i = 0; i < memories; ++i) {
    store.save(storage::NewMemory{fmt::format("memory number {} about component {} and its caveats", i, i % 97)});
  }
  runtime::wait_idle(std::chrono::seconds(30));

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t n = store.embed_pending(*embedder, "bench-model", dims, batch);
    if (n == 0) break;
    f.embedded += n;
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.embedder_seconds = embedder->seconds();
  f.requests = server.requests().size();
  store.shutdown();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t memories = argc > 1 ? std::stoul(argv[1]) : 20000;
  const std::size_t batch = argc > 2 ? std::stoul(argv[2]) : 500;
  std::vector<std::size_t> widths;
  for (int i = 3; i < argc; ++i) widths.push_back(std::stoul(argv[i]));
  // 256 for a small model; 512 is the local model's default width, 768 the remote one's.
  if (widths.empty()) widths = {256, 512, 768};

  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvanel-backfill-bench-{}", ::getpid());
  fs::create_directories(dir);
  storage::for_test_set_vec_dir(dir / "vec");

  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  bool complete = true;
  for (std::size_t dims : widths) {
    const Figure f = run_once(dir, memories, batch, dims);
    std::printf(
        "dims %4zu: %zu memories in %zu requests of %zu, %.3f s, %.0f memories/s (embedder %.3f s, store %.3f s)\n",
        dims, f.embedded, f.requests, batch, f.seconds, f.embedded / f.seconds, f.embedder_seconds,
        f.seconds - f.embedder_seconds);
    std::fflush(stdout);
    complete = complete && f.embedded == memories;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return complete ? 0 : 1;
}
