/*
 * Tests Store::embed_pending. It takes memories that have no stored vector, or one made under
 * another model identifier or dimension, and sends their texts to an embedder in batches. It
 * writes each vector with its model and dimension onto the row, adds a row in vec_memories, and
 * returns how many it embedded. ScriptedEmbedder supplies the vectors and records each batch,
 * while BackfillTest opens stores with or without a vector table and reads the written columns
 * back. The cases cover order and batching, unit-length vector rows, all-or-nothing failures, a
 * memory forgotten mid-call and an HTTP endpoint served by a fake server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

#include "embed/embedder.h"
#include "embed/remote/fake_embedding_server.h"
#include "storage/store.h"
#include "storage/store_fixture.h"
#include "util/error.h"

namespace quorvanel::storage {
namespace {

using quorvanel::testing::LogCapture;
using ::testing::HasSubstr;

// An embedder whose answers the test scripts: one vector per text from `vector_of`;
// `batch_hook` may replace the whole answer (or act on the store meanwhile). It keeps
// every batch it was asked for.
class ScriptedEmbedder : public embed::Embedder {
 public:
  // By default each text maps to a two-value vector {length, 1}, e.g. "one" gives {3, 1}, which
  // fits the width-2 stores most tests open.
  std::function<std::vector<float>(const std::string&)> vector_of = [](const std::string& t) {
    return std::vector<float>{static_cast<float>(t.size()), 1.0f};
  };
  // When set, it replaces the per-text answer for the whole batch; because it runs inside
  // embed_batch, it can also change the store while the back-fill is under way.
  std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)> batch_hook;

  std::vector<float> embed_one(const std::string& text) const override { return vector_of(text); }
  // The batch is recorded before any answer is built, so calls() lists it even when that answer
  // makes the back-fill fail; the members are mutable because embed_batch is const.
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(texts);
    }
    if (batch_hook) return batch_hook(texts);
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vector_of(t));
    return out;
  }
  const char* variant() const override { return "OpenAI"; }

  // Returns a copy taken under the lock.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> calls_;
};

// One field per nullable column of a memory row; nullopt stands for SQL NULL.
struct StoredVector {
  std::optional<Blob> blob;
  std::optional<std::string> model;
  std::optional<std::int64_t> dims;
};

class BackfillTest : public quorvanel::testing::StoreTest {
 protected:
  // A remote backend of width `dims`; 0 opens the store without vectors.
  Store open(std::size_t dims, embed::EmbedderHandle embedder = nullptr, std::string url = "http://127.0.0.1:9",
             const std::string& data_dir = "data") {
    // Width 0 picks the None backend, so the store gets no vector table; any other width picks
    // Remote with that width.
    config::Config c = make_config(dims == 0 ? config::EmbeddingBackend::None : config::EmbeddingBackend::Remote,
                                   static_cast<std::uint16_t>(dims));
    c.embedding.remote.url = std::move(url);
    // Different `data_dir` values let one test open several independent stores under its temporary
    // directory.
    c.db_dir = (dir_.path() / data_dir).string();
    return Store::open(c, std::move(embedder));
  }

  // Saves `content` with the given creation time (compared as text by the back-fill).
  static std::string save_at(const Store& s, const std::string& content, const std::string& created_at) {
    std::string id = save(s, content);
    s.pool().execute("UPDATE memories SET created_at = ?1 WHERE id = ?2", {created_at, id});
    return id;
  }

  static StoredVector stored(const Store& s, const std::string& id) {
    return s.pool().fetch_one("SELECT embedding, embedding_model, embedding_dims FROM memories WHERE id = ?1", {id},
                              [](const sqlite::Row& r) {
                                return StoredVector{r.get<std::optional<Blob>>(0), r.get<std::optional<std::string>>(1),
                                                    r.get<std::optional<std::int64_t>>(2)};
                              });
  }

  static std::vector<std::int64_t> vec_rowids(const Store& s) {
    return s.pool().fetch_all("SELECT rowid FROM vec_memories ORDER BY rowid", {},
                              [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  }

  static std::vector<float> vec_row(const Store& s, std::int64_t rowid) {
    Blob b = s.pool().fetch_one("SELECT embedding FROM vec_memories WHERE rowid = ?1", {rowid},
                                [](const sqlite::Row& r) { return r.get<Blob>(0); });
    // value() throws when the blob cannot be decoded as floats, which fails the test.
    return bytes_to_f32_vec(b).value();
  }

  static std::int64_t pending(const Store& s) {
    // Counts only rows without any vector; a row embedded under another model still has one and is
    // not counted here.
    return count(s, "SELECT COUNT(*) FROM memories WHERE embedding IS NULL");
  }
};

// An empty store returns 0 without calling the embedder or logging. One saved memory then gives
// one batch and one info line, and a repeat call finds nothing pending, so the totals stay at one
// call and one line.
TEST_F(BackfillTest, NothingPendingCallsNoEmbedderAndLogsNothing) {
  Store s = open(2);
  ScriptedEmbedder e;
  LogCapture log;
  EXPECT_EQ(s.embed_pending(e, "m", 2, 500), 0u);
  save_at(s, "one", "2026-01-01T00:00:00Z");
  ASSERT_EQ(s.embed_pending(e, "m", 2, 500), 1u);
  EXPECT_EQ(s.embed_pending(e, "m", 2, 500), 0u);
  EXPECT_EQ(e.calls().size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has("info embed_pending: got 1 vectors, dim=2 from model=m"));
}

// All three texts go out in one batch in creation order. The row keeps the vector as returned,
// while the vector table gets it scaled to unit length: (1, -2) / √5 ≈ (0.4472136, -0.8944272) and
// (3, 4) / 5 = (0.6, 0.8). The zero vector, which has no length to divide by, stays zero.
TEST_F(BackfillTest, WritesBlobModelDimsAndVectorRows) {
  Store s = open(2);
  ScriptedEmbedder e;
  e.vector_of = [](const std::string& t) {
    if (t == "pair") return std::vector<float>{1.0f, -2.0f};
    if (t == "zero") return std::vector<float>{0.0f, 0.0f};
    return std::vector<float>{3.0f, 4.0f};
  };
  const std::string a = save_at(s, "pair", "2026-01-01T00:00:01Z");
  const std::string b = save_at(s, "zero", "2026-01-01T00:00:02Z");
  const std::string c = save_at(s, "other", "2026-01-01T00:00:03Z");

  ASSERT_EQ(s.embed_pending(e, "model-x", 2, 500), 3u);
  EXPECT_EQ(e.calls(), (std::vector<std::vector<std::string>>{{"pair", "zero", "other"}}));

  const StoredVector va = stored(s, a);
  // Two four-byte floats, eight bytes in all.
  EXPECT_EQ(va.blob, (Blob{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(va.model, "model-x");
  EXPECT_EQ(va.dims, 2);
  EXPECT_EQ(stored(s, b).blob, Blob(8, 0));

  // Vector rows are keyed by the memory's rowid, one per memory.
  EXPECT_EQ(vec_rowids(s), (std::vector<std::int64_t>{rowid_of(s, a), rowid_of(s, b), rowid_of(s, c)}));
  const auto na = vec_row(s, rowid_of(s, a));
  ASSERT_EQ(na.size(), 2u);
  EXPECT_NEAR(na[0], 0.4472136f, 1e-6);
  EXPECT_NEAR(na[1], -0.8944272f, 1e-6);
  EXPECT_EQ(vec_row(s, rowid_of(s, b)), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(vec_row(s, rowid_of(s, c)), (std::vector<float>{0.6f, 0.8f}));
}

TEST_F(BackfillTest, MissingVectorsFirstThenOldestFirstInBatches) {
  Store s = open(2);
  ScriptedEmbedder e;
  const std::string old_a = save_at(s, "embedded under A", "2026-01-01T00:00:00Z");
  ASSERT_EQ(s.embed_pending(e, "A", 2, 500), 1u);
  save_at(s, "third", "2026-01-03T00:00:00Z");
  save_at(s, "first", "2026-01-01T00:00:01Z");
  save_at(s, "second", "2026-01-02T00:00:00Z");

  // Under another identifier the A memory is pending again, but after those with none,
  // and its vector row is replaced.
  e.vector_of = [](const std::string&) { return std::vector<float>{0.0f, 2.0f}; };
  // With batches of 2, the three rows without a vector go out oldest first by created_at: first
  // and second, then third, which shares the second batch with the A memory. A third call returns
  // 0.
  EXPECT_EQ(s.embed_pending(e, "B", 2, 2), 2u);
  EXPECT_EQ(s.embed_pending(e, "B", 2, 2), 2u);
  EXPECT_EQ(s.embed_pending(e, "B", 2, 2), 0u);
  const auto calls = e.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"third", "embedded under A"}));
  EXPECT_EQ(stored(s, old_a).model, "B");
  // (0, 2) scaled to unit length is (0, 1).
  EXPECT_EQ(vec_row(s, rowid_of(s, old_a)), (std::vector<float>{0.0f, 1.0f}));
  // The A row was replaced, not added: four memories, four rows.
  EXPECT_EQ(vec_rowids(s).size(), 4u);
}

// The hook answers two vectors for three texts; the mismatch is reported before anything is
// written, so all three stay pending and no vector row exists.
TEST_F(BackfillTest, WrongNumberOfVectorsWritesNothing) {
  Store s = open(2);
  ScriptedEmbedder e;
  e.batch_hook = [](const std::vector<std::string>&) { return std::vector<std::vector<float>>{{1, 0}, {0, 1}}; };
  for (const char* t : {"a", "b", "c"}) save_at(s, t, "2026-01-01T00:00:00Z");
  try {
    s.embed_pending(e, "m", 2, 500);
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_EQ(err.message(), "embed_batch returned 2 vectors for 3 inputs");
  }
  EXPECT_EQ(pending(s), 3);
  EXPECT_TRUE(vec_rowids(s).empty());
}

// Only "b" gets three values, yet the whole batch is rejected and nothing is written; the second
// attempt shows a failed call leaves the same state to retry from.
TEST_F(BackfillTest, VectorsOfAnotherWidthLeaveEveryMemoryPending) {
  Store s = open(2);
  ScriptedEmbedder e;
  e.vector_of = [](const std::string& t) { return t == "b" ? std::vector<float>{1, 2, 3} : std::vector<float>{1, 2}; };
  for (const char* t : {"a", "b", "c"}) save_at(s, t, "2026-01-01T00:00:00Z");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      s.embed_pending(e, "m", 2, 500);
      ADD_FAILURE() << "no error";
    } catch (const Error& err) {
      EXPECT_THAT(err.message(), HasSubstr("3 values"));
      EXPECT_THAT(err.message(), HasSubstr("dimension is 2"));
    }
    EXPECT_EQ(pending(s), 3) << "attempt " << attempt;
    EXPECT_TRUE(vec_rowids(s).empty()) << "attempt " << attempt;
  }
  // A model of the right width then embeds them all.
  e.vector_of = [](const std::string&) { return std::vector<float>{1, 2}; };
  EXPECT_EQ(s.embed_pending(e, "m", 2, 500), 3u);
  EXPECT_EQ(vec_rowids(s).size(), 3u);
}

// Each sabotage makes a write fail partway through the batch, after the embedder has answered. The
// error propagates and earlier writes are undone with it, so all three memories stay pending and
// the vector table stays empty. Each case uses its own data directory, so one case's sabotage
// cannot reach the next.
TEST_F(BackfillTest, FailureHalfWayLeavesTheWholeBatchPending) {
  struct Case {
    const char* id;
    const char* sabotage;
  };
  const Case cases[] = {
      // The first vector write already fails.
      {"vector table of another width",
       "DROP TABLE vec_memories; CREATE VIRTUAL TABLE vec_memories USING vec0(embedding float[3])"},
      // The second memory's row update fails after the first memory was written.
      {"row update refused",
       "CREATE TRIGGER refuse_b BEFORE UPDATE OF embedding ON memories WHEN NEW.content = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"},
  };
  for (const Case& c : cases) {
    Store s = open(2, nullptr, "http://127.0.0.1:9", c.id);
    ScriptedEmbedder e;
    for (const char* t : {"a", "b", "c"}) save_at(s, t, "2026-01-01T00:00:00Z");
    // The sabotage runs directly on a pooled connection, outside the Store API.
    s.pool().acquire()->execute_batch(c.sabotage);
    EXPECT_THROW(s.embed_pending(e, "m", 2, 500), Error) << c.id;
    EXPECT_EQ(pending(s), 3) << c.id;
    EXPECT_TRUE(vec_rowids(s).empty()) << c.id;
  }
}

// The hook forgets b while its text is already in the batch. The call still reports 3, but only a
// and c get vector rows, and no remaining row is pending.
TEST_F(BackfillTest, MemoryForgottenDuringTheCallIsSkipped) {
  Store s = open(2);
  ScriptedEmbedder e;
  const std::string a = save_at(s, "a", "2026-01-01T00:00:01Z");
  const std::string b = save_at(s, "b", "2026-01-01T00:00:02Z");
  const std::string c = save_at(s, "c", "2026-01-01T00:00:03Z");
  e.batch_hook = [&](const std::vector<std::string>& texts) {
    s.forget(b);
    std::vector<std::vector<float>> out(texts.size(), std::vector<float>{1, 0});
    return out;
  };
  EXPECT_EQ(s.embed_pending(e, "m", 2, 500), 3u);
  EXPECT_EQ(vec_rowids(s), (std::vector<std::int64_t>{rowid_of(s, a), rowid_of(s, c)}));
  EXPECT_EQ(pending(s), 0);
}

TEST_F(BackfillTest, WithoutVectorsOnlyTheRowsAreWritten) {
  Store s = open(0);
  ScriptedEmbedder e;
  e.vector_of = [](const std::string&) { return std::vector<float>{1, 2, 3}; };
  const std::string a = save_at(s, "a", "2026-01-01T00:00:00Z");
  // No width check without a vector table: the vector is kept as returned, with the
  // dimension the caller gave.
  EXPECT_EQ(s.embed_pending(e, "m", 5, 500), 1u);
  const StoredVector v = stored(s, a);
  // Three floats of four bytes each, kept although the caller gave 5 as the dimension.
  EXPECT_EQ(v.blob->size(), 12u);
  EXPECT_EQ(v.dims, 5);
  EXPECT_EQ(s.pool().fetch_one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'vec_memories'", {},
                               [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }),
            0);
  // Another dimension makes it pending again.
  EXPECT_EQ(s.embed_pending(e, "m", 6, 500), 1u);
  EXPECT_EQ(stored(s, a).dims, 6);
}

TEST_F(BackfillTest, RemoteEndpointFillsVectorsAndSearchBecomesHybrid) {
  using quorvanel::testing::FakeEmbeddingServer;
  // "alpha" texts point one way, everything else the other.
  FakeEmbeddingServer server(FakeEmbeddingServer::embeddings_answers([](const std::string& text) {
    // Texts containing "alpha" get (1, 0), all others (0, 1).
    return text.find("alpha") != std::string::npos ? std::vector<float>{1, 0} : std::vector<float>{0, 1};
  }));
  config::EmbeddingConfig ec;
  ec.backend = config::EmbeddingBackend::Remote;
  ec.remote.url = server.url();
  ec.remote.vendor = config::RemoteVendor::Ollama;
  ec.remote.dims = 2;
  auto embedder = embed::Embedder::from_config(ec);
  Store s = open(2, embedder, server.url());
  save_at(s, "alpha release notes", "2026-01-01T00:00:00Z");
  const std::string beta = save_at(s, "beta migration plan", "2026-01-01T00:00:01Z");

  // No full-text hit for this query and no vectors yet: nothing found.
  EXPECT_TRUE(s.search("zebra", 5, std::nullopt).empty());

  // Both memories are embedded through the HTTP endpoint. "zebra" still has no full-text hit, so
  // the beta memory, whose vector (0, 1) is what the server gives any text without "alpha", can
  // only come back through the vector side of the search.
  ASSERT_EQ(s.embed_pending(*embedder, "qwen3-embedding:latest", 2, 500), 2u);
  const auto hits = s.search("zebra", 5, std::nullopt);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, beta);

  // An endpoint that fails writes nothing and reports the error.
  save_at(s, "gamma", "2026-01-01T00:00:02Z");
  // From here every request gets status 500 with an HTML body. The client reports it as a decoding
  // error, and the new gamma memory is the one left pending.
  server.set_handler([](const quorvanel::testing::RecordedRequest&) {
    return quorvanel::testing::FakeResponse{500, "text/html", "<html>oops</html>"};
  });
  try {
    s.embed_pending(*embedder, "qwen3-embedding:latest", 2, 500);
    ADD_FAILURE() << "no error";
  } catch (const Error& err) {
    EXPECT_THAT(err.message(), ::testing::StartsWith("error decoding response body"));
  }
  EXPECT_EQ(pending(s), 1);
}

}  // namespace
}  // namespace quorvanel::storage
