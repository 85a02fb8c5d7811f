// Triples read from saved memories: the phrase patterns, line handling, length limits,
// and what add_triple writes to the table and the graph.
#include "storage/store_fixture.h"

namespace quorvanel {
namespace {

using knowledge_graph::Triple;
using storage::Store;

// Adds helpers that run the extractor directly against the store and read back what it wrote, so
// each case can be checked without going through save.
class TriplesTest : public testing::StoreTest {
 protected:
  // Reads the triples stored for one source memory in rowid order, so each expected list must
  // follow the order in which the extractor writes.
  std::vector<Triple> triples_of(const Store& s, const std::string& memory_id) const {
    return s.pool().fetch_all(
        "SELECT subject, predicate, object FROM kg_triples WHERE source_memory_id = ?1 ORDER BY rowid", {memory_id},
        [](const storage::sqlite::Row& r) {
          return Triple{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)};
        });
  }
  // Each call uses a fresh id (mem_t0, mem_t1, ...), so rows written by earlier cases never show
  // up in a later result. extract_triples runs synchronously here.
  std::vector<Triple> extract(const Store& s, const std::string& content) {
    const std::string id = "mem_t" + std::to_string(next_++);
    storage::extract_triples(s, id, content, std::nullopt);
    return triples_of(s, id);
  }
  // Each TEST_F builds a new fixture, so the counter restarts at zero for every test.
  int next_ = 0;
};

TEST_F(TriplesTest, PhrasePatterns) {
  Store s = open_plain();
  // Subjects at and just past the 200-byte limit: the "subject 200 bytes" case keeps its triple
  // and the "subject 201 bytes" case loses it.
  const std::string s200(200, 's');
  const std::string s201(201, 's');
  // "é" takes two bytes in UTF-8, so 100 of them make a 200-byte object that passes, while one
  // more ASCII byte (201 bytes) fails. This shows the limit counts bytes, not characters.
  const std::string e100 = [] {
    std::string e;
    for (int i = 0; i < 100; ++i) e += "é";  // 200 bytes, 100 characters
    return e;
  }();
  // Each phrase splits the whole line at its own first occurrence, so matches overlap. In "The API
  // uses JSON and the CLI calls the API", "uses" gives subject "The API" with the rest of the line
  // as object, and "calls" takes everything before it as subject.
  const struct {
    const char* id;
    std::string content;
    // Listed in the order triples_of returns them; an empty list means no row may be written.
    std::vector<Triple> expected;
  } cases[] = {
      {"is a", "Redis is a cache", {{"Redis", "is_a", "cache"}}},
      {"two patterns, first occurrence each",
       "The API uses JSON and the CLI calls the API",
       {{"The API", "uses", "JSON and the CLI calls the API"}, {"The API uses JSON and the CLI", "calls", "the API"}}},
      {"are", "Cats are animals", {{"Cats", "is_a", "animals"}}},
      {"fixed by",
       "Login failure fixed by resetting the token cache",
       {{"Login failure", "fixed_by", "resetting the token cache"}}},
      {"depends on, requires, implements, caused by",
       "A depends on B\nC requires D\nE implements F\nG caused by H",
       {{"A", "depends_on", "B"}, {"C", "requires", "D"}, {"E", "implements", "F"}, {"G", "caused_by", "H"}}},
      {"both is_a patterns on one line",
       "Dogs are pets and Rex is a dog",
       {{"Dogs are pets and Rex", "is_a", "dog"}, {"Dogs", "is_a", "pets and Rex is a dog"}}},
      {"heading", "# Parser uses recursion", {}},
      {"comment", "// parser uses recursion", {}},
      {"indented", "   \tParser uses recursion  ", {{"Parser", "uses", "recursion"}}},
      {"unicode blanks trimmed", "\u3000Parser uses recursion\u00a0", {{"Parser", "uses", "recursion"}}},
      {"indented heading", "  # Parser uses recursion", {}},
      {"case-sensitive", "Parser Uses recursion", {}},
      {"no blank before the first word", "is a test", {}},
      {"nothing after the phrase", "Parser uses ", {}},
      {"subject 200 bytes", s200 + " uses x", {{s200, "uses", "x"}}},
      {"subject 201 bytes", s201 + " uses x", {}},
      {"object counted in bytes", "x uses " + e100, {{"x", "uses", e100}}},
      {"object 201 bytes", "x uses " + e100 + "a", {}},
      {"lines never joined", "Parser\nuses recursion", {}},
      {"CRLF lines", "A uses B\r\nC calls D\r\n", {{"A", "uses", "B"}, {"C", "calls", "D"}}},
      {"empty content", "", {}},
      {"only line feeds", "\n\n\n", {}},
      {"invalid UTF-8 survives", "A\xff uses B", {{"A\xff", "uses", "B"}}},
  };
  // The streamed id names the failing case. All cases share one store and stay apart only through
  // their distinct memory ids.
  for (const auto& c : cases) EXPECT_EQ(extract(s, c.content), c.expected) << c.id;
}

TEST_F(TriplesTest, SaveWritesTriplesWithTheMemoryAsSource) {
  Store s = open_plain();
  storage::NewMemory m;
  m.content = "Redis is a cache";
  m.project = "app";
  // Save does not wait for triple extraction, which is why wait_idle is called below before
  // kg_triples is read.
  const std::string first = s.save(m);
  m.type = "note";  // another row with the same sentence
  const std::string second = s.save(m);
  runtime::wait_idle(std::chrono::seconds(5));
  const auto rows = s.pool().fetch_all(
      "SELECT id, confidence, source_memory_id, project, branch IS NULL, created_at FROM kg_triples ORDER BY rowid", {},
      [](const storage::sqlite::Row& r) {
        return std::tuple(r.get<std::string>(0), r.get<double>(1), r.get<std::string>(2), r.get<std::string>(3),
                          r.get<std::int64_t>(4), r.get<std::string>(5));
      });
  ASSERT_EQ(rows.size(), 2u);  // NULL branch: never a repeat for the unique index
  std::set<std::string> sources;
  for (const auto& [id, confidence, source, project, no_branch, created] : rows) {
    EXPECT_TRUE(id.starts_with("triple_")) << id;
    // 43 bytes in total: the 7-byte "triple_" prefix plus 36 generated characters.
    EXPECT_EQ(id.size(), 43u);
    // This is 0.6 stored as a float and widened to double, so the exact comparison uses that value
    // rather than 0.6.
    EXPECT_EQ(confidence, 0.6000000238418579);
    EXPECT_EQ(project, "app");
    // branch IS NULL yields 1, so neither save attached a branch.
    EXPECT_EQ(no_branch, 1);
    EXPECT_FALSE(created.empty());
    sources.insert(source);
  }
  // Each save is the source of its own row; a set checks that both ids appear without depending on
  // their order.
  EXPECT_EQ(sources, (std::set<std::string>{first, second}));
  // The disabled graph of the store still received both edges.
  EXPECT_EQ(s.kg().edge_count(), 2u);
  // The graph edge keeps the source memory id passed down from the save.
  EXPECT_EQ(s.kg().edges()[0].weight.source_memory_id.has_value(), true);
}

TEST_F(TriplesTest, AddTripleFailureLeavesTheGraphAlone) {
  Store s = open_plain();
  s.add_triple("a", "p", "b", 1.0f, std::nullopt, "proj", "main");
  s.add_triple("a", "p", "b", 1.0f, std::nullopt, "proj", "main");  // ignored as a repeat, still in the graph
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM kg_triples"), 1);
  EXPECT_EQ(s.kg().edge_count(), 2u);
  // With the table gone, the next insert inside add_triple fails.
  s.pool().execute("DROP TABLE kg_triples");
  EXPECT_THROW(s.add_triple("c", "p", "d", 1.0f, std::nullopt, std::nullopt, std::nullopt), Error);
  // The edge count is unchanged, so the failed write added no edge to the graph.
  EXPECT_EQ(s.kg().edge_count(), 2u);
  // extract_triples drops such failures.
  EXPECT_NO_THROW(storage::extract_triples(s, "mem_x", "A uses B", std::nullopt));
}

}  // namespace
}  // namespace quorvanel
