// The scanner against the real ast-grep on small trees, and against a scripted fake for
// the failures the real tool does not produce on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "knowledge_graph/ast_grep_fixture.h"
#include "knowledge_graph/scanner.h"
#include "support/test_support.h"
#include "util/error.h"

namespace quorvanel::knowledge_graph::scanner {
namespace {

namespace fs = std::filesystem;
using quorvanel::testing::TempDir;
using quorvanel::testing::kg::LogCapture;
using quorvanel::testing::kg::ScopedCwd;
using quorvanel::testing::kg::ScopedPath;
using ::testing::UnorderedElementsAreArray;

// Runs the scanner end to end. One set of tests uses the ast-grep found through path_with_ast_grep
// on small source trees; the other uses a shell script that answers per node kind from files, to
// force exit codes, bad JSON, oversized output and timeouts. write_executable and items build
// those scripts and JSON answers, while ScopedPath, ScopedCwd and LogCapture pin PATH, the working
// directory and the captured log for one test each. The tests fix the split between scan_files,
// which logs tool problems as warnings, and scan_directory_inner, which throws when a definition
// run cannot start.
void write_executable(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  // owner_all sets read, write and execute for the owner, which is what lets the scanner start the
  // script.
  fs::permissions(p, fs::perms::owner_all);
}

class RealAstGrep : public ::testing::Test {
 protected:
  // PATH keeps the value from path_with_ast_grep for the fixture's lifetime, and dir_ gives each
  // test an empty tree.
  ScopedPath path_{quorvanel::testing::kg::path_with_ast_grep()};
  TempDir dir_;
};

TEST_F(RealAstGrep, FileScanFindsDefinitionsAndImportsPerLanguage) {
  dir_.write("src/cache.rs",
             "use std::collections::HashMap;\n"
             "use crate::util::x;\n"
             "pub struct Cache { map: HashMap<String, u32> }\n"
             "impl Cache {\n"
             "    pub fn new() -> Self { Cache { map: HashMap::new() } }\n"
             "}\n"
             "pub(super) fn run() {}\n");
  dir_.write("-flag.rs", "pub struct Flag;\n");  // must reach ast-grep as a path, not an option
  dir_.write("app.py",
             "import os\nfrom collections import OrderedDict\nfrom . import sibling\n"
             "class Store:\n    def get(self):\n        pass\n");
  dir_.write(
      "web/main.ts",
      "import { a } from 'lodash/fp';\nimport b from \"./local\";\nclass Box {}\ninterface Shape { x: number }\n");
  dir_.write("cmd/main.go", "package main\n\nimport \"fmt\"\n\ntype Point struct{ X int }\n");
  dir_.write("Main.java", "import org.example.List;\npublic class Main {\n  record Pair(int a) {}\n}\n");
  dir_.write("README.md", "# not scanned here\n");
  dir_.write("Makefile", "all:\n");
  ScopedCwd cwd(dir_.path());

  // Paths are relative to dir_, made the working directory just above. The first path has a known
  // extension, so README.md and Makefile are skipped here rather than triggering a directory scan.
  // File-scan lines stay 0-based: "pub struct Cache" is the third line of cache.rs and is stored
  // as 2.
  const auto r = scan_files(
      {"src/cache.rs", "-flag.rs", "app.py", "web/main.ts", "cmd/main.go", "Main.java", "README.md", "Makefile"});
  const std::vector<Symbol> symbols{
      {"Cache", "struct", "src/cache.rs", 2},   {"Flag", "struct", "-flag.rs", 0},
      {"new", "function", "src/cache.rs", 4},   {"run", "function", "src/cache.rs", 6},
      {"Cache", "impl", "src/cache.rs", 3},     {"Store", "class", "app.py", 3},
      {"get", "function", "app.py", 4},         {"Box", "class", "web/main.ts", 2},
      {"Shape", "interface", "web/main.ts", 3}, {"Point", "type_alias", "cmd/main.go", 4},
      {"Main", "class", "Main.java", 1},        {"Pair", "record", "Main.java", 2},
  };
  // Ids here are bare names, not stem::name. "from . import sibling" adds no relation because its
  // target is empty, and "crate" comes from "use crate::util::x".
  EXPECT_THAT(r.symbols, UnorderedElementsAreArray(symbols));
  const std::vector<Relation> relations{
      {"cache", "std", "imports"},       {"cache", "crate", "imports"}, {"app", "os", "imports"},
      {"app", "collections", "imports"}, {"main", "lodash", "imports"}, {"main", ".", "imports"},
      {"main", "fmt", "imports"},        {"Main", "org", "imports"},
  };
  EXPECT_THAT(r.relations, UnorderedElementsAreArray(relations));

  // Within one file, definition kinds come in table order (struct before function before impl).
  std::vector<std::string> rust_kinds;
  for (const auto& s : r.symbols)
    if (s.file == "src/cache.rs") rust_kinds.push_back(s.kind);
  EXPECT_EQ(rust_kinds, (std::vector<std::string>{"struct", "function", "function", "impl"}));
}

// The first path, notes.md, has no known extension, so the scan switches to that path's directory.
// docs/tool.rs is found although never named, while web/style.css and elsewhere.md are ignored.
// Results take the directory form: a qualified id, file: nodes, contains edges and 1-based lines.
TEST_F(RealAstGrep, FileScanWithoutKnownExtensionScansTheFirstPathsDirectory) {
  dir_.write("docs/notes.md", "# Notes\ntext\n## Usage\n");
  dir_.write("docs/tool.rs", "struct Tool;\n");
  dir_.write("web/style.css", "body {}\n");
  dir_.write("elsewhere.md", "# Not in docs\n");
  const auto r = scan_files({dir_.path() / "docs/notes.md", dir_.path() / "web/style.css"});
  const std::string notes = (dir_.path() / "docs/notes.md").string();
  const std::vector<Symbol> symbols{
      {"tool::Tool", "struct", (dir_.path() / "docs/tool.rs").string(), 1},
      {"file:notes", "file", notes, 1},
      {"Notes", "heading.1", notes, 1},
      {"Usage", "heading.2", notes, 3},
  };
  // Exact order: code symbols come before markdown ones.
  EXPECT_EQ(r.symbols, symbols);
  const std::vector<Relation> relations{
      {"file:tool", "tool::Tool", "contains"},
      {"file:notes", "Notes", "contains"},
      {"file:notes", "Usage", "contains"},
  };
  EXPECT_EQ(r.relations, relations);
}

TEST_F(RealAstGrep, DirectoryScanQualifiesIdsAndDeduplicatesImports) {
  dir_.write("src/cache.rs", "use std::fmt;\nuse std::io;\npub struct Cache;\nfn cache() {}\n");
  dir_.write("other/cache.rs", "use std::mem;\nuse serde::Serialize;\n");
  dir_.write("lib/util.py", "import os\nimport os.path\ndef helper():\n    pass\n");
  // Ids become stem::name, except a symbol named like its file's stem: fn cache in cache.rs stays
  // "cache". Lines are 1-based here, so the struct on the third line is 3. "import os" and "import
  // os.path" both give os, so util imports os once.
  const auto r = scan_directory_inner(dir_.path());
  const std::string cache = (dir_.path() / "src/cache.rs").string();
  EXPECT_THAT(r.symbols, UnorderedElementsAreArray(std::vector<Symbol>{
                             {"cache::Cache", "struct", cache, 3},
                             {"cache", "function", cache, 4},
                             {"util::helper", "function", (dir_.path() / "lib/util.py").string(), 3},
                         }));
  // Same stem, same target: one import relation for all of src/cache.rs and other/cache.rs.
  EXPECT_THAT(r.relations, UnorderedElementsAreArray(std::vector<Relation>{
                               {"file:cache", "cache::Cache", "contains"},
                               {"file:cache", "cache", "contains"},
                               {"file:util", "util::helper", "contains"},
                               {"file:cache", "std", "imports"},
                               {"file:cache", "serde", "imports"},
                               {"file:util", "os", "imports"},
                           }));
  // Code first (rust rows before python rows), symbols of one language kind by kind.
  ASSERT_EQ(r.symbols.size(), 3u);
  EXPECT_EQ(r.symbols[2].id, "util::helper");
}

TEST_F(RealAstGrep, MarkdownHeadingsWalkFiltersAndOrder) {
  // The heading rule: one to six '#' followed by text is a heading, "#tag" included. Seven '#' or
  // a bare "###" is not. Surrounding blanks are trimmed, lines inside a code fence still count,
  // and a "\r\n" ending is accepted.
  dir_.write("README.md",
             "# Title\n## Setup\n####### Deep\n###\n#tag\n   # Indented  \n```sh\n# in fence\n```\r\n"
             "not # a heading\n###### Six\n");
  dir_.write("docs/b.md", "# B\n");
  dir_.write("docs/a.mdx", "");
  dir_.write("docs/upper.MD", "# ignored extension case\n");
  dir_.write("docs/bad.md", "# bad \xff utf8\n");
  // .git, target, node_modules and hidden directories are skipped, while build and vendor are
  // walked.
  for (const char* skipped : {".git/x.md", "target/y.md", "node_modules/z.md", ".hidden/h.md"})
    dir_.write(skipped, "# skipped\n");
  dir_.write("build/k.md", "# Build\n");
  dir_.write("vendor/v.md", "# Vendor\n");
  TempDir outside;
  outside.write("linked.md", "# Linked\n");
  // A symlinked directory is followed. The link from docs back to the root must not be entered
  // again, or every file would repeat.
  fs::create_directory_symlink(outside.path(), dir_.path() / "link");
  fs::create_directory_symlink(dir_.path(), dir_.path() / "docs" / "loop");  // a cycle back to the root

  const auto r = scan_directory_inner(dir_.path());
  const auto p = [&](const char* rel) { return (dir_.path() / rel).string(); };
  const std::vector<Symbol> expected{
      {"file:README", "file", p("README.md"), 1},      {"Title", "heading.1", p("README.md"), 1},
      {"Setup", "heading.2", p("README.md"), 2},       {"tag", "heading.1", p("README.md"), 5},
      {"Indented", "heading.1", p("README.md"), 6},    {"in fence", "heading.1", p("README.md"), 8},
      {"Six", "heading.6", p("README.md"), 11},        {"file:k", "file", p("build/k.md"), 1},
      {"Build", "heading.1", p("build/k.md"), 1},      {"file:a", "file", p("docs/a.mdx"), 1},
      {"file:b", "file", p("docs/b.md"), 1},           {"B", "heading.1", p("docs/b.md"), 1},
      {"file:bad", "file", p("docs/bad.md"), 1},       {"file:linked", "file", p("link/linked.md"), 1},
      {"Linked", "heading.1", p("link/linked.md"), 1}, {"file:v", "file", p("vendor/v.md"), 1},
      {"Vendor", "heading.1", p("vendor/v.md"), 1},
  };
  EXPECT_EQ(r.symbols, expected);
  // Ten relations, one contains edge per heading: six in README plus Build, B, Linked and Vendor.
  // File nodes get no edge of their own.
  ASSERT_EQ(r.relations.size(), 10u);
  EXPECT_EQ(r.relations[0], (Relation{"file:README", "Title", "contains"}));
  EXPECT_EQ(r.relations[9], (Relation{"file:v", "Vendor", "contains"}));
}

TEST_F(RealAstGrep, DirectoryScanOfMissingOrEmptyPathFindsNothing) {
  for (const fs::path& p : {dir_.path() / "missing", fs::path()}) {
    // A missing directory and an empty path both give empty results without throwing, although
    // ast-grep is on PATH.
    const auto r = scan_directory_inner(p);
    EXPECT_TRUE(r.symbols.empty()) << p;
    EXPECT_TRUE(r.relations.empty()) << p;
  }
}

// A scripted stand-in for ast-grep: `--version` answers like the real tool; a run looks
// for files named after the node kind in its data directory (KIND.out, KIND.err,
// KIND.rc, KIND.sleep) and by default prints an empty array with status 1, as ast-grep
// does when nothing matched. Every call is appended to "calls".
class FakeAstGrep : public ::testing::Test {
 protected:
  // The script takes the kind from $3, matching the "run --kind KIND" call shape checked below.
  // The 30 s sleep outlasts any shortened deadline, so the scanner has to kill the run.
  FakeAstGrep() {
    write_executable(bin_.path() / "ast-grep",
                     "#!/bin/sh\n"
                     "d='" +
                         data_.path().string() +
                         "'\n"
                         "echo \"$@\" >> \"$d/calls\"\n"
                         "if [ \"$1\" = \"--version\" ]; then echo 'ast-grep 9.9.9'; exit 0; fi\n"
                         "k=\"$3\"\n"
                         "[ -f \"$d/$k.sleep\" ] && sleep 30\n"
                         "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n"
                         "[ -f \"$d/$k.err\" ] && cat \"$d/$k.err\" >&2\n"
                         "[ -f \"$d/$k.rc\" ] && exit \"$(cat \"$d/$k.rc\")\"\n"
                         "[ -f \"$d/$k.out\" ] && exit 0\n"
                         "echo '[]'; exit 1\n");
  }
  // Resets the deadline to ten minutes so a deadline shortened by one test does not carry over
  // into later ones.
  ~FakeAstGrep() override { for_test_set_run_deadline(std::chrono::minutes(10)); }

