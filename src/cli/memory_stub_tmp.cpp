/*
 * Defines every memory command, split_comma_list and the seed command so that each throws Error
 * with the same fixed message and does nothing else. It also defines the seed rule table as eleven
 * value-initialized rules whose three pointer fields are all null. Any caller linked against these
 * definitions gets an exception on every call and no output from the command itself.
 */
#include "cli/memory.h"
#include "cli/seed.h"
#include "util/error.h"

namespace quorvanel::cli::memory {
std::vector<std::string> split_comma_list(const std::string&) { throw Error("not implemented yet"); }
void cmd_save(const storage::Store&, const Save&) { throw Error("not implemented yet"); }
void cmd_search(const storage::Store&, const Search&) { throw Error("not implemented yet"); }
void cmd_list(const storage::Store&, const List&) { throw Error("not implemented yet"); }
void cmd_stats(const storage::Store&) { throw Error("not implemented yet"); }
void cmd_doctor(const storage::Store&) { throw Error("not implemented yet"); }
void cmd_init(const storage::Store&) { throw Error("not implemented yet"); }
void cmd_forget(const storage::Store&, const Forget&) { throw Error("not implemented yet"); }
void cmd_wipe(const storage::Store&, const Wipe&) { throw Error("not implemented yet"); }
}  // namespace quorvanel::cli::memory
namespace quorvanel::cli::seed {
const std::array<SeedRule, 11> kSeedRules{};
void cmd_seed(const storage::Store&) { throw Error("not implemented yet"); }
}  // namespace quorvanel::cli::seed
