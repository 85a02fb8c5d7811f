// The scanner's fixed tables and the pure text functions that read match texts.
#include <algorithm>
#include <array>
#include <utility>

#include <utf8proc.h>

#include "knowledge_graph/scanner.h"
#include "util/text.h"

namespace quorvanel::knowledge_graph::scanner {

namespace {

// Extensions are compared exactly and case-sensitively, so "RS" is unknown and "h" always means C.
// Every language value must match a name in languages(); otherwise language_named yields nullptr
// for it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kExtensions{{
    {"rs", "rust"},        {"py", "python"},     {"ts", "typescript"},
    {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"},
    {"java", "java"},      {"kt", "kotlin"},     {"kts", "kotlin"},
    {"go", "go"},          {"rb", "ruby"},       {"php", "php"},
    {"swift", "swift"},    {"c", "c"},           {"h", "c"},
    {"cpp", "cpp"},        {"cc", "cpp"},        {"cxx", "cpp"},
    {"hpp", "cpp"},        {"cs", "c-sharp"},    {"scala", "scala"},
    {"sc", "scala"},       {"m", "objc"},        {"mm", "objc"},
    {"sh", "bash"},        {"bash", "bash"},
}};

// extract_name skips these words, so "pub fn main()" yields "main": the words "pub" and "fn" are
// keywords, and "main()" is cut to "main".
constexpr std::array<std::string_view, 39> kKeywords{
    "pub",       "async",  "unsafe", "extern",  "fn",      "struct",    "enum",     "trait",
    "impl",      "type",   "const",  "static",  "module",  "class",     "def",      "interface",
    "abstract",  "sealed", "open",   "data",    "case",    "object",    "record",   "protocol",
    "extension", "where",  "for",    "public",  "private", "protected", "internal", "override",
    "virtual",   "inline", "export", "declare", "mut",     "ref",       "let",
};

// The first matching entry wins. Kinds not listed, such as Ruby's "class" and "method" or
// "implementation_declaration", fall through and stay as they are.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kSymbolKinds{{
    {"module", "module"},
    {"object_definition", "module"},
    {"enum_item", "enum"},
    {"enum_declaration", "enum"},
    {"impl_item", "impl"},
    {"type_item", "type_alias"},
    {"type_spec", "type_alias"},
    {"type_alias_declaration", "type_alias"},
    {"trait_item", "trait"},
    {"trait_definition", "trait"},
    {"const_item", "constant"},
    {"struct_item", "struct"},
    {"struct_specifier", "struct"},
    {"struct_declaration", "struct"},
    {"static_item", "static"},
    {"function_item", "function"},
    {"arrow_function", "function"},
    {"method_definition", "function"},
    {"method_declaration", "function"},
    {"function_definition", "function"},
    {"function_declaration", "function"},
    {"class_specifier", "class"},
    {"class_definition", "class"},
    {"class_declaration", "class"},
    {"record_declaration", "record"},
    {"protocol_declaration", "interface"},
    {"interface_declaration", "interface"},
}};

bool is_keyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

bool is_space(char32_t cp) { return text::is_white_space(cp); }

