// The whole-directory scan: every node kind of every language with the directory as the
// one ast-grep target, then the headings of the Markdown files below it.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "knowledge_graph/scanner.h"
#include "knowledge_graph/scanner_ast_grep.h"
#include "util/error.h"
#include "util/text.h"

namespace quorvanel::knowledge_graph::scanner {

namespace fs = std::filesystem;

namespace {

using namespace detail;

std::string file_node(std::string_view path) { return "file:" + file_stem(path); }

// utf8_lossy still yields text for a path whose bytes are not valid UTF-8.
std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

// Runs ast-grep for one node kind of one language and appends, for each match, a symbol and a
// "contains" relation from its file. A failed start throws. A timed-out run, unparsable output or
// more than kMaxMatches results is logged and only that kind is skipped.
void scan_definitions(const fs::path& program, const Language& lang, std::string_view kind,
                      const std::vector<std::string>& target, ScanResult& out) {
  const auto log = logger();
  const KindRun run = run_kind(program, kind, lang.name, target);
  if (run.start_error) {
    throw Error(
        std::vector<std::string>{fmt::format("sg run failed for lang={} kind={}", lang.name, kind), *run.start_error});
  }
  // The exit status is not examined (an empty answer is simply empty), but a run that
  // was killed at its deadline left cut-off output.
  if (run.result.timed_out) {
    log->warn("sg: kind='{}' lang='{}' exit={}: {}", kind, lang.name, exit_text(run.result),
              text::trim(text::utf8_lossy(run.result.err)));
    return;
  }
  if (run.output.empty()) return;
  const Parsed parsed = parse_matches(run.output);
  if (!parsed.ok()) {
    log->warn("sg: JSON parse error for {}/{}: {}", lang.name, kind, parsed.error);
    return;
  }
  if (parsed.array.size() > kMaxMatches) {
    log->warn("sg: kind='{}' lang='{}' returned {} items, skipping", kind, lang.name, parsed.array.size());
    return;
  }
  const std::string symbol_kind = kind_to_symbol_kind(kind);
  for (const auto& match : parsed.array) {
    std::string file = match_file(match);
    const std::string text = match_text(match);
    if (file.empty() || text.empty()) continue;
    const std::string name = extract_name(text);
    const std::string stem = file_stem(file);
    // With file stem S and extracted name N, the id is "S::N", or plain N when N equals S.
    std::string id = name == stem ? name : fmt::format("{}::{}", stem, name);
    const auto start_line = match_start_line(match);
    const std::uint64_t line = start_line ? *start_line + 1 : 1;
    out.relations.push_back({file_node(file), id, "contains"});
    out.symbols.push_back({std::move(id), symbol_kind, std::move(file), line});
  }
}

// Unlike definitions, every failure here (start error, unsuccessful exit, bad JSON) drops the kind
// without a log line, and no match limit applies.
void scan_imports(const fs::path& program, const Language& lang, std::string_view kind,
                  const std::vector<std::string>& target, ScanResult& out) {
  const KindRun run = run_kind(program, kind, lang.name, target);
  if (run.start_error || !run.result.success() || run.output.empty()) return;
  const Parsed parsed = parse_matches(run.output);
  if (!parsed.ok()) return;
  for (const auto& match : parsed.array) {
    const std::string file = match_file(match);
    const std::string text = match_text(match);
    if (file.empty() || text.empty()) continue;
    std::string target_name = extract_import_target(text, lang.name);
    if (target_name.empty()) continue;
    Relation rel{file_node(file), std::move(target_name), "imports"};
    // Duplicates are found by a linear search over all relations gathered so far, definition
    // relations included, so the cost grows with the result.
    if (std::find(out.relations.begin(), out.relations.end(), rel) != out.relations.end()) continue;
    out.relations.push_back(std::move(rel));
  }
}

// Identity of a directory after following links, so that a link cycle (or two links to
// one place) does not make the walk visit it again.
std::optional<std::pair<dev_t, ino_t>> directory_identity(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory yields the target's device and inode;
  // anything that is not a directory gives nullopt.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

bool skipped_directory(const std::string& name) {
  // Hidden directories and those named target or node_modules are not descended into; an empty
  // name is never skipped.
  return !name.empty() && (name.front() == '.' || name == "target" || name == "node_modules");
}

std::vector<fs::path> markdown_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::set<std::pair<dev_t, ino_t>> visited;
  const auto root_id = directory_identity(root);
  // A root that is missing or not a directory yields no files.
  if (!root_id) return found;
  visited.insert(*root_id);
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // An iteration error ends the listing of that one directory; files already found are kept.
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      std::error_code sec;
      // is_directory follows links, so linked directories are walked too, with the visited set
      // stopping cycles and repeat visits.
      if (fs::is_directory(p, sec)) {
        if (skipped_directory(text::utf8_lossy(p.filename().string()))) continue;
        const auto id = directory_identity(p);
        if (id && visited.insert(*id).second) stack.push_back(p);
        continue;
      }
      const auto ext = file_extension(p.string());
      if (ext && (*ext == "md" || *ext == "mdx")) found.push_back(p);
    }
  }
  // Sorting makes the result independent of stack order and directory listing order.
  std::sort(found.begin(), found.end());
  return found;
}

