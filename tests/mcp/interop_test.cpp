// The official MCP TypeScript SDK client against the built server, over both
// transports (tests/interop/interop.mjs does the talking; bootstrap installs the SDK).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "util/process.h"

namespace quorvanel::mcp {
namespace {

// Starts the Node script with the built binary, the transport mode and a fresh data directory. It
// passes only when the script exits successfully and prints its all-checks-passed line for that
// mode.
void run_interop(const std::string& mode) {
  std::filesystem::path dir = std::filesystem::path(QUORVANEL_SOURCE_DIR) / "tests" / "interop";
  // ASSERT stops the test here instead of starting node without the package, so a missing install
  // shows as one clear failure.
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP SDK is not installed: run scripts/bootstrap";
  testing::TempDir data;
  process::Options options;
  options.argv = {"node", (dir / "interop.mjs").string(), testing::binary_path(), mode, data.path().string()};
  options.cwd = dir;
  // The whole script gets at most 120 seconds; a timeout is named in the failure message.
  options.deadline = std::chrono::seconds(120);
  process::Result result = process::run(options);
  EXPECT_TRUE(result.success()) << "exit " << result.exit_code << (result.timed_out ? " (timed out)" : "")
                                << "\n--- stdout\n"
                                << result.out << "\n--- stderr\n"
                                << result.err;
  EXPECT_NE(result.out.find("interop " + mode + ": all checks passed"), std::string::npos) << result.out;
}

TEST(SdkInterop, Stdio) { run_interop("stdio"); }
TEST(SdkInterop, Http) { run_interop("http"); }

}  // namespace
}  // namespace quorvanel::mcp
