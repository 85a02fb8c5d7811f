// Opening the store: schema creation and upgrade, the vector table's life, the
// sqlite-vec file, and failures of the open.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "storage/store_fixture.h"
#include "storage/vec_extension.h"

namespace quorvanel {
namespace {

using storage::Store;
using testing::FakeEmbedder;
using testing::LogCapture;

// Adds to testing::StoreTest two readers of the schema and a way to write a database file before
// the store first opens it.
class SchemaTest : public testing::StoreTest {
 protected:
  // Gives one string per sqlite_master object, as "type name sql", sorted by name. Two snapshots
  // compare equal only if the same objects exist with identical stored SQL. COALESCE keeps a NULL
  // sql column from turning the whole concatenation into NULL.
  std::vector<std::string> master(const Store& s) const {
    return s.pool().fetch_all("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name",
                              {}, [](const storage::sqlite::Row& r) { return r.get<std::string>(0); });
  }
  std::vector<std::string> columns(const Store& s, const std::string& table) const {
    return s.pool().fetch_all("SELECT name FROM pragma_table_info(?1)", {table},
                              [](const storage::sqlite::Row& r) { return r.get<std::string>(0); });
  }
  // Tests that seed an older database depend on this exact path, because the store must later open
  // the same file.
  std::filesystem::path db_file() const { return dir_.path() / "data" / "memory.db"; }

