/*
 * Runs ast-grep over a list of files, one process per language and node kind, and gathers
 * definition symbols and import relations into one ScanResult. scan_files sorts paths into
 * language groups, looks up the program once, and then sends each group through scan_definitions
 * for every definition kind and scan_imports for every import kind. Both helpers share run_kind,
 * is_no_match, parse_matches and the match readers in detail. Definition problems are logged and
 * skipped, while import problems are dropped without a word. The run deadline is one process-wide
 * atomic, read afresh by every run and by exit_text.
 */
#include "knowledge_graph/scanner.h"

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "knowledge_graph/scanner_ast_grep.h"
#include "util/error.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvanel::knowledge_graph::scanner {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Generous: a large tree takes ast-grep minutes; only a hung tool should reach it.
std::atomic<long long> g_run_deadline_ms{10 * 60 * 1000};

// Limits the --version probe in find_ast_grep, so a candidate that hangs cannot hold up a scan for
// longer than this.
constexpr std::chrono::seconds kVersionDeadline{30};

// The directory the fallback scans for a path: the path without its last component
// (empty for a bare file name), or "." when it has no parent at all (empty or a root).
fs::path parent_for_fallback(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // "" and "/" become "."; a bare "a.xyz" falls through and gives an empty parent path.
  if (s.empty() || s == "/") return ".";
  return fs::path(s).parent_path();
}

}  // namespace

// The atomic is read on every call, so a deadline set by a test applies to the next run that
// starts.
std::chrono::milliseconds run_deadline() { return std::chrono::milliseconds(g_run_deadline_ms.load()); }

void for_test_set_run_deadline(std::chrono::milliseconds deadline) { g_run_deadline_ms.store(deadline.count()); }

std::optional<fs::path> find_ast_grep() {
  // "ast-grep" is tried before "sg", so when both qualify the unambiguous name wins.
  for (const char* name : {"ast-grep", "sg"}) {
    const auto found = process::find_on_path(name);
    if (!found) continue;
    try {
      process::Options o;
      o.argv = {found->string(), "--version"};
      o.deadline = kVersionDeadline;
      const auto r = process::run(o);
      // The candidate needs both a successful exit and "ast-grep" in its standard output; failing
      // either, the loop moves on to the next name.
      if (r.success() && r.out.find("ast-grep") != std::string::npos) return found;
    } catch (const std::exception&) {
      // Found but not startable: try the next name.
    }
  }
  return std::nullopt;
}

