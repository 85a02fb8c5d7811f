// The records that carry memories between the store and its users, and the row types
// the store reads before turning them into records. Plain values: owned text, lists and
// numbers, with no reference back to the store; safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/sqlite/statement.h"

namespace quorvanel::storage {

using Blob = sqlite::Blob;

// What a caller hands to Store::save.
struct NewMemory {
  std::string content;
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> tags;   // stored as a JSON array
  std::optional<std::vector<std::string>> files;  // stored as a JSON array
  std::optional<std::string> project;
  std::optional<std::string> source_file;
};

// A stored memory as listed.
struct Memory {
  std::string id;
  std::optional<std::string> type;
  std::string content;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> project;
  std::optional<std::string> source_file;
  std::int32_t importance = 3;  // 3 when the column is NULL
  std::string created_at;       // empty when the column is NULL
  std::string updated_at;       // empty when the column is NULL
};

// One search hit.
struct SearchResult {
  std::string id;
  std::optional<std::string> type;
  std::string content;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> project;
  std::optional<std::string> source_file;
  std::string created_at;
  // The stored embedding blob (little-endian f32) of a full-text hit; never set for a
  // vector hit.
  std::optional<Blob> embedding;
  double score = 0.5;
  std::int32_t importance = 3;
};

// What Store::stats reports.
struct DbStats {
  std::int64_t total = 0;         // live memories
  std::int64_t embedded = 0;      // live memories with an embedding
  std::int64_t sessions = 0;      // 0 when the count fails
  std::int64_t observations = 0;  // 0 when the count fails
  // (type or "(none)", count), largest count first.
  std::vector<std::pair<std::string, std::int64_t>> by_type;
  // "{model} ({dims}d)" of one embedded live memory; absent when none has a vector.
  std::optional<std::string> model;
  std::string db_path;        // invalid UTF-8 replaced
  std::uint64_t db_size = 0;  // the database file alone; 0 when unreadable
  std::int64_t schema_version = 1;
  std::size_t tools = 6;
  bool vec_enabled = false;
};

// Decodes a `tags`/`files` column: absent for NULL, the empty text, or anything that
// is not exactly one JSON array of strings; otherwise the strings in order. Never throws.
std::optional<std::vector<std::string>> parse_json(const std::optional<std::string>& value);

// The compact JSON array text a save writes for a list ("[]" for an empty one).
std::string to_json_array(const std::vector<std::string>& list);

// --- Row types: one member per result column of the same name. -------------------------

struct MemoryRow {
  std::string id;
  std::optional<std::string> type;
  std::string content;
  std::optional<std::string> tags;
  std::optional<std::string> files;
  std::optional<std::string> project;
  std::optional<std::string> source_file;
  std::optional<std::int32_t> importance;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // Reads the columns by name. Throws Error when one is missing or has another type.
  static MemoryRow read(const sqlite::Row& row);
};

struct SearchRow {
  std::string id;
  std::optional<std::string> type;
  std::string content;
  std::optional<std::string> tags;
  std::optional<std::string> files;
  std::optional<std::string> project;
  std::optional<std::string> source_file;
  std::optional<std::int32_t> importance;
  std::optional<std::string> created_at;
  std::optional<Blob> embedding;

  static SearchRow read(const sqlite::Row& row);
};

struct EmbedRow {
  std::string id;
  Blob embedding;

  static EmbedRow read(const sqlite::Row& row);
};

// A vector-search row, read by position: id, type, content, tags, files, project,
// source_file, importance, created_at, distance.
struct VecRow {
  std::string id;
  std::optional<std::string> type;
  std::string content;
  std::optional<std::string> tags;
  std::optional<std::string> files;
  std::optional<std::string> project;
  std::optional<std::string> source_file;
  std::optional<std::int32_t> importance;
  std::optional<std::string> created_at;
  double distance = 0;

  static VecRow read(const sqlite::Row& row);
};

// Conversions, one record per row in row order; they cannot fail.
std::vector<Memory> to_memories(std::vector<MemoryRow> rows);
// Every full-text hit scores 0.5.
std::vector<SearchResult> to_search_results(std::vector<SearchRow> rows);
// Score max(0, 1 - d*d/2) (NaN gives 0); no embedding blob.
std::vector<SearchResult> to_search_results(std::vector<VecRow> rows);

}  // namespace quorvanel::storage