  // A database as an older version left it, created with the sqlite3 library directly.
  void write_old_database(const std::vector<std::string>& statements) const {
    // The parent directory has to exist first, because sqlite3 creates the database file but not
    // missing folders.
    std::filesystem::create_directories(db_file().parent_path());
    storage::sqlite::ConnectOptions o;
    o.path = db_file();
    auto c = storage::sqlite::Connection::open(o);
    // Runs the statements in the given order, so each CREATE TABLE precedes the INSERTs that fill
    // it.
    for (const auto& sql : statements) c.execute(sql);
  }
};

// A first open must create every table, index and trigger listed below, and a second open over the
// same file must leave sqlite_master byte-for-byte identical.
TEST_F(SchemaTest, FreshDatabaseHasEveryObjectAndReopeningChangesNothing) {
  std::vector<std::string> first;
  {
    // Scoped so that the first Store is destroyed before the reopen further down.
    Store s = open_plain();
    first = master(s);
  }
  for (const char* name :
       {"_schema_version", "memories", "memories_fts", "sessions", "observations", "kg_triples", "kg_scan_cache",
        "idx_memories_embed_null", "idx_memories_type", "idx_memories_created_at", "idx_memories_content_type",
        "memories_fts_ai", "memories_fts_au", "idx_kg_triples_subject", "idx_kg_triples_object",
        "idx_kg_triples_predicate", "idx_kg_triples_memory", "idx_kg_triples_project", "idx_kg_triples_spo"}) {
    bool found = false;
    // The blank on each side stops a name from matching only as the prefix of a longer one, such
    // as memories inside memories_fts.
    for (const auto& row : first) found |= row.find(std::string(" ") + name + " ") != std::string::npos;
    EXPECT_TRUE(found) << name;
  }
  // Backend none: no vector table.
  for (const auto& row : first) EXPECT_EQ(row.find("vec_memories"), std::string::npos) << row;
  // The scan cache keeps its stored layout, blanks and all.
  bool layout = false;
  // sqlite_master keeps CREATE text exactly as it was executed. The match therefore fixes the
  // whitespace: 16 blanks before file_path, 17 between its comma and project, and 12 between
  // "branch)" and the closing parenthesis. Reindenting that statement in the schema source breaks
  // this check.
  for (const auto& row : first)
    layout |= row.find("kg_scan_cache (" + std::string(16, ' ') + "file_path TEXT NOT NULL," + std::string(17, ' ') +
                       "project TEXT,") != std::string::npos &&
              row.find("branch)" + std::string(12, ' ') + ")") != std::string::npos;
  EXPECT_TRUE(layout);

  // The reopen finds a database already at the current version, so whatever it re-runs must not
  // alter any stored SQL text.
  Store again = open_plain();
  EXPECT_EQ(master(again), first);
  // WAL mode is recorded in the database file itself, so a fresh open still reports it.
  EXPECT_EQ(again.pool().fetch_one("PRAGMA journal_mode", {},
                                   [](const storage::sqlite::Row& r) { return r.get<std::string>(0); }),
            "wal");
}

// Builds the older layout of three tables that lack source_file, ended_at and branch, with one row
// in each. The open must add those columns and leave the old rows in place.
TEST_F(SchemaTest, OlderDatabaseGainsTheThreeColumns) {
  write_old_database({
      "CREATE TABLE memories (id TEXT PRIMARY KEY, type TEXT, content TEXT NOT NULL, tags TEXT, files TEXT, "
      "project TEXT, importance INTEGER DEFAULT 3, embedding BLOB, embedding_model TEXT, embedding_dims INTEGER, "
      "created_at TEXT, updated_at TEXT, deleted_at TEXT)",
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, data TEXT, metadata TEXT, created_at TEXT)",
      "CREATE TABLE kg_triples (id TEXT PRIMARY KEY, subject TEXT NOT NULL, predicate TEXT NOT NULL, object TEXT NOT "
      "NULL, confidence REAL DEFAULT 1.0, source_memory_id TEXT, project TEXT, created_at TEXT NOT NULL)",
      "INSERT INTO memories (id, content, created_at) VALUES ('mem_old', 'old words', '2024-01-01T00:00:00+00:00')",
      "INSERT INTO sessions (id) VALUES ('sess_old')",
      "INSERT INTO kg_triples (id, subject, predicate, object, created_at) VALUES ('t', 'a', 'p', 'b', 'x')",
  });
  Store s = open_plain();
  auto has = [](const std::vector<std::string>& cols, const char* c) {
    return std::find(cols.begin(), cols.end(), c) != cols.end();
  };
  EXPECT_TRUE(has(columns(s, "memories"), "source_file"));
  EXPECT_TRUE(has(columns(s, "sessions"), "ended_at"));
  EXPECT_TRUE(has(columns(s, "kg_triples"), "branch"));
  // Each pre-existing row survives the upgrade and reads NULL in its new column, one row per
  // table.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE source_file IS NULL"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM kg_triples WHERE branch IS NULL"), 1);
  // The old row was not in the full-text index; a new save is found at once.
  const std::string id = save(s, "fresh words");
  // A single hit carrying the new id shows that the full-text index is fed for rows saved after
  // the upgrade.
  auto hits = s.search_fts("fresh", std::nullopt, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id);
}

// Two rows with deleted_at NULL share content and type. The upgrade's unique index over (content,
// type) then fails, and the open fails with it.
TEST_F(SchemaTest, OlderDatabaseWithLiveTwinsFailsOnTheUniqueIndex) {
  write_old_database({
      "CREATE TABLE memories (id TEXT PRIMARY KEY, type TEXT, content TEXT NOT NULL, tags TEXT, files TEXT, "
      "project TEXT, importance INTEGER DEFAULT 3, embedding BLOB, embedding_model TEXT, embedding_dims INTEGER, "
      "created_at TEXT, updated_at TEXT, deleted_at TEXT)",
      "INSERT INTO memories (id, type, content) VALUES ('a', 'note', 'same'), ('b', 'note', 'same')",
  });
  try {
    open_plain();
    FAIL() << "open succeeded";
  } catch (const Error& e) {
    // The exact SQLite text is expected, so the store must pass the message through without
    // wrapping or rewording it.
    EXPECT_EQ(e.message(), "UNIQUE constraint failed: memories.content, memories.type");
  }
}

// Uses a regular file as the data directory, then a path beneath that file. Both must end the open
// with the same message.
TEST_F(SchemaTest, DataDirectoryThatIsAFileEndsTheOpen) {
  config::Config c = make_config();
  const auto file = dir_.write("plainfile", "x");
  c.db_dir = file.string();
  // The file itself and a child of it are both rejected the same way, since neither can become a
  // directory.
  for (const auto& dir : {file, file / "below"}) {
    c.db_dir = dir.string();
    try {
      Store::open(c);
      ADD_FAILURE() << "open succeeded for " << dir;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Not a directory (os error 20)") << dir;
    }
  }
}

// A first open with a 4-dim embedder stores one vector. The reopen with backend none must log the
// change and report dims 0 with vectors disabled. It must still load the extension and leave both
// the embedding column and the vec_memories row untouched.
TEST_F(SchemaTest, BackendNoneLogsAndLeavesVectorsAlone) {
  {
    auto embedder = std::make_shared<FakeEmbedder>(4);
    Store s = open_with_vectors(embedder);
    ASSERT_TRUE(s.vec_enabled());
    const std::string id = save(s, "has a vector");
    put_vector(s, id, {1, 0, 0, 0});
  }
  LogCapture log;
  Store s = open_plain();
  EXPECT_TRUE(log.has("info backend=none, dims=0, vec disabled"));
  EXPECT_EQ(s.dims(), 0u);
  EXPECT_FALSE(s.vec_enabled());
  // The extension still loads with vectors off, which keeps the existing vec_memories table
  // queryable for the count below.
  EXPECT_TRUE(s.vec_extension_loaded());
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL"), 1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories"), 1);
}

