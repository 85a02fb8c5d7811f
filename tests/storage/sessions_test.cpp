// Sessions, observations, clear_kg and the git helpers (the real git, in a temporary
// repository).
#include <cstdlib>
#include <fstream>

#include "storage/store_fixture.h"
#include "util/process.h"

namespace quorvanel {
namespace {

using storage::Store;

class SessionsTest : public testing::StoreTest {};

// start_session returns distinct ids of 41 characters: the 5-character "sess_" prefix plus 36
// more. Each new row has NULL data, metadata and ended_at, and a created_at ending in +00:00.
TEST_F(SessionsTest, SessionsAndObservations) {
  Store s = open_plain();
  const std::string a = s.start_session();
  const std::string b = s.start_session();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("sess_"));
  EXPECT_EQ(a.size(), 41u);
  EXPECT_EQ(count(s,
                  "SELECT COUNT(*) FROM sessions WHERE data IS NULL AND metadata IS NULL AND ended_at IS NULL AND "
                  "created_at LIKE '%+00:00'"),
            2);

  // Without a session, session_id is stored as NULL. An empty content string is still accepted, as
  // o2 shows.
  const std::string o1 = s.log_observation("what is wal", "memory_search", std::nullopt);
  const std::string o2 = s.log_observation("", "memory_save", a);
  EXPECT_TRUE(o1.starts_with("obs_"));
  EXPECT_EQ(count(s,
                  "SELECT COUNT(*) FROM observations WHERE id = ?1 AND session_id IS NULL AND "
                  "content = 'what is wal' AND tool_name = 'memory_search'",
                  {o1}),
            1);
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM observations WHERE id = ?1 AND session_id = ?2", {o2, a}), 1);

