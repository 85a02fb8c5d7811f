// Listing, forgetting, statistics and the full-text rebuild.
#include "cli/memory.h"
#include "storage/store_fixture.h"
#include "util/time.h"

namespace quorvanel {
namespace {

using storage::Store;
using testing::FakeEmbedder;

class MaintenanceTest : public testing::StoreTest {};

// Each creation time is one second after the one before, so m229 is the newest row. The value is
// bound once as ?4 and fills both created_at and updated_at.
TEST_F(MaintenanceTest, ListPagesNewestFirstAndFiltersByType) {
  Store s = open_plain();
  // Creation times one second apart, oldest first.
  for (int i = 0; i < 230; ++i) {
    const std::string t = timeutil::to_rfc3339(timeutil::TimePoint(std::chrono::seconds(1700000000 + i)));
    s.pool().execute("INSERT INTO memories (id, type, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                     {"m" + std::to_string(i), i % 2 ? std::optional<std::string>("rule") : std::nullopt,
                      "memory " + std::to_string(i), t});
  }
  // A limit of 200 still returns only 100 rows, so list caps a page at 100. Newest first, the page
  // runs from m229 down to m130.
  auto first = s.list(std::nullopt, 200, 0);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front().id, "m229");
  EXPECT_EQ(first.back().id, "m130");
  // An offset of 100 skips m229..m130, so this page runs from m129 to m30. An offset of 200 leaves
  // the 30 rows m29..m0.
  auto second = s.list(std::nullopt, 100, 100);
  ASSERT_EQ(second.size(), 100u);
  EXPECT_EQ(second.front().id, "m129");
  EXPECT_EQ(second.back().id, "m30");
  EXPECT_EQ(s.list(std::nullopt, 100, 200).size(), 30u);
  // A limit of zero returns nothing; it is not treated as a default page size.
  EXPECT_TRUE(s.list(std::nullopt, 0, 0).empty());

  // The 115 rule rows come back as a capped page of 100, and offset 100 leaves 15. The type match
  // is case-sensitive, so "RULE" finds nothing.
  auto rules = s.list("rule", 255, 0);
  EXPECT_EQ(rules.size(), 100u);
  for (const auto& m : rules) EXPECT_EQ(m.type, "rule");
  EXPECT_EQ(s.list("rule", 100, 100).size(), 15u);
  EXPECT_TRUE(s.list("RULE", 10, 0).empty());
}

TEST_F(MaintenanceTest, ForgetLeavesNoFullTextOrVectorRow) {
  auto embedder = std::make_shared<FakeEmbedder>(4);
  Store s = open_with_vectors(embedder);
  const std::string keep = save(s, "keeper memory");
  const std::string gone = save(s, "forgettable walrus memory");
  put_vector(s, keep, {0, 1, 0, 0});
  put_vector(s, gone, {1, 0, 0, 0});
  // The rowid is read before forget, because the memories row that maps the id to it is gone
  // afterwards.
  const std::int64_t rowid = rowid_of(s, gone);

  // forget has to remove three things that share one rowid: the memories row, its memories_fts
  // entry and its vec_memories row.
  s.forget(gone);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE id = ?1", {gone}), 0);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories_fts WHERE rowid = ?1", {rowid}), 0);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories WHERE rowid = ?1", {rowid}), 0);
  EXPECT_TRUE(s.search_fts("walrus", std::nullopt, 5).empty());
  for (const auto& h : s.search_vec({1, 0, 0, 0}, 5, std::nullopt)) EXPECT_NE(h.id, gone);

  // The next memory takes the rowid; it is neither found by the old words nor by the
  // old vector.
  const std::string next = save(s, "brand new content");
  // gone had the highest rowid, so the next insert takes the same number. Any full-text or vector
  // row left behind would make the new memory match "walrus" or the vector [1,0,0,0].
  EXPECT_EQ(rowid_of(s, next), rowid);
  EXPECT_TRUE(s.search_fts("walrus", std::nullopt, 5).empty());
  for (const auto& h : s.search_vec({1, 0, 0, 0}, 5, std::nullopt)) EXPECT_NE(h.id, next);

  // Unknown and empty ids are quiet no-ops. The count of 2 is keeper plus next.
  EXPECT_NO_THROW(s.forget("mem_does-not-exist"));
  EXPECT_NO_THROW(s.forget(""));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories"), 2);
}

TEST_F(MaintenanceTest, ForgetWithVectorsOffTouchesNoVectorTable) {
  // The extension cannot be placed: no vec0 module, so any vector statement would fail.
  const auto folder = dir_.path() / "shared";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  // The vector directory is pointed at a folder with every permission bit set, and the assert on
  // vec_extension_loaded shows the extension does not load from there.
  storage::for_test_set_vec_dir(folder);
  Store s = open_plain();
  ASSERT_FALSE(s.vec_extension_loaded());
  const std::string id = save(s, "plain memory");
  // With the extension not loaded, forget must skip every vector statement, or it would fail on
  // the absent vec0 module.
  ASSERT_NO_THROW(s.forget(id));
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories_fts"), 0);
}

