#include "cli/setup_wizard.h"

#include "util/error.h"

namespace quorvanel::cli::setup_wizard {

void run(bool /*force*/) { throw Error("the `setup` command is not available yet"); }

}  // namespace quorvanel::cli::setup_wizard