// Letters and numbers of any script. Spacing combining marks count as letters, as most
// of them are vowel signs inside words of Indic scripts.
bool is_alphanumeric(char32_t cp) {
  // ASCII takes a fast path that accepts only letters and digits. The underscore is added by the
  // callers' predicates.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  // Letters, letter numbers, decimal digits, other numbers and spacing marks are accepted.
  // Nonspacing marks are not, so a word stops at one.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

// Words of the text separated by runs of white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    // pos is advanced past the code point, so `before` holds its starting byte and every word is a
    // byte slice of s. "  fn  main " gives "fn" and "main".
    const std::size_t before = pos;
    const char32_t cp = text::next_code_point(s, pos);
    if (is_space(cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, before - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = before;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// The longest prefix of `s` whose characters pass `keep`.
template <class Pred>
std::string_view take_while(std::string_view s, Pred keep) {
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    if (!keep(text::next_code_point(s, pos))) break;
    // end moves only past a kept code point, so a multi-byte character is never cut. "Foo<T>" with
    // the name predicate gives "Foo".
    end = pos;
  }
  return s.substr(0, end);
}

std::string_view before(std::string_view s, std::string_view sep) {
  const auto at = s.find(sep);
  // Without the separator the whole text comes back: before("foo;", "::") is "foo;".
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// The text between the first `quote` and the next one (or the end); nullopt without one.
std::optional<std::string_view> quoted(std::string_view s, char quote) {
  const auto open = s.find(quote);
  if (open == std::string_view::npos) return std::nullopt;
  // An unterminated quote runs to the end: "\"abc" gives "abc".
  return before(s.substr(open + 1), std::string_view(&quote, 1));
}

// The file name part of a path, after the rules of path components: trailing
// separators and "." components do not count; ".." or a bare root means no name.
std::optional<std::string_view> file_name(std::string_view path) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // "." and "./" name nothing.
    if (path == ".") return std::nullopt;
    // This loops, so "x/./." and "x/./" both reduce to "x", whose name is "x".
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  // "/" and "///" strip down to empty and have no name.
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

}  // namespace

const std::vector<Language>& languages() {
  // The static table is built on its first call and lives for the rest of the program, so the
  // pointers from language_named and the indices computed in scan_files stay valid. A language
  // with an empty import list never gets an import run.
  static const std::vector<Language> table{
      {"rust",
       {"struct_item", "function_item", "enum_item", "trait_item", "type_item", "impl_item", "const_item"},
       {"use_declaration"}},
      {"python", {"class_definition", "function_definition"}, {"import_statement", "import_from_statement"}},
      {"typescript",
       {"class_declaration", "interface_declaration", "function_declaration", "enum_declaration",
        "type_alias_declaration"},
       {"import_statement"}},
      {"javascript", {"class_declaration", "function_declaration"}, {"import_statement"}},
      {"java",
       {"class_declaration", "interface_declaration", "enum_declaration", "record_declaration", "method_declaration"},
       {"import_declaration"}},
      {"go", {"function_declaration", "method_declaration", "type_spec"}, {"import_declaration"}},
      {"ruby", {"class", "module", "method"}, {}},
      {"php", {"class_declaration", "function_definition", "interface_declaration"}, {}},
      {"swift",
       {"class_declaration", "struct_declaration", "enum_declaration", "protocol_declaration", "function_declaration"},
       {}},
      {"kotlin", {"class_declaration", "function_declaration", "interface_declaration"}, {}},
      {"c", {"function_definition", "struct_specifier"}, {}},
      {"cpp", {"function_definition", "class_specifier", "struct_specifier"}, {}},
      {"c-sharp", {"class_declaration", "interface_declaration", "method_declaration"}, {}},
      {"scala", {"class_definition", "object_definition", "trait_definition", "function_definition"}, {}},
      {"objc", {"interface_declaration", "implementation_declaration", "method_definition"}, {}},
      {"bash", {"function_definition"}, {}},
  };
  return table;
}

const Language* language_named(std::string_view name) {
  for (const auto& lang : languages())
    if (lang.name == name) return &lang;
  return nullptr;
}

const Language* language_for_extension(std::string_view extension) {
  for (const auto& [ext, lang] : kExtensions)
    if (ext == extension) return language_named(lang);
  return nullptr;
}

std::string kind_to_symbol_kind(std::string_view node_kind) {
  for (const auto& [from, to] : kSymbolKinds)
    if (from == node_kind) return std::string(to);
  // The first entry whose node kind matches decides the result.
  return std::string(node_kind);
}

std::string extract_name(std::string_view text) {
  const std::string trimmed = text::trim(text);
  for (std::string_view word : split_words(trimmed)) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '(' || word.front() == '<')) word.remove_prefix(1);
    const std::string_view name = take_while(word, [](char32_t c) { return c == '_' || is_alphanumeric(c); });
    // Each word counts only if its leading name characters are non-empty and not a keyword. "fn !"
    // fails both words, which leads to the marker search.
    if (name.empty() || is_keyword(name)) continue;
    return std::string(name);
  }
  // Nothing word by word (say "fn !"): look behind the definition markers, where names
  // may also carry "!" and "?".
  for (std::string_view marker : {"fn ", "struct ", "enum ", "trait ", "class ", "def ", "interface ", "type "}) {
    const auto at = trimmed.find(marker);
    if (at == std::string::npos) continue;
    // Text after the marker is trimmed, so "fn   name" still finds "name". Only the first
    // occurrence of each marker is tried.
    const std::string rest = text::trim(std::string_view(trimmed).substr(at + marker.size()));
    const std::string_view name =
        take_while(rest, [](char32_t c) { return c == '_' || c == '!' || c == '?' || is_alphanumeric(c); });
    if (!name.empty() && !is_keyword(name)) return std::string(name);
  }
  // This is reached only when both passes fail. The whole trimmed text is empty only for blank
  // input.
  return trimmed;
}

std::string extract_import_target(std::string_view text, std::string_view language) {
  // Only the first quoted string counts: a grouped Go import of "fmt" and "os" yields just "fmt",
  // and `import "net/http"` yields "net/http".
  if (language == "go") return std::string(quoted(text, '"').value_or(""));
  if (language == "rust") {
    if (!text.starts_with("use ")) return {};
    // "use std::collections::HashMap;" gives "std". A text starting with "pub use" gives nothing.
    return std::string(before(text.substr(4), "::"));
  }
  if (language == "java") {
    if (!text.starts_with("import ")) return {};
    // "import java.util.List;" gives "java".
    return std::string(before(text.substr(7), "."));
  }
  if (language == "python") {
    std::string_view rest;
    if (text.starts_with("import ")) {
      rest = text.substr(7);
    } else if (text.starts_with("from ")) {
      rest = text.substr(5);
    } else {
      return {};
    }
    const auto words = split_words(rest);
    if (words.empty()) return {};
    // The first word is cut at its first dot: "from os.path import join" gives "os", and "import
    // numpy as np" gives "numpy".
    return std::string(before(words.front(), "."));
  }
  if (language == "typescript" || language == "javascript") {
    // Single quotes are tried before double quotes, and the target is cut at the first slash:
    // 'react-dom/client' gives "react-dom".
    auto piece = quoted(text, '\'');
    if (!piece) piece = quoted(text, '"');
    if (!piece) return {};
    return std::string(before(*piece, "/"));
  }
  // Every language with import kinds in languages() has a branch above, so this is reached only
  // for other names.
  return {};
}

std::string file_stem(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return {};
  const auto dot = name->rfind('.');
  // A leading dot starts the name (".bashrc"); it does not start an extension.
  if (dot == std::string_view::npos || dot == 0) return text::utf8_lossy(*name);
  return text::utf8_lossy(name->substr(0, dot));
}

std::optional<std::string> file_extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // "x.tar.gz" gives "gz", while ".bashrc" and "Makefile" give nullopt. "a." gives an empty
  // extension, which matches no table entry.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name->substr(dot + 1);
  // An extension that is not valid UTF-8 reads as none, so scan_files skips that path.
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

}  // namespace quorvanel::knowledge_graph::scanner
