// The Store: the opened memory database ("memory.db" in the data directory) together
// with the shared state that the memory operations, the MCP handlers and the background
// tasks need: the connection pool, the optional Embedder, the in-memory triple graph,
// the scan-job registry, the scan flag and the current MCP session.
//
// A Store is cheap to copy: copies share everything behind one std::shared_ptr (and
// each holds its own copy of the path). Every operation may be called from any thread
// at the same time; none takes an application lock: each statement runs by itself on a
// pooled connection, without a transaction, and SQLite serialises the writers. A
// database failure throws quorvanel::Error with the database's own message, without
// added context; std::optional means "not found".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "embed/embedder.h"
#include "knowledge_graph/graph.h"
#include "knowledge_graph/queries.h"
#include "storage/records.h"
#include "storage/sqlite/pool.h"

namespace quorvanel::mcp {
class TaskManager;  // the scan-job registry, owned by the MCP layer
}

namespace quorvanel::storage {

inline constexpr const char* kDbFileName = "memory.db";
inline constexpr const char* kVecEntryPoint = "sqlite3_vec_init";

// What a compaction removed and what remains (live memories).
struct CompactOutcome {
  std::size_t removed = 0;
  std::size_t remaining = 0;

  bool operator==(const CompactOutcome&) const = default;
};

class Store {
 public:
  // Opens the data directory's database: creates the directory, writes the sqlite-vec
  // extension into the system temporary directory (a failure only logs a WARN and
  // leaves vectors off), opens the pool, sets the journal pragmas, creates or upgrades
  // the schema, keeps `vec_memories` in step with the configured dimension and
  // embedder, drops vector rows whose memory is gone, and loads the triple graph when
  // the knowledge graph is enabled. `embedder` may be null. Throws the first failure
  // (file system or database Error); no partial store is handed out.
  static Store open(const config::Config& config, embed::EmbedderHandle embedder = nullptr);

  // Checkpoints the write-ahead log ("PRAGMA wal_checkpoint(TRUNCATE)", its failure
  // ignored), then closes the pool and waits until every connection is closed. Every
  // copy of the store is unusable afterwards (acquires fail).
  void shutdown();

  // --- memories ----------------------------------------------------------------------

  // Stores a memory and returns its id ("mem_" + UUID). When a live memory with the same
  // content and the same non-NULL type exists, stores nothing and returns that one's id.
  // A newly stored memory is handed to extract_triples in the background.
  std::string save(NewMemory memory) const;

  // Hybrid search: full text (BM25) and, with a query vector, the vector table at the
  // same time; fused by reciprocal rank when the vector side found anything, else the
  // full-text hits with their score decayed by age, else the cosine fallback. At most
  // min(limit, 100) results. A query FTS5 rejects as a syntax error is searched again
  // by its plain words; throws any other full-text failure.
  std::vector<SearchResult> search(const std::string& query, std::uint8_t limit,
                                   const std::optional<std::string>& type) const;
  // Full-text hits only, best first, each scoring 0.5; at most min(limit, 100).
  std::vector<SearchResult> search_fts(const std::string& query, const std::optional<std::string>& type,
                                       std::uint8_t limit) const;
  // The k = min(limit, 50) nearest vectors (then filtered by liveness and type).
  std::vector<SearchResult> search_vec(const std::vector<float>& query_vector, std::uint8_t limit,
                                       const std::optional<std::string>& type) const;
  // The cosine fallback: embeds the query again and re-ranks a larger full-text query by
  // the stored vectors. Throws the embedder's or the database's Error.
  std::vector<SearchResult> search_hybrid(const std::string& query, const std::optional<std::string>& type,
                                          std::uint8_t limit) const;

  // Live memories, newest first, optionally of one type; at most min(limit, 100).
  std::vector<Memory> list(const std::optional<std::string>& type, std::uint8_t limit, std::uint32_t offset) const;

  // Removes a memory for good: its vector row (when vectors are in use), its full-text
  // entry and its row. Succeeds also when no memory has that id.
  void forget(const std::string& id) const;

  DbStats stats() const;

  // Empties `memories_fts` and refills it from `memories` (two statements, no
  // transaction: a search in between finds no full-text hit).
  void rebuild_fts() const;

  // --- compaction --------------------------------------------------------------------

