// The code scanner: turns source files into symbols (definitions) and relations
// (imports) by running the outside tool ast-grep once per language and node kind and
// reading its JSON output. It parses no source code itself; it only pulls a name or an
// import target out of the text of each match.
//
// Every function here blocks the calling thread while ast-grep runs (one process after
// another) and keeps no state between calls; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::knowledge_graph::scanner {

// One definition found.
struct Symbol {
  std::string id;          // bare name (file scan) or qualified id (directory scan)
  std::string kind;        // symbol kind from kind_to_symbol_kind, or "file" / "heading.N"
  std::string file;        // the match's file as ast-grep reported it
  std::uint64_t line = 0;  // 0-based in the file scan, 1-based in the directory scan

  bool operator==(const Symbol&) const = default;
};

// One edge found.
struct Relation {
  std::string from;
  std::string to;
  std::string predicate;  // "imports" or "contains"

  bool operator==(const Relation&) const = default;
};

struct ScanResult {
  std::vector<Symbol> symbols;
  std::vector<Relation> relations;
};

struct Language {
  std::string_view name;  // the ast-grep language name
  std::vector<std::string_view> definition_kinds;
  std::vector<std::string_view> import_kinds;
};

// The 16 languages, in the order the directory scan runs them.
const std::vector<Language>& languages();

// The language of a file extension (the text after the last dot, compared exactly),
// or nullptr when the extension is not one of the 26 known ones.
const Language* language_for_extension(std::string_view extension);

// The row of `name` in languages(), or nullptr.
const Language* language_named(std::string_view name);

// The symbol name in the text of one definition match: the first word that yields a
// name and is no keyword, then a search after "fn ", "struct ", ... markers, and as a
// last resort the whole trimmed text. Empty only for empty or blank text.
std::string extract_name(std::string_view text);

// The symbol kind of an ast-grep node kind ("struct_item" -> "struct"); unknown kinds
// map to themselves.
std::string kind_to_symbol_kind(std::string_view node_kind);

// The import target of an import match in `language`, such as "std" for
// "use std::collections::HashMap;". Empty means none (and for languages without rules).
std::string extract_import_target(std::string_view text, std::string_view language);

// The file stem of a path as text (file name without its last extension, invalid
// UTF-8 replaced); empty when the path has no file name.
std::string file_stem(std::string_view path);

// The extension of a path's file name (text after its last dot, not counting a leading
// dot), or nullopt when there is none or it is not valid UTF-8.
std::optional<std::string> file_extension(std::string_view path);

// The ast-grep program to run: the first of `ast-grep` and `sg` on the search path whose
// `--version` exits 0 and prints "ast-grep". On Debian and Ubuntu `sg` is also the name of
// the group tool, which would start but find nothing, hence the version check.
// nullopt when no candidate qualifies.
std::optional<std::filesystem::path> find_ast_grep();

// A one-line command that installs ast-grep, for messages.
inline constexpr std::string_view kInstallHint = "npm install -g @ast-grep/cli";

// Scans the given files. Files are grouped by language; each group goes to one ast-grep
// run per node kind. Problems with ast-grep are logged as warnings and the scan returns
// what it found. When the list is empty it scans the directory "."; when no path has a
// known extension it scans the parent directory of the first path instead (see
// scan_directory_inner), whose errors it throws unchanged (quorvanel::Error).
ScanResult scan_files(const std::vector<std::filesystem::path>& paths);

// Scans a whole directory: every kind of every language with the directory as the one
// target, then the headings of the Markdown files below it. Symbol ids are qualified
// with their file's stem and linked to a "file:{stem}" node by "contains" relations.
// Throws quorvanel::Error when ast-grep is missing ("ast-grep (sg) not found. Install
// with: ...") or a definition run cannot be started.
ScanResult scan_directory_inner(const std::filesystem::path& dir);

// How long one ast-grep run may take before its process group is killed and the run
// counts as failed. Tests shorten it.
std::chrono::milliseconds run_deadline();
void for_test_set_run_deadline(std::chrono::milliseconds deadline);

}  // namespace quorvanel::knowledge_graph::scanner