namespace detail {

std::shared_ptr<spdlog::logger> logger() { return log::get("quorvanel::knowledge_graph::scanner"); }

KindRun run_kind(const std::optional<fs::path>& program, std::string_view kind, std::string_view language,
                 const std::vector<std::string>& targets) {
  KindRun run;
  // With no program there is no process; result keeps its default value and output stays empty.
  if (!program) {
    run.start_error = "no ast-grep program found on the search path (tried ast-grep, sg)";
    return run;
  }
  process::Options o;
  // Example argv: ast-grep run --kind struct_item --lang rust --json -- a.rs b.rs.
  o.argv = {program->string(), "run", "--kind", std::string(kind), "--lang", std::string(language), "--json"};
  // End of options: a path starting with "-" must stay a path.
  o.argv.push_back("--");
  o.argv.insert(o.argv.end(), targets.begin(), targets.end());
  // The deadline is read at call time, not cached, so for_test_set_run_deadline takes effect right
  // away.
  o.deadline = run_deadline();
  try {
    run.result = process::run(o);
  } catch (const std::exception& e) {
    // A spawn exception becomes start_error, and output stays empty.
    run.start_error = e.what();
    return run;
  }
  // Trimming lets "[]\n" compare equal to "[]" in is_no_match, and it makes whitespace-only output
  // read as empty.
  run.output = text::trim(text::utf8_lossy(run.result.out));
  return run;
}

bool is_no_match(const KindRun& run) {
  // All four conditions must hold: a timed-out run, or one that exits 1 with other output, still
  // counts as a failure.
  return !run.start_error && !run.result.timed_out && run.result.exit_code == 1 && run.output == "[]";
}

std::string exit_text(const process::Result& r) {
  // The timeout is checked first, so a run killed at the deadline reports the deadline and not its
  // signal. 600000 ms prints as "killed after 600s", and 1500 ms as "1.5s".
  if (r.timed_out) return fmt::format("killed after {}s", run_deadline().count() / 1000.0);
  if (r.signal != 0) return fmt::format("signal: {}", r.signal);
  return fmt::format("exit status: {}", r.exit_code);
}

Parsed parse_matches(const std::string& output) {
  Parsed p;
  try {
    p.array = json::parse(output);
  } catch (const json::exception& e) {
    p.error = e.what();
    return p;
  }
  // Valid JSON that is not an array, such as {}, still fails here with "expected a JSON array,
  // found object".
  if (!p.array.is_array()) p.error = fmt::format("expected a JSON array, found {}", p.array.type_name());
  return p;
}

std::string match_text(const json& match) {
  const auto it = match.find("text");
  // A missing or non-string "text" reads as empty, and scan_definitions skips such matches.
  return it != match.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string match_file(const json& match) {
  const auto it = match.find("file");
  return it != match.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> match_start_line(const json& match) {
  const auto range = match.find("range");
  if (range == match.end() || !range->is_object()) return std::nullopt;
  const auto start = range->find("start");
  if (start == range->end() || !start->is_object()) return std::nullopt;
  const auto line = start->find("line");
  if (line == start->end()) return std::nullopt;
  if (line->is_number_unsigned()) return line->get<std::uint64_t>();
  // A non-negative signed integer is accepted. Negative numbers, floats and strings give nullopt,
  // which the caller turns into 0.
  if (line->is_number_integer() && line->get<std::int64_t>() >= 0) return line->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace detail

namespace {

using namespace detail;

void scan_definitions(const std::optional<fs::path>& program, const Language& lang, std::string_view kind,
                      const std::vector<std::string>& files, ScanResult& out) {
  // The steps run in a fixed order: spawn error, no-match, failed exit, empty output, parse error,
  // size limit, and only then the matches.
  const auto log = logger();
  const KindRun run = run_kind(program, kind, lang.name, files);
  if (run.start_error) {
    log->warn("sg: failed to spawn for lang={} kind={}: {}", lang.name, kind, *run.start_error);
    return;
  }
  // This must come before the success check, because exit 1 with "[]" would otherwise be logged as
  // a failure.
  if (is_no_match(run)) return;
  if (!run.result.success()) {
    const std::string err = text::utf8_lossy(run.result.err);
    // Stderr that mentions "language" counts as an unsupported language name, unless the run timed
    // out.
    if (!run.result.timed_out && err.find("language") != std::string::npos) {
      log->warn("sg: unknown language '{}', skipping", lang.name);
    } else {
      log->warn("sg: kind='{}' lang='{}' exit={}: {}", kind, lang.name, exit_text(run.result), text::trim(err));
    }
    return;
  }
  if (run.output.empty()) return;
  const Parsed parsed = parse_matches(run.output);
  if (!parsed.ok()) {
    log->warn("sg: JSON parse error for {}/{}: {}", lang.name, kind, parsed.error);
    return;
  }
  // More than kMaxMatches (50000) drops the whole result, not just the excess.
  if (parsed.array.size() > kMaxMatches) {
    log->warn("sg: kind='{}' lang='{}' returned {} items, skipping", kind, lang.name, parsed.array.size());
    return;
  }
  const std::string symbol_kind = kind_to_symbol_kind(kind);
  for (const auto& match : parsed.array) {
    const std::string text = match_text(match);
    // A match with empty text has no name. A match with blank text is skipped too, because
    // extract_name returns empty only for blank text.
    if (text.empty()) continue;
    std::string name = extract_name(text);
    if (name.empty()) continue;
    // The line is 0-based as ast-grep reports it, and a missing or unreadable start line records
    // 0.
    out.symbols.push_back({std::move(name), symbol_kind, match_file(match), match_start_line(match).value_or(0)});
  }
}

// Import runs are best effort: every problem just yields nothing.
void scan_imports(const std::optional<fs::path>& program, const Language& lang, std::string_view kind,
                  const std::vector<std::string>& files, ScanResult& out) {
  const KindRun run = run_kind(program, kind, lang.name, files);
  // No separate no-match test is needed: exit 1 is not success, so a run with nothing to report
  // returns here.
  if (run.start_error || !run.result.success() || run.output.empty()) return;
  const Parsed parsed = parse_matches(run.output);
  if (!parsed.ok() || parsed.array.size() > kMaxMatches) return;
  for (const auto& match : parsed.array) {
    std::string target = extract_import_target(match_text(match), lang.name);
    if (target.empty()) continue;
    // The relation starts at the stem of the match's file ("src/main.rs" gives "main") and ends at
    // the extracted target.
    out.relations.push_back({file_stem(match_file(match)), std::move(target), "imports"});
  }
}

}  // namespace

ScanResult scan_files(const std::vector<fs::path>& paths) {
  // An empty list scans the whole current directory instead.
  if (paths.empty()) return scan_directory_inner(".");

  // Groups in language-table order, files in input order within each group.
  std::map<std::size_t, std::vector<std::string>> groups;
  const auto& table = languages();
  for (const auto& p : paths) {
    const auto ext = file_extension(p.string());
    if (!ext) continue;
    const Language* lang = language_for_extension(*ext);
    if (!lang) continue;
    // The index comes from pointer arithmetic, which holds because language_for_extension returns
    // a pointer into the same vector that languages() returns.
    groups[static_cast<std::size_t>(lang - table.data())].push_back(p.string());
  }
  // Only the first path decides the fallback directory: {"docs/a.txt", "b.md"} scans "docs".
  if (groups.empty()) return scan_directory_inner(parent_for_fallback(paths.front()));

  // The program is looked up once per scan. If none is found, each run gets a start error and logs
  // a warning; nothing is thrown, unlike in the directory scan.
  const auto program = find_ast_grep();
  ScanResult out;
  for (const auto& [index, files] : groups) {
    const Language& lang = table[index];
    // Within each language, every definition kind runs before any import kind.
    for (const auto kind : lang.definition_kinds) scan_definitions(program, lang, kind, files, out);
    for (const auto kind : lang.import_kinds) scan_imports(program, lang, kind, files, out);
  }
  return out;
}

}  // namespace quorvanel::knowledge_graph::scanner