  // Mode "semantic" (exactly) runs compact_semantic(threshold); any other mode removes
  // exact duplicates (same content and type, NULL type = empty type; the oldest row
  // stays). Both rebuild the full-text index and VACUUM.
  CompactOutcome compact(const std::string& mode, float threshold) const;
  // Removes memories whose stored vectors are more similar than `threshold` (cosine,
  // strictly greater) to another one's, group by group (connected pairs form a group,
  // the first in query order stays). Fewer than two embedded memories: nothing at all.
  CompactOutcome compact_semantic(float threshold) const;

  // --- embedding back-fill -----------------------------------------------------------

  // Embeds one batch of at most `batch` live memories whose vector is missing or was
  // made under another `identifier` or `dims` (missing ones first, oldest first), with
  // one embed_batch call, and stores each vector with `identifier` and `dims`. While
  // vectors are in use, every vector must have `dims` values, and a memory counts as
  // embedded only once its vector-table row is written. Returns the number of memories
  // of the batch (0: nothing pending, the embedder not called). Throws the embedder's
  // or the database's Error, or an Error for a wrong number or width of vectors; a
  // batch refused for its vectors writes nothing.
  std::size_t embed_pending(const embed::Embedder& embedder, const std::string& identifier, std::size_t dims,
                            std::size_t batch) const;

  // --- triples, sessions, observations ------------------------------------------------

  // Stores one triple ("triple_" + UUID; INSERT OR IGNORE) and, when that did not fail,
  // adds it to the in-memory graph.
  void add_triple(const std::string& subject, const std::string& predicate, const std::string& object, float confidence,
                  const std::optional<std::string>& source_memory_id, const std::optional<std::string>& project,
                  const std::optional<std::string>& branch) const;

  // Records the start of an MCP session; returns its id ("sess_" + UUID).
  std::string start_session() const;
  // Records one use of a memory tool; returns the observation id ("obs_" + UUID).
  std::string log_observation(const std::string& content, const std::string& tool_name,
                              const std::optional<std::string>& session_id) const;
  // Deletes the triples and scan-cache rows of one project and branch (an absent value
  // matches NULL only). The in-memory graph keeps its nodes and edges.
  void clear_kg(const std::optional<std::string>& project, const std::optional<std::string>& branch) const;

  // --- codebase scan and triple queries -----------------------------------------------

  // Scans the tree under `root` into triples: files whose content, size and modification
  // time match the scan cache of this project and branch are skipped, the others go to
  // the ast-grep scanner; then the recent git history is recorded. Returns the numbers
  // of symbols and relations the scanner found (git triples not counted). Blocks while
  // ast-grep and git run. Throws the scanner's Error (ast-grep missing when the directory
  // fallback is needed); cache and triple write failures are ignored.
  std::pair<std::size_t, std::size_t> scan_codebase(const std::string& root) const;
  // Records the last 100 commits of the repository at `repo_root` that added or modified
  // files ("commit", "message", "author" and "modified_in" triples; database only).
  // Throws when git cannot be started (or hangs past its deadline); a failing git log
  // (not a repository, no commits) writes nothing and succeeds.
  void scan_git_history(const std::string& repo_root, const std::optional<std::string>& project,
                        const std::optional<std::string>& branch) const;

  // The triples with `entity` on the side(s) `direction` names, optionally of one
  // predicate, of `project` (absent: only triples without a project). Database order.
  std::vector<knowledge_graph::NeighborRow> kg_query_neighbors(const std::string& entity,
                                                               const std::optional<std::string>& predicate,
                                                               knowledge_graph::Direction direction,
                                                               const std::optional<std::string>& project) const;
  // The shortest directed path from `entity` to `target` over the triples of `project`
  // (absent: every triple); nullopt when the target cannot be reached.
  std::optional<std::vector<std::string>> kg_query_path(const std::string& entity, const std::string& target,
                                                        const std::optional<std::string>& project) const;

  // --- shared state ------------------------------------------------------------------