TEST_F(MaintenanceTest, Stats) {
  Store s = open_plain();
  // On a fresh database stats reports schema version 1, 6 tools, db_path under data/memory.db, and
  // a size above zero because the file already holds the schema.
  storage::DbStats empty = s.stats();
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(empty.embedded, 0);
  EXPECT_EQ(empty.sessions, 0);
  EXPECT_EQ(empty.observations, 0);
  EXPECT_TRUE(empty.by_type.empty());
  EXPECT_FALSE(empty.model);
  EXPECT_EQ(empty.schema_version, 1);
  EXPECT_EQ(empty.tools, 6u);
  EXPECT_FALSE(empty.vec_enabled);
  EXPECT_EQ(empty.db_path, (dir_.path() / "data" / "memory.db").string());
  EXPECT_GT(empty.db_size, 0u);

  for (int i = 0; i < 3; ++i) save(s, "untyped " + std::to_string(i));
  const std::string r1 = save(s, "rule one", "rule");
  save(s, "rule two", "rule");
  // The four-byte blob holds one float, which matches embedding_dims 1. Only r1 gets it, so
  // embedded is 1.
  s.pool().execute(
      "UPDATE memories SET embedding = x'00000000', embedding_model = 'model2vec:m:1d', "
      "embedding_dims = 1 WHERE id = ?1",
      {r1});
  s.start_session();
  s.log_observation("q", "memory_search", std::nullopt);
  // The extra version rows 2 and 5 make stats report 5, the largest value in _schema_version.
  s.pool().execute("INSERT INTO _schema_version (version) VALUES (2), (5)");
  const storage::DbStats st = s.stats();
  EXPECT_EQ(st.total, 5);
  EXPECT_EQ(st.embedded, 1);
  EXPECT_EQ(st.sessions, 1);
  EXPECT_EQ(st.observations, 1);
  // Untyped rows are grouped under the label "(none)".
  EXPECT_EQ(st.by_type, (std::vector<std::pair<std::string, std::int64_t>>{{"(none)", 3}, {"rule", 2}}));
  // The model string has the form "<embedding_model> (<dims>d)".
  EXPECT_EQ(st.model, "model2vec:m:1d (1d)");
  EXPECT_EQ(st.schema_version, 5);

  // A missing side table gives 0, not a failure.
  s.pool().execute("DROP TABLE observations");
  EXPECT_EQ(s.stats().observations, 0);
  s.pool().execute("UPDATE memories SET embedding_model = NULL, embedding_dims = NULL WHERE id = ?1", {r1});
  // With the model and dims set to NULL on the only embedded row, the same format still yields an
  // empty name and 0 dims, without an error.
  EXPECT_EQ(s.stats().model, " (0d)");
}

TEST_F(MaintenanceTest, RebuildGivesEveryRowExactlyOneEntry) {
  Store s = open_plain();
  for (int i = 0; i < 5; ++i) save(s, "rebuild me " + std::to_string(i));
  // Damage the index: one entry missing, one stale entry of a vanished row.
  s.pool().execute("DELETE FROM memories_fts WHERE rowid = 2");
  s.pool().execute("INSERT INTO memories_fts(rowid, content) VALUES (99, 'ghost words')");
  s.rebuild_fts();
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories_fts"), 5);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories m JOIN memories_fts f ON f.rowid = m.rowid"), 5);
  EXPECT_TRUE(s.search_fts("ghost", std::nullopt, 5).empty());
  EXPECT_EQ(s.search_fts("rebuild", std::nullopt, 10).size(), 5u);
}

TEST_F(MaintenanceTest, WipeEmptiesTheVectorTableButKeepsTriples) {
  auto embedder = std::make_shared<FakeEmbedder>(4);
  Store s = open_with_vectors(embedder);
  const std::string id = save(s, "Wiped memory uses vectors");
  put_vector(s, id, {1, 0, 0, 0});
  const std::int64_t rowid = rowid_of(s, id);
  s.start_session();
  // wait_idle lets the background triple extraction from the save finish, so kg_triples holds its
  // row before the wipe and can be shown to survive it.
  runtime::wait_idle(std::chrono::seconds(5));
  ::testing::internal::CaptureStdout();
  // Wipe{true} runs the wipe and prints the confirmation checked below. Every listed table ends
  // empty, while kg_triples keeps its one row.
  cli::memory::cmd_wipe(s, cli::Wipe{true});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "All memories deleted.\n");
  for (const char* table : {"memories", "memories_fts", "vec_memories", "sessions", "observations"})
    EXPECT_EQ(count(s, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM kg_triples"), 1);
  // The next memory reuses the rowid and carries no vector.
  const std::string next = save(s, "after the wipe");
  EXPECT_EQ(rowid_of(s, next), rowid);
  // An empty vector search shows that the reused rowid did not pick up the wiped vec_memories row.
  EXPECT_TRUE(s.search_vec({1, 0, 0, 0}, 5, std::nullopt).empty());
}

}  // namespace
}  // namespace quorvanel