  // answer("struct_item", "rc", "2") writes struct_item.rc, which the script reads as that kind's
  // exit status.
  void answer(const std::string& kind, const std::string& ext, const std::string& content) {
    data_.write(kind + "." + ext, content);
  }
  std::string calls() { return quorvanel::testing::read_file(data_.path() / "calls"); }

  TempDir bin_, data_, src_;
  // bin_ comes first on PATH, so its ast-grep is found before any other; /usr/bin and /bin keep
  // sh, cat and sleep reachable for the script.
  ScopedPath path_{bin_.path().string() + ":/usr/bin:/bin"};
};

std::string items(std::size_t n, const std::string& text) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "{\"text\":\"" + text + "\",\"file\":\"f.rs\",\"range\":{\"start\":{\"line\":" + std::to_string(i) + "}}}";
  }
  return out + "]";
}

TEST_F(FakeAstGrep, FileScanTurnsEveryToolProblemIntoAWarning) {
  answer("struct_item", "rc", "2");
  // Exit 2 with "language not supported" is reported as an unknown language, not as a failed run.
  answer("struct_item", "err", "error: invalid value 'rust' for '--lang <LANG>': language not supported\n");
  answer("function_item", "rc", "3");
  answer("function_item", "err", "boom\n");
  answer("enum_item", "out", "not json");
  // 50001 matches exceed the limit and are dropped with a warning, while the 50000 type_item
  // matches pass silently.
  answer("trait_item", "out", items(50001, "trait Big"));
  answer("type_item", "out", items(50000, "type T = u8;"));
  // Only two usable members come through. The invalid byte cuts the name to "Caf" and the line -1
  // reads as 0. The member without text, the numeric text and the blank text give nothing. "impl
  // Z" keeps its name, with no file and its 1.5 line read as 0.
  answer("impl_item", "out",
         "[{\"text\":\"impl Caf\xff {}\",\"file\":\"x.rs\",\"range\":{\"start\":{\"line\":-1}}},"
         "{\"file\":\"x.rs\"},{\"text\":5},{\"text\":\"   \"},{\"text\":\"impl "
         "Z\",\"range\":{\"start\":{\"line\":1.5}}}]");
  answer("const_item", "sleep", "");
  // An object instead of an array gives no symbols and no warning, unlike the non-JSON answer.
  answer("use_declaration", "out", "{\"not\":\"an array\"}");
  // Lowered so the const_item sleep is killed after 0.5 s, the duration quoted in its warning.
  for_test_set_run_deadline(std::chrono::milliseconds(500));
  const fs::path file = src_.write("lib.rs", "");

  LogCapture log("quorvanel::knowledge_graph::scanner");
  const auto r = scan_files({file});
  const std::string warnings = log.text();

  EXPECT_THAT(warnings, ::testing::HasSubstr("warning sg: unknown language 'rust', skipping"));
  EXPECT_THAT(warnings, ::testing::HasSubstr("warning sg: kind='function_item' lang='rust' exit=exit status: 3: boom"));
  EXPECT_THAT(warnings, ::testing::HasSubstr("warning sg: JSON parse error for rust/enum_item: "));
  EXPECT_THAT(warnings,
              ::testing::HasSubstr("warning sg: kind='trait_item' lang='rust' returned 50001 items, skipping"));
  EXPECT_THAT(warnings, ::testing::HasSubstr("warning sg: kind='const_item' lang='rust' exit=killed after 0.5s"));
  EXPECT_THAT(warnings, ::testing::Not(::testing::HasSubstr("type_item")));
  EXPECT_THAT(warnings, ::testing::Not(::testing::HasSubstr("use_declaration")));

  // Exactly 50000 matches are still used; broken members read as empty or 0.
  ASSERT_EQ(r.symbols.size(), 50002u);
  EXPECT_EQ(r.symbols.front(), (Symbol{"T", "type_alias", "f.rs", 0}));
  EXPECT_EQ(r.symbols[49999], (Symbol{"T", "type_alias", "f.rs", 49999}));
  EXPECT_EQ(r.symbols[50000], (Symbol{"Caf", "impl", "x.rs", 0}));
  EXPECT_EQ(r.symbols[50001], (Symbol{"Z", "impl", "", 0}));
  EXPECT_TRUE(r.relations.empty());

  // Paths follow "--"; one run per node kind with all files of the language.
  EXPECT_THAT(calls(), ::testing::HasSubstr("run --kind struct_item --lang rust --json -- " + file.string() + "\n"));
  EXPECT_THAT(calls(), ::testing::HasSubstr("run --kind use_declaration --lang rust --json -- " + file.string()));
}