  sqlite::Pool& pool() const;
  std::shared_ptr<sqlite::Pool> pool_handle() const;
  const std::filesystem::path& db_path() const { return db_path_; }
  // The embedder given to open(); null when there is none.
  const embed::EmbedderHandle& embedder() const;
  // The triple graph (a handle; disabled and empty unless loaded at open).
  const knowledge_graph::KnowledgeGraph& kg() const;
  // True while a codebase scan job runs; managed by the scan tools.
  std::atomic<bool>& scan_running() const;
  // The scan-job registry. Null until the MCP layer installs one with set_tasks(); every
  // copy sees the same one.
  std::shared_ptr<mcp::TaskManager> tasks() const;
  void set_tasks(std::shared_ptr<mcp::TaskManager> tasks) const;
  // The current MCP session id (set by initialize); absent at open.
  std::optional<std::string> current_session() const;
  void set_current_session(std::optional<std::string> session_id) const;

  // Configured vector dimension (0: no vectors).
  std::size_t dims() const;
  double rrf_k() const;
  double half_life_days() const;
  // Vectors are in use: the extension was put in place at this open and dims() > 0.
  // While it holds, every pooled connection has sqlite-vec loaded and `vec_memories`
  // exists with width dims().
  bool vec_enabled() const;
  // The sqlite-vec extension is loaded into every pooled connection (also with dims() 0,
  // when an older `vec_memories` may still exist).
  bool vec_extension_loaded() const;

 private:
  struct Shared;
  Store(std::shared_ptr<Shared> shared, std::filesystem::path db_path)
      : shared_(std::move(shared)), db_path_(std::move(db_path)) {}

  void init_vec(const config::Config& config) const;
  void drop_orphan_vectors() const;

  std::shared_ptr<Shared> shared_;
  std::filesystem::path db_path_;
};

// Reads every line of a newly saved memory for "subject <phrase> object" statements and
// stores each as a triple (confidence 0.6, the memory as source, no branch). Failures of
// single triples are dropped; nothing is logged or thrown. Store::save runs it in the
// background; callable directly (tests).
void extract_triples(const Store& store, const std::string& memory_id, const std::string& content,
                     const std::optional<std::string>& project);

// --- search helpers ------------------------------------------------------------------

// Every "-" and every ":" becomes a blank; nothing else changes.
std::string sanitize_fts_query(std::string_view query);
// The plain words of a query (runs of letters, digits and underscores), each
// double-quoted, joined by blanks; the empty text when there is none.
std::string fts_words_query(std::string_view query);

// Reciprocal-rank fusion: each list contributes 1/(k + r + 1) for its position r; a
// memory found by both keeps the vector record. Highest fused score first, at most `cap`.
std::vector<SearchResult> rrf_merge(std::vector<SearchResult> vector_hits, std::vector<SearchResult> fts_hits,
                                    std::size_t cap, double k);

// Multiplies each score by exp(-age_days / half_life_days) for hits older than an hour
// (whole hours, read against the clock anew for each hit); unparsable times are left.
void apply_age_decay(std::vector<SearchResult>& hits, double half_life_days);

// 0 when the lengths differ or `a` is empty; otherwise dot / max(|a||b|, 1e-10),
// clamped to [-1, 1], in 32-bit arithmetic.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Little-endian f32 values; absent when the byte count is not a multiple of 4.
std::optional<std::vector<float>> bytes_to_f32_vec(std::span<const std::uint8_t> bytes);
// The blob form of a vector: its values as little-endian f32, in order.
Blob f32_vec_to_bytes(std::span<const float> values);

// A copy divided by its L2 norm (unchanged when the norm is at most 1e-10).
std::vector<float> l2_normalized(std::span<const float> values);
// A JSON array of the values, each the shortest text that reads back as the same f32.
std::string f32_vec_to_json(std::span<const float> values);

// --- git project detection (blocking; never throw) -----------------------------------

// `git branch --show-current` in `dir`: the branch, or absent (detached HEAD, no work
// tree, no git).
std::optional<std::string> detect_git_branch(const std::filesystem::path& dir);
// `git rev-parse --show-toplevel` in `dir`: the work tree's top directory, or absent.
std::optional<std::string> detect_project_git_root(const std::filesystem::path& dir);
// The last component of the work tree's top directory; outside a work tree the last
// component of `dir` itself; absent when that has none.
std::optional<std::string> detect_project_for_scan(const std::filesystem::path& dir);

// --- test hooks ----------------------------------------------------------------------

// Makes Store::open put the sqlite-vec file into `dir` instead of
// "<temp>/quorvanel"; nullopt restores the default.
void for_test_set_vec_dir(std::optional<std::filesystem::path> dir);

}  // namespace quorvanel::storage
