#include "cli/seed.h"

#include "util/error.h"

namespace quorvanel::cli::seed {

const std::array<SeedRule, 11> kSeedRules{};

void cmd_seed(const storage::Store& /*store*/) { throw Error("the `seed` command is not available yet"); }

}  // namespace quorvanel::cli::seed