TEST_F(FakeAstGrep, TwoFilesOfOneLanguageShareEachRun) {
  const fs::path a = src_.write("a.py", ""), b = src_.write("b.py", ""), c = src_.write("-c.go", "");
  answer("class_definition", "out",
         "[{\"text\":\"class B:\",\"file\":\"b.py\"},{\"text\":\"class A:\",\"file\":\"a.py\"}]");
  // Files are grouped by language, keeping input order: a and b share each python run even though
  // c comes between them.
  const auto r = scan_files({a, c, b});
  // Output order is the tool's, not the input's.
  ASSERT_EQ(r.symbols.size(), 2u);
  EXPECT_EQ(r.symbols[0].id, "B");
  EXPECT_EQ(r.symbols[1].id, "A");
  const std::string log = calls();
  EXPECT_THAT(log, ::testing::HasSubstr("--lang python --json -- " + a.string() + " " + b.string() + "\n"));
  // python: 2 definition + 2 import kinds; go: 3 + 1; plus the version probe.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 4 + 4);
}

TEST_F(FakeAstGrep, DirectoryScanRunsEveryKindAndReadsMatches) {
  answer("struct_item", "out",
         "[{\"text\":\"pub struct Cache\",\"file\":\"src/cache.rs\",\"range\":{\"start\":{\"line\":4}}},"
         "{\"text\":\"struct NoFile\"}]");
  answer("struct_item", "rc", "1");  // not examined in the directory scan
  answer("import_statement", "out", "[{\"text\":\"import x from 'y'\",\"file\":\"a.ts\"}]");
  answer("import_statement", "rc", "1");                          // import runs need a clean exit
  answer("use_declaration", "out", items(60000, "use big::x;"));  // no element limit for imports
  // Every definition and import kind runs once over the whole directory, whatever files it holds.
  const auto r = scan_directory_inner(src_.path());
  EXPECT_EQ(r.symbols, (std::vector<Symbol>{{"cache::Cache", "struct", "src/cache.rs", 5}}));
  ASSERT_EQ(r.relations.size(), 2u);
  // relations[0] is the contains edge for Cache. The a.ts import is dropped because of its exit 1,
  // and the 60000 identical use lines from f.rs collapse to one import.
  EXPECT_EQ(r.relations[1], (Relation{"file:f", "big", "imports"}));
  const std::string log = calls();
  // One probe plus 54 definition runs plus 7 import runs gives 62 call lines.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 54 + 7);
  EXPECT_THAT(
      log, ::testing::HasSubstr("run --kind function_definition --lang bash --json -- " + src_.path().string() + "\n"));
}

