// The incremental codebase scan and the git history triples, with the real ast-grep and
// git on small trees the tests write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <tuple>

#include "knowledge_graph/ast_grep_fixture.h"
#include "storage/store.h"
#include "support/test_support.h"
#include "util/error.h"
#include "util/process.h"

namespace quorvanel::storage {
namespace {

namespace fs = std::filesystem;
using quorvanel::testing::TempDir;
using quorvanel::testing::kg::LogCapture;
using quorvanel::testing::kg::ScopedCwd;
using quorvanel::testing::kg::ScopedPath;
using ::testing::HasSubstr;

using TripleRow = std::tuple<std::string, std::string, std::string>;

// Each test gets its own data directory, its own source tree and a store opened without
// embeddings. path_ is the first member, so the PATH holding ast-grep is set before the other
// members are built and restored only after the store and directories are destroyed.
class CodebaseScan : public ::testing::Test {
 protected:
  CodebaseScan() {
    config::Config cfg;
    cfg.db_dir = data_.path().string();
    cfg.embedding.backend = config::EmbeddingBackend::None;
    // Our own folder for the sqlite-vec file: parallel tests must not share one.
    for_test_set_vec_dir(data_.path() / "vec");
    // The vec folder is set before Store::open; store_ is optional so the store can be opened in
    // the constructor body after that.
    store_.emplace(Store::open(cfg));
  }

  const Store& store() { return *store_; }

  std::int64_t count(const std::string& sql) {
    return store().pool().fetch_one(sql, {}, [](const sqlite::Row& r) { return r.get<std::int64_t>(0); });
  }
  // A multiset, so a triple stored twice counts twice.
  std::multiset<TripleRow> triples(const std::string& where) {
    const auto rows = store().pool().fetch_all(
        "SELECT subject, predicate, object FROM kg_triples WHERE " + where, {}, [](const sqlite::Row& r) {
          return TripleRow{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)};
        });
    return {rows.begin(), rows.end()};
  }
  std::set<std::string> cached_paths() {
    const auto rows = store().pool().fetch_all("SELECT file_path FROM kg_scan_cache", {},
                                               [](const sqlite::Row& r) { return r.get<std::string>(0); });
    return {rows.begin(), rows.end()};
  }

