#include "cli/daemon.h"

#include "util/error.h"

namespace quorvanel::cli::daemon {

void run(const std::string& /*action*/, std::uint16_t /*port*/, const std::string& /*program_path*/) {
  throw Error("the `daemon` command is not available yet");
}

}  // namespace quorvanel::cli::daemon
