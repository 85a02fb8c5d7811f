// The in-memory triple graph every Store carries: a directed multigraph whose nodes are
// entity names and whose edges are TripleEdge values, loaded from `kg_triples` when the
// store opens with the knowledge graph switched on, and extended by every later triple
// write. The table is the store of record; the triple lookups that users see
// (query_by_memory_id, the graph tool) read the table, not this graph.
//
// A KnowledgeGraph is a small handle: copies share one graph. add_triple_local may be
// called from any thread at the same time (a write lock serialises the adds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/sqlite/pool.h"

namespace quorvanel::knowledge_graph {

// The weight of one edge.
struct TripleEdge {
  std::string predicate;
  float confidence = 1.0f;
  std::optional<std::string> source_memory_id;  // absent for scanned triples
};

// A (subject, predicate, object) triple as text.
struct Triple {
  std::string subject;
  std::string predicate;
  std::string object;

  bool operator==(const Triple&) const = default;
};

class KnowledgeGraph {
 public:
  // An empty graph with `enabled` false. Cannot fail.
  static KnowledgeGraph disabled();

  // Reads every row of `kg_triples` into a new graph with `enabled` true and logs its
  // size. Throws the query's Error (also for a row with a NULL subject, predicate,
  // object or confidence).
  static KnowledgeGraph build(storage::sqlite::Pool& pool);

  // Adds the edge subject -> object (and any missing node). Writes nothing to the
  // database and does not look at `enabled`. Never throws: once the 32-bit node or edge
  // indices are used up, further adds are dropped.
  void add_triple_local(const std::string& subject, const std::string& predicate, const std::string& object,
                        float confidence, std::optional<std::string> source_memory_id) const;

  // The triples whose source is `memory_id`, in the order the database returns them;
  // empty at once (no query) when the graph is disabled. Throws the query's Error.
  std::vector<Triple> query_by_memory_id(storage::sqlite::Pool& pool, const std::string& memory_id) const;

  bool enabled() const { return enabled_; }

  std::size_t node_count() const;
  std::size_t edge_count() const;
  // Every edge as (subject, object, weight), in insertion order (tests and tools).
  struct EdgeView {
    std::string subject;
    std::string object;
    TripleEdge weight;
  };
  std::vector<EdgeView> edges() const;

  // Test hook: makes the graph report its 32-bit indices as used up after `nodes`
  // nodes and `edges` edges.
  void for_test_set_capacity(std::size_t nodes, std::size_t edges) const;

 private:
  struct Edge {
    std::uint32_t from;
    std::uint32_t to;
    TripleEdge weight;
  };
  struct Inner {
    mutable std::shared_mutex mu;
    std::vector<std::string> nodes;  // node index -> name
    std::vector<Edge> edges;
    std::unordered_map<std::string, std::uint32_t> index;  // name -> node index
    std::size_t max_nodes = UINT32_MAX;
    std::size_t max_edges = UINT32_MAX;
  };

  KnowledgeGraph(std::shared_ptr<Inner> inner, bool enabled) : inner_(std::move(inner)), enabled_(enabled) {}

  std::shared_ptr<Inner> inner_;
  bool enabled_ = false;
};

}  // namespace quorvanel::knowledge_graph
