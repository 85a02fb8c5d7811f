// The scanner's pure functions and tables.
#include <gtest/gtest.h>

#include <set>

#include "knowledge_graph/scanner.h"

namespace quorvanel::knowledge_graph::scanner {
namespace {

// Table tests for the scanner's pure helpers: names pulled from matched source text, node kind
// names mapped to symbol kinds, import targets per language, the extension and language tables,
// and splitting paths into stem and extension. The shared Case holds an id, an input and an
// expected string; the kind table leaves id empty and tags failures with the input instead.
struct Case {
  const char* id;
  const char* input;
  const char* expected;
};

// The rows pin the name rule. Leading keywords such as pub, pub(super), fn, async, impl and def
// are skipped, and only when they match case-sensitively ("Pub" is kept). The name then stops at
// the first non-identifier character, so "valid?" gives "valid" and "<T>(x)" gives "T". A
// non-breaking space counts as white space. If only keywords remain, the trimmed input comes back
// whole ("pub fn"). If the next word yields no identifier, that whole word is returned ("!bang").
TEST(ExtractName, Table) {
  const Case cases[] = {
      {"rust fn", "pub fn parse_header(input: &str)", "parse_header"},
      {"export default", "export default class Cache {", "default"},
      {"ruby predicate", "def valid?", "valid"},
      {"generic", "<T>(x)", "T"},
      {"pub struct", "pub struct Cache", "Cache"},
      {"impl", "impl Cache", "Cache"},
      {"pub(super)", "pub(super) fn run()", "run"},
      {"only keywords", "pub fn", "pub fn"},
      {"surrounding blanks", "  \t pub fn  \n", "pub fn"},
      {"empty", "", ""},
      {"blank", " \n\t ", ""},
      {"apostrophe", "'static fn x", "x"},  // "'static" loses its apostrophe, then is a keyword
      {"unicode name", "fn grüße()", "grüße"},
      {"digits first", "fn 2fast()", "2fast"},
      {"underscore", "class _Private:", "_Private"},
      {"keyword case matters", "Pub Fn", "Pub"},
      {"marker fallback", "fn !bang", "!bang"},
      {"marker fallback question", "def ?x", "?x"},
      {"multi-line match", "pub async fn serve(\n    port: u16,\n) {}", "serve"},
      {"nbsp is white space", "fn\u00a0name()", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_name(c.input), c.expected) << c.id;
}

// The lookup is exact and case-sensitive, and several language-specific kinds collapse onto one
// symbol kind: struct_item, struct_specifier and struct_declaration all give struct. An unknown
// kind, a wrongly cased one or the empty string is returned unchanged.
TEST(KindToSymbolKind, Table) {
  const Case cases[] = {
      {"", "module", "module"},
      {"", "object_definition", "module"},
      {"", "enum_item", "enum"},
      {"", "enum_declaration", "enum"},
      {"", "impl_item", "impl"},
      {"", "type_item", "type_alias"},
      {"", "type_spec", "type_alias"},
      {"", "type_alias_declaration", "type_alias"},
      {"", "trait_item", "trait"},
      {"", "trait_definition", "trait"},
      {"", "const_item", "constant"},
      {"", "struct_item", "struct"},
      {"", "struct_specifier", "struct"},
      {"", "struct_declaration", "struct"},
      {"", "static_item", "static"},
      {"", "function_item", "function"},
      {"", "arrow_function", "function"},
      {"", "method_definition", "function"},
      {"", "method_declaration", "function"},
      {"", "function_definition", "function"},
      {"", "function_declaration", "function"},
      {"", "class_specifier", "class"},
      {"", "class_definition", "class"},
      {"", "class_declaration", "class"},
      {"", "record_declaration", "record"},
      {"", "protocol_declaration", "interface"},
      {"", "interface_declaration", "interface"},
      {"", "implementation_declaration", "implementation_declaration"},
      {"", "class", "class"},
      {"", "method", "method"},
      {"", "Struct_Item", "Struct_Item"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_to_symbol_kind(c.input), c.expected) << c.input;
}

TEST(ExtractImportTarget, Table) {
  struct ImportCase {
    const char* language;
    const char* text;
    const char* expected;
  };
  // For rust, java and python the first segment after the keyword is taken, cut at "::" or '.';
  // with no separator the rest of the text stays, semicolon included ("mylib;"). Text that does
  // not start with the expected keyword gives "". For typescript and javascript the quoted module
  // is cut at '/', so "./local" gives ".". Go takes its first quoted string, and an unterminated
  // quote keeps the rest. Ruby and kotlin give "".
  const ImportCase cases[] = {
      {"rust", "use std::collections::HashMap;", "std"},
      {"rust", "use mylib;", "mylib;"},
      {"rust", "pub use a::b;", ""},
      {"rust", "use{a}", ""},
      {"java", "import org.example.List;", "org"},
      {"java", "import static org.x.Y;", "static org"},
      {"java", "package a.b;", ""},
      {"python", "from os.path import join", "os"},
      {"python", "import numpy as np", "numpy"},
      {"python", "from . import x", ""},
      {"python", "import   ", ""},
      {"python", "import a.b.c", "a"},
      {"typescript", "import { a } from 'lodash/fp';", "lodash"},
      {"typescript", "import x from \"./local\";", "."},
      {"typescript", "import a from \"b\"; // 'c'", "c"},  // apostrophes win over double quotes
      {"javascript", "import 'side-effect", "side-effect"},
      {"typescript", "import x from y;", ""},
      {"go", "import \"fmt\"", "fmt"},
      {"go", "import (\n\t\"os\"\n\t\"io\"\n)", "os"},
      {"go", "import \"unterminated", "unterminated"},
      {"go", "import fmt", ""},
      {"ruby", "require 'json'", ""},
      {"kotlin", "import a.b", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_import_target(c.text, c.language), c.expected) << c.language << ": " << c.text;
}

// Lookup takes the extension without its dot and matches it exactly. Upper-case, padded, empty or
// unlisted extensions give nullptr.
TEST(ScannerTables, ExtensionsAndLanguages) {
  const std::pair<const char*, const char*> extensions[] = {
      {"rs", "rust"},        {"py", "python"},     {"ts", "typescript"},
      {"tsx", "typescript"}, {"js", "javascript"}, {"jsx", "javascript"},
      {"java", "java"},      {"kt", "kotlin"},     {"kts", "kotlin"},
      {"go", "go"},          {"rb", "ruby"},       {"php", "php"},
      {"swift", "swift"},    {"c", "c"},           {"h", "c"},
      {"cpp", "cpp"},        {"cc", "cpp"},        {"cxx", "cpp"},
      {"hpp", "cpp"},        {"cs", "c-sharp"},    {"scala", "scala"},
      {"sc", "scala"},       {"m", "objc"},        {"mm", "objc"},
      {"sh", "bash"},        {"bash", "bash"},
  };
  for (const auto& [ext, lang] : extensions) {
    const Language* l = language_for_extension(ext);
    ASSERT_NE(l, nullptr) << ext;
    EXPECT_EQ(l->name, lang) << ext;
  }
  for (const char* unknown : {"RS", "Py", "md", "css", "", "json", "rs "})
    EXPECT_EQ(language_for_extension(unknown), nullptr) << unknown;

  // The directory scan's process count depends on these totals: 16 languages,
  // 54 definition kinds, 7 import kinds.
  const auto& langs = languages();
  ASSERT_EQ(langs.size(), 16u);
  std::size_t defs = 0, imports = 0;
  // Collecting the names into a set checks that the 16 entries are 16 distinct languages, so none
  // is listed twice.
  std::set<std::string_view> names;
  for (const auto& l : langs) {
    defs += l.definition_kinds.size();
    imports += l.import_kinds.size();
    names.insert(l.name);
  }
  EXPECT_EQ(defs, 54u);
  EXPECT_EQ(imports, 7u);
  EXPECT_EQ(names.size(), 16u);
  // The table runs from rust to bash. Directory scan output follows this order, which is why rust
  // symbols come before python ones in the scanner tests.
  EXPECT_EQ(langs.front().name, "rust");
  EXPECT_EQ(langs.back().name, "bash");
  // Python has exactly two import kinds, in this order.
  EXPECT_EQ(language_named("python")->import_kinds,
            (std::vector<std::string_view>{"import_statement", "import_from_statement"}));
}

// Only the last dot splits, so "a.tar.gz" gives stem "a.tar". A name whose only dot is its first
// character has no extension. A trailing separator or "/." is ignored. "foo." has an extension
// that is present but empty, while "..", "/" and "" have none.
TEST(ScannerPaths, StemAndExtension) {
  struct PathCase {
    const char* path;
    const char* stem;
    const char* ext;  // nullptr: none
  };
  // An invalid byte in the stem is replaced and the extension survives. An invalid byte inside the
  // extension makes file_extension return none, with the stem still cut at the dot.
  const PathCase cases[] = {
      {"src/cache.rs", "cache", "rs"},
      {"a.tar.gz", "a.tar", "gz"},
      {"Makefile", "Makefile", nullptr},
      {".bashrc", ".bashrc", nullptr},
      {"dir/.env.local", ".env", "local"},
      {"a.RS", "a", "RS"},
      {"trailing/", "trailing", nullptr},
      {"x/y.md/.", "y", "md"},
      {"foo.", "foo", ""},
      {"..", "", nullptr},
      {"/", "", nullptr},
      {"", "", nullptr},
      {"bad\xff.rs", "bad\xef\xbf\xbd", "rs"},
      {"ok.r\xffs", "ok", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    const auto ext = file_extension(c.path);
    // ext tells an absent extension apart from an empty one, so "foo." must give a present, empty
    // string.
    if (c.ext) {
      ASSERT_TRUE(ext) << c.path;
      EXPECT_EQ(*ext, c.ext) << c.path;
    } else {
      EXPECT_FALSE(ext) << c.path;
    }
  }
}

}  // namespace
}  // namespace quorvanel::knowledge_graph::scanner
