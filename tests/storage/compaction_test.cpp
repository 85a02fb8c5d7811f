// Exact and semantic compaction: what goes, what stays, and what is cleaned after.
#include "storage/store_fixture.h"

namespace quorvanel {
namespace {

using storage::CompactOutcome;
using storage::Store;
using testing::FakeEmbedder;

class CompactionTest : public testing::StoreTest {
 protected:
  // Rows inserted directly: duplicates the save's unique index would refuse.
  void insert(const Store& s, const std::string& id, const std::string& content, std::optional<std::string> type) {
    s.pool().execute("INSERT INTO memories (id, type, content, created_at) VALUES (?1, ?2, ?3, 'now')",
                     {id, type, content});
  }
  std::vector<std::string> ids(const Store& s) const {
    return s.pool().fetch_all("SELECT id FROM memories ORDER BY rowid", {},
                              [](const storage::sqlite::Row& r) { return r.get<std::string>(0); });
  }
  void blob(const Store& s, const std::string& id, const storage::Blob& b) const {
    s.pool().execute("UPDATE memories SET embedding = ?1 WHERE id = ?2", {b, id});
  }
};

TEST_F(CompactionTest, ExactModeKeepsTheOldestOfEachContentAndType) {
  Store s = open_plain();
  // The unique index allows only one live row per (content, non-NULL type); drop it so
  // an older database's duplicates can be made.
  s.pool().execute("DROP INDEX idx_memories_content_type");
  insert(s, "a1", "same", "fact");
  insert(s, "a2", "same", std::nullopt);
  insert(s, "a3", "same", std::nullopt);
  insert(s, "a4", "same", "");  // an empty type groups with NULL
  insert(s, "a5", "same", "fact");
  insert(s, "b1", "other words", "fact");
  const CompactOutcome out = s.compact("exact", 0.95f);
  EXPECT_EQ(out, (CompactOutcome{3, 3}));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a1", "a2", "b1"}));
  // The index was rebuilt from the survivors.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories_fts"), 3);
  EXPECT_EQ(s.search_fts("same", std::nullopt, 10).size(), 2u);

  // Any mode text but "semantic" runs the exact mode; nothing left to remove.
  for (const char* mode : {"", "Semantic", "exact"}) EXPECT_EQ(s.compact(mode, 0.0f), (CompactOutcome{0, 3})) << mode;
}

TEST_F(CompactionTest, SemanticGroupsConnectedPairs) {
  using V = std::vector<float>;
  struct Case {
    const char* id;
    std::vector<std::optional<V>> vectors;  // per memory, in rowid order; nullopt: no embedding
    float threshold;
    std::vector<int> kept;  // indices of the memories that stay
    bool rebuilt;
  };
  const float c = std::cos(0.3f), sn = std::sin(0.3f);
  const V a = {1, 0, 0}, b = {c, sn, 0}, cc = {std::cos(0.6f), std::sin(0.6f), 0};  // a~b, b~c, not a~c
  const Case cases[] = {
      {"chain A~B~C keeps the first", {a, b, cc}, 0.95f, {0}, true},
      {"chain cut above the pair similarity", {a, b, cc}, 0.99f, {0, 1, 2}, true},
      {"identical vectors at 0.95", {V{1, 2}, V{1, 2}}, 0.95f, {0}, true},
      {"identical vectors at 1.0: never", {V{1, 2}, V{1, 2}}, 1.0f, {0, 1}, true},
      {"different lengths never group", {V{1, 0}, V{1, 0, 0}}, 0.5f, {0, 1}, true},
      {"one embedded memory: nothing runs", {V{1, 0}, std::nullopt, std::nullopt}, 0.5f, {0, 1, 2}, false},
      {"no embedded memory", {std::nullopt, std::nullopt}, 0.5f, {0, 1}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    std::filesystem::remove_all(dir_.path() / "data");
    Store s = open_plain();
    std::vector<std::string> made;
    for (std::size_t i = 0; i < k.vectors.size(); ++i) {
      made.push_back(save(s, "memory number " + std::to_string(i)));
      if (k.vectors[i]) blob(s, made.back(), storage::f32_vec_to_bytes(*k.vectors[i]));
    }
    // A stale full-text entry shows whether the index was rebuilt.
    s.pool().execute("INSERT INTO memories_fts(rowid, content) VALUES (999, 'stale')");
    const CompactOutcome out = s.compact("semantic", k.threshold);
    std::vector<std::string> want;
    for (int i : k.kept) want.push_back(made[i]);
    EXPECT_EQ(ids(s), want);
    EXPECT_EQ(out, (CompactOutcome{made.size() - want.size(), want.size()}));
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories_fts WHERE rowid = 999") == 0, k.rebuilt);
  }
}

TEST_F(CompactionTest, OddBlobsTakeNoPart) {
  Store s = open_plain();
  const std::string a = save(s, "first");
  const std::string odd = save(s, "odd");
  const std::string b = save(s, "second");
  blob(s, a, storage::f32_vec_to_bytes(std::vector<float>{1, 0}));
  blob(s, odd, storage::Blob{1, 2, 3, 4, 5});
  blob(s, b, storage::f32_vec_to_bytes(std::vector<float>{1, 0}));
  EXPECT_EQ(s.compact_semantic(0.9f), (CompactOutcome{1, 2}));
  EXPECT_EQ(ids(s), (std::vector<std::string>{a, odd}));
}

TEST_F(CompactionTest, RemovedMemoriesTakeTheirVectorAndTextRows) {
  auto embedder = std::make_shared<FakeEmbedder>(2);
  Store s = open_with_vectors(embedder, 2);
  const std::string keep = save(s, "keep this walrus");
  const std::string twin = save(s, "twin of the walrus");
  const std::string dup = save(s, "exact duplicate");
  put_vector(s, keep, {1, 0});
  put_vector(s, twin, {1, 0});
  put_vector(s, dup, {0, 1});
  EXPECT_EQ(s.compact("semantic", 0.95f), (CompactOutcome{1, 2}));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories"), 2);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories WHERE rowid = ?1", {rowid_of(s, keep)}), 1);
  const auto hits = s.search_fts("twin", std::nullopt, 5);
  EXPECT_TRUE(hits.empty());

  // Exact mode on a database with a duplicate (inserted past the unique index).
  s.pool().execute("DROP INDEX idx_memories_content_type");
  insert(s, "dup2", "exact duplicate", std::nullopt);
  put_vector(s, "dup2", {0, 1});
  const std::int64_t dup2_rowid = rowid_of(s, "dup2");
  EXPECT_EQ(s.compact("exact", 0.0f), (CompactOutcome{1, 2}));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories WHERE rowid = ?1", {dup2_rowid}), 0);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories"), 2);
}

}  // namespace
}  // namespace quorvanel
