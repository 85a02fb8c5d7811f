// The memory commands end to end: the built binary with a fresh HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "storage/sqlite/connection.h"
#include "support/test_support.h"

namespace quorvanel {
namespace {

using testing::run_binary;

// Each test gets a fresh HOME, a TMPDIR inside tmp_ and the embedding backend set to none, so no
// model is loaded unless a test overrides it.
class MemoryCommands : public ::testing::Test {
 protected:
  MemoryCommands() {
    std::filesystem::create_directories(tmp_.path() / "t");
    env_ = {"HOME=" + home_.path().string(), "TMPDIR=" + (tmp_.path() / "t").string(),
            "QUORVANEL__EMBEDDING__BACKEND=none"};
  }
  // Extra entries go after the defaults; the remote-backend test relies on that later entry
  // winning. The working directory is the home folder.
  process::Result run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return run_binary(args, env, home_.path());
  }
  // Runs and expects success; returns standard output.
  std::string ok(const std::vector<std::string>& args) const {
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.err;
    return r.out;
  }
  std::filesystem::path db() const { return home_.path() / ".quorvanel" / "memory.db"; }
  // Opens memory.db without creating it, so call this only after a command has made the database;
  // returns the first column of the first row.
  std::int64_t sql_count(const std::string& sql) const {
    storage::sqlite::ConnectOptions o;
    o.path = db();
    o.create_if_missing = false;
    auto c = storage::sqlite::Connection::open(o);
    auto st = c.prepare(sql);
    st.step();
    return st.get<std::int64_t>(0);
  }
  // Pulls the mem_ id (36 hex digits and dashes) out of a line; with no match the expectation
  // fails and an empty string comes back.
  static std::string id_from(const std::string& saved_line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(saved_line, m, std::regex("mem_[0-9a-f-]{36}"))) << saved_line;
    return m.str();
  }

  testing::TempDir home_;
  testing::TempDir tmp_;
  std::vector<std::string> env_;
};

TEST_F(MemoryCommands, FreshHomeThroughEveryCommand) {
  // Read commands run on a fresh HOME before init and report zero or nothing instead of failing.
  EXPECT_EQ(ok({"stats"}), "Memories: 0\n");
  EXPECT_EQ(ok({"list"}), "No memories.\n");
  EXPECT_EQ(ok({"search", "anything"}), "No memories found.\n");
  EXPECT_EQ(ok({"init"}), "Database initialized.\n");
  EXPECT_TRUE(std::filesystem::exists(db()));
  EXPECT_EQ(ok({"doctor"}), "Database: " + db().string() + "\n");

  const std::string saved = ok({"save", "Redis is a cache", "--type", "fact"});
  EXPECT_TRUE(std::regex_match(saved, std::regex("Saved memory: mem_[0-9a-f-]{36}\n"))) << saved;
  const std::string id = id_from(saved);
  // The same content and type again: the same id.
  EXPECT_EQ(ok({"save", "Redis is a cache", "--type", "fact"}), saved);
  const std::string plain = id_from(ok({"save", "what is WAL mode"}));

  // Punctuation in the query does not stop the full-text match; an untyped memory prints as [-],
  // and each full-text hit here scores 0.50.
  EXPECT_EQ(ok({"search", "what is WAL?"}), "[-] what is WAL mode (score=0.50)  id=" + plain + "\n");
  EXPECT_EQ(ok({"search", "cache", "--type", "fact"}), "[fact] Redis is a cache (score=0.50)  id=" + id + "\n");
  EXPECT_EQ(ok({"search", "cache", "--type", "other"}), "No memories found.\n");
  const std::string listed = ok({"list"});
  EXPECT_NE(listed.find("[fact] Redis is a cache  id=" + id + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("[-] what is WAL mode  id=" + plain + "\n"), std::string::npos) << listed;
  // With --limit 1 the only newline is the last character, so exactly one line is printed.
  EXPECT_EQ(ok({"list", "--limit", "1"}).find('\n'), ok({"list", "--limit", "1"}).size() - 1);
  EXPECT_EQ(ok({"stats"}), "Memories: 2\n");

  // The triples of a save are written before the process ends.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM kg_triples WHERE subject='Redis' AND predicate='is_a' AND "
                      "object='cache' AND source_memory_id='" +
                      id + "'"),
            1);

  EXPECT_EQ(ok({"forget", id}), "Deleted.\n");
  // Forgetting an unknown id still prints Deleted. and exits 0.
  EXPECT_EQ(ok({"forget", "mem_unknown"}), "Deleted.\n");
  EXPECT_EQ(ok({"search", "cache"}), "No memories found.\n");
  // The repeated save added no row, so the two memories less the forgotten one leave 1.
  EXPECT_EQ(ok({"stats"}), "Memories: 1\n");
}

// Without --force, wipe only prints a hint and keeps the row. With it, memories and memories_fts
// empty out, yet the triple extracted from the save stays in kg_triples.
TEST_F(MemoryCommands, WipeNeedsForceAndKeepsTriples) {
  ok({"save", "Parser uses recursion"});
  EXPECT_EQ(ok({"wipe"}), "Use --force to confirm.\n");
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(ok({"wipe", "--force"}), "All memories deleted.\n");
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories_fts"), 0);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM kg_triples"), 1);
  EXPECT_EQ(ok({"list"}), "No memories.\n");
}

