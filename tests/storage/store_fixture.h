// Fixtures for the store tests: a data directory of its own per test, a deterministic
// embedder, a way to give memories vectors without the back-fill, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "embed/embedder.h"
#include "storage/store.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runtime.h"

namespace quorvanel::testing {

// Vectors from a table; unknown texts get a vector made from their bytes, so equal texts
// always give equal vectors. `fail` makes every call throw, as an unreachable endpoint.
class FakeEmbedder : public embed::Embedder {
 public:
  explicit FakeEmbedder(std::size_t dims, const char* variant = "Model2Vec") : dims_(dims), variant_(variant) {}

  void set(const std::string& text, std::vector<float> v) {
    std::lock_guard lock(mu_);
    table_[text] = std::move(v);
  }
  std::atomic<bool> fail{false};
  mutable std::atomic<int> calls{0};

  std::vector<float> embed_one(const std::string& text) const override {
    ++calls;
    if (fail) throw Error("connection refused");
    std::lock_guard lock(mu_);
    if (auto it = table_.find(text); it != table_.end()) return it->second;
    std::vector<float> v(dims_, 0.0f);
    for (std::size_t i = 0; i < text.size(); ++i) v[i % dims_] += static_cast<unsigned char>(text[i]);
    return v;
  }
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(embed_one(t));
    return out;
  }
  const char* variant() const override { return variant_; }

 private:
  std::size_t dims_;
  const char* variant_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<float>> table_;
};

// Collects the records of one log target while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target = "quorvanel::storage")
      : logger_(log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has(const std::string& line) const {
    for (std::string l : lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }
  std::size_t count_containing(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A data directory and a private folder for the sqlite-vec file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { storage::for_test_set_vec_dir(dir_.path() / "vec"); }
  void TearDown() override {
    // Triple extraction started by saves holds a copy of the store; let it finish.
    runtime::wait_idle(std::chrono::seconds(5));
    storage::for_test_set_vec_dir(std::nullopt);
  }

  config::Config make_config(config::EmbeddingBackend backend = config::EmbeddingBackend::None,
                             std::uint16_t dims = 4) const {
    config::Config c;
    c.db_dir = (dir_.path() / "data").string();
    c.embedding.backend = backend;
    c.embedding.model2vec.dims = dims;
    c.embedding.remote.dims = dims;
    return c;
  }

  storage::Store open_plain() const { return storage::Store::open(make_config()); }

  storage::Store open_with_vectors(std::shared_ptr<FakeEmbedder> embedder, std::uint16_t dims = 4) const {
    return storage::Store::open(make_config(config::EmbeddingBackend::Model2Vec, dims), std::move(embedder));
  }

  static std::int64_t count(const storage::Store& s, const std::string& sql, const storage::sqlite::Params& p = {}) {
    return s.pool().fetch_one(sql, p, [](const storage::sqlite::Row& r) { return r.get<std::int64_t>(0); });
  }

  static std::int64_t rowid_of(const storage::Store& s, const std::string& id) {
    return count(s, "SELECT rowid FROM memories WHERE id = ?1", {id});
  }

  // What the back-fill does for one memory: the blob in the row, the normalised vector
  // in `vec_memories`.
  static void put_vector(const storage::Store& s, const std::string& id, const std::vector<float>& v,
                         const std::string& model = "model2vec:test") {
    s.pool().execute("UPDATE memories SET embedding=?1, embedding_model=?2, embedding_dims=?3 WHERE id=?4",
                     {storage::f32_vec_to_bytes(v), model, v.size(), id});
    if (s.vec_enabled()) {
      // vec0 refuses INSERT OR REPLACE over an existing row: replace by delete + insert.
      const std::int64_t rowid = rowid_of(s, id);
      s.pool().execute("DELETE FROM vec_memories WHERE rowid = ?1", {rowid});
      s.pool().execute("INSERT INTO vec_memories(rowid, embedding) VALUES (?1, ?2)",
                       {rowid, storage::f32_vec_to_json(storage::l2_normalized(v))});
    }
  }

  static std::string save(const storage::Store& s, const std::string& content,
                          std::optional<std::string> type = std::nullopt) {
    storage::NewMemory m;
    m.content = content;
    m.type = std::move(type);
    return s.save(std::move(m));
  }

  TempDir dir_;
};

}  // namespace quorvanel::testing