TEST_F(SchemaTest, VectorTableFollowsTheConfiguredDimensionAndFamily) {
  struct Case {
    const char* id;
    std::vector<std::pair<std::size_t, std::string>> stored;  // (dims, model) of embedded rows
    bool stale_table;                                         // a vec_memories without any stored embedding
    const char* variant;                                      // embedder at the next open
    // The model name in the remote configuration; an empty optional means none is set.
    std::optional<std::string> remote_model;
    // Expected outcome: whether the reopen logs the drop and clears every stored embedding.
    bool dropped;
  };
  // The cases pin these rules. The stored dimension is the most common embedding_dims, so 4,4,8
  // keeps the table and 8,8,4 drops it. Under Model2Vec, model text without the model2vec prefix
  // drops it. Under a remote family, the text must equal the configured model; "unknown" passes
  // when no model is set, and empty text always passes. A vec table with no embeddings behind it
  // is dropped.
  const Case cases[] = {
      {"same dims, model2vec prefix, other model name", {{4, "model2vec:other:4d"}}, false, "Model2Vec", {}, false},
      {"dims changed", {{8, "model2vec:x:8d"}}, false, "Model2Vec", {}, true},
      {"majority dims wins",
       {{4, "model2vec:x"}, {4, "model2vec:x"}, {8, "model2vec:x"}},
       false,
       "Model2Vec",
       {},
       false},
      {"majority dims differs",
       {{8, "model2vec:x"}, {8, "model2vec:x"}, {4, "model2vec:x"}},
       false,
       "Model2Vec",
       {},
       true},
      {"remote vectors under model2vec", {{4, "nomic-embed-text"}}, false, "Model2Vec", {}, true},
      {"remote family keeps its own model", {{4, "nomic-embed-text"}}, false, "Ollama", "nomic-embed-text", false},
      {"remote without model keeps unknown", {{4, "unknown"}}, false, "OpenAI", {}, false},
      {"remote drops another model", {{4, "text-embedding-3-small"}}, false, "OpenAI", "nomic-embed-text", true},
      {"remote drops model2vec vectors", {{4, "model2vec:x:4d"}}, false, "OpenAI", "m", true},
      {"empty model text passes", {{4, ""}}, false, "OpenAI", "m", false},
      {"stale table without vectors", {}, true, "Model2Vec", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case starts from an empty data directory, so no table or row leaks from the case before
    // it.
    std::filesystem::remove_all(dir_.path() / "data");
    {
      Store s = open_plain();
      // Creates a width-4 vec0 table with no stored embeddings; the reopen must still drop it.
      if (c.stale_table) s.pool().execute("CREATE VIRTUAL TABLE vec_memories USING vec0(embedding float[4])");
      int n = 0;
      for (const auto& [dims, model] : c.stored) {
        const std::string id = save(s, "memory " + std::to_string(n++));
        // Writes the columns directly, so each row carries exactly the case's dims and model text.
        // The blob holds dims floats, each 1.0.
        s.pool().execute("UPDATE memories SET embedding=?1, embedding_model=?2, embedding_dims=?3 WHERE id=?4",
                         {storage::f32_vec_to_bytes(std::vector<float>(dims, 1.0f)), model, dims, id});
      }
    }
    // Any variant other than Model2Vec selects the remote backend. The same string is also passed
    // to FakeEmbedder as its family.
    config::Config cfg = make_config(std::string_view(c.variant) == "Model2Vec" ? config::EmbeddingBackend::Model2Vec
                                                                                : config::EmbeddingBackend::Remote,
                                     4);
    cfg.embedding.remote.model = c.remote_model;
    LogCapture log;
    Store s = Store::open(cfg, std::make_shared<FakeEmbedder>(4, c.variant));
    // Every drop reason logs this same line, including the model mismatches where the dims are
    // already 4.
    EXPECT_EQ(log.has("info init_vec: stored dims != 4, dropping vec0 + clearing embeddings"), c.dropped);
    // A drop clears all embeddings; otherwise every stored row keeps its embedding.
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL"),
              c.dropped ? 0 : static_cast<std::int64_t>(c.stored.size()));
    // The table exists with width 4: a 4-float vector fits, a 3-float one does not.
    s.pool().execute("INSERT INTO vec_memories(rowid, embedding) VALUES (999, '[1,0,0,0]')");
    // vec0 rejects a vector whose length differs from the column width. The failure proves the
    // table is width 4, whether it was kept or recreated.
    EXPECT_THROW(s.pool().execute("INSERT INTO vec_memories(rowid, embedding) VALUES (998, '[1,0,0]')"), Error);
  }
}

