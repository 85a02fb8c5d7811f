/*
 * Writes a client's hook scripts from the program's embedded resources and registers them with
 * that client. For Codex CLI this means a manifest plus scripts under
 * .codex/plugins/quorvanel/hooks; for Claude Code it means scripts under .claude/hooks plus
 * entries merged into settings.json. install() fixes the platform to the one this program was
 * built for, while the test entry takes it as an argument. The platform is passed all the way
 * down, so the extension, resource folder, executable bit and command form all follow it.
 * settings.json is merged in memory and written back once at the end, so an error thrown during
 * the merge leaves the file as it was.
 */
#include "cli/hooks.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/fs.h"
#include "util/resources.h"
#include "util/text.h"

namespace quorvanel::cli::hooks {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

#ifdef _WIN32
constexpr Platform kNative = Platform::kWindows;
#else
constexpr Platform kNative = Platform::kPosix;
#endif

// The Codex CLI scripts, helper first and stop last.
constexpr const char* kCodexScripts[] = {"_json_extract", "session-start", "prompt-submit", "pre-tool-use",
                                         "post-tool-use", "pre-compact",   "post-compact",  "subagent-start",
                                         "subagent-stop", "stop"};

// These are the base names of the two Claude Code scripts. With the platform's extension added,
// they are also the text that merge_event looks for in a command to recognise our entries.
constexpr const char* kClaudeStartup = "quorvanel-startup";
constexpr const char* kClaudePostTool = "quorvanel-post-tool";

const char* extension(Platform p) { return p == Platform::kWindows ? ".ps1" : ".sh"; }

// Looks up an embedded resource relative to the platform's folder; for example, rel
// "codex/stop.ps1" on Windows reads "hooks/windows/codex/stop.ps1".
std::string_view resource(Platform p, const std::string& rel) {
  return resources::get(std::string(p == Platform::kWindows ? "hooks/windows/" : "hooks/posix/") + rel);
}

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw Error(std::vector<std::string>{fmt::format("cannot create {}", dir.string()), fsutil::os_error(ec.value())});
}

void write_script(Platform p, const fs::path& dir, const std::string& name, std::string_view text) {
  const fs::path target = dir / (name + extension(p));
  fsutil::write_file_atomic(target, text);
  // Only POSIX targets get the permission change; Windows scripts are run through powershell
  // -File.
  if (p == Platform::kPosix) set_executable(target);
}

void install_codex(Platform p, const fs::path& home) {
  const fs::path hooks_dir = home / ".codex/plugins/quorvanel/hooks";
  const fs::path scripts_dir = hooks_dir / "scripts";
  create_dirs(scripts_dir);
  fsutil::write_file_atomic(hooks_dir / "hooks.codex.json", resource(p, "codex/hooks.codex.json"));
  // Each name is copied into a std::string so that the == below compares text rather than
  // pointers.
  for (const std::string name : kCodexScripts) {
    // The POSIX helper is shared with Claude Code and lives beside the client folders.
    const std::string rel =
        name == "_json_extract" && p == Platform::kPosix ? name + ".sh" : "codex/" + name + extension(p);
    write_script(p, scripts_dir, name, resource(p, rel));
  }
  std::cout << "  ✓ hooks.codex.json + scripts installed\n";
}