// The whole file as text; empty when it cannot be read or is not UTF-8.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a stream error empties the result; reaching the end of the file is the normal stop.
  if (in.bad()) return {};
  std::string s = std::move(ss).str();
  return text::is_valid_utf8(s) ? s : std::string();
}

void scan_markdown(const fs::path& file, ScanResult& out) {
  const std::string path = path_text(file);
  const std::string node = file_node(path);
  out.symbols.push_back({node, "file", path, 1});
  const std::string content = read_text(file);
  std::size_t start = 0;
  std::uint64_t number = 0;
  // Lines are split on '\n' and counted from 1. A last line without a newline is still read.
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = text::trim(std::string_view(content).substr(start, end - start));
    start = end + 1;
    ++number;
    // The count of leading '#' characters: "## Setup" gives 2 and kind heading.2. A line of only
    // hashes gives its full length, so its heading is empty and skipped. No space is needed after
    // the hashes, so "#tag" is a level-1 heading "tag".
    const std::size_t hashes = std::min(line.find_first_not_of('#'), line.size());
    // No hashes, or seven or more, is not a heading.
    if (hashes < 1 || hashes > 6) continue;
    std::string heading = text::trim(std::string_view(line).substr(hashes));
    if (heading.empty()) continue;
    out.symbols.push_back({heading, fmt::format("heading.{}", hashes), path, number});
    out.relations.push_back({node, std::move(heading), "contains"});
  }
}

}  // namespace

// Throws with the install hint when ast-grep is absent. Otherwise every definition kind and then
// every import kind of each language runs over the one directory target, and finally the Markdown
// files are read. An Error from scan_definitions propagates and discards everything gathered.
ScanResult scan_directory_inner(const fs::path& dir) {
  const auto program = find_ast_grep();
  if (!program) throw Error(fmt::format("ast-grep (sg) not found. Install with: {}", kInstallHint));

  ScanResult out;
  const std::vector<std::string> target{dir.string()};
  for (const auto& lang : languages()) {
    for (const auto kind : lang.definition_kinds) scan_definitions(*program, lang, kind, target, out);
    for (const auto kind : lang.import_kinds) scan_imports(*program, lang, kind, target, out);
  }

  std::error_code ec;
  // A target that is a regular file still gets the ast-grep pass but no Markdown walk.
  if (fs::is_directory(dir, ec)) {
    for (const auto& file : markdown_files(dir)) scan_markdown(file, out);
  }
  return out;
}

}  // namespace quorvanel::knowledge_graph::scanner