// A vec_memories row whose memory is gone must be removed at the next open. Otherwise a memory
// that later reuses that rowid would carry the old vector.
TEST_F(SchemaTest, VectorRowsWithoutTheirMemoryAreDroppedAtOpen) {
  auto embedder = std::make_shared<FakeEmbedder>(4);
  std::int64_t gone_rowid;
  {
    Store s = open_with_vectors(embedder);
    const std::string keep = save(s, "keep me");
    const std::string gone = save(s, "gone soon");
    put_vector(s, keep, {1, 0, 0, 0});
    put_vector(s, gone, {0, 1, 0, 0});
    // Recorded before the delete, so the new memory can later be shown to land on the same rowid.
    gone_rowid = rowid_of(s, gone);
    // Deleted without its vector row, as a forget with vectors off or an older version's
    // compaction left it.
    s.pool().execute("DELETE FROM memories_fts WHERE rowid = ?1", {gone_rowid});
    s.pool().execute("DELETE FROM memories WHERE id = ?1", {gone});
    EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories"), 2);
  }
  Store s = open_with_vectors(embedder);
  // Only the orphan goes; the kept memory's vector row stays.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories"), 1);
  // The next memory takes the freed rowid and must not inherit the old vector.
  const std::string next = save(s, "takes the rowid");
  // The freed rowid is expected back. gone was saved last, so after its delete the next rowid
  // handed out equals its own.
  EXPECT_EQ(rowid_of(s, next), gone_rowid);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM vec_memories WHERE rowid = ?1", {gone_rowid}), 0);
}

