// The built-in coding rules and the `seed` command that stores them as memories of the
// type "rule". Idempotent: a rule already stored as a live memory is skipped.
#pragma once

#include <array>

#include "storage/store.h"

namespace quorvanel::cli::seed {

struct SeedRule {
  const char* content;
  const char* type;
  const char* tags;  // comma-separated
};

extern const std::array<SeedRule, 11> kSeedRules;

// Prints "  NEW  {}" or "  SKIP {}" per rule (the first 60 bytes of its content) and
// then "Done: {} new, {} skipped.". Throws the first failing query's or save's Error.
void cmd_seed(const storage::Store& store);

}  // namespace quorvanel::cli::seed
