// The hook installer: writes the hook scripts that Codex CLI and Claude Code run on the
// events of an agent session, and registers them with the client (a plugin manifest for
// Codex CLI, entries under "hooks" in Claude Code's settings.json). The scripts and the
// manifest are carried in the program (resources/hooks) and written out as they are.
// Called by the setup wizard on its thread; blocking.
#pragma once

#include <filesystem>

namespace quorvanel::cli::hooks {

// The client kinds of the setup wizard that have hooks.
inline constexpr int kCodexCli = 0;
inline constexpr int kClaudeCode = 1;

// Installs the hooks of client `kind` below `home`; any other kind does nothing.
// Prints one line on standard output when done. Throws quorvanel::Error on the first
// failing folder, write or permission change, and when Claude Code's settings.json
// cannot be read or does not hold a JSON object (it is then left unchanged). Entries
// of the user's own under "hooks" are kept; entries of ours are replaced, never doubled.
void install(int kind, const std::filesystem::path& home);

// Sets the permission bits of `path` to 0755. Throws quorvanel::Error when the file
// system reports no metadata for it or the change fails.
void set_executable(const std::filesystem::path& path);

enum class Platform { kPosix, kWindows };

// As install(), with the file names and commands of `platform` whatever this program was
// built for, so the Windows layout can be checked on Linux.
void for_test_install_as(Platform platform, int kind, const std::filesystem::path& home);

}  // namespace quorvanel::cli::hooks