  // The commit identity and signing setting are passed with -c on every call, so commits work
  // without any user git configuration; a nonzero exit fails the test with git's stderr.
  void git(const std::vector<std::string>& args, const fs::path& cwd) {
    process::Options o;
    o.argv = {
        "git", "-c", "user.name=Ada Lovelace", "-c", "user.email=ada@example.invalid", "-c", "commit.gpgsign=false"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    const auto r = process::run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  ScopedPath path_{quorvanel::testing::kg::path_with_ast_grep()};
  TempDir data_, tree_;
  std::optional<Store> store_;
};

// Two source files give one symbol and one import each, so 2 symbols and 2 relations. They are
// stored as node_ and rel_ triples under project = the tree's folder name and a NULL branch, since
// the tree is not a git repository. The cache then holds one row per relative path.
TEST_F(CodebaseScan, CacheSkipsUnchangedFilesOutsideGitAndRescansTouchedOnes) {
  const fs::path cache = tree_.write("src/cache.rs", "use std::fmt;\npub struct Cache;\n");
  tree_.write("app.py", "import os\nclass Store:\n    pass\n");
  const std::string project = tree_.path().filename().string();

  LogCapture log("quorvanel::storage");
  EXPECT_EQ(store().scan_codebase(tree_.path().string()), std::make_pair(std::size_t{2}, std::size_t{2}));
  EXPECT_THAT(log.text(), HasSubstr("kg_scan: 2 changed, 0 cached (project=Some(\"" + project + "\"), branch=None)"));
  EXPECT_THAT(log.text(), HasSubstr("kg_scan: 2 symbols, 2 relations from \"" + tree_.path().string() + "\""));
  EXPECT_EQ(triples("id LIKE 'node_%'"),
            (std::multiset<TripleRow>{{"Cache", "label", "struct"}, {"Store", "label", "class"}}));
  EXPECT_EQ(triples("id LIKE 'rel_%'"),
            (std::multiset<TripleRow>{{"cache", "imports", "std"}, {"app", "imports", "os"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_triples WHERE project IS '" + project + "' AND branch IS NULL"), 4);
  // The in-memory graph takes every scanned triple, enabled or not.
  EXPECT_EQ(store().kg().edge_count(), 4u);
  EXPECT_EQ(cached_paths(), (std::set<std::string>{"src/cache.rs", "app.py"}));

  // Unchanged: no ast-grep run, nothing new.
  EXPECT_EQ(store().scan_codebase(tree_.path().string()), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_THAT(log.text(), HasSubstr("kg_scan: 0 changed, 2 cached"));

  // Same content, new modification time: scanned again, and the cache keeps one row per
  // file although the branch is NULL.
  fs::last_write_time(cache, fs::last_write_time(cache) + std::chrono::seconds(5));
  EXPECT_EQ(store().scan_codebase(tree_.path().string()), std::make_pair(std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(store().scan_codebase(tree_.path().string()), std::make_pair(std::size_t{0}, std::size_t{0}));
  // The first scan and the time-only rescan each inserted a Cache triple; this content yields
  // Cache2, which is why two rows with subject Cache remain below.
  tree_.write("src/cache.rs", "use std::fmt;\npub struct Cache2;\n");
  EXPECT_EQ(store().scan_codebase(tree_.path().string()).first, 1u);
  EXPECT_EQ(store().scan_codebase(tree_.path().string()).first, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_scan_cache"), 2);
  // Without a branch the triples are not recognised as repeats of earlier ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_triples WHERE subject = 'Cache'"), 2);
}

TEST_F(CodebaseScan, WalkFiltersEntriesBelowTheRoot) {
  // Each of these is expected to be skipped: excluded directory names (build also below src), a
  // dotfile, a file named build, other extensions and an upper-case extension.
  for (const char* skipped : {".github/x.rs", "dist/a.rs", "vendor/b.rs", "node_modules/c.js", "__pycache__/d.py",
                              "target/e.rs", "src/build/f.rs", ".env", "build", "notes.txt", "a.kts", "b.RS"})
    tree_.write(skipped, "struct Skipped;\n");
  tree_.write("src/ok.rs", "struct Ok;\n");
  tree_.write("main.css", "body {}\n");
  // Symlinks to a file and to a directory are not followed, so ok.rs is scanned once.
  fs::create_symlink(tree_.path() / "src/ok.rs", tree_.path() / "link.rs");
  fs::create_directory_symlink(tree_.path() / "src", tree_.path() / "linkdir");
  ScopedCwd cwd(tree_.path());

  // "." is walked although its name starts with a dot.
  EXPECT_EQ(store().scan_codebase("."), std::make_pair(std::size_t{1}, std::size_t{0}));
  // main.css is cached but yields no triple, hence one symbol and no relation.
  EXPECT_EQ(cached_paths(), (std::set<std::string>{"src/ok.rs", "main.css"}));
  EXPECT_EQ(triples("1"), (std::multiset<TripleRow>{{"Ok", "label", "struct"}}));
}

// A tree holding only Markdown and a non-code file falls back to the directory scan. That scan
// produces a file node named after the stem plus one node per heading with its level, linked by
// contains relations.
TEST_F(CodebaseScan, MarkdownOnlyChangesFallBackToTheDirectoryScan) {
  tree_.write("docs/guide.md", "# Guide\n## Install\n");
  tree_.write("docs/tool.rs.txt", "");
  const auto [symbols, relations] = store().scan_codebase(tree_.path().string());
  EXPECT_EQ(symbols, 3u);  // the file node and two headings
  EXPECT_EQ(relations, 2u);
  EXPECT_EQ(triples("id LIKE 'node_%'"),
            (std::multiset<TripleRow>{
                {"file:guide", "label", "file"}, {"Guide", "label", "heading.1"}, {"Install", "label", "heading.2"}}));
  EXPECT_EQ(triples("id LIKE 'rel_%'"),
            (std::multiset<TripleRow>{{"file:guide", "contains", "Guide"}, {"file:guide", "contains", "Install"}}));
}

// With PATH holding only an empty folder, the Go file scans to (0, 0) without error, while a
// Markdown tree, which needs the directory fallback, reports the missing tool.
TEST_F(CodebaseScan, MissingAstGrepFailsOnlyTheDirectoryFallback) {
  TempDir empty;
  ScopedPath no_tools(empty.path().string());
  tree_.write("lib.go", "package lib\nfunc A() {}\n");
  EXPECT_EQ(store().scan_codebase(tree_.path().string()), std::make_pair(std::size_t{0}, std::size_t{0}));

  TempDir md;
  md.write("README.md", "# Title\n");
  try {
    store().scan_codebase(md.path().string());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "ast-grep (sg) not found. Install with: npm install -g @ast-grep/cli");
  }
  // The cache rows were written before the scanner ran, and no triple was.
  EXPECT_EQ(cached_paths(), (std::set<std::string>{"lib.go", "README.md"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_triples"), 0);
}

// Neither an empty root nor a missing folder is read, although the working directory holds a.rs;
// no cache row is written.
TEST_F(CodebaseScan, EmptyOrMissingRootScansNothing) {
  ScopedCwd cwd(tree_.path());
  tree_.write("a.rs", "struct A;\n");
  for (const std::string root : {"", "missing-dir"}) {
    EXPECT_EQ(store().scan_codebase(root), std::make_pair(std::size_t{0}, std::size_t{0})) << root;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_scan_cache"), 0);
}

TEST_F(CodebaseScan, UnreadableFileIsNeitherCachedNorCounted) {
  // root bypasses file permissions, so the file could not be made unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path secret = tree_.write("secret.rs", "struct S;\n");
  fs::permissions(secret, fs::perms::none);
  // An unreadable file is dropped without an error: no count and no cache row.
  EXPECT_EQ(store().scan_codebase(tree_.path().string()), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_TRUE(cached_paths().empty());
}

// Three commits: the first adds three files with a 100-character subject, the second changes
// src/lib.rs with an empty message, and the third only deletes a file.
TEST_F(CodebaseScan, GitHistoryTriplesFromTheWholeRepository) {
  const fs::path repo = tree_.path();
  git({"init", "-q", "-b", "main"}, repo);
  tree_.write("src/lib.rs", "pub struct Lib;\n");
  tree_.write("tests/lib.rs", "fn t() {}\n");
  tree_.write(" spaced.py", "x = 1\n");
  std::string subject;
  for (int i = 0; i < 50; ++i)
    subject +=
        "\xc3\xa9"
        "a";  // 100 characters, 150 bytes
  git({"add", "-A"}, repo);
  git({"commit", "-q", "-m", subject}, repo);
  tree_.write("src/lib.rs", "pub struct Lib2;\n");
  git({"commit", "-q", "-a", "--allow-empty-message", "-m", ""}, repo);
  git({"rm", "-q", "tests/lib.rs"}, repo);
  git({"commit", "-q", "-m", "Remove a test"}, repo);  // deletions only: not listed by --diff-filter=AM

  const std::string project = repo.filename().string();
  // Scanning a subdirectory still reads the history of the whole repository.
  store().scan_codebase((repo / "src").string());

  process::Options o;
  o.argv = {"git", "log", "--format=%H"};
  o.cwd = repo;
  const std::string log_out = process::run(o).out;
  // git log lists newest first, one 40-character hash plus a newline per line, so offsets 0, 41
  // and 82 give the third, second and first commits.
  const std::string third = log_out.substr(0, 40), second = log_out.substr(41, 40), first = log_out.substr(82, 40);
  // Commit nodes are named "commit:" plus the first 8 hash characters.
  const std::string c1 = "commit:" + first.substr(0, 8), c2 = "commit:" + second.substr(0, 8);
  std::string cut;
  // The message triple keeps the first 80 characters of the subject, counted as characters: 40
  // repetitions make 120 bytes, not a cut at 80 bytes.
  for (int i = 0; i < 40; ++i)
    cut +=
        "\xc3\xa9"
        "a";  // 80 characters

  // The second commit has no message triple because its message is empty, and the file "
  // spaced.py" becomes file:spaced.
  EXPECT_EQ(triples("id LIKE 'cg_%'"), (std::multiset<TripleRow>{
                                           {c2, "commit", second},
                                           {c2, "author", "Ada Lovelace"},
                                           {"file:lib", "modified_in", c2},
                                           {c1, "commit", first},
                                           {c1, "message", cut},
                                           {c1, "author", "Ada Lovelace"},
                                           {"file:lib", "modified_in", c1},  // src/lib.rs and tests/lib.rs: one row
                                           {"file:spaced", "modified_in", c1},
                                       }));
  // Every history triple carries the repository's folder name as project and main as branch, even
  // though only a subdirectory was scanned.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_triples WHERE id LIKE 'cg_%' AND (project IS NOT '" + project +
                  "' OR branch IS NOT 'main')"),
            0);
  // The deletion-only commit leaves no triple at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_triples WHERE subject LIKE 'commit:" + third.substr(0, 8) + "'"), 0);

  // A second scan finds the same history and adds nothing: project and branch are known.
  const auto before = count("SELECT COUNT(*) FROM kg_triples");
  store().scan_codebase((repo / "src").string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_triples"), before);
  // In-memory graph: the code triples only, never the history.
  for (const auto& e : store().kg().edges()) EXPECT_NE(e.weight.predicate, "modified_in");
}

// Called directly, scan_git_history takes project and branch as optional strings and writes only
// history triples.
TEST_F(CodebaseScan, GitHistoryOutsideARepositoryOrWithoutGit) {
  // Not a repository: nothing, no error.
  store().scan_git_history(tree_.path().string(), std::string("p"), std::string("b"));
  // A repository without commits: nothing either.
  git({"init", "-q"}, tree_.path());
  store().scan_git_history(tree_.path().string(), std::string("p"), std::string("b"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kg_triples"), 0);

  // No git at all: the history call fails, the scan leaves the history out and succeeds.
  const fs::path ast_grep = quorvanel::testing::kg::ast_grep_dir();
  // PATH now holds only the ast-grep folder, so git cannot be found.
  ScopedPath only_ast_grep(ast_grep.string());
  EXPECT_THROW(store().scan_git_history(tree_.path().string(), std::nullopt, std::nullopt), Error);
  tree_.write("a.rs", "struct A;\n");
  // (1, 0): the struct in a.rs, with no relation and no history.
  EXPECT_EQ(store().scan_codebase(tree_.path().string()), std::make_pair(std::size_t{1}, std::size_t{0}));
}

}  // namespace
}  // namespace quorvanel::storage
