#include "cli/install_model.h"

#include "util/error.h"

namespace quorvanel::cli {

void install_model(const std::string& /*model*/, const std::string& /*endpoint*/, const std::string& /*revision*/) {
  throw Error("the `install-model` command is not available yet");
}

}  // namespace quorvanel::cli
