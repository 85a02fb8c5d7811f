// Opening the store: data directory, sqlite-vec file, pool, pragmas, schema, vector
// table, triple graph; and the shared state that every copy of a Store sees.
#include "storage/store.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "storage/store_shared.h"
#include "storage/vec_extension.h"
#include "util/error.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvanel::storage {

namespace {

std::mutex& vec_dir_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::filesystem::path>& vec_dir_override() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

// Statement 16 keeps the layout it was first written with: SQLite stores the text in
// sqlite_master, and an older database must compare equal.
const std::string kScanCacheTable =
    "CREATE TABLE IF NOT EXISTS kg_scan_cache (" + std::string(16, ' ') + "file_path TEXT NOT NULL, " +
    std::string(16, ' ') + "project TEXT, " + std::string(16, ' ') + "branch TEXT, " + std::string(16, ' ') +
    "content_hash TEXT NOT NULL, " + std::string(16, ' ') + "file_size INTEGER NOT NULL, " + std::string(16, ' ') +
    "modified_at INTEGER NOT NULL, " + std::string(16, ' ') + "PRIMARY KEY (file_path, project, branch)" +
    std::string(12, ' ') + ")";

struct SchemaStatement {
  std::string sql;
  bool aborts;
};

const std::vector<SchemaStatement>& schema_statements() {
  static const std::vector<SchemaStatement> statements = {
      {"CREATE TABLE IF NOT EXISTS _schema_version (version INTEGER PRIMARY KEY, migrated_at TEXT DEFAULT "
       "(datetime('now')))",
       true},
      {"CREATE TABLE IF NOT EXISTS memories (id TEXT PRIMARY KEY, type TEXT, content TEXT NOT NULL, tags TEXT, "
       "files TEXT, project TEXT, source_file TEXT, importance INTEGER DEFAULT 3, embedding BLOB, embedding_model "
       "TEXT, embedding_dims INTEGER, created_at TEXT, updated_at TEXT, deleted_at TEXT)",
       true},
      {"ALTER TABLE memories ADD COLUMN source_file TEXT", false},
      {"CREATE INDEX IF NOT EXISTS idx_memories_embed_null ON memories(embedding) WHERE embedding IS NULL", true},
      {"CREATE INDEX IF NOT EXISTS idx_memories_type ON memories(type)", true},
      {"CREATE INDEX IF NOT EXISTS idx_memories_created_at ON memories(created_at)", true},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_memories_content_type ON memories(content, type) WHERE deleted_at IS "
       "NULL",
       true},
      {"CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(content, content_rowid='rowid', "
       "tokenize='unicode61')",
       true},
      {"CREATE TRIGGER IF NOT EXISTS memories_fts_ai AFTER INSERT ON memories WHEN new.deleted_at IS NULL BEGIN "
       "INSERT INTO memories_fts(rowid, content) VALUES (new.rowid, new.content); END;",
       true},
      {"CREATE TRIGGER IF NOT EXISTS memories_fts_au AFTER UPDATE OF deleted_at ON memories WHEN new.deleted_at IS "
       "NOT NULL AND old.deleted_at IS NULL BEGIN INSERT INTO memories_fts(memories_fts, rowid, content) VALUES "
       "('delete', old.rowid, old.content); END;",
       true},
      {"CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, data TEXT, metadata TEXT, created_at TEXT DEFAULT "
       "(datetime('now')), ended_at TEXT)",
       true},
      {"ALTER TABLE sessions ADD COLUMN ended_at TEXT", false},
      {"CREATE TABLE IF NOT EXISTS observations (id TEXT PRIMARY KEY, content TEXT, tool_name TEXT, session_id TEXT, "
       "created_at TEXT DEFAULT (datetime('now')))",
       true},
      {"CREATE TABLE IF NOT EXISTS kg_triples (id TEXT PRIMARY KEY, subject TEXT NOT NULL, predicate TEXT NOT NULL, "
       "object TEXT NOT NULL, confidence REAL DEFAULT 1.0, source_memory_id TEXT, project TEXT, branch TEXT, "
       "created_at TEXT NOT NULL)",
       false},
      {"ALTER TABLE kg_triples ADD COLUMN branch TEXT", false},
      {kScanCacheTable, false},
      {"CREATE INDEX IF NOT EXISTS idx_kg_triples_subject ON kg_triples(subject)", false},
      {"CREATE INDEX IF NOT EXISTS idx_kg_triples_object ON kg_triples(object)", false},
      {"CREATE INDEX IF NOT EXISTS idx_kg_triples_predicate ON kg_triples(predicate)", false},
      {"CREATE INDEX IF NOT EXISTS idx_kg_triples_memory ON kg_triples(source_memory_id)", false},
      {"CREATE INDEX IF NOT EXISTS idx_kg_triples_project ON kg_triples(project)", false},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_kg_triples_spo ON kg_triples(subject, predicate, object, project, "
       "branch)",
       false},
  };
  return statements;
}

