/*
 * Implements the shared in-memory triple graph. build reads kg_triples and replays each row
 * through add_triple_local, the same path later writes take. Node names are interned through the
 * index map into dense 32-bit indices, and edges hold those indices plus their TripleEdge weight.
 * Adds take the unique lock on the shared Inner, while counts and edge views take the shared lock.
 * query_by_memory_id reads the table instead of the in-memory graph.
 */
#include "knowledge_graph/graph.h"

#include <mutex>

#include "util/log.h"

namespace quorvanel::knowledge_graph {

namespace {

struct TripleRow {
  std::string subject;
  std::string predicate;
  std::string object;
  float confidence;
  std::optional<std::string> source_memory_id;
};

}  // namespace

KnowledgeGraph KnowledgeGraph::disabled() { return KnowledgeGraph(std::make_shared<Inner>(), false); }

KnowledgeGraph KnowledgeGraph::build(storage::sqlite::Pool& pool) {
  std::vector<TripleRow> rows =
      pool.fetch_all("SELECT subject, predicate, object, confidence, source_memory_id FROM kg_triples", {},
                     [](const storage::sqlite::Row& r) {
                       return TripleRow{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                                        r.get<float>(3), r.get<std::optional<std::string>>(4)};
                     });
  KnowledgeGraph graph(std::make_shared<Inner>(), true);
  // Not shared with anyone yet, but the adds take the lock anyway: it is uncontended.
  for (TripleRow& row : rows)
    graph.add_triple_local(row.subject, row.predicate, row.object, row.confidence, std::move(row.source_memory_id));
  log::get("quorvanel::knowledge_graph")
      ->info("kg: built graph ({} nodes, {} edges)", graph.node_count(), graph.edge_count());
  return graph;
}

void KnowledgeGraph::add_triple_local(const std::string& subject, const std::string& predicate,
                                      const std::string& object, float confidence,
                                      std::optional<std::string> source_memory_id) const {
  Inner& g = *inner_;
  std::unique_lock lock(g.mu);
  // Nodes needed for this edge; refuse the whole add rather than leave a half edge.
  const bool new_subject = !g.index.contains(subject);
  // A self-loop needs at most one new node, so when subject equals object the name is counted
  // once.
  const bool new_object = subject != object && !g.index.contains(object);
  const std::size_t wanted = g.nodes.size() + (new_subject ? 1 : 0) + (new_object ? 1 : 0);
  // The capacity check comes before any insertion: with max_nodes 3 and two nodes present, an add
  // naming two new entities is refused whole, while one naming a single new entity fits.
  if (wanted > g.max_nodes || g.edges.size() >= g.max_edges) return;
  auto node = [&](const std::string& name) {
    // try_emplace leaves an existing entry alone; the proposed index is the next slot in nodes,
    // and the name is appended only when it was new.
    auto [it, inserted] = g.index.try_emplace(name, static_cast<std::uint32_t>(g.nodes.size()));
    if (inserted) g.nodes.push_back(name);
    return it->second;
  };
  const std::uint32_t from = node(subject);
  const std::uint32_t to = node(object);
  g.edges.push_back(Edge{from, to, TripleEdge{predicate, confidence, std::move(source_memory_id)}});
}

std::vector<Triple> KnowledgeGraph::query_by_memory_id(storage::sqlite::Pool& pool,
                                                       const std::string& memory_id) const {
  // A disabled graph answers empty without touching the pool.
  if (!enabled_) return {};
  return pool.fetch_all("SELECT subject, predicate, object FROM kg_triples WHERE source_memory_id = ?1", {memory_id},
                        [](const storage::sqlite::Row& r) {
                          return Triple{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)};
                        });
}

std::size_t KnowledgeGraph::node_count() const {
  std::shared_lock lock(inner_->mu);
  return inner_->nodes.size();
}

std::size_t KnowledgeGraph::edge_count() const {
  std::shared_lock lock(inner_->mu);
  return inner_->edges.size();
}

std::vector<KnowledgeGraph::EdgeView> KnowledgeGraph::edges() const {
  std::shared_lock lock(inner_->mu);
  std::vector<EdgeView> out;
  out.reserve(inner_->edges.size());
  // Names are copied out under the shared lock, so the returned views stay valid after later adds.
  for (const Edge& e : inner_->edges) out.push_back({inner_->nodes[e.from], inner_->nodes[e.to], e.weight});
  return out;
}

void KnowledgeGraph::for_test_set_capacity(std::size_t nodes, std::size_t edges) const {
  std::unique_lock lock(inner_->mu);
  // Limits lowered below the current sizes make every later add be refused, since each add needs
  // an edge slot.
  inner_->max_nodes = nodes;
  inner_->max_edges = edges;
}

}  // namespace quorvanel::knowledge_graph