// The client hands the command to a shell, so a path with blanks or shell syntax in it
// (a home folder such as "/Users/Jane Doe") is quoted; a plain path is left as it is.
std::string shell_word(Platform p, const std::string& path) {
  // These characters need no quoting in a shell word. The platform adds its own: '\' on Windows,
  // '%' on POSIX.
  static constexpr const char* kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+:@,=";
  const std::string plain = std::string(kPlain) + (p == Platform::kWindows ? "\\" : "%");
  // A path made only of these characters is returned unchanged, for example
  // /home/jane/.claude/hooks/quorvanel-startup.sh.
  if (path.find_first_not_of(plain) == std::string::npos) return path;
  if (p == Platform::kWindows) return "\"" + path + "\"";
  std::string out = "'";
  // POSIX single quotes take everything literally, so each ' closes the string, adds an escaped
  // quote and reopens it: /Users/O'Brien becomes '/Users/O'\''Brien'.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The interpreter is named in the command itself ("sh" or "powershell -File"), so the client runs
// the script through it.
std::string hook_command(Platform p, const fs::path& script) {
  return (p == Platform::kWindows ? "powershell -NoProfile -File " : "sh ") + shell_word(p, script.string());
}

// Loads settings.json as an object; refuses (and so leaves alone) anything it would
// have to throw away to add the entries.
json load_settings(const fs::path& path) {
  std::error_code ec;
  // A missing file starts as an empty object. symlink_status looks at the link itself rather than
  // at its target.
  if (!fs::exists(fs::symlink_status(path, ec))) return json::object();
  const std::string content = fsutil::read_file(path);
  // A file holding only white space counts as missing. The lossy conversion serves only this test;
  // the raw content is what gets parsed.
  if (text::trim(text::utf8_lossy(content)).empty()) return json::object();
  json doc;
  try {
    doc = json::parse(content);
  } catch (const json::exception& e) {
    throw Error(
        std::vector<std::string>{fmt::format("{} is not valid JSON; it was left unchanged", path.string()), e.what()});
  }
  // Any other top-level value (array, string, number) would have to be replaced to add "hooks", so
  // it is refused.
  if (!doc.is_object())
    throw Error(fmt::format("{} does not hold a JSON object; it was left unchanged", path.string()));
  return doc;
}

// Puts `entry` under hooks[event], after removing earlier entries of ours (those whose
// command runs `script_name`), so a repeated setup leaves exactly one.
void merge_event(json& hooks, const char* event, const std::string& script_name, json entry, const fs::path& path) {
  // operator[] adds the key as null when it is absent, and the next line turns that null into an
  // empty list.
  json& list = hooks[event];
  if (list.is_null()) list = json::array();
  if (!list.is_array())
    throw Error(fmt::format("{}: \"hooks\".\"{}\" is not a list; the file was left unchanged", path.string(), event));
  json kept = json::array();
  for (json& e : list) {
    // Only objects with a non-empty "hooks" list are inspected; any other entry is kept untouched.
    if (e.is_object() && e.contains("hooks") && e["hooks"].is_array() && !e["hooks"].empty()) {
      json others = json::array();
      for (const json& h : e["hooks"]) {
        // An inner hook counts as ours when its command contains the script file name anywhere, so
        // quoting and the interpreter prefix do not matter.
        const bool ours = h.is_object() && h.contains("command") && h["command"].is_string() &&
                          h["command"].get<std::string>().find(script_name) != std::string::npos;
        if (!ours) others.push_back(h);
      }
      if (others.empty()) continue;  // only ours were in it
      e["hooks"] = std::move(others);
    }
    kept.push_back(std::move(e));
  }
  // The new entry always goes last. For example, [user A, old ours] becomes [user A, new], and an
  // entry mixing one of our hooks with a user's keeps only the user's.
  kept.push_back(std::move(entry));
  list = std::move(kept);
}

void install_claude(Platform p, const fs::path& home) {
  const fs::path hooks_dir = home / ".claude/hooks";
  create_dirs(hooks_dir);
  // The scripts are written before settings.json is read, so a refused settings file still leaves
  // them in place.
  write_script(p, hooks_dir, kClaudeStartup, resource(p, std::string("claude/") + kClaudeStartup + extension(p)));
  write_script(p, hooks_dir, kClaudePostTool, resource(p, std::string("claude/") + kClaudePostTool + extension(p)));
  // Both POSIX scripts source the helper from their own folder.
  if (p == Platform::kPosix) write_script(p, hooks_dir, "_json_extract", resource(p, "_json_extract.sh"));

  const fs::path settings_path = home / ".claude/settings.json";
  json settings = load_settings(settings_path);
  json& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = json::object();
  if (!hooks.is_object())
    throw Error(fmt::format("{}: \"hooks\" is not an object; the file was left unchanged", settings_path.string()));
  // These names with their extension serve both as the file names written above and as the text
  // that marks our entries.
  const std::string startup = kClaudeStartup + std::string(extension(p));
  const std::string post_tool = kClaudePostTool + std::string(extension(p));
  merge_event(hooks, "SessionStart", startup,
              {{"hooks", json::array({{{"type", "command"}, {"command", hook_command(p, hooks_dir / startup)}}})}},
              settings_path);
  merge_event(hooks, "PostToolUse", post_tool,
              {{"matcher", "Edit|Write|Bash"},
               {"hooks", json::array({{{"type", "command"}, {"command", hook_command(p, hooks_dir / post_tool)}}})}},
              settings_path);
  // Written once, after both merges have succeeded. The output is indented by two spaces and keeps
  // non-ASCII text as it is; invalid UTF-8 in strings is replaced instead of making dump throw.
  fsutil::write_file_atomic(settings_path, settings.dump(2, ' ', false, json::error_handler_t::replace));
  std::cout << "  ✓ Claude hooks + settings.json installed\n";
}

// A kind other than the two constants matches neither branch, so nothing is written and nothing is
// printed.
void install_on(Platform p, int kind, const fs::path& home) {
  if (kind == kCodexCli) {
    install_codex(p, home);
  } else if (kind == kClaudeCode) {
    install_claude(p, home);
  }
}

}  // namespace

void install(int kind, const fs::path& home) { install_on(kNative, kind, home); }

void for_test_install_as(Platform platform, int kind, const fs::path& home) { install_on(platform, kind, home); }

void set_executable(const fs::path& path) {
  std::error_code ec;
  [[maybe_unused]] const fs::file_status st = fs::status(path, ec);
  // Permissions are set only when status succeeded; a failure of either call leaves ec set and
  // raises the same error. replace sets exactly 0755 (rwxr-xr-x) rather than adding bits.
  if (!ec) fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec)
    throw Error(std::vector<std::string>{fmt::format("cannot make {} executable", path.string()),
                                         fsutil::os_error(ec.value())});
}

}  // namespace quorvanel::cli::hooks
