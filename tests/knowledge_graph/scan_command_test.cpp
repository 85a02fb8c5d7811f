// The `scan` command and the start-up ast-grep check, through the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "knowledge_graph/ast_grep_fixture.h"
#include "support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_binary;
using testing::TempDir;

class ScanCommand : public ::testing::Test {
 protected:
  std::vector<std::string> env(const std::string& path, bool kg_enabled = false) {
    return {"HOME=" + home_.path().string(), "QUORVANEL__DB_DIR=" + (home_.path() / "data").string(),
            "QUORVANEL__EMBEDDING__BACKEND=none",
            std::string("QUORVANEL__KNOWLEDGE_GRAPH__ENABLED=") + (kg_enabled ? "true" : "false"), "PATH=" + path};
  }
  TempDir home_, tree_;
};

TEST_F(ScanCommand, WithoutPathScansTheWorkingDirectory) {
  tree_.write("src/cache.rs", "use std::fmt;\npub struct Cache;\n");
  tree_.write("app.py", "import os\nclass Store:\n    pass\n");
  const auto path = testing::kg::path_with_ast_grep();

  auto r = run_binary({"scan"}, env(path), tree_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Scanned 2 symbols, 2 relations\n");

  // The cache of the first run makes the second one find nothing new; the files were
  // taken relative to "." (the command line path "." names the same scan).
  r = run_binary({"scan", "."}, env(path), tree_.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Scanned 0 symbols, 0 relations\n");
}

TEST_F(ScanCommand, FailedScanReportsOnStandardErrorAndSucceeds) {
  tree_.write("README.md", "# Title\n");
  TempDir empty_bin;
  const auto r = run_binary({"scan", tree_.path().string()}, env(empty_bin.path().string()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Scan failed: ast-grep (sg) not found. Install with: npm install -g @ast-grep/cli\n"));
}

TEST_F(ScanCommand, StartUpCheckWarnsOnlyWithoutARealAstGrep) {
  TempDir fake_bin;
  {
    // What /usr/bin/sg is on Debian: the group tool, which starts but is no ast-grep.
    std::ofstream(fake_bin.path() / "sg") << "#!/bin/sh\necho 'sg from shadow-utils 4.13'\n";
    fs::permissions(fake_bin.path() / "sg", fs::perms::owner_all);
  }
  const std::string warning =
      "knowledge_graph is enabled but ast-grep (sg) not found. Run: npm install -g @ast-grep/cli";
  struct Case {
    const char* id;
    std::string path;
    bool enabled;
    bool warns;
  };
  const Case cases[] = {
      {"group tool only", fake_bin.path().string() + ":/usr/bin:/bin", true, true},
      {"real ast-grep", testing::kg::path_with_ast_grep(), true, false},
      {"graph disabled", fake_bin.path().string(), false, false},
  };
  for (const auto& c : cases) {
    const auto r = run_binary({"stats"}, env(c.path, c.enabled));
    EXPECT_EQ(r.exit_code, 0) << c.id << ": " << r.err;
    if (c.warns) {
      EXPECT_THAT(r.err, HasSubstr(warning)) << c.id;
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr(warning))) << c.id;
    }
  }
}

}  // namespace
}  // namespace quorvanel
