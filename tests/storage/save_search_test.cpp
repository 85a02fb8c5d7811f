// Saving with de-duplication, and hybrid search: full-text order, decay, limits, query
// text handling, fusion with the vector side, the cosine fallback and concurrency.
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "storage/store_fixture.h"
#include "util/time.h"

namespace quorvanel {
namespace {

using storage::SearchResult;
using storage::Store;
using testing::FakeEmbedder;
using testing::LogCapture;

// Keeps only the ids of the hits, in order, so results can be compared as plain lists.
std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

class SaveTest : public testing::StoreTest {};
class SearchTest : public testing::StoreTest {
 protected:
  // A memory inserted with a chosen creation time.
  void insert_at(const Store& s, const std::string& id, const std::string& content, const std::string& created) {
    s.pool().execute("INSERT INTO memories (id, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                     {id, content, created});
  }
};

// A second save with the same content and the same non-NULL type returns the first id and adds no
// row. A different type, or NULL on both saves, stores a second row.
TEST_F(SaveTest, DuplicatesAreDecidedByContentAndType) {
  Store s = open_plain();
  const struct {
    const char* id;
    std::optional<std::string> first_type, second_type;
    bool same;
  } cases[] = {
      {"same content, same type", "note", "note", true},
      {"same content, other type", "note", "rule", false},
      {"same content, no type", std::nullopt, std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string content = "content " + std::to_string(n++) + " is a thing";
    const std::string a = save(s, content, c.first_type);
    const std::string b = save(s, content, c.second_type);
    EXPECT_EQ(a == b, c.same) << c.id;
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE content = ?1", {content}), c.same ? 1 : 2) << c.id;
  }
  // wait_idle lets the background triple extraction finish. "content 0" has one triple because the
  // refused second save started none, while the two untyped rows of "content 2" each produced one.
  runtime::wait_idle(std::chrono::seconds(5));
  // The ignored second save started no triple extraction: one triple for its one row.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM kg_triples WHERE subject = 'content 0'"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM kg_triples WHERE subject = 'content 2'"), 2);
}

TEST_F(SaveTest, RowValues) {
  Store s = open_plain();
  storage::NewMemory with_empty_tags;
  with_empty_tags.content = "  untrimmed\ncontent  ";
  with_empty_tags.tags = std::vector<std::string>{};
  with_empty_tags.files = std::vector<std::string>{"src/a.cpp", "b \"q\""};
  with_empty_tags.project = "proj";
  with_empty_tags.source_file = "notes.md";
  // Content is stored as given, untrimmed. The empty tags list is stored as "[]", not NULL, and
  // the quote inside files is JSON-escaped.
  const std::string id = s.save(with_empty_tags);
  // The id is "mem_" followed by a version-4 UUID of 36 characters, 40 in all.
  EXPECT_TRUE(
      std::regex_match(id, std::regex("^mem_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(id.size(), 40u);
  struct Row {
    std::string content;
    std::optional<std::string> tags, files, project, source_file, created, updated;
    std::int64_t importance;
    bool no_embedding;
  };
  auto read = [&](const std::string& mid) {
    return s.pool().fetch_one(
        "SELECT content, tags, files, project, source_file, created_at, updated_at, importance, "
        "embedding IS NULL AND embedding_model IS NULL AND embedding_dims IS NULL AND deleted_at IS NULL "
        "FROM memories WHERE id = ?1",
        {mid}, [](const storage::sqlite::Row& r) {
          return Row{r.get<std::string>(0),
                     r.get<std::optional<std::string>>(1),
                     r.get<std::optional<std::string>>(2),
                     r.get<std::optional<std::string>>(3),
                     r.get<std::optional<std::string>>(4),
                     r.get<std::optional<std::string>>(5),
                     r.get<std::optional<std::string>>(6),
                     r.get<std::int64_t>(7),
                     r.get<std::int64_t>(8) == 1};
        });
  };
  const Row r = read(id);
  EXPECT_EQ(r.content, "  untrimmed\ncontent  ");
  EXPECT_EQ(r.tags, "[]");
  EXPECT_EQ(r.files, R"(["src/a.cpp","b \"q\""])");
  EXPECT_EQ(r.project, "proj");
  EXPECT_EQ(r.source_file, "notes.md");
  // A new row has importance 3 and no embedding fields yet. Its created_at equals updated_at and
  // is RFC 3339 with a +00:00 offset.
  EXPECT_EQ(r.importance, 3);
  EXPECT_TRUE(r.no_embedding);
  ASSERT_TRUE(r.created);
  EXPECT_EQ(r.created, r.updated);
  EXPECT_TRUE(timeutil::parse_rfc3339(*r.created));
  EXPECT_TRUE(r.created->ends_with("+00:00"));

  const Row plain = read(save(s, "no tags at all"));
  // Fields left unset in NewMemory are stored as NULL, not as "[]".
  EXPECT_FALSE(plain.tags);
  EXPECT_FALSE(plain.files);
  EXPECT_FALSE(plain.project);

  // Found by full text as soon as the save returned.
  EXPECT_EQ(ids(s.search_fts("untrimmed", std::nullopt, 5)), std::vector<std::string>{id});
}

TEST_F(SearchTest, FullTextOnlyKeepsBm25OrderAndLogs) {
  Store s = open_plain();
  const std::string weak = save(s, "wal appears once in this rather long sentence about many other things");
  const std::string strong = save(s, "wal wal wal");
  const std::string middle = save(s, "wal and wal in a medium text");
  save(s, "nothing relevant here");
  LogCapture log;
  const auto hits = s.search("wal", 10, std::nullopt);
  // Without an embedder, search keeps the bm25 order, where more occurrences in a shorter text
  // rank higher. Each fresh hit scores 0.5.
  EXPECT_EQ(ids(hits), (std::vector<std::string>{strong, middle, weak}));
  for (const auto& h : hits) EXPECT_EQ(h.score, 0.5);
  EXPECT_TRUE(log.has("info rrf: FTS5-only (3 results)"));
}

TEST_F(SearchTest, AgeDecay) {
  Store s = open_plain();
  using namespace std::chrono;
  const auto now = timeutil::now();
  const struct {
    const char* id;
    std::string created;
    double score;
  } cases[] = {
      {"d90", timeutil::to_rfc3339(now - hours(24 * 90) - minutes(1)), 0.5 * std::exp(-1.0)},
      {"d45", timeutil::to_rfc3339(now - hours(24 * 45) - minutes(1)), 0.5 * std::exp(-0.5)},
      {"h30", timeutil::to_rfc3339(now - hours(30) - minutes(1)), 0.5 * std::exp(-(30.0 / 24.0) / 90.0)},
      {"fresh", timeutil::to_rfc3339(now - minutes(59)), 0.5},
      {"future", timeutil::to_rfc3339(now + hours(24 * 10)), 0.5},
      {"empty", "", 0.5},
      {"junk", "yesterday", 0.5},
      {"other offset", "2000-01-01T02:00:00+02:00", -1},  // very old: close to 0
  };
  for (const auto& c : cases) insert_at(s, c.id, std::string("decay ") + c.id, c.created);
  const auto hits = s.search("decay", 20, std::nullopt);
  ASSERT_EQ(hits.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto it = std::find_if(hits.begin(), hits.end(), [&](const SearchResult& h) { return h.id == c.id; });
    ASSERT_NE(it, hits.end()) << c.id;
    if (c.score >= 0)
      EXPECT_NEAR(it->score, c.score, 1e-12) << c.id;
    else
      EXPECT_LT(it->score, 0.01) << c.id;
  }
}

TEST_F(SearchTest, LimitsAndTypeFilter) {
  Store s = open_plain();
  // i % 3 == 0 makes 40 of the 120 rows rules. With the untyped row, 121 rows match "common", so
  // limit 255 shows the cap of 100.
  for (int i = 0; i < 120; ++i) save(s, "common word number " + std::to_string(i), i % 3 == 0 ? "rule" : "note");
  save(s, "common untyped");
  const struct {
    std::uint8_t limit;
    std::optional<std::string> type;
    std::size_t expected;
  } cases[] = {{255, std::nullopt, 100}, {100, std::nullopt, 100}, {7, std::nullopt, 7},
               {0, std::nullopt, 0},     {255, "rule", 40},        {255, "nope", 0}};
  for (const auto& c : cases) {
    const auto hits = s.search("common", c.limit, c.type);
    EXPECT_EQ(hits.size(), c.expected) << int(c.limit) << " " << c.type.value_or("-");
    for (const auto& h : hits)
      if (c.type) EXPECT_EQ(h.type, c.type);
  }
}

TEST_F(SearchTest, QueryTextThatFts5Rejects) {
  Store s = open_plain();
  const std::string wal = save(s, "what is WAL mode in SQLite");
  const std::string dont = save(s, "don t touch the config");
  const std::string file = save(s, "parser lives in file rs");
  const std::string cpp = save(s, "C is the language here");
  const std::string ab = save(s, "a and b together");
  const std::string fbb = save(s, "foo then bar then baz");
  const std::string redis = save(s, "redis cache settings");
  const struct {
    const char* query;
    std::vector<std::string> expected;  // in any order
  } cases[] = {
      {"what is WAL?", {wal}},
      {"don't", {dont}},
      {"file.rs", {file}},
      {"C++", {cpp}},
      {"a,b", {ab}},
      {"", {}},
      {"?!,.", {}},
      {"\"unbalanced quote", {}},
      {"\"WAL mode", {wal}},
      {"foo-bar:baz", {fbb}},  // hyphen and colon act as blanks
      {"(WAL", {wal}},
      {"AND", {ab}},
      {"redis OR parser", {redis, file}},  // FTS5 syntax keeps its meaning
      {"red*", {redis}},
      {"\"cache settings\"", {redis}},
      {"\"settings cache\"", {}},
      {"redis NOT cache", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_NO_THROW(got = ids(s.search(c.query, 10, std::nullopt))) << c.query;
    std::sort(got.begin(), got.end());
    auto want = c.expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
  // sanitize_fts_query turns hyphens and colons into blanks and keeps quotes and parentheses.
  // fts_words_query splits on non-word characters and quotes each token, keeping underscores and
  // é.
  EXPECT_EQ(storage::sanitize_fts_query("a-b:c \"d\" (e)"), "a b c \"d\" (e)");
  EXPECT_EQ(storage::fts_words_query("what's C++ in file.rs? é_x"), R"("what" "s" "C" "in" "file" "rs" "é_x")");
  EXPECT_EQ(storage::fts_words_query("?!"), "");
}

TEST_F(SearchTest, OtherFullTextFailuresStillEndTheSearch) {
  Store s = open_plain();
  save(s, "anything");
  s.pool().execute("DROP TABLE memories_fts");
  try {
    s.search("anything", 5, std::nullopt);
    FAIL() << "search succeeded";
  } catch (const Error& e) {
    // Failures other than query syntax are not swallowed; the SQLite message reaches the caller as
    // Error.
    EXPECT_EQ(e.message(), "no such table: memories_fts");
  }
}

TEST_F(SearchTest, FusionWithTheVectorSide) {
  auto embedder = std::make_shared<FakeEmbedder>(4);
  config::Config cfg = make_config(config::EmbeddingBackend::Model2Vec, 4);
  // With k=10, rank r in a list adds 1/(10+r), which keeps the expected sums simple.
  cfg.search.rrf_k = 10;
  Store s = Store::open(cfg, embedder);
  ASSERT_TRUE(s.vec_enabled());
  // In the vector list, both has cosine 1, vec_only about 0.994 and other_type about 0.707. In the
  // full-text list, both ranks above text_only.
  const std::string both = save(s, "sqlite sqlite journal");
  const std::string text_only = save(s, "sqlite pragmas");
  const std::string vec_only = save(s, "unrelated words entirely");
  const std::string other_type = save(s, "typed vector memory", "rule");
  put_vector(s, both, {1, 0, 0, 0});
  put_vector(s, vec_only, {0.9f, 0.1f, 0, 0});
  put_vector(s, other_type, {0.5f, 0.5f, 0, 0});
  embedder->set("sqlite", {1, 0, 0, 0});

  LogCapture log;
  const auto hits = s.search("sqlite", 10, std::nullopt);
  ASSERT_EQ(hits.size(), 4u);
  // First in both lists: 1/(k+1) twice; the vector record (no blob) is kept.
  EXPECT_EQ(hits[0].id, both);
  // both is first in each list, so it scores 1/11 + 1/11 = 2/11. The result keeps the vector
  // record, which has no blob.
  EXPECT_DOUBLE_EQ(hits[0].score, 2.0 / 11.0);
  EXPECT_FALSE(hits[0].embedding);
  EXPECT_TRUE(log.has("info rrf: merged 4 results"));
  // Second in the vector list only, second in the full-text list only.
  for (const auto& h : hits) {
    if (h.id == vec_only) EXPECT_DOUBLE_EQ(h.score, 1.0 / 12.0);
    if (h.id == text_only) EXPECT_DOUBLE_EQ(h.score, 1.0 / 12.0);
    // vec_only is second in the vector list (1/12), text_only second in the full-text list (1/12),
    // and other_type third in the vector list (1/13).
    if (h.id == other_type) EXPECT_DOUBLE_EQ(h.score, 1.0 / 13.0);
  }

  // The type filter holds on both sides.
  const auto typed = s.search("sqlite", 10, "rule");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].id, other_type);

  // Vector hits alone are scored by cosine similarity, nearest first.
  const auto near = s.search_vec({1, 0, 0, 0}, 2, std::nullopt);
  ASSERT_EQ(ids(near), (std::vector<std::string>{both, vec_only}));
  EXPECT_NEAR(near[0].score, 1.0, 1e-6);
  // Cosine against [1,0,0,0] is 0.9/|v|, where |v|=√(0.81+0.01)=√0.82.
  EXPECT_NEAR(near[1].score, 0.9 / std::sqrt(0.82), 1e-6);
}

TEST_F(SearchTest, EmbedderFailureFallsBackToFullText) {
  auto embedder = std::make_shared<FakeEmbedder>(4);
  Store s = open_with_vectors(embedder);
  const std::string id = save(s, "still found");
  put_vector(s, id, {1, 0, 0, 0});
  // When embedding fails, search drops to full text only, so the flat 0.5 score returns.
  embedder->fail = true;
  const auto hits = s.search("found", 5, std::nullopt);
  ASSERT_EQ(ids(hits), std::vector<std::string>{id});
  EXPECT_EQ(hits[0].score, 0.5);
}

TEST_F(SearchTest, NothingAnywhereRunsTheCosineFallback) {
  auto embedder = std::make_shared<FakeEmbedder>(4);
  Store s = open_with_vectors(embedder);
  save(s, "some memory without vector");
  LogCapture log;
  embedder->calls = 0;
  EXPECT_TRUE(s.search("zebra", 5, std::nullopt).empty());
  EXPECT_TRUE(log.has("info rrf: cosine rerank fallback (0 results, top=0.000)"));
  // The call counter is reset first, so the count of 2 covers this search alone: when both sides
  // find nothing, the query is embedded twice.
  EXPECT_EQ(embedder->calls, 2);
}

TEST_F(SearchTest, CosineRerankOrdersByStoredVectors) {
  auto embedder = std::make_shared<FakeEmbedder>(2);
  Store s = open_with_vectors(embedder, 2);
  embedder->set("topic", {1, 0});
  const std::string close = save(s, "topic close");
  const std::string far = save(s, "topic far");
  const std::string none1 = save(s, "topic without vector");
  const std::string odd = save(s, "topic odd blob");
  const std::string other_len = save(s, "topic three floats");
  s.pool().execute("UPDATE memories SET embedding=?1 WHERE id=?2",
                   {storage::f32_vec_to_bytes(std::vector<float>{1, 0.1f}), close});
  s.pool().execute("UPDATE memories SET embedding=?1 WHERE id=?2",
                   {storage::f32_vec_to_bytes(std::vector<float>{0, 1}), far});
  s.pool().execute("UPDATE memories SET embedding=x'010203' WHERE id=?1", {odd});
  s.pool().execute("UPDATE memories SET embedding=?1 WHERE id=?2",
                   {storage::f32_vec_to_bytes(std::vector<float>{1, 0, 0}), other_len});

  // The query "topic" embeds as [1,0]. close scores 1/√1.01 against [1,0.1]. far and the
  // three-float row score 0, the latter because cosine_similarity gives 0 for mismatched lengths.
  const auto hits = s.search_hybrid("topic", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].id, close);
  EXPECT_NEAR(hits[0].score, 1.0 / std::sqrt(1.01), 1e-6);
  // far (0) and the other length (0) tie: they keep their full-text order.
  EXPECT_EQ(hits[1].score, 0.0);
  EXPECT_EQ(hits[2].score, 0.0);
  // Rows without a usable vector come last with 0.5, in rank order.
  std::set<std::string> tail = {hits[3].id, hits[4].id};
  EXPECT_EQ(tail, (std::set<std::string>{none1, odd}));
  // The 3-byte blob does not decode, so it ranks with the vector-less row. The 0.5 given to these
  // rows is higher than 0, yet they still come after every scored row.
  EXPECT_EQ(hits[3].score, 0.5);

  // The limit cuts the scored rows first.
  EXPECT_EQ(ids(s.search_hybrid("topic", std::nullopt, 1)), std::vector<std::string>{close});
}

TEST(RrfMerge, SumsReciprocalRanks) {
  auto hit = [](std::string id, double score, bool blob) {
    SearchResult r;
    r.id = std::move(id);
    r.score = score;
    if (blob) r.embedding = storage::Blob{1, 2, 3, 4};
    return r;
  };
  // The first argument is treated as the vector list and the second as the full-text list. a
  // scores 1/61 for rank 1 in the vector list plus 1/62 for rank 2 in the full-text list, and the
  // record from the vector list is kept, so it has no blob.
  const auto merged = storage::rrf_merge({hit("a", 0.9, false), hit("b", 0.1, false)},
                                         {hit("c", 0.5, true), hit("a", 0.5, true), hit("d", 0.5, true)}, 3, 60);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "a");
  EXPECT_DOUBLE_EQ(merged[0].score, 1.0 / 61 + 1.0 / 62);
  EXPECT_FALSE(merged[0].embedding);  // the vector record is kept
  // c heads the full-text list, b is second in the vector list; d (1/63) is cut.
  EXPECT_EQ(merged[1].id, "c");
  EXPECT_DOUBLE_EQ(merged[1].score, 1.0 / 61);
  EXPECT_EQ(merged[2].id, "b");
  EXPECT_DOUBLE_EQ(merged[2].score, 1.0 / 62);
  EXPECT_TRUE(storage::rrf_merge({}, {}, 10, 60).empty());
  // Empty inputs give an empty merge, and a limit of 0 gives nothing.
  EXPECT_TRUE(storage::rrf_merge({hit("a", 1, false)}, {}, 0, 60).empty());
}

TEST_F(SearchTest, ConcurrentSavesAndSearchesLoseNothing) {
  auto embedder = std::make_shared<FakeEmbedder>(4);
  Store s = open_with_vectors(embedder);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::vector<std::string>> saved(kThreads);
  std::atomic<int> missing{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Copies of the Store share one pool, so 8 threads save and search the same database at
      // once.
      Store mine = s;  // copies share one pool
      for (int i = 0; i < kPerThread; ++i) {
        try {
          const std::string word = "tok" + std::to_string(t) + "x" + std::to_string(i);
          const std::string id = save(mine, "concurrent memory " + word + " uses threads");
          saved[t].push_back(id);
          const auto hits = mine.search(word, 5, std::nullopt);
          // Each token is unique to one save, so the new memory must be the top hit as soon as its
          // save returns.
          if (hits.empty() || hits[0].id != id) ++missing;
          mine.search("concurrent", 20, std::nullopt);
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(missing, 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      const auto hits = s.search_fts("tok" + std::to_string(t) + "x" + std::to_string(i), std::nullopt, 5);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, saved[t][i]);
    }
  // After 320 saves and 640 searches, the shared pool has grown to no more than 10 connections.
  EXPECT_LE(s.pool().size(), 10u);
}

}  // namespace
}  // namespace quorvanel