  // With the table gone, start_session surfaces the database failure as an Error instead of
  // returning an id.
  s.pool().execute("DROP TABLE sessions");
  EXPECT_THROW(s.start_session(), Error);
}

// clear_kg deletes, from both kg_triples and kg_scan_cache, the rows whose project and branch
// equal the arguments. nullopt matches only NULL. For example, project "app" with no branch
// removes app/none but keeps app/main.
TEST_F(SessionsTest, ClearKgMatchesNullAsNull) {
  using Opt = std::optional<std::string>;
  const struct {
    const char* id;
    Opt project, branch;
    std::vector<std::string> left;  // subjects that survive
  } cases[] = {
      {"project, no branch", "app", std::nullopt, {"app/main", "none/none", "other/none", "none/main"}},
      {"project and branch", "app", "main", {"app/none", "none/none", "other/none", "none/main"}},
      {"neither", std::nullopt, std::nullopt, {"app/main", "app/none", "other/none", "none/main"}},
      {"no project, a branch", std::nullopt, "main", {"app/main", "app/none", "none/none", "other/none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::filesystem::remove_all(dir_.path() / "data");
    Store s = open_plain();
    // Each subject spells out its project/branch pair ("none" meaning NULL), so the survivors can
    // be read straight from the names.
    const struct {
      const char* subject;
      Opt project, branch;
    } rows[] = {{"app/main", "app", "main"},
                {"app/none", "app", std::nullopt},
                {"none/none", std::nullopt, std::nullopt},
                {"other/none", "other", std::nullopt},
                {"none/main", std::nullopt, "main"}};
    for (const auto& r : rows) {
      // The same project and branch go into both tables, with the subject reused as file_path, so
      // both surviving lists must come out identical.
      s.add_triple(r.subject, "p", "o", 1.0f, std::nullopt, r.project, r.branch);
      s.pool().execute(
          "INSERT INTO kg_scan_cache (file_path, project, branch, content_hash, file_size, modified_at) "
          "VALUES (?1, ?2, ?3, 'h', 1, 1)",
          {r.subject, r.project, r.branch});
    }
    s.clear_kg(c.project, c.branch);
    auto subjects = s.pool().fetch_all("SELECT subject FROM kg_triples ORDER BY subject", {},
                                       [](const storage::sqlite::Row& r) { return r.get<std::string>(0); });
    auto files = s.pool().fetch_all("SELECT file_path FROM kg_scan_cache ORDER BY file_path", {},
                                    [](const storage::sqlite::Row& r) { return r.get<std::string>(0); });
    auto want = c.left;
    // c.left is written in no particular order, while both queries use ORDER BY, so it is sorted
    // before comparing.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(subjects, want);
    EXPECT_EQ(files, want);
    EXPECT_EQ(s.kg().edge_count(), 5u);  // the in-memory graph keeps everything
  }
}

class GitDetection : public ::testing::Test {
 protected:
  // Runs the real git in cwd, with the given arguments appended after "git".
  void git(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    process::Options o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    // Disables global and system config and fixes the author and committer, so init and commit
    // behave the same on any machine without a user setup.
    o.env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t",
             "GIT_AUTHOR_EMAIL=t@t",        "GIT_COMMITTER_NAME=t",  "GIT_COMMITTER_EMAIL=t@t"};
    const auto r = process::run(o);
    ASSERT_TRUE(r.success()) << r.err;
  }
  testing::TempDir dir_;
};

// Builds a repository with one commit on main and queries it from subfolders. It then detaches
// HEAD and also checks folders outside any work tree.
TEST_F(GitDetection, InsideAndOutsideAWorkTree) {
  if (!process::can_start("git")) GTEST_SKIP() << "git is not installed";
  const auto repo = dir_.path() / "proj";
  std::filesystem::create_directories(repo / "src" / "deep");
  git({"init", "-q", "-b", "main"}, repo);
  dir_.write("proj/src/a.txt", "a");
  git({"add", "."}, repo);
  git({"commit", "-q", "-m", "first"}, repo);

  EXPECT_EQ(storage::detect_git_branch(repo / "src" / "deep"), "main");
  EXPECT_EQ(storage::detect_project_git_root(repo / "src"), repo.string());
  // Inside a repository the project name is the repository root's folder, not the subfolder that
  // was asked about.
  EXPECT_EQ(storage::detect_project_for_scan(repo / "src" / "deep"), "proj");

  git({"checkout", "-q", "--detach"}, repo);
  // A detached HEAD has no branch name, so the result is absent.
  EXPECT_EQ(storage::detect_git_branch(repo), std::nullopt);

  const auto outside = dir_.path() / "plain" / "folder";
  std::filesystem::create_directories(outside);
  EXPECT_EQ(storage::detect_git_branch(outside), std::nullopt);
  EXPECT_EQ(storage::detect_project_git_root(outside), std::nullopt);
  // Outside a repository the project is the path's last folder name.
  EXPECT_EQ(storage::detect_project_for_scan(outside), "folder");
  // Trailing "//./" is normalized away before the last name is taken.
  EXPECT_EQ(storage::detect_project_for_scan(outside.string() + "//./"), "folder");
  // The path need not exist; its last component is used as it stands.
  EXPECT_EQ(storage::detect_project_for_scan(dir_.path() / "missing" / "name"), "name");
  // Paths with no usable last name, such as the root, a trailing "..", or an empty string, give no
  // project.
  EXPECT_EQ(storage::detect_project_for_scan("/"), std::nullopt);
  EXPECT_EQ(storage::detect_project_for_scan(outside / ".."), std::nullopt);
  EXPECT_EQ(storage::detect_project_for_scan(""), std::nullopt);
}

// A stand-in `git` first on the search path: prints bytes that are not UTF-8, or fails.
class FakeGit : public ::testing::Test {
 protected:
  // PATH is saved here because install replaces it for the whole process; TearDown restores it.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  // Writes a shell script named git, makes it owner-executable, and makes its folder the only PATH
  // entry.
  void install(const std::string& script) {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto git = dir_.write("bin/git", "#!/bin/sh\n" + script);
    std::filesystem::permissions(git, std::filesystem::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
  }
  testing::TempDir dir_;
  std::string saved_path_;
};

TEST_F(FakeGit, OutputIsDecodedLossilyAndFailuresGiveAbsent) {
  // The script prints a path containing one byte that is not UTF-8, whatever arguments it gets.
  install("printf '/work/pr\\377oj\\n'\n");
  // The branch is the whole trimmed output; the bad byte becomes a three-byte sequence and every
  // other byte is kept.
  EXPECT_EQ(storage::detect_git_branch(dir_.path()), "/work/pr\xEF\xBF\xBDoj");
  // The project is the last path component of the same decoded output.
  EXPECT_EQ(storage::detect_project_for_scan(dir_.path()), "pr\xEF\xBF\xBDoj");

  // A nonzero exit counts as failure even though a branch name was printed.
  install("echo main; exit 1\n");
  EXPECT_EQ(storage::detect_git_branch(dir_.path()), std::nullopt);
  EXPECT_EQ(storage::detect_project_git_root(dir_.path()), std::nullopt);

  // Whitespace-only output counts as no answer, and the project falls back to the path's own last
  // name.
  install("printf '  \\n'\n");
  EXPECT_EQ(storage::detect_git_branch(dir_.path()), std::nullopt);
  EXPECT_EQ(storage::detect_project_for_scan(dir_.path() / "x"), "x");

  ::setenv("PATH", (dir_.path() / "empty").c_str(), 1);  // no git at all
  // With no git on PATH at all, the results are the same as for a failed run.
  EXPECT_EQ(storage::detect_git_branch(dir_.path()), std::nullopt);
  EXPECT_EQ(storage::detect_project_for_scan(dir_.path() / "y"), "y");
}

}  // namespace
}  // namespace quorvanel
