// Codebase scan and graph path search figures.
//
// 1. Scans a generated tree of 2,000 source files in four languages (Rust, Python,
//    TypeScript, Go): the first scan's seconds and the number of ast-grep processes it
//    started, then the seconds of a second scan of the unchanged tree.
// 2. Path searches (the kg_query "path" mode) over 100,000 triples of one project: p50
//    and p95 of the call in milliseconds.
//
// Needs ast-grep on PATH, e.g.
//   PATH=deps/node_modules/@ast-grep/cli-linux-x64-gnu:$PATH build/bench/scan_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "knowledge_graph/queries.h"
#include "knowledge_graph/scanner.h"
#include "storage/store.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace quorvanel;
using Clock = std::chrono::steady_clock;

namespace {

// Creates any missing parent folders first, so generate_tree can write into pkgN folders that do
// not exist yet.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// File i goes to pkg(i mod 40), and i mod 4 picks the language. For example, i = 6 gives
// pkg6/m6.ts, importing from 'lib6' (6 mod 10). Each file declares one type and one function or
// interface plus one import. Doubled braces are literal braces in fmt.
void generate_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / fmt::format("pkg{}", i % 40);
    switch (i % 4) {
      case 0:
        write(dir / fmt::format("m{}.rs", i), fmt::format("use std::fmt;\npub struct S{0};\nfn f{0}() {{}}\n", i));
        break;
      case 1:
        write(dir / fmt::format("m{}.py", i),
              fmt::format("import os\nclass C{0}:\n    pass\ndef f{0}():\n    pass\n", i));
        break;
      case 2:
        write(dir / fmt::format("m{}.ts", i),
              fmt::format("import {{ x }} from 'lib{1}';\nclass T{0} {{}}\ninterface I{0} {{}}\n", i, i % 10));
        break;
      default:
        write(dir / fmt::format("m{}.go", i),
              fmt::format("package p\n\nimport \"fmt\"\n\ntype P{0} struct{{}}\n\nfunc F{0}() {{}}\n", i));
    }
  }
}

}  // namespace

int main() {
  log::init_with_filter("warn");
  // The real ast-grep is looked up before PATH is changed below, so the wrapper can exec it
  // without finding itself.
  const auto real = knowledge_graph::scanner::find_ast_grep();
  if (!real) {
    std::fprintf(stderr, "ast-grep not found on PATH\n");
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / fmt::format("quorvanel-scan-bench-{}", ::getpid());
  fs::create_directories(work);

  // A counting wrapper in front of the real ast-grep.
  const fs::path bin = work / "bin", counter = work / "ast-grep-calls";
  // The wrapper appends one line to the counter file per start, then replaces itself with the real
  // ast-grep and passes on every argument. The count of lines is the number of processes started.
  write(bin / "ast-grep",
        fmt::format("#!/bin/sh\necho x >> '{}'\nexec '{}' \"$@\"\n", counter.string(), real->string()));
  // owner_all replaces the permissions with read, write and execute for the owner, which the shell
  // script needs in order to be run.
  fs::permissions(bin / "ast-grep", fs::perms::owner_all);
  // The wrapper folder goes first in PATH, so a lookup through PATH finds it before the real
  // binary.
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);

  const fs::path tree = work / "tree";
  constexpr int kFiles = 2000;
  generate_tree(tree, kFiles);

  config::Config cfg;
  cfg.db_dir = (work / "data").string();
  cfg.embedding.backend = config::EmbeddingBackend::None;
  auto store = storage::Store::open(cfg);

  auto calls = [&] {
    std::ifstream in(counter);
    // A missing counter file reads as empty, which gives a count of 0.
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };

  auto t = Clock::now();
  const auto first = store.scan_codebase(tree.string());
  const double first_s = seconds_since(t);
  const auto first_calls = calls();
  t = Clock::now();
  const auto second = store.scan_codebase(tree.string());
  const double second_s = seconds_since(t);
  // Only the processes started during the second scan are counted, by subtracting the first scan's
  // total.
  const auto second_calls = calls() - first_calls;

  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  fmt::print("scan, {} files: first {:.3f} s ({} symbols, {} relations, {} ast-grep processes incl. probe)\n", kFiles,
             first_s, first.first, first.second, first_calls);
  fmt::print("scan, unchanged: second {:.3f} s ({} symbols, {} ast-grep processes)\n", second_s, second.first,
             second_calls);

  // 100,000 triples of one project: a random graph over 20,000 entities.
  constexpr int kTriples = 100000, kEntities = 20000;
  {
    // BEGIN and COMMIT put all inserts in one SQLite transaction instead of one per statement.
    auto conn = store.pool().acquire();
    conn->execute("BEGIN");
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, kEntities - 1);
    // Each attempt uses a fresh id, and the loop runs until the summed return values of execute
    // reach kTriples. Subjects and objects are random among e0 to e19999, giving about five edges
    // per entity.
    for (int i = 0, inserted = 0; inserted < kTriples; ++i) {
      inserted += conn->execute(
          "INSERT OR IGNORE INTO kg_triples (id,subject,predicate,object,confidence,project,branch,created_at) "
          "VALUES (?1,?2,'rel',?3,1.0,'bench','main','2026-01-01T00:00:00+00:00')",
          {fmt::format("bench_{}", i), fmt::format("e{}", pick(rng)), fmt::format("e{}", pick(rng))});
    }
    conn->execute("COMMIT");
  }
  std::vector<double> ms;
  // A separate seed from the one used for the triples, so the query pairs do not follow the insert
  // sequence.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kEntities - 1);
  int found = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string a = fmt::format("e{}", pick(rng)), b = fmt::format("e{}", pick(rng));
    t = Clock::now();
    const auto p = store.kg_query_path(a, b, std::string("bench"));
    ms.push_back(seconds_since(t) * 1000);
    // Counts the pairs for which a path came back.
    found += p.has_value();
  }
  std::sort(ms.begin(), ms.end());
  // With 50 sorted timings, p50 is index 25 and p95 is index 50 × 95 / 100 = 47.
  fmt::print("kg_query path over {} triples: p50 {:.1f} ms, p95 {:.1f} ms ({} of {} pairs connected)\n", kTriples,
             ms[ms.size() / 2], ms[ms.size() * 95 / 100], found, ms.size());

  // The store is shut down before its data folder is removed with the rest of the work directory.
  store.shutdown();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