// The probe still succeeds, but the first definition run (rust struct_item, first in table order)
// cannot start. The resulting Error chains a context line before the operating-system cause.
TEST_F(FakeAstGrep, DirectoryScanFailsWhenADefinitionRunCannotStart) {
  // The tool vanishes right after answering the probe.
  write_executable(bin_.path() / "ast-grep", "#!/bin/sh\necho 'ast-grep 9.9.9'\nrm -f \"$0\"\n");
  try {
    scan_directory_inner(src_.path());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "sg run failed for lang=rust kind=struct_item");
    EXPECT_THAT(e.chain()[1], ::testing::HasSubstr("No such file or directory"));
  }
}

// ast-grep is tried before sg. A candidate qualifies only if it is executable, exits 0 and its
// version answer names ast-grep.
TEST(FindAstGrep, NeedsAVersionAnswerNamingAstGrep) {
  const std::string good = "#!/bin/sh\necho 'ast-grep 0.51.1'\n";
  const std::string group_tool = "#!/bin/sh\necho 'sg from shadow-utils 4.13'\n";
  const std::string failing = "#!/bin/sh\necho 'ast-grep 0.51.1'\nexit 1\n";
  struct Case {
    const char* id;
    std::vector<std::pair<std::string, std::string>> programs;
    const char* expected;  // file name found, or "" for none
  };
  const Case cases[] = {
      {"nothing on the path", {}, ""},
      {"only the group tool", {{"sg", group_tool}}, ""},
      {"sg that is ast-grep", {{"sg", good}}, "sg"},
      {"ast-grep preferred", {{"ast-grep", good}, {"sg", good}}, "ast-grep"},
      {"failing ast-grep falls back to sg", {{"ast-grep", failing}, {"sg", good}}, "sg"},
      {"non-executable ast-grep", {{"ast-grep.noexec", good}}, ""},
  };
  for (const auto& c : cases) {
    TempDir bin;
    for (const auto& [name, script] : c.programs) {
      // The .noexec suffix marks a script written without execute permission, under its name minus
      // the seven suffix characters.
      if (name.ends_with(".noexec")) {
        bin.write(name.substr(0, name.size() - 7), script);
      } else {
        write_executable(bin.path() / name, script);
      }
    }
    ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
    const auto found = find_ast_grep();
    if (*c.expected) {
      ASSERT_TRUE(found) << c.id;
      EXPECT_EQ(found->filename(), c.expected) << c.id;
    } else {
      // /usr/bin/sg may be the group tool on this machine: it must not qualify either.
      EXPECT_FALSE(found) << c.id << ": " << found.value_or("").string();
    }
  }
}