// Three triples over the two nodes a and b, one of them the self-loop a-p-a. With the graph
// disabled, none of them are loaded.
TEST_F(SchemaTest, KnowledgeGraphLoadsOnlyWhenEnabled) {
  {
    Store s = open_plain();
    s.pool().execute(
        "INSERT INTO kg_triples (id,subject,predicate,object,confidence,created_at) VALUES "
        "('1','a','p','b',1.0,'t'), ('2','b','q','a',1.0,'t'), ('3','a','p','a',0.5,'t')");
    EXPECT_FALSE(s.kg().enabled());
    EXPECT_EQ(s.kg().edge_count(), 0u);
  }
  config::Config cfg = make_config();
  cfg.knowledge_graph.enabled = true;
  LogCapture log("quorvanel::knowledge_graph");
  Store s = Store::open(cfg);
  EXPECT_TRUE(s.kg().enabled());
  // The nodes are the distinct subjects and objects (a, b), and each triple counts as an edge,
  // giving 2 nodes and 3 edges.
  EXPECT_TRUE(log.has("info kg: built graph (2 nodes, 3 edges)"));

  // A NULL confidence cannot be read as a triple: the open fails.
  s.pool().execute(
      "INSERT INTO kg_triples (id,subject,predicate,object,confidence,created_at) VALUES "
      "('4','x','p','y',NULL,'t')");
  // The graph is built during open, so one unreadable row makes Store::open throw instead of the
  // row being skipped.
  EXPECT_THROW(Store::open(cfg), Error);
}

// A vec folder writable by everyone is refused. The store logs a single warning and carries on
// with vectors off and the extension not loaded.
TEST_F(SchemaTest, UnusableTemporaryFolderLeavesVectorsOff) {
  const auto folder = dir_.path() / "open-folder";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  // Points the extension install at this folder instead of its usual location.
  storage::for_test_set_vec_dir(folder);
  LogCapture log;
  auto embedder = std::make_shared<FakeEmbedder>(4);
  Store s = open_with_vectors(embedder);
  EXPECT_FALSE(s.vec_enabled());
  EXPECT_FALSE(s.vec_extension_loaded());
  // Counting the warning makes a repeat of it, for example one per connection, fail the test.
  EXPECT_EQ(log.count_containing("warning failed to write sqlite-vec extension: "), 1u);
  // Full text still works; forget does not touch a vector table.
  const std::string id = save(s, "still searchable");
  // The combined search still answers from full text alone.
  EXPECT_EQ(s.search("searchable", 5, std::nullopt).size(), 1u);
  s.forget(id);
  // The memory row is really gone, so forget finished without any vector step.
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM memories"), 0);
}

// Calls install_vec_extension directly. It must create a private folder and write the given bytes.
// It rewrites the file only when the contents differ, and replaces a planted symlink instead of
// following it. It must refuse group- or other-writable folders, symlinked folders, and
// non-directories.
TEST(VecExtension, OnlyOurOwnFolderAndOurOwnImage) {
  testing::TempDir dir;
  // Arbitrary bytes: only equality with the installed file is checked.
  const std::vector<unsigned char> image = {'i', 'm', 'g', 0, 1, 2};
  const std::span<const unsigned char> bytes(image);

  // A new folder is made private and receives the image.
  const auto fresh = dir.path() / "a" / "quorvanel";
  const auto file = storage::install_vec_extension(fresh, bytes, "vec0.so");
  EXPECT_EQ(file, fresh / "vec0.so");
  EXPECT_EQ(testing::read_file(file), std::string(image.begin(), image.end()));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A newly created folder must end up owner-only, with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An identical file is left alone (same inode), a different one replaced by rename.
  ::stat(file.c_str(), &st);
  // The inode separates "left alone" from "replaced", because a rename puts a different inode at
  // the same path.
  const ino_t first_inode = st.st_ino;
  storage::install_vec_extension(fresh, bytes, "vec0.so");
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_ino, first_inode);
  { std::ofstream(file, std::ios::binary) << "tampered"; }
  storage::install_vec_extension(fresh, bytes, "vec0.so");
  EXPECT_EQ(testing::read_file(file), std::string(image.begin(), image.end()));
  ::stat(file.c_str(), &st);
  // A new inode shows the file was replaced by rename, not rewritten in place.
  EXPECT_NE(st.st_ino, first_inode);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fresh), std::filesystem::directory_iterator()), 1);

  // A file planted as a symbolic link is replaced by a real file, not written through.
  const auto elsewhere = dir.write("elsewhere", "other");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(elsewhere, file);
  storage::install_vec_extension(fresh, bytes, "vec0.so");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  // The link target still holds its own text, so nothing was written through the link.
  EXPECT_EQ(testing::read_file(elsewhere), "other");

  // Three folders to refuse, each paired with a phrase its error message must contain.
  const auto open_folder = dir.path() / "open";
  std::filesystem::create_directories(open_folder);
  ::chmod(open_folder.c_str(), 0770);
  const auto real = dir.path() / "real";
  std::filesystem::create_directories(real);
  ::chmod(real.c_str(), 0700);
  const auto link = dir.path() / "link";
  // The link points at a real owner-only folder, so the only thing wrong with it is that it is a
  // link.
  std::filesystem::create_directory_symlink(real, link);
  const auto not_dir = dir.write("plain", "x");
  const struct {
    std::filesystem::path folder;
    const char* reason;
  } refused[] = {
      {open_folder, "is writable by group or others"},
      {link, "is a symbolic link"},
      {not_dir, "is not a directory"},
  };
  for (const auto& r : refused) {
    try {
      storage::install_vec_extension(r.folder, bytes, "vec0.so");
      ADD_FAILURE() << r.folder << " accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(r.reason), std::string::npos) << e.message();
    }
    // Checked on every iteration, so no refused install may leave a file in the link's target.
    EXPECT_FALSE(std::filesystem::exists(real / "vec0.so"));
  }
}

