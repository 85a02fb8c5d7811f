// The incremental codebase scan: walk the tree, skip files whose content, size and
// modification time match the scan cache of this project and branch, hand the rest to
// the ast-grep scanner, and store what it finds as triples; then the git history.
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "knowledge_graph/scanner.h"
#include "storage/store.h"
#include "util/error.h"
#include "util/log.h"
#include "util/process.h"
#include "util/siphash.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvanel::storage {

namespace fs = std::filesystem;
namespace scanner = knowledge_graph::scanner;

namespace {

// The file types the scan hashes and caches; some (css, json, md, ...) have no
// scanner language and only reach ast-grep through the directory fallback.
constexpr std::array<std::string_view, 29> kScanExtensions{
    "rs",    "py", "js",    "ts",  "tsx",  "jsx",  "go",   "java", "c",   "cpp", "h",   "hpp", "cs",   "rb",    "php",
    "swift", "kt", "scala", "css", "html", "json", "toml", "yaml", "yml", "md",  "sql", "sh",  "bash", "proto",
};

constexpr const char* kCacheLookup =
    "SELECT content_hash, file_size, modified_at FROM kg_scan_cache                  WHERE file_path = ?1 AND "
    "project IS ?2 AND branch IS ?3";
// A NULL project or branch makes the primary key of kg_scan_cache distinct from every
// other row, so INSERT OR REPLACE alone would add a row per change and the lookup would
// keep finding the oldest one. Removing the matching rows first (IS matches NULL)
// keeps one row per file in every case.
constexpr const char* kCacheDelete =
    "DELETE FROM kg_scan_cache WHERE file_path = ?1 AND project IS ?2 AND branch IS ?3";
constexpr const char* kCacheWrite =
    "INSERT OR REPLACE INTO kg_scan_cache                  (file_path, project, branch, content_hash, file_size, "
    "modified_at)                  VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kSymbolInsert =
    "INSERT OR IGNORE INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) VALUES "
    "(?1,?2,'label',?3,1.0,?4,?5,?6)";
constexpr const char* kRelationInsert =
    "INSERT OR IGNORE INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) VALUES "
    "(?1,?2,?3,?4,1.0,?5,?6,?7)";

bool scan_skip_filter(const std::string& name) {
  if (name.empty()) return false;
  return name.front() == '.' || name == "dist" || name == "build" || name == "target" || name == "vendor" ||
         name == "__pycache__" || name == "node_modules";
}

bool has_scan_extension(const fs::path& p) {
  const auto ext = scanner::file_extension(p.string());
  if (!ext) return false;
  for (const auto e : kScanExtensions)
    if (e == *ext) return true;
  return false;
}

// The path below the root, component by component; the whole path when the root is
// not a prefix of it.
std::string relative_path(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (f == file.end() || *f != *r) return text::utf8_lossy(file.string());
  }
  fs::path rest;
  for (; f != file.end(); ++f) rest /= *f;
  return text::utf8_lossy(rest.string());
}

std::int64_t modified_seconds(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return st.st_mtim.tv_sec;
}

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", text::debug_quoted(*v)) : std::string("None");
}

// Regular files below the root in listing order, depth first, without following links
// below the root. Entries that cannot be read are passed over.
template <class Visit>
void walk(const fs::path& dir, Visit& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (scan_skip_filter(text::utf8_lossy(p.filename().string()))) continue;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      walk(p, visit);
    } else if (fs::is_regular_file(st)) {
      visit(p);
    }
  }
}

}  // namespace

std::pair<std::size_t, std::size_t> Store::scan_codebase(const std::string& root_text) const {
  const auto log = log::get("quorvanel::storage");
  const fs::path root(root_text);
  const auto project = detect_project_for_scan(root);
  const auto branch = detect_git_branch(root);

  std::vector<fs::path> changed;
  std::size_t cached = 0;
  auto visit = [&](const fs::path& file) {
    if (!has_scan_extension(file)) return;
    const auto content = read_whole(file);
    if (!content) return;
    const std::string hash = std::to_string(siphash::content_hash(*content));
    const auto size = static_cast<std::int64_t>(content->size());
    const std::int64_t mtime = modified_seconds(file);
    const std::string rel = relative_path(file, root);
    try {
      const auto row = pool().fetch_optional(kCacheLookup, {rel, project, branch}, [](const sqlite::Row& r) {
        return std::make_tuple(r.get<std::string>(0), r.get<std::int64_t>(1), r.get<std::int64_t>(2));
      });
      if (row && *row == std::make_tuple(hash, size, mtime)) {
        ++cached;
        return;
      }
    } catch (const std::exception&) {
      // An unreadable cache row only means the file is scanned again.
    }
    try {
      auto conn = pool().acquire();
      conn->execute(kCacheDelete, {rel, project, branch});
      conn->execute(kCacheWrite, {rel, project, branch, hash, size, mtime});
    } catch (const std::exception&) {
      // Without a cache row the file is simply scanned again next time.
    }
    changed.push_back(file);
  };

  // The root is walked whatever its name (and followed when it is a link); only the
  // entries below it are filtered.
  std::error_code ec;
  if (!root_text.empty()) {
    if (fs::is_directory(root, ec)) {
      walk(root, visit);
    } else if (fs::is_regular_file(root, ec)) {
      visit(root);
    }
  }

  log->info("kg_scan: {} changed, {} cached (project={}, branch={})", changed.size(), cached, debug_optional(project),
            debug_optional(branch));

  scanner::ScanResult found;
  if (!changed.empty()) found = scanner::scan_files(changed);

  const std::string created_at = timeutil::now_rfc3339();
  for (const auto& s : found.symbols) {
    try {
      pool().execute(kSymbolInsert, {uuid::new_id("node_"), s.id, s.kind, project, branch, created_at});
    } catch (const std::exception&) {
    }
  }
  for (const auto& r : found.relations) {
    try {
      pool().execute(kRelationInsert, {uuid::new_id("rel_"), r.from, r.predicate, r.to, project, branch, created_at});
    } catch (const std::exception&) {
    }
  }
  for (const auto& s : found.symbols) kg().add_triple_local(s.id, "label", s.kind, 1.0f, std::nullopt);
  for (const auto& r : found.relations) kg().add_triple_local(r.from, r.predicate, r.to, 1.0f, std::nullopt);

  bool git_startable = false;
  try {
    process::Options o;
    o.argv = {"git", "--version"};
    o.deadline = std::chrono::seconds(30);
    process::run(o);
    git_startable = true;
  } catch (const std::exception&) {
  }
  if (git_startable) {
    if (const auto repo = detect_project_git_root(root)) {
      try {
        scan_git_history(*repo, project, branch);
      } catch (const std::exception& e) {
        log->warn("kg_scan: git history scan failed: {}", to_error(e).message());
      }
    }
  }

  log->info("kg_scan: {} symbols, {} relations from {}", found.symbols.size(), found.relations.size(),
            text::debug_quoted(root_text));
  return {found.symbols.size(), found.relations.size()};
}

}  // namespace quorvanel::storage
