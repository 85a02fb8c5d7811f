// Listing, forgetting, statistics and the full-text rebuild.
#include <fmt/format.h>

#include "storage/store.h"
#include "util/text.h"

namespace quorvanel::storage {

namespace {

// Reads the first column of the query's row as an integer; used for single COUNT-style queries.
std::int64_t count_of(sqlite::Pool& pool, const char* sql) {
  return pool.fetch_one(sql, {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
}

}  // namespace

std::vector<Memory> Store::list(const std::optional<std::string>& type, std::uint8_t limit,
                                std::uint32_t offset) const {
  // limit is at most 255 by its type and is capped to 100 here: 200 gives 100, and 0 gives an
  // empty page.
  const std::size_t cap = std::min<std::size_t>(limit, 100);
  const auto read = [](const sqlite::Row& r) { return MemoryRow::read(r); };
  // Newest first and soft-deleted rows excluded; a type filter matches the stored type exactly.
  std::vector<MemoryRow> rows =
      type ? pool().fetch_all(
                 "SELECT id,type,content,tags,files,project,source_file,importance,created_at,updated_at "
                 "FROM memories WHERE type=?1 AND deleted_at IS NULL ORDER BY created_at DESC LIMIT ?2 "
                 "OFFSET ?3",
                 {*type, cap, offset}, read)
           : pool().fetch_all(
                 "SELECT id,type,content,tags,files,project,source_file,importance,created_at,updated_at "
                 "FROM memories WHERE deleted_at IS NULL ORDER BY created_at DESC LIMIT ?1 OFFSET ?2",
                 {cap, offset}, read);
  return to_memories(std::move(rows));
}

// The rowid is read before the memory row is deleted, because the vector and full-text rows are
// keyed by it.
void Store::forget(const std::string& id) const {
  std::optional<std::int64_t> rowid;
  try {
    rowid = pool().fetch_optional("SELECT rowid FROM memories WHERE id = ?1", {id},
                                  [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  } catch (const Error&) {
    // A failed look-up is treated like a missing memory: only the final delete by id runs.
    rowid.reset();
  }
  if (rowid) {
    // The vector row goes with its memory whenever sqlite-vec is loaded, also with
    // vectors off: otherwise the next memory to take this rowid would inherit it.
    if (vec_enabled()) {
      pool().execute("DELETE FROM vec_memories WHERE rowid = ?1", {*rowid});
    } else if (vec_extension_loaded() &&
               pool().fetch_one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vec_memories'", {},
                                [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }) > 0) {
      // Reached only with the extension loaded, vectors off, and the table present; a DELETE on a
      // missing table would fail.
      pool().execute("DELETE FROM vec_memories WHERE rowid = ?1", {*rowid});
    }
    // The full-text row shares the memory's rowid.
    pool().execute("DELETE FROM memories_fts WHERE rowid = ?1", {*rowid});
  }
  // Runs even when no rowid was found; it removes the row outright, whatever its deleted_at.
  pool().execute("DELETE FROM memories WHERE id=?1", {id});
}

DbStats Store::stats() const {
  DbStats s;
  s.total = count_of(pool(), "SELECT COUNT(*) FROM memories WHERE deleted_at IS NULL");
  s.embedded = count_of(pool(), "SELECT COUNT(*) FROM memories WHERE deleted_at IS NULL AND embedding IS NOT NULL");
  // A failing count, for instance when the table does not exist, reports 0 instead of failing the
  // statistics.
  try {
    s.sessions = count_of(pool(), "SELECT COUNT(*) FROM sessions");
  } catch (const Error&) {
    s.sessions = 0;
  }
  try {
    s.observations = count_of(pool(), "SELECT COUNT(*) FROM observations");
  } catch (const Error&) {
    s.observations = 0;
  }
  // Rows without a type are grouped as "(none)", with the largest groups first.
  s.by_type = pool().fetch_all(
      "SELECT COALESCE(type,'(none)') as t, COUNT(*) as c FROM memories WHERE deleted_at IS NULL GROUP BY type ORDER "
      "BY c DESC",
      {}, [](const sqlite::Row& r) { return std::pair(r.get<std::string>(0), r.get<std::int64_t>(1)); });
  // Taken from any one embedded row, e.g. "m (384d)"; empty when nothing is embedded, and a
  // missing model or dims prints as "" or 0.
  s.model = pool().fetch_optional(
      "SELECT embedding_model, embedding_dims FROM memories WHERE embedding IS NOT NULL AND deleted_at IS NULL LIMIT 1",
      {}, [](const sqlite::Row& r) {
        return fmt::format("{} ({}d)", r.get<std::optional<std::string>>(0).value_or(""),
                           r.get<std::optional<std::int64_t>>(1).value_or(0));
      });
  std::error_code ec;
  const auto size = std::filesystem::file_size(db_path(), ec);
  // A database file whose size cannot be read reports 0.
  s.db_size = ec ? 0 : static_cast<std::uint64_t>(size);
  try {
    // COALESCE gives 1 for an empty version table, and the catch gives 1 when the query fails.
    s.schema_version = count_of(pool(), "SELECT COALESCE(MAX(version), 1) FROM _schema_version");
  } catch (const Error&) {
    s.schema_version = 1;
  }
  s.db_path = text::utf8_lossy(db_path().string());
  s.tools = 6;
  s.vec_enabled = vec_enabled();
  return s;
}

// Refills from every memories row, soft-deleted ones included, so the index matches the table's
// rowids after compaction.
void Store::rebuild_fts() const {
  pool().execute("DELETE FROM memories_fts");
  pool().execute("INSERT INTO memories_fts(rowid, content) SELECT rowid, content FROM memories");
}

}  // namespace quorvanel::storage
