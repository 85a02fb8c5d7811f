// Triple queries behind the kg_query tool: the relations of one entity and the shortest
// directed path between two entities. Both read kg_triples at call time (the store runs
// the SQL); this file holds the pure parts: directions, the breadth-first search and the
// result texts. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::knowledge_graph {

// Which side of a triple the entity must be on. Only the exact texts "outgoing" and
// "incoming" narrow the query; anything else means either side.
enum class Direction { kOutgoing, kIncoming, kBoth };
Direction parse_direction(std::string_view text);

struct NeighborRow {
  std::string subject;
  std::string predicate;
  std::string object;
  float confidence = 0;
};

// The SQL text of the neighbour query for a direction, with or without a predicate
// filter. ?1 is the entity, then the predicate when given, then the project (IS, so
// NULL matches only NULL).
std::string_view neighbor_statement(Direction direction, bool with_predicate);

// "Relations for '{entity}':\n" and one "  s --[p]--> o (conf=c)\n" line per row, or
// "No relations found for '{entity}'" without rows.
std::string format_neighbors(std::string_view entity, const std::vector<NeighborRow>& rows);

// The shortest path by edge count from `from` to `to` over directed (subject, object)
// edges; among equally short paths the one discovered first in edge order wins.
// nullopt when `to` is unreachable; {from} when they are equal.
std::optional<std::vector<std::string>> shortest_path(const std::vector<std::pair<std::string, std::string>>& edges,
                                                      const std::string& from, const std::string& to);

// "Shortest path: a → b → c".
std::string format_path(const std::vector<std::string>& path);

}  // namespace quorvanel::knowledge_graph
