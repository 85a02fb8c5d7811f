// The recent git history of a scanned repository as triples: each commit with its hash,
// subject and author, and the files it added or modified.
#include <fmt/format.h>

#include "knowledge_graph/scanner.h"
#include "storage/store.h"
#include "util/error.h"
#include "util/process.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvanel::storage {

namespace {

// The commit, message and author statements fix their predicate in the SQL; kRelationInsert below
// takes it as parameter ?3, so its later parameters shift by one.
constexpr const char* kCommitInsert =
    "INSERT OR IGNORE INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) VALUES "
    "(?1,?2,'commit',?3,1.0,?4,?5,?6)";
constexpr const char* kMessageInsert =
    "INSERT OR IGNORE INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) VALUES "
    "(?1,?2,'message',?3,1.0,?4,?5,?6)";
constexpr const char* kAuthorInsert =
    "INSERT OR IGNORE INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) VALUES "
    "(?1,?2,'author',?3,1.0,?4,?5,?6)";
constexpr const char* kRelationInsert =
    "INSERT OR IGNORE INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) VALUES "
    "(?1,?2,?3,?4,1.0,?5,?6,?7)";

// A long history takes git a while; only a hung git should reach this.
constexpr std::chrono::minutes kGitDeadline{5};

// The fields of one header line of the log output; the date piece is parsed but not kept.
struct Commit {
  std::string hash;
  std::string subject;
  std::string author;
};

}  // namespace

void Store::scan_git_history(const std::string& repo_root, const std::optional<std::string>& project,
                             const std::optional<std::string>& branch) const {
  const std::string created_at = timeutil::now_rfc3339();

  process::Options o;
  // Each commit starts with a line of "COMMIT" and the hash, subject, author name and author date,
  // all separated by NUL bytes, followed by the names of its files. -100 keeps the last hundred
  // commits, and --diff-filter=AM lists only added or modified files.
  o.argv = {
      "git", "log", "--name-only", "--pretty=format:COMMIT%x00%H%x00%s%x00%an%x00%ai", "-100", "--diff-filter=AM"};
  o.cwd = repo_root;
  o.deadline = kGitDeadline;
  const process::Result r = process::run(o);  // throws when git cannot be started
  // A timeout fails the scan, but a git that runs and exits non-zero ends it quietly with nothing
  // written.
  if (r.timed_out) throw Error(fmt::format("git log was killed after {} minutes", kGitDeadline.count()));
  if (r.exit_code != 0) return;  // not a repository, no commits yet, ...

  // Swallows each insert's failure, so one bad triple neither stops the loop nor fails the caller.
  auto run = [&](const char* sql, const sqlite::Params& params) {
    try {
      pool().execute(sql, params);
    } catch (const std::exception&) {
      // A single lost triple does not fail the scan.
    }
  };
  // The node is "commit:" plus the hash's first eight characters, and every triple of a commit and
  // its files hangs on it.
  auto node_of = [](const Commit& c) { return "commit:" + text::take_chars(c.hash, 8); };
  // The subject is cut to 80 characters, and an empty subject or author writes no triple.
  auto write_commit = [&](const Commit& c) {
    const std::string node = node_of(c);
    run(kCommitInsert, {uuid::new_id("cg_"), node, c.hash, project, branch, created_at});
    if (!c.subject.empty())
      run(kMessageInsert, {uuid::new_id("cg_"), node, text::take_chars(c.subject, 80), project, branch, created_at});
    if (!c.author.empty()) run(kAuthorInsert, {uuid::new_id("cg_"), node, c.author, project, branch, created_at});
  };

  // Made lossy first, so that file names or subjects with invalid UTF-8 cannot fail the parse.
  const std::string out = text::utf8_lossy(r.out);
  Commit current;
  bool seen = false;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    // Past the newline; a last line without "\n" ends at out.size(), and the loop then stops.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // The NUL is part of the match, so a file name that merely starts with "COMMIT" is taken as a
    // file. The previous commit is written only now, so its file triples were already written
    // before its own triples.
    if (line.size() >= 7 && line.starts_with(std::string_view("COMMIT\0", 7))) {
      if (seen && !current.hash.empty()) write_commit(current);
      std::vector<std::string_view> pieces;
      std::size_t from = 0;
      while (true) {
        const auto nul = line.find('\0', from);
        pieces.push_back(line.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
        if (nul == std::string_view::npos) break;
        from = nul + 1;
      }
      // For example "COMMIT\0h\0s\0a\0d" splits into five pieces; a header with fewer than five
      // pieces leaves current unchanged.
      if (pieces.size() > 4) current = {std::string(pieces[1]), std::string(pieces[2]), std::string(pieces[3])};
      seen = true;
      continue;
    }
    // Blank lines separate commits, and lines before the first header belong to no commit.
    if (line.empty() || !seen) continue;
    const std::string file = text::trim(line);
    if (file.empty()) continue;
    run(kRelationInsert, {uuid::new_id("cg_"), "file:" + knowledge_graph::scanner::file_stem(file), "modified_in",
                          node_of(current), project, branch, created_at});
  }
  // The last commit has no following header to write it, so it is written after the loop.
  if (seen && !current.hash.empty()) write_commit(current);
}

}  // namespace quorvanel::storage
