// The in-memory triple graph: nodes by exact name, parallel edges, the lookup by memory.
#include <gtest/gtest.h>

#include <thread>

#include "knowledge_graph/graph.h"
#include "storage/store_fixture.h"

namespace quorvanel {
namespace {

using knowledge_graph::KnowledgeGraph;
using knowledge_graph::Triple;

// A disabled graph still accepts local adds. Nodes are counted by exact name, and each add appends
// its own edge in order. The adds below leave nodes a, b, A and " a", and five edges.
TEST(KnowledgeGraph, NodesAreNamesAndEdgesAreNeverMerged) {
  const KnowledgeGraph g = KnowledgeGraph::disabled();
  EXPECT_FALSE(g.enabled());
  g.add_triple_local("a", "p", "b", 1.0f, std::nullopt);
  g.add_triple_local("b", "q", "a", 0.5f, std::string("mem_1"));
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.edge_count(), 2u);
  g.add_triple_local("a", "p", "a", 1.0f, std::nullopt);   // self loop
  g.add_triple_local("a", "p", "b", 1.0f, std::nullopt);   // parallel edge
  g.add_triple_local("A", "p", " a", 1.0f, std::nullopt);  // case and blanks matter
  EXPECT_EQ(g.node_count(), 4u);
  EXPECT_EQ(g.edge_count(), 5u);
  const auto edges = g.edges();
  // Edges keep the order they were added, so index 1 is the second add, with its predicate,
  // confidence and source memory.
  EXPECT_EQ(edges[1].subject, "b");
  EXPECT_EQ(edges[1].object, "a");
  EXPECT_EQ(edges[1].weight.predicate, "q");
  EXPECT_EQ(edges[1].weight.confidence, 0.5f);
  EXPECT_EQ(edges[1].weight.source_memory_id, "mem_1");
  EXPECT_EQ(edges[2].subject, edges[2].object);

  // Copies share the graph.
  const KnowledgeGraph copy = g;
  copy.add_triple_local("x", "p", "y", 1.0f, std::nullopt);
  EXPECT_EQ(g.edge_count(), 6u);
}

TEST(KnowledgeGraph, FullIndicesDropFurtherAddsWithoutHarm) {
  const KnowledgeGraph g = KnowledgeGraph::disabled();
  // Capacity is 3 nodes and 4 edges. A triple that needs a node beyond the limit is dropped whole:
  // "c" is not kept either, so the count stays at 2.
  g.for_test_set_capacity(3, 4);
  g.add_triple_local("a", "p", "b", 1, std::nullopt);
  g.add_triple_local("c", "p", "d", 1, std::nullopt);  // would need a fourth node
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.edge_count(), 1u);
  g.add_triple_local("a", "p", "c", 1, std::nullopt);
  g.add_triple_local("a", "q", "b", 1, std::nullopt);
  g.add_triple_local("b", "q", "c", 1, std::nullopt);
  // The first five adds left four edges, so this fifth edge is over the limit and is dropped.
  g.add_triple_local("c", "q", "a", 1, std::nullopt);  // fifth edge
  EXPECT_EQ(g.node_count(), 3u);
  EXPECT_EQ(g.edge_count(), 4u);
}

TEST(KnowledgeGraph, ConcurrentAddsAreSerialised) {
  const KnowledgeGraph g = KnowledgeGraph::disabled();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) g.add_triple_local("n" + std::to_string(i), "p", "t" + std::to_string(t), 1, {});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(g.edge_count(), 4000u);
  // 8 threads times 500 adds make 4000 edges. Nodes n0 to n499 plus t0 to t7 make 500 + 8 = 508.
  EXPECT_EQ(g.node_count(), 508u);
}

class GraphStoreTest : public testing::StoreTest {};

TEST_F(GraphStoreTest, BuildAndLookupByMemory) {
  storage::Store s = open_plain();
  // Rows 1 and 2 are identical and become two separate edges. Row 3 has no source memory. That
  // gives nodes a, b, c, d and 3 edges.
  s.pool().execute(
      "INSERT INTO kg_triples (id,subject,predicate,object,confidence,source_memory_id,created_at) VALUES "
      "('1','a','p','b',0.6,'mem_x','t'), ('2','a','p','b',0.6,'mem_x','t'), ('3','c','q','d',1.0,NULL,'t')");
  const KnowledgeGraph disabled = KnowledgeGraph::disabled();
  // A disabled graph answers a lookup by memory with nothing, even though the table has matching
  // rows.
  EXPECT_TRUE(disabled.query_by_memory_id(s.pool(), "mem_x").empty());

  testing::LogCapture log("quorvanel::knowledge_graph");
  const KnowledgeGraph g = KnowledgeGraph::build(s.pool());
  EXPECT_TRUE(g.enabled());
  EXPECT_TRUE(log.has("info kg: built graph (4 nodes, 3 edges)"));
  // Both identical triples come back, because parallel edges are kept.
  EXPECT_EQ(g.query_by_memory_id(s.pool(), "mem_x"), (std::vector<Triple>{{"a", "p", "b"}, {"a", "p", "b"}}));
  EXPECT_TRUE(g.query_by_memory_id(s.pool(), "mem_none").empty());
  EXPECT_EQ(g.edges()[0].weight.confidence, 0.6f);

  s.pool().execute("DELETE FROM kg_triples");
  // A new capture for the rebuild, so the expected line is looked for only in what the rebuild
  // logs.
  testing::LogCapture empty_log("quorvanel::knowledge_graph");
  const KnowledgeGraph empty = KnowledgeGraph::build(s.pool());
  EXPECT_TRUE(empty_log.has("info kg: built graph (0 nodes, 0 edges)"));
}

}  // namespace
}  // namespace quorvanel
