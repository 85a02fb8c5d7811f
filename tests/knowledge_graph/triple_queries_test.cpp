// Neighbour and path queries over kg_triples, through the Store.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "knowledge_graph/queries.h"
#include "storage/store.h"
#include "support/test_support.h"
#include "util/error.h"

namespace quorvanel::knowledge_graph {
namespace {

using Row = std::tuple<std::string, std::string, std::string>;
using Rows = std::vector<Row>;

// Each test gets a fresh store in its own temporary directory, with embeddings switched off and
// the vector directory placed inside it, seeded with the eight triples below.
class TripleQueries : public ::testing::Test {
 protected:
  TripleQueries() {
    config::Config cfg;
    cfg.db_dir = data_.path().string();
    cfg.embedding.backend = config::EmbeddingBackend::None;
    storage::for_test_set_vec_dir(data_.path() / "vec");
    store_.emplace(storage::Store::open(cfg));
    // Row ids are t0, t1 and so on in insertion order; the lambda captures n by reference, so each
    // call takes the next number.
    int n = 0;
    // A std::nullopt project is stored as NULL. Confidence defaults to 1.0, and an explicit
    // std::nullopt stores a NULL confidence.
    auto add = [&](const char* s, const char* p, const char* o, std::optional<std::string> project,
                   std::optional<double> conf = 1.0) {
      store_->pool().execute(
          "INSERT INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) "
          "VALUES (?1,?2,?3,?4,?5,?6,NULL,'2026-01-01T00:00:00+00:00')",
          {"t" + std::to_string(n++), s, p, o, conf, project});
    };
    // Around "a": outgoing a->b (p) and a->e (empty predicate), incoming z->a (r), all without a
    // project; in project "app", a->x (p) and y->a (p).
    add("a", "p", "b", std::nullopt);
    // The only triple with a confidence other than 1.0, so its formatted line shows conf=0.6.
    add("b", "q", "c", std::nullopt, 0.6);
    add("a", "", "e", std::nullopt);
    add("z", "r", "a", std::nullopt);
    add("a", "p", "x", "app");
    add("y", "p", "a", "app");
    add("A", "p", "b", std::nullopt);  // another entity: names are case-sensitive
    // The NULL confidence makes this row unreadable; UnreadableRowFailsTheQuery depends on it.
    add("broken", "p", "q", std::nullopt, std::nullopt);
  }

  // Sorting makes the comparison independent of the order in which the store returns rows. The
  // direction text goes through parse_direction, so the cases also test that parsing.
  Rows neighbors(const std::string& entity, std::optional<std::string> predicate, const std::string& direction,
                 std::optional<std::string> project) {
    Rows out;
    for (const auto& r : store_->kg_query_neighbors(entity, predicate, parse_direction(direction), project))
      out.emplace_back(r.subject, r.predicate, r.object);
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir data_;
  std::optional<storage::Store> store_;
};

TEST_F(TripleQueries, NeighborsByDirectionPredicateAndProject) {
  using P = std::optional<std::string>;
  struct Case {
    const char* id;
    P predicate;
    const char* direction;
    P project;
    Rows expected;
  };
  // Without a project, neighbour queries return only NULL-project triples, so a->x and y->a never
  // appear there. An empty predicate P{""} matches only the empty predicate, unlike P{}, which
  // applies no filter. The text "in" parses to both directions.
  const Case cases[] = {
      {"outgoing", P{}, "outgoing", P{}, {{"a", "", "e"}, {"a", "p", "b"}}},
      {"outgoing p", P{"p"}, "outgoing", P{}, {{"a", "p", "b"}}},
      {"outgoing empty predicate", P{""}, "outgoing", P{}, {{"a", "", "e"}}},
      {"incoming", P{}, "incoming", P{}, {{"z", "r", "a"}}},
      {"incoming r", P{"r"}, "incoming", P{}, {{"z", "r", "a"}}},
      {"incoming p", P{"p"}, "incoming", P{}, {}},
      {"both", P{}, "both", P{}, {{"a", "", "e"}, {"a", "p", "b"}, {"z", "r", "a"}}},
      {"in means both", P{}, "in", P{}, {{"a", "", "e"}, {"a", "p", "b"}, {"z", "r", "a"}}},
      {"both p", P{"p"}, "both", P{}, {{"a", "p", "b"}}},
      {"project both", P{}, "both", P{"app"}, {{"a", "p", "x"}, {"y", "p", "a"}}},
      {"project outgoing", P{}, "outgoing", P{"app"}, {{"a", "p", "x"}}},
      {"project incoming p", P{"p"}, "incoming", P{"app"}, {{"y", "p", "a"}}},
      {"project outgoing q", P{"q"}, "outgoing", P{"app"}, {}},
      {"unknown project", P{}, "both", P{"other"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(neighbors("a", c.predicate, c.direction, c.project), c.expected) << c.id;

  // "c" has a single incoming triple, from b, so the formatted text has exactly one relation line.
  const auto rows = store_->kg_query_neighbors("c", std::nullopt, Direction::kBoth, std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(format_neighbors("c", rows), "Relations for 'c':\n  b --[q]--> c (conf=0.6)\n");
}

// Unlike neighbour queries, paths without a project use every triple. Edges are followed from
// subject to object only, which is why c to a finds nothing.
TEST_F(TripleQueries, PathsFollowTheProjectRule) {
  using Path = std::vector<std::string>;
  // Without a project every triple counts, whatever its project.
  EXPECT_EQ(store_->kg_query_path("a", "c", std::nullopt), (Path{"a", "b", "c"}));
  EXPECT_EQ(store_->kg_query_path("y", "b", std::nullopt), (Path{"y", "a", "b"}));
  EXPECT_EQ(store_->kg_query_path("c", "a", std::nullopt), std::nullopt);
  // With one, only that project's triples: NULL-project ones never match.
  EXPECT_EQ(store_->kg_query_path("y", "x", std::string("app")), (Path{"y", "a", "x"}));
  EXPECT_EQ(store_->kg_query_path("a", "c", std::string("app")), std::nullopt);
  // When start and end are the same entity, the path is that one node, even for a project that has
  // no triples.
  EXPECT_EQ(store_->kg_query_path("q", "q", std::string("none")), (Path{"q"}));
}

TEST_F(TripleQueries, UnreadableRowFailsTheQuery) {
  // Reading the NULL confidence of the "broken" row throws Error instead of skipping the row.
  EXPECT_THROW(store_->kg_query_neighbors("broken", std::nullopt, Direction::kBoth, std::nullopt), Error);
}

}  // namespace
}  // namespace quorvanel::knowledge_graph