TEST(ScanWithoutAstGrep, FileScanWarnsAndDirectoryScanFails) {
  TempDir empty, src;
  // With only an empty directory on PATH, no ast-grep can be found.
  ScopedPath path(empty.path().string());
  const fs::path file = src.write("a.go", "package a\n");
  LogCapture log("quorvanel::knowledge_graph::scanner");
  // The file scan logs a spawn warning for each go definition kind and carries on with empty
  // results. No warning mentions go's import kind.
  const auto r = scan_files({file});
  EXPECT_TRUE(r.symbols.empty());
  EXPECT_TRUE(r.relations.empty());
  const std::string warnings = log.text();
  for (const char* kind : {"function_declaration", "method_declaration", "type_spec"})
    EXPECT_THAT(warnings, ::testing::HasSubstr(std::string("sg: failed to spawn for lang=go kind=") + kind + ": "));
  EXPECT_THAT(warnings, ::testing::Not(::testing::HasSubstr("import_declaration")));

  try {
    // notes.md has no known extension, so the call takes the directory branch, where a missing
    // tool is an error rather than a warning.
    scan_files({src.write("notes.md", "# x\n")});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "ast-grep (sg) not found. Install with: npm install -g @ast-grep/cli");
  }
}

}  // namespace
}  // namespace quorvanel::knowledge_graph::scanner
