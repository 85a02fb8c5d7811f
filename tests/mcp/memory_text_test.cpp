// The exact texts of the memory tools, built from records (the tools' store calls are
// tested through the dispatcher).
#include <gtest/gtest.h>

#include "knowledge_graph/graph.h"
#include "mcp/memory_tools.h"

namespace quorvanel::mcp::memory_tools {
namespace {

// Covers both ends of the listing format. In the bare record the unset fields print as "-" for
// type, 3 for importance, empty tags and date, and "?" for source and project.
TEST(MemoryText, ListingAndSearchLines) {
  storage::Memory full;
  full.id = "mem_1";
  full.type = "rule";
  full.content = "Never use sed";
  full.tags = std::vector<std::string>{"code-rule", "workflow"};
  full.project = "quorvanel";
  full.source_file = "README.md";
  full.importance = 5;
  full.created_at = "2026-12-15T07:08:09.123+00:00";
  storage::Memory bare;
  bare.id = "mem_2";
  bare.content = "plain";

  struct ListCase {
    const char* id;
    storage::Memory memory;
    const char* text;
  } lists[] = {
      {"full", full,
       "[rule] Never use sed id=mem_1  tags:code-rule,workflow imp:5 at:2026-12-15T07:08:09.123+00:00 src:README.md "
       "proj:quorvanel"},
      {"bare", bare, "[-] plain id=mem_2  tags: imp:3 at: src:? proj:?"},
  };
  // memory_line is compared with the whole string, so the spacing, including the double space
  // before tags, is part of the format.
  for (const auto& c : lists) EXPECT_EQ(memory_line(c.memory), c.text) << c.id;

  // The tags of a search hit are optional. Absent and empty lists print the same, while a list
  // holding an empty string prints a leading comma.
  struct SearchCase {
    double score;
    std::optional<std::vector<std::string>> tags;
    const char* text;
  } hits[] = {
      {0.5, std::nullopt, "[-] plain (score=0.50) id=mem_2  tags: imp:3 at: src:? proj:?"},
      {0.016393, std::vector<std::string>{}, "[-] plain (score=0.02) id=mem_2  tags: imp:3 at: src:? proj:?"},
      {1.0, std::vector<std::string>{"", "x"}, "[-] plain (score=1.00) id=mem_2  tags:,x imp:3 at: src:? proj:?"},
      {0.0, std::nullopt, "[-] plain (score=0.00) id=mem_2  tags: imp:3 at: src:? proj:?"},
  };
  // The score prints with two decimals: 0.016393 becomes 0.02 and 0.5 becomes 0.50.
  for (const auto& c : hits) {
    storage::SearchResult hit;
    hit.id = "mem_2";
    hit.content = "plain";
    hit.tags = c.tags;
    hit.score = c.score;
    EXPECT_EQ(search_line(hit, {}), c.text) << c.score;
  }

  storage::SearchResult hit;
  hit.id = "mem_3";
  hit.type = "decision";
  hit.content = "auth uses JWT";
  hit.score = 0.75;
  // Each triple passed in adds one indented line after the hit, in the given order, shaped as
  // subject --[predicate]--> object.
  EXPECT_EQ(search_line(hit, {{"auth", "uses", "JWT"}, {"JWT", "is", "stateless"}}),
            "[decision] auth uses JWT (score=0.75) id=mem_3  tags: imp:3 at: src:? proj:?"
            "\n  \xE2\x94\x94\xE2\x94\x80 kg: auth --[uses]--> JWT"
            "\n  \xE2\x94\x94\xE2\x94\x80 kg: JWT --[is]--> stateless");
}

// The Model and By type lines are left out when unset. A 4096-byte database prints as 0.0 MB
// because 4096 / 1048576 is about 0.004.
TEST(MemoryText, StatsText) {
  storage::DbStats empty;
  empty.db_path = "/home/u/.quorvanel/memory.db";
  empty.db_size = 4096;
  EXPECT_EQ(stats_text(empty),
            "Memories: 0 (0 embeddings)\nSchema: v1\nVec0: disabled\nTools: 6\n"
            "Sessions: 0\nObservations: 0\nDB size: 0.0 MB\nDB path: /home/u/.quorvanel/memory.db");

  storage::DbStats full;
  full.total = 12;
  full.embedded = 10;
  full.sessions = 3;
  full.observations = 40;
  full.by_type = {{"rule", 7}, {"(none)", 5}};
  full.model = "model2vec:BAAI/bge-small-zh-v1.5:512d (512d)";
  full.db_path = "/d/memory.db";
  // 3407872 bytes is exactly 3.25 MiB, and it prints as 3.2, so the half at the second decimal
  // rounds down here.
  full.db_size = 3 * 1048576 + 1048576 / 4;  // 3.25 MiB
  full.schema_version = 4;
  full.vec_enabled = true;
  EXPECT_EQ(stats_text(full),
            "Memories: 12 (10 embeddings)\nModel: model2vec:BAAI/bge-small-zh-v1.5:512d (512d)\n"
            "Schema: v4\nVec0: enabled\nTools: 6\nBy type:\n  rule: 7\n  (none): 5\n"
            "Sessions: 3\nObservations: 40\nDB size: 3.2 MB\nDB path: /d/memory.db");
}

// Every comma splits, and whitespace around each part is trimmed, including tabs, newlines and the
// two-byte sequence before y. Empty parts are kept, so an empty text gives one empty tag and a
// trailing comma adds one.
TEST(MemoryText, SplitTags) {
  struct Case {
    const char* text;
    std::vector<std::string> tags;
  } cases[] = {
      {" alpha , beta ", {"alpha", "beta"}}, {"a,,b", {"a", "", "b"}}, {"", {""}}, {"a,", {"a", ""}}, {"one", {"one"}},
      {"\tx\n,\xC2\xA0y", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_tags(c.text), c.tags) << c.text;
}

}  // namespace
}  // namespace quorvanel::mcp::memory_tools
