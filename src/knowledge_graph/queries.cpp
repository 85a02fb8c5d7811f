/*
 * Provides the Store queries behind the knowledge-graph tools and the text they print. A neighbour
 * lookup picks one of six SQL statements by direction and by whether a predicate is given, and
 * binds entity, optional predicate and project in that order. A path lookup loads the
 * subject-object pairs of one project, or of all rows, and runs a breadth-first search in memory.
 */
#include "knowledge_graph/queries.h"

#include <deque>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/store.h"

namespace quorvanel::knowledge_graph {

Direction parse_direction(std::string_view text) {
  // Any other text, an empty one included, means both directions.
  if (text == "outgoing") return Direction::kOutgoing;
  if (text == "incoming") return Direction::kIncoming;
  return Direction::kBoth;
}

std::string_view neighbor_statement(Direction direction, bool with_predicate) {
  switch (direction) {
    case Direction::kOutgoing:
      // Placeholders follow bind order, so the project is ?3 with a predicate and ?2 without. "IS"
      // lets a null project match rows whose project is NULL, which "=" would not.
      return with_predicate
                 ? "SELECT subject, predicate, object, confidence FROM kg_triples WHERE subject = ?1 AND predicate = "
                   "?2 AND project IS ?3"
                 : "SELECT subject, predicate, object, confidence FROM kg_triples WHERE subject = ?1 AND project IS ?2";
    case Direction::kIncoming:
      return with_predicate
                 ? "SELECT subject, predicate, object, confidence FROM kg_triples WHERE object = ?1 AND predicate = ?2 "
                   "AND project IS ?3"
                 : "SELECT subject, predicate, object, confidence FROM kg_triples WHERE object = ?1 AND project IS ?2";
    // kBoth leaves the switch for the statements below, which match the entity as subject or as
    // object.
    case Direction::kBoth:
      break;
  }
  return with_predicate ? "SELECT subject, predicate, object, confidence FROM kg_triples WHERE (subject = ?1 OR object "
                          "= ?1) AND predicate = ?2 AND project IS ?3"
                        : "SELECT subject, predicate, object, confidence FROM kg_triples WHERE (subject = ?1 OR object "
                          "= ?1) AND project IS ?2";
}

std::string format_neighbors(std::string_view entity, const std::vector<NeighborRow>& rows) {
  if (rows.empty()) return fmt::format("No relations found for '{}'", entity);
  std::string out = fmt::format("Relations for '{}':\n", entity);
  for (const auto& r : rows) {
    // fmt prints a float as the shortest text that reads back as the same float.
    out += fmt::format("  {} --[{}]--> {} (conf={})\n", r.subject, r.predicate, r.object, r.confidence);
  }
  return out;
}

std::optional<std::vector<std::string>> shortest_path(const std::vector<std::pair<std::string, std::string>>& edges,
                                                      const std::string& from, const std::string& to) {
  // The maps hold views into the strings of edges, which outlive them as the caller's argument.
  std::unordered_map<std::string_view, std::vector<std::string_view>> adjacency;
  adjacency.reserve(edges.size());
  for (const auto& [s, o] : edges) adjacency[s].push_back(o);

  // parent of each discovered node; the start has none.
  std::unordered_map<std::string_view, std::optional<std::string_view>> parent;
  std::deque<std::string_view> queue{from};
  // Recording the start before the loop keeps an edge back to it from giving it a parent.
  parent.emplace(from, std::nullopt);
  bool found = false;
  while (!queue.empty()) {
    const std::string_view node = queue.front();
    queue.pop_front();
    // The target is tested when dequeued, so from equal to to gives the one-node path [from].
    if (node == to) {
      found = true;
      break;
    }
    const auto it = adjacency.find(node);
    if (it == adjacency.end()) continue;
    for (const std::string_view next : it->second) {
      // emplace fails for a node already discovered, so each node is queued once and keeps the
      // parent from the earliest layer, which makes the path one with the fewest edges.
      if (parent.emplace(next, node).second) queue.push_back(next);
    }
  }
  if (!found) return std::nullopt;

  std::vector<std::string> path{to};
  // Parents are followed from to back to from: for edges a->b, b->c and a->c, from a to c collects
  // [c, a], returned reversed as [a, c].
  for (auto p = parent.at(to); p; p = parent.at(*p)) path.emplace_back(*p);
  return std::vector<std::string>(path.rbegin(), path.rend());
}

std::string format_path(const std::vector<std::string>& path) {
  return fmt::format("Shortest path: {}", fmt::join(path, " \u2192 "));
}

}  // namespace quorvanel::knowledge_graph

namespace quorvanel::storage {

std::vector<knowledge_graph::NeighborRow> Store::kg_query_neighbors(const std::string& entity,
                                                                    const std::optional<std::string>& predicate,
                                                                    knowledge_graph::Direction direction,
                                                                    const std::optional<std::string>& project) const {
  // Parameters match the placeholder order: entity, then the predicate when given, then the
  // project, which may be null.
  sqlite::Params params{entity};
  if (predicate) params.emplace_back(*predicate);
  params.emplace_back(project);
  return pool().fetch_all(knowledge_graph::neighbor_statement(direction, predicate.has_value()), params,
                          [](const sqlite::Row& r) {
                            return knowledge_graph::NeighborRow{r.get<std::string>(0), r.get<std::string>(1),
                                                                r.get<std::string>(2), r.get<float>(3)};
                          });
}

std::optional<std::vector<std::string>> Store::kg_query_path(const std::string& entity, const std::string& target,
                                                             const std::optional<std::string>& project) const {
  auto edge = [](const sqlite::Row& r) { return std::make_pair(r.get<std::string>(0), r.get<std::string>(1)); };
  // Without a project every row counts, whatever its project; with one, only rows of exactly that
  // project. The neighbour query differs: a missing project there matches only rows whose project
  // is NULL.
  const auto edges =
      project ? pool().fetch_all("SELECT subject, object FROM kg_triples WHERE project = ?1", {*project}, edge)
              : pool().fetch_all("SELECT subject, object FROM kg_triples", {}, edge);
  return knowledge_graph::shortest_path(edges, entity, target);
}

}  // namespace quorvanel::storage
