/*
 * Holds the eleven built-in rules and stores each one as a memory unless a live memory with the
 * same content and type already exists. The existence test is a raw query on the store's pool. New
 * rules go through Store::save, with their tag text split by the memory commands'
 * split_comma_list. A second run adds nothing, as long as the stored content still matches the
 * rule text byte for byte.
 */
#include "cli/seed.h"

#include <cstdint>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "cli/memory.h"

namespace quorvanel::cli::seed {

// The declared size of 11 must equal the one in the extern declaration in seed.h, or the
// definition names a different type. Tags are kept as one comma-separated string per rule and
// split only when saved.
const std::array<SeedRule, 11> kSeedRules{{
    {"Think Before Coding: State assumptions, surface tradeoffs", "rule", "quintvale,coding"},
    {"Simplicity First: Minimum code, no speculative features", "rule", "quintvale,coding"},
    {"Surgical Changes: Minimal edits, preserve existing code style", "rule", "quintvale,coding"},
    {"Goal-Driven Execution: Close open loops, verify each step", "rule", "quintvale,coding"},
    {"Systematic Debugging: Identify root cause, create minimal reproduction", "rule", "superpowers,debugging"},
    {"Test-Driven Development: Write failing test first, then implement", "rule", "superpowers,tdd"},
    {"Code Modification: NEVER use sed or python3 to modify source code", "rule", "coding,CRITICAL"},
    {"Code Modification: Use apply_patch (Unified Diff) as the only legal way", "rule", "coding,CRITICAL"},
    {"Doc Paths: Never use private paths (like ~ or 192.168.x.x) in documentation", "rule", "coding,docs,CRITICAL"},
    {"Validation: After code change: clang-format -i -> clang-tidy --warnings-as-errors=* -> build", "rule",
     "coding,validation,CRITICAL"},
    {"Validation: On failure, revert immediately before debugging", "rule", "coding,validation,CRITICAL"},
}};

namespace {

// Every built-in text is ASCII, so a cut at 60 bytes never splits a character.
std::string_view head(std::string_view content) { return content.substr(0, 60); }

}  // namespace

void cmd_seed(const storage::Store& store) {
  std::uint32_t added = 0;
  std::uint32_t skipped = 0;
  for (const SeedRule& rule : kSeedRules) {
    // Only rows whose deleted_at is NULL count, so a rule whose stored row has deleted_at set is
    // saved again. The row mapper ignores the id; only the presence of a row matters.
    const bool exists =
        store.pool()
            .fetch_optional("SELECT id FROM memories WHERE content = ?1 AND type = ?2 AND deleted_at IS NULL",
                            {rule.content, rule.type}, [](const storage::sqlite::Row&) { return true; })
            .has_value();
    if (exists) {
      ++skipped;
      std::cout << fmt::format("  SKIP {}\n", head(rule.content));
      continue;
    }
    storage::NewMemory memory;
    memory.content = rule.content;
    memory.type = rule.type;
    // For example, "coding,validation,CRITICAL" becomes three tags.
    memory.tags = memory::split_comma_list(rule.tags);
    store.save(std::move(memory));
    ++added;
    // The printed head is at most 60 bytes, and shorter contents are shown whole.
    std::cout << fmt::format("  NEW  {}\n", head(rule.content));
  }
  // The two counts always add up to the table size when no query or save threw.
  std::cout << fmt::format("Done: {} new, {} skipped.\n", added, skipped);
}

}  // namespace quorvanel::cli::seed
