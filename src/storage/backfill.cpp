// The embedding back-fill: gives saved memories their vectors, one batch per call.
#include <fmt/format.h>

#include "storage/store.h"
#include "util/log.h"

namespace quorvanel::storage {

namespace {

constexpr const char* kPendingQuery =
    "SELECT id, content FROM memories WHERE deleted_at IS NULL AND (embedding IS NULL OR embedding_model IS NOT ?2 "
    "OR embedding_dims IS NOT ?3) ORDER BY embedding IS NULL DESC, created_at ASC LIMIT ?1";
constexpr const char* kRowUpdate =
    "UPDATE memories SET embedding=?1, embedding_model=?2, embedding_dims=?3 WHERE id=?4";
constexpr const char* kRowidLookup = "SELECT rowid FROM memories WHERE id = ?1";
constexpr const char* kVectorWrite = "INSERT OR REPLACE INTO vec_memories(rowid, embedding) VALUES (?1, ?2)";
constexpr const char* kVectorDrop = "DELETE FROM vec_memories WHERE rowid = ?1";

struct Pending {
  std::string id;
  std::string content;
};

// Runs one prepared statement with `params` to its end.
void run(sqlite::Statement& st, const sqlite::Params& params) {
  st.reset();
  st.bind_all(params);
  while (st.step()) {
  }
}

// The writes of one batch as one write transaction. A commit per statement costs far
// more than the statement itself (a vec0 insert touches several shadow tables), and a
// batch that fails half-way should leave its memories pending, not half-written.
class BatchTransaction {
 public:
  explicit BatchTransaction(sqlite::Connection& conn) : conn_(conn) {
    // IMMEDIATE takes the write lock up front, so no forget can slip in between a
    // memory's rowid look-up and its writes.
    conn_.execute("BEGIN IMMEDIATE");
  }
  ~BatchTransaction() {
    if (open_) {
      try {
        conn_.execute("ROLLBACK");
      } catch (const std::exception&) {
        // The pool closes a connection that is still inside a transaction.
      }
    }
  }
  BatchTransaction(const BatchTransaction&) = delete;
  BatchTransaction& operator=(const BatchTransaction&) = delete;

  void commit() {
    conn_.execute("COMMIT");
    open_ = false;
  }

 private:
  sqlite::Connection& conn_;
  bool open_ = true;
};

}  // namespace

std::size_t Store::embed_pending(const embed::Embedder& embedder, const std::string& identifier, std::size_t dims,
                                 std::size_t batch) const {
  const std::vector<Pending> rows =
      pool().fetch_all(kPendingQuery, {batch, identifier, dims}, [](const sqlite::Row& row) {
        return Pending{row.get<std::string>(0), row.get<std::string>(1)};
      });
  if (rows.empty()) return 0;

  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const Pending& p : rows) texts.push_back(p.content);
  const std::vector<std::vector<float>> vectors = embedder.embed_batch(texts);

  log::get("quorvanel::storage")
      ->info("embed_pending: got {} vectors, dim={} from model={}", vectors.size(),
             vectors.empty() ? 0 : vectors.front().size(), identifier);

  if (vectors.size() != rows.size()) {
    throw Error(fmt::format("embed_batch returned {} vectors for {} inputs", vectors.size(), rows.size()));
  }

  const bool with_vectors = vec_enabled();
  // The vector table refuses a vector of another width. Checked for the whole batch
  // first, so that a model of the wrong width leaves every memory pending (and the
  // worker reports it at every retry) instead of marking them embedded without a
  // vector that search could find.
  if (with_vectors) {
    for (const auto& v : vectors) {
      if (v.size() != dims) {
        throw Error(fmt::format("embed_batch returned vectors of {} values, but the configured dimension is {}",
                                v.size(), dims));
      }
    }
  }

  sqlite::Lease conn = pool().acquire();
  BatchTransaction tx(*conn);
  sqlite::Statement update = conn->prepare(kRowUpdate);
  if (!with_vectors) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      run(update, {f32_vec_to_bytes(vectors[i]), identifier, dims, rows[i].id});
    }
    tx.commit();
    return rows.size();
  }

  sqlite::Statement lookup = conn->prepare(kRowidLookup);
  sqlite::Statement drop = conn->prepare(kVectorDrop);
  sqlite::Statement write = conn->prepare(kVectorWrite);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    lookup.reset();
    lookup.bind_all({rows[i].id});
    // Forgotten since the pending query: nothing to write.
    if (!lookup.step()) continue;
    const std::int64_t rowid = lookup.get<std::int64_t>(0);
    lookup.reset();
    // vec0 refuses INSERT OR REPLACE over a row it already holds (a memory embedded
    // again under another model), so the old row goes first.
    run(drop, {rowid});
    // The vector row before the mark: a memory marked embedded always has one.
    // Bound as the float32 blob sqlite-vec stores rather than as its JSON text: the same
    // values reach the table (the JSON form is the shortest text of each float), without
    // printing and re-parsing every number.
    run(write, {rowid, f32_vec_to_bytes(l2_normalized(vectors[i]))});
    run(update, {f32_vec_to_bytes(vectors[i]), identifier, dims, rows[i].id});
  }
  tx.commit();
  return rows.size();
}

}  // namespace quorvanel::storage