// Run as root, the folder is handed to another uid while keeping mode 0700, and only its ownership
// should cause the refusal.
TEST(VecExtension, FolderOfAnotherUserIsRefused) {
  if (::geteuid() == 0) {
    // As root we can hand a folder to another user.
    testing::TempDir dir;
    const auto folder = dir.path() / "theirs";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    try {
      // embedded_vec_image supplies the same bytes the store itself would install.
      storage::install_vec_extension(folder, storage::embedded_vec_image(), "vec0.so");
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("is owned by another user"), std::string::npos) << e.message();
    }
  } else {
    // Without root, "/" is a folder of another user that we cannot write anyway.
    EXPECT_THROW(storage::install_vec_extension("/", storage::embedded_vec_image(), "vec0.so"), Error);
  }
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

class StoreStateTest : public testing::StoreTest {};

// Copies of a Store share the current session, the scan flag and the pool. Shutdown checkpoints
// the WAL and closes the pool for every copy.
TEST_F(StoreStateTest, CopiesShareStateAndShutdownClosesThePool) {
  storage::Store a = open_plain();
  // b is a copy made before any change, so whatever a sets later must show through b.
  const storage::Store b = a;
  EXPECT_FALSE(b.current_session());
  a.set_current_session("sess_1");
  EXPECT_EQ(b.current_session(), "sess_1");
  EXPECT_FALSE(b.scan_running());
  // scan_running hands back a reference to the shared flag, so assigning through a is seen by b.
  a.scan_running() = true;
  EXPECT_TRUE(b.scan_running());
  EXPECT_FALSE(b.tasks());
  EXPECT_EQ(a.db_path(), b.db_path());
  EXPECT_EQ(a.rrf_k(), 60.0);
  EXPECT_EQ(a.half_life_days(), 90.0);

  save(a, "written before shutdown");
  const auto wal = dir_.path() / "data" / "memory.db-wal";
  // Before shutdown the save sits in the WAL file, not yet in memory.db.
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
  a.shutdown();
  // Checkpointed: the log is cut to nothing (or removed with the last connection).
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  // The pool is shared, so shutting down a closes b's pool too, and b's queries then throw.
  EXPECT_TRUE(b.pool().is_closed());
  EXPECT_THROW(b.list(std::nullopt, 10, 0), Error);
  // The data is in the main file: a new open finds it.
  EXPECT_EQ(open_plain().list(std::nullopt, 10, 0).size(), 1u);
}

}  // namespace
}  // namespace quorvanel
