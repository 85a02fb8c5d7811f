/*
 * Tests the filesystem helpers. Atomic writes must keep the file mode and symlinks and leave no
 * temporary behind, and failures must carry the path and the OS error. Atomic copy must leave a
 * file whole when the source equals the destination and must be able to replace a running
 * executable. home_dir must fall back to the password database when HOME is unset.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "support/test_support.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/process.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts only direct entries, which is how a leftover temporary file would show up.
std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicWrite, ReplacesKeepsModeAndLinksAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path settings = dir.write("settings.json", "old");
  ::chmod(settings.c_str(), 0600);
  fsutil::write_file_atomic(settings, "new content");
  EXPECT_EQ(testing::read_file(settings), "new content");
  // The replaced file keeps the 0600 mode it had before.
  EXPECT_EQ(mode_of(settings), 0600u);

  // A settings file kept elsewhere and linked in stays linked.
  const fs::path real = dir.write("dotfiles/real.json", "linked");
  fs::create_symlink(real, dir.path() / "link.json");
  // Writing through the link must change the target's content and leave link.json itself a
  // symlink.
  fsutil::write_file_atomic(dir.path() / "link.json", "through the link");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.json"));
  EXPECT_EQ(testing::read_file(real), "through the link");

  fsutil::write_file_atomic(dir.path() / "fresh.txt", "");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "fresh.txt"));
  // Had a temporary been left beside the target, this count would be five.
  EXPECT_EQ(entries_in(dir.path()), 4u);  // settings, dotfiles, link, fresh: no temporary left
  EXPECT_EQ(entries_in(dir.path() / "dotfiles"), 1u);
}

TEST(AtomicWrite, FailuresNameThePathAndLoseNothing) {
  TempDir dir;
  fs::create_directories(dir.path() / "adir");
  try {
    fsutil::write_file_atomic(dir.path() / "adir", "x");
    FAIL() << "writing over a directory must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + (dir.path() / "adir").string());
    // The OS error appears as "<text> (os error N)"; 21 is EISDIR on Linux.
    EXPECT_EQ(e.chain().at(1), "Is a directory (os error 21)");
  }
  EXPECT_THROW(fsutil::write_file_atomic(dir.path() / "missing/parent/file", "x"), Error);
  EXPECT_THROW(fsutil::read_file(dir.path() / "adir"), Error);
  try {
    fsutil::read_file(dir.path() / "nope");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot read " + (dir.path() / "nope").string());
    EXPECT_EQ(e.chain().at(1), "No such file or directory (os error 2)");
  }
}

TEST(AtomicCopy, SameFileIsLeftWholeAndARunningProgramCanBeReplaced) {
  TempDir dir;
  const fs::path installed = dir.write("bin/tool", "#!/bin/sh\nexit 0\n");
  // The source and destination are the same file, first given directly and then through a ".."
  // path; neither copy may truncate it.
  fsutil::copy_file_atomic(installed, installed);
  fsutil::copy_file_atomic(dir.path() / "bin/../bin/tool", installed);
  EXPECT_EQ(testing::read_file(installed), "#!/bin/sh\nexit 0\n");

  // Overwriting a running executable in place fails with "Text file busy"; a rename
  // over it does not.
  const fs::path running = dir.path() / "bin/sleeper";
  fs::copy_file("/bin/sleep", running);
  auto sleeper = std::async(std::launch::async, [&] { return process::run({{running.string(), "1"}}); });
  // Polls up to 100 times at 20 ms, about 2 s, until pgrep sees the sleeper, so the copy really
  // replaces a live executable.
  for (int i = 0; i < 100 && !process::run({{"pgrep", "-f", running.string()}}).success(); ++i) ::usleep(20000);
  fsutil::copy_file_atomic(installed, running);
  EXPECT_EQ(testing::read_file(running), "#!/bin/sh\nexit 0\n");
  // Waiting keeps the async task from outliving the local path it captured by reference.
  sleeper.wait();
}

TEST(HomeDir, FallsBackToTheUserDatabase) {
  // HOME is saved as a copy because the pointer from getenv may not survive the setenv and
  // unsetenv calls below.
  const char* saved = std::getenv("HOME");
  const std::string kept = saved ? saved : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(fsutil::home_dir().value_or(""), "/some/home");
  ::unsetenv("HOME");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // With HOME unset, the result must equal the home directory from the user database.
  EXPECT_EQ(fsutil::home_dir().value_or(""), pw->pw_dir);
  if (saved) ::setenv("HOME", kept.c_str(), 1);
}

}  // namespace
}  // namespace quorvanel