std::string fs_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::size_t configured_dims(const config::Config& config) {
  switch (config.embedding.backend) {
    case config::EmbeddingBackend::None:
      return 0;
    case config::EmbeddingBackend::Model2Vec:
      return config.embedding.model2vec.dims;
    case config::EmbeddingBackend::Remote:
      return config.embedding.remote.dims.value_or(768);
  }
  return 0;
}

// The sqlite-vec file for this process, or nullopt (with the WARN record) when it could
// not be put in place safely.
std::optional<std::filesystem::path> place_vec_extension() {
  auto logger = log::get("quorvanel::storage");
  try {
    std::filesystem::path dir;
    {
      std::lock_guard lock(vec_dir_mu());
      dir = vec_dir_override() ? *vec_dir_override() : std::filesystem::temp_directory_path() / "quorvanel";
    }
    std::filesystem::path file = install_vec_extension(dir, embedded_vec_image(), vec_file_name());
    logger->info("sqlite-vec extension extracted to {}", file.string());
    return file;
  } catch (const std::exception& e) {
    logger->warn("failed to write sqlite-vec extension: {}", e.what());
    return std::nullopt;
  }
}

bool table_exists(sqlite::Pool& pool, const char* name) {
  return pool.fetch_one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", {name},
                        [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }) > 0;
}

}  // namespace

void for_test_set_vec_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(vec_dir_mu());
  vec_dir_override() = std::move(dir);
}

Store Store::open(const config::Config& config, embed::EmbedderHandle embedder) {
  auto logger = log::get("quorvanel::storage");

  const std::size_t dims = configured_dims(config);
  if (config.embedding.backend == config::EmbeddingBackend::None) logger->info("backend=none, dims=0, vec disabled");

  std::filesystem::path db_path = config.data_dir() / kDbFileName;
  if (std::error_code ec; !std::filesystem::create_directories(db_path.parent_path(), ec) && ec)
    throw Error(fs_error(ec));

  sqlite::PoolOptions options;
  options.connect.path = db_path;
  // Writes into a vector chunk (1024 vectors, 2-3 MiB at 512-768 dimensions) thrash the
  // default 2 MiB page cache; 16 MiB keeps a chunk resident while a batch fills it.
  options.connect.cache_kib = 16384;
  // The durability level is a setting of each connection, not of the file: every pooled
  // connection gets NORMAL (safe in WAL mode), not just the one the pragmas below reach,
  // or most commits would wait for an fsync.
  options.connect.synchronous = "NORMAL";
  const std::optional<std::filesystem::path> vec_file = place_vec_extension();
  if (vec_file) options.connect.extensions.push_back({text::utf8_lossy(vec_file->string()), kVecEntryPoint});

  auto shared = std::make_shared<Shared>();
  shared->pool = sqlite::Pool::open(std::move(options));
  // Each connection already waits up to 5 s on a locked database (its busy handler is
  // set at connect); "PRAGMA busy_timeout" would swap that handler for SQLite's coarser one.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) shared->pool->execute(pragma);

  shared->embedder = std::move(embedder);
  shared->dims = dims;
  shared->rrf_k = config.search.rrf_k;
  shared->half_life_days = config.search.half_life_days;
  shared->vec_loaded = vec_file.has_value();
  shared->vec_enabled = vec_file.has_value() && dims != 0;
  Store store(std::move(shared), std::move(db_path));

  for (const SchemaStatement& st : schema_statements()) {
    try {
      store.pool().execute(st.sql);
    } catch (const Error&) {
      if (st.aborts) throw;
    }
  }

  if (store.vec_enabled()) store.init_vec(config);
  store.drop_orphan_vectors();

  if (config.knowledge_graph.enabled) store.shared_->kg = knowledge_graph::KnowledgeGraph::build(store.pool());
  return store;
}

