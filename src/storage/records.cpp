/*
 * Turns SQLite result rows into record structs and those into the Memory and SearchResult values
 * the store returns. MemoryRow, SearchRow and EmbedRow read their columns by name, so a query must
 * select exactly those names; VecRow reads by position. The converters decode the JSON
 * string-array columns (tags, files) with parse_json, default a missing importance to 3 and
 * missing timestamps to "", and give search results their score. to_json_array is the writing
 * counterpart of parse_json.
 */
#include "storage/records.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quorvanel::storage {

// NULL or empty text gives nullopt, and so does anything but an array of strings: '["a","b"]'
// gives {"a","b"}, while '["a",1]' or '{}' gives nullopt for the whole list.
std::optional<std::vector<std::string>> parse_json(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(*value, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;  // also covers a parse failure (discarded value)
  std::vector<std::string> out;
  out.reserve(doc.size());
  for (const auto& element : doc) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Compact output with no indentation; ensure_ascii is false, so non-ASCII text is stored as is,
// not escaped.
std::string to_json_array(const std::vector<std::string>& list) {
  // Invalid UTF-8 in a tag is replaced rather than refusing the save.
  return nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every listed column must be in the query's result; list selects exactly these ten.
MemoryRow MemoryRow::read(const sqlite::Row& row) {
  MemoryRow r;
  r.id = row.get<std::string>("id");
  r.type = row.get<std::optional<std::string>>("type");
  r.content = row.get<std::string>("content");
  r.tags = row.get<std::optional<std::string>>("tags");
  r.files = row.get<std::optional<std::string>>("files");
  r.project = row.get<std::optional<std::string>>("project");
  r.source_file = row.get<std::optional<std::string>>("source_file");
  r.importance = row.get<std::optional<std::int32_t>>("importance");
  r.created_at = row.get<std::optional<std::string>>("created_at");
  r.updated_at = row.get<std::optional<std::string>>("updated_at");
  return r;
}

// Like MemoryRow without updated_at, plus the raw embedding blob, which may be NULL.
SearchRow SearchRow::read(const sqlite::Row& row) {
  SearchRow r;
  r.id = row.get<std::string>("id");
  r.type = row.get<std::optional<std::string>>("type");
  r.content = row.get<std::string>("content");
  r.tags = row.get<std::optional<std::string>>("tags");
  r.files = row.get<std::optional<std::string>>("files");
  r.project = row.get<std::optional<std::string>>("project");
  r.source_file = row.get<std::optional<std::string>>("source_file");
  r.importance = row.get<std::optional<std::int32_t>>("importance");
  r.created_at = row.get<std::optional<std::string>>("created_at");
  r.embedding = row.get<std::optional<Blob>>("embedding");
  return r;
}

// The embedding is read as a non-optional blob, so callers select only rows where it is not NULL,
// as compact_semantic does.
EmbedRow EmbedRow::read(const sqlite::Row& row) {
  return EmbedRow{row.get<std::string>("id"), row.get<Blob>("embedding")};
}

// Columns by position: id through created_at in 0 to 8, then the vector distance in 9.
VecRow VecRow::read(const sqlite::Row& row) {
  VecRow r;
  r.id = row.get<std::string>(0);
  r.type = row.get<std::optional<std::string>>(1);
  r.content = row.get<std::string>(2);
  r.tags = row.get<std::optional<std::string>>(3);
  r.files = row.get<std::optional<std::string>>(4);
  r.project = row.get<std::optional<std::string>>(5);
  r.source_file = row.get<std::optional<std::string>>(6);
  r.importance = row.get<std::optional<std::int32_t>>(7);
  r.created_at = row.get<std::optional<std::string>>(8);
  r.distance = row.get<double>(9);
  return r;
}

// Consumes the rows, moving their strings; importance defaults to 3, and created_at and updated_at
// default to "".
std::vector<Memory> to_memories(std::vector<MemoryRow> rows) {
  std::vector<Memory> out;
  out.reserve(rows.size());
  for (MemoryRow& r : rows) {
    Memory m;
    m.id = std::move(r.id);
    m.type = std::move(r.type);
    m.content = std::move(r.content);
    m.tags = parse_json(r.tags);
    m.files = parse_json(r.files);
    m.project = std::move(r.project);
    m.source_file = std::move(r.source_file);
    m.importance = r.importance.value_or(3);
    m.created_at = r.created_at.value_or("");
    m.updated_at = r.updated_at.value_or("");
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<SearchResult> to_search_results(std::vector<SearchRow> rows) {
  std::vector<SearchResult> out;
  out.reserve(rows.size());
  for (SearchRow& r : rows) {
    SearchResult s;
    s.id = std::move(r.id);
    s.type = std::move(r.type);
    s.content = std::move(r.content);
    s.tags = parse_json(r.tags);
    s.files = parse_json(r.files);
    s.project = std::move(r.project);
    s.source_file = std::move(r.source_file);
    s.created_at = r.created_at.value_or("");
    s.embedding = std::move(r.embedding);
    // Every row of this kind gets the same score, 0.5, and keeps its embedding blob.
    s.score = 0.5;
    s.importance = r.importance.value_or(3);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SearchResult> to_search_results(std::vector<VecRow> rows) {
  std::vector<SearchResult> out;
  out.reserve(rows.size());
  for (VecRow& r : rows) {
    SearchResult s;
    s.id = std::move(r.id);
    s.type = std::move(r.type);
    s.content = std::move(r.content);
    s.tags = parse_json(r.tags);
    s.files = parse_json(r.files);
    s.project = std::move(r.project);
    s.source_file = std::move(r.source_file);
    s.created_at = r.created_at.value_or("");
    // For unit vectors the L2 distance d gives cosine similarity 1 - d²/2: d=0 gives 1, d=1 gives
    // 0.5, and d=2 gives -1, which is clamped to 0 along with NaN.
    const double score = 1.0 - r.distance * r.distance / 2.0;
    s.score = (std::isnan(score) || score < 0.0) ? 0.0 : score;
    s.importance = r.importance.value_or(3);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quorvanel::storage
