// The pure parts of the triple queries; the SQL side is tested through the store.
#include "knowledge_graph/queries.h"

#include <gtest/gtest.h>

namespace quorvanel::knowledge_graph {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;
using Path = std::vector<std::string>;

// Checks the graph query helpers that need no database: shortest_path over a directed edge list,
// the text renderers format_neighbors and format_path, and parse_direction. Each test walks a
// table of cases and tags every failure with the case's id or input text, so a failing row can be
// found in the output.
TEST(ShortestPath, Table) {
  struct Case {
    const char* id;
    Edges edges;
    const char* from;
    const char* to;
    std::optional<Path> expected;
  };
  // The tie cases fix the search order. Edges are tried in list order: with a→b listed before a→c,
  // d is reached through b, and swapping the two edges gives a→c→d. Path length still wins over
  // list order, so in "shorter beats earlier" the direct a→d beats a→b→c→d. Self loops, cycles and
  // repeated edges neither loop forever nor change the result.
  const Case cases[] = {
      {"chain", {{"a", "b"}, {"b", "c"}}, "a", "c", Path{"a", "b", "c"}},
      {"edges are directed", {{"a", "b"}, {"b", "c"}}, "c", "a", std::nullopt},
      {"first discovered wins", {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, "a", "d", Path{"a", "b", "d"}},
      {"edge order decides", {{"a", "c"}, {"a", "b"}, {"b", "d"}, {"c", "d"}}, "a", "d", Path{"a", "c", "d"}},
      {"shorter beats earlier", {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"a", "d"}}, "a", "d", Path{"a", "d"}},
      {"entity equals target", {}, "x", "x", Path{"x"}},
      {"self loop and cycle", {{"a", "a"}, {"a", "b"}, {"b", "a"}, {"b", "c"}}, "a", "c", Path{"a", "b", "c"}},
      {"duplicate edges", {{"a", "b"}, {"a", "b"}, {"b", "c"}}, "a", "c", Path{"a", "b", "c"}},
      {"unknown entity", {{"a", "b"}}, "zz", "b", std::nullopt},
      {"case matters", {{"a", "B"}}, "a", "b", std::nullopt},
      {"empty-named node in the middle", {{"a", ""}, {"", "c"}}, "a", "c", Path{"a", "", "c"}},
  };
  // The result is std::nullopt when the target is unreachable, including a start node that appears
  // in no edge. A start equal to the target gives the one-node path even with no edges. Node names
  // compare exactly, so "B" is not "b", and an empty name is an ordinary node.
  for (const auto& c : cases) EXPECT_EQ(shortest_path(c.edges, c.from, c.to), c.expected) << c.id;
}

TEST(QueryTexts, NeighborsAndPath) {
  // An empty relation list gives a fixed sentence instead of a header with no rows.
  EXPECT_EQ(format_neighbors("Cache", {}), "No relations found for 'Cache'");
  // Rows keep input order whether the entity is subject or object. The confidence prints without
  // trailing zeros, so 1.0f shows as conf=1.
  EXPECT_EQ(format_neighbors("Cache", {{"Cache", "label", "struct", 1.0f},
                                       {"file:cache", "contains", "Cache", 0.6f},
                                       {"x", "p", "Cache", 0.1f + 0.2f}}),
            "Relations for 'Cache':\n"
            "  Cache --[label]--> struct (conf=1)\n"
            "  file:cache --[contains]--> Cache (conf=0.6)\n"
            "  x --[p]--> Cache (conf=0.3)\n");  // a float, not a double: 0.3, not 0.30000001192092896
  // Nodes are joined by a Unicode right arrow with a space on each side. A single node prints
  // alone, with no arrow.
  EXPECT_EQ(format_path({"a", "b", "c"}), "Shortest path: a \u2192 b \u2192 c");
  EXPECT_EQ(format_path({"a"}), "Shortest path: a");
}

TEST(QueryDirections, OnlyExactWordsNarrow) {
  const std::pair<const char*, Direction> cases[] = {
      {"outgoing", Direction::kOutgoing}, {"incoming", Direction::kIncoming}, {"both", Direction::kBoth},
      {"in", Direction::kBoth},           {"Outgoing", Direction::kBoth},     {"", Direction::kBoth},
  };
  // Only the exact lower-case words narrow the direction. A prefix ("in"), a differently cased
  // word or the empty string all fall back to kBoth.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_direction(text), expected) << text;
}

}  // namespace
}  // namespace quorvanel::knowledge_graph