void Store::init_vec(const config::Config& config) const {
  sqlite::Pool& db = pool();
  const std::optional<std::int64_t> stored_dims =
      db.fetch_optional(
            "SELECT embedding_dims FROM memories WHERE embedding IS NOT NULL GROUP BY 1 ORDER BY COUNT(*) DESC LIMIT 1",
            {}, [](const sqlite::Row& r) { return r.get<std::optional<std::int64_t>>(0); })
          .value_or(std::nullopt);
  std::optional<std::string> stored_model;
  try {
    stored_model = db.fetch_optional("SELECT embedding_model FROM memories WHERE embedding IS NOT NULL LIMIT 1", {},
                                     [](const sqlite::Row& r) { return r.get<std::optional<std::string>>(0); })
                       .value_or(std::nullopt);
  } catch (const Error&) {
    stored_model.reset();
  }

  // Whether the stored vectors were made by the family of the configured embedder. The
  // local model writes identifiers "model2vec:..."; a remote model writes its configured
  // name (or "unknown"), so only that exact text counts as its own.
  auto same_family = [&] {
    const auto& e = embedder();
    if (!stored_model || stored_model->empty() || !e) return true;
    if (std::string_view(e->variant()) == "Model2Vec") return stored_model->starts_with("model2vec");
    return *stored_model == config.embedding.remote.model.value_or("unknown");
  };

  bool drop = false;
  if (stored_dims && *stored_dims != static_cast<std::int64_t>(dims())) {
    drop = true;
  } else if (!same_family()) {
    drop = true;
  } else if (!stored_dims && table_exists(db, "vec_memories")) {
    drop = true;
  }
  if (drop) {
    log::get("quorvanel::storage")->info("init_vec: stored dims != {}, dropping vec0 + clearing embeddings", dims());
    db.execute("DROP TABLE IF EXISTS vec_memories");
    db.execute("UPDATE memories SET embedding = NULL, embedding_model = NULL, embedding_dims = NULL");
  }
  db.execute(fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS vec_memories USING vec0(embedding float[{}])", dims()));
}

void Store::drop_orphan_vectors() const {
  // A rowid of `memories` can be handed out again once its row is gone, so a vector row
  // left behind would describe the next memory saved under that rowid. Only memories
  // that have an embedding may own a vector row (the back-fill writes the blob first).
  if (!shared_->vec_loaded) return;
  if (!vec_enabled() && !table_exists(pool(), "vec_memories")) return;
  pool().execute(
      "DELETE FROM vec_memories WHERE rowid NOT IN (SELECT rowid FROM memories WHERE embedding IS NOT NULL)");
}

void Store::shutdown() {
  try {
    pool().execute("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const Error&) {
  }
  pool().close();
}

sqlite::Pool& Store::pool() const { return *shared_->pool; }
std::shared_ptr<sqlite::Pool> Store::pool_handle() const { return shared_->pool; }
const embed::EmbedderHandle& Store::embedder() const { return shared_->embedder; }
const knowledge_graph::KnowledgeGraph& Store::kg() const { return shared_->kg; }
std::atomic<bool>& Store::scan_running() const { return shared_->scan_running; }

std::shared_ptr<mcp::TaskManager> Store::tasks() const {
  std::lock_guard lock(shared_->tasks_mu);
  return shared_->tasks;
}
void Store::set_tasks(std::shared_ptr<mcp::TaskManager> tasks) const {
  std::lock_guard lock(shared_->tasks_mu);
  shared_->tasks = std::move(tasks);
}

std::optional<std::string> Store::current_session() const {
  std::lock_guard lock(shared_->session_mu);
  return shared_->current_session;
}
void Store::set_current_session(std::optional<std::string> session_id) const {
  std::lock_guard lock(shared_->session_mu);
  shared_->current_session = std::move(session_id);
}

std::size_t Store::dims() const { return shared_->dims; }
double Store::rrf_k() const { return shared_->rrf_k; }
double Store::half_life_days() const { return shared_->half_life_days; }
bool Store::vec_enabled() const { return shared_->vec_enabled; }
bool Store::vec_extension_loaded() const { return shared_->vec_loaded; }

}  // namespace quorvanel::storage