TEST_F(MemoryCommands, TagsAndFilesAreSplitAtCommas) {
  // Splitting trims blanks but keeps empty pieces: "a,,b " becomes ["a","","b"] and " x.rs , y.rs"
  // becomes ["x.rs","y.rs"]; without --type the type is stored as NULL.
  ok({"save", "tagged", "--tags", "a,,b ", "--files", " x.rs , y.rs", "--project", "proj"});
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories WHERE tags = '[\"a\",\"\",\"b\"]' AND "
                      "files = '[\"x.rs\",\"y.rs\"]' AND project = 'proj' AND type IS NULL"),
            1);
}

TEST_F(MemoryCommands, FailuresAreReportedWithStatusOne) {
  // The data directory is a regular file.
  testing::TempDir other;
  const auto file = other.write("file", "x");
  // QUORVANEL__DB_DIR names a regular file, so preparing the data directory fails with the OS
  // error and stdout stays empty.
  const auto r = run({"stats"}, {"QUORVANEL__DB_DIR=" + file.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: Not a directory (os error 20)"), std::string::npos) << r.err;
}

TEST_F(MemoryCommands, EmbedderThatFailsToLoadLeavesFullText) {
  ok({"save", "full text still answers"});
  // The remote backend fails to load; search warns on stderr but still answers from full text with
  // status 0.
  const auto r = run({"search", "answers"}, {"QUORVANEL__EMBEDDING__BACKEND=remote"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Loading embedding model (backend=Remote)...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: embedding model failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("full text still answers (score=0.50)"), std::string::npos) << r.out;
  // Backend none prints no loading lines.
  EXPECT_EQ(run({"stats"}).err.find("Loading embedding model"), std::string::npos);
}

TEST_F(MemoryCommands, TemporaryFolderOfOthersLeavesVectorsOff) {
  const auto shared = tmp_.path() / "t" / "quorvanel";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  // The quorvanel folder under TMPDIR is world-writable (mode 0777), and the binary declines to
  // write the extension there. It warns and still stores the memory.
  const auto r = run({"save", "still saved"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("failed to write sqlite-vec extension: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(shared / QUORVANEL_SQLITE_VEC_FILE_NAME));
  EXPECT_EQ(ok({"stats"}), "Memories: 1\n");
}

TEST_F(MemoryCommands, SeedIsIdempotent) {
  // Row 1's content saved without a type does not count as the rule.
  ok({"save", "Think Before Coding: State assumptions, surface tradeoffs"});
  const std::string first = ok({"seed"});
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = first.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(first.substr(at, nl - at));
  // Eleven NEW lines plus the Done line. Previews keep at most 60 bytes of content, so the 57-byte
  // first rule shows whole while the third is cut.
  ASSERT_EQ(lines.size(), 12u) << first;
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(lines[i].starts_with("  NEW  ")) << lines[i];
  EXPECT_EQ(lines[0], "  NEW  Think Before Coding: State assumptions, surface tradeoffs");     // 57 bytes: whole
  EXPECT_EQ(lines[2], "  NEW  Surgical Changes: Minimal edits, preserve existing code styl");  // cut at 60
  EXPECT_EQ(lines[2].size(), 7u + 60u);
  EXPECT_EQ(lines[11], "Done: 11 new, 0 skipped.");
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories WHERE type = 'rule'"), 11);
  // Two rows start with this text: the untyped save above and the seeded rule.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories WHERE content LIKE 'Think Before Coding%'"), 2);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories WHERE type = 'rule' AND "
                      "content = 'Think Before Coding: State assumptions, surface tradeoffs' AND "
                      "tags = '[\"quintvale\",\"coding\"]'"),
            1);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM memories WHERE type = 'rule' AND content LIKE 'Validation: After code "
                      "change: % -> % -> build'"),
            1);

  // A second seed finds all eleven rules already stored and prints SKIP for each.
  const std::string second = ok({"seed"});
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 12);
  EXPECT_NE(second.find("  SKIP Think Before Coding: State assumptions, surface tradeoffs\n"), std::string::npos);
  EXPECT_EQ(second.find("NEW"), std::string::npos);
  EXPECT_TRUE(second.ends_with("Done: 0 new, 11 skipped.\n")) << second;

  // Forget one rule: the next seed stores just that one again.
  const std::string listed = ok({"search", "Simplicity", "--type", "rule"});
  // The 40 characters after id= are the whole id: mem_ plus 36.
  ok({"forget", listed.substr(listed.find("id=") + 3, 40)});
  const std::string third = ok({"seed"});
  EXPECT_NE(third.find("  NEW  Simplicity First: Minimum code, no speculative features\n"), std::string::npos);
  EXPECT_TRUE(third.ends_with("Done: 1 new, 10 skipped.\n")) << third;
}

}  // namespace
}  // namespace quorvanel
