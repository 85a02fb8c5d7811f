/*
 * Detects supported agent clients by checking for their folders, decides for each whether its
 * configuration already mentions the server, and appends or merges an HTTP server entry in TOML,
 * JSON or YAML form. run drives the whole flow: detection, a version-marker check that can force a
 * rewrite of every detected client, the status list, entry writing, hook installation for two
 * client kinds, and finally a refresh of the marker. kClients ties each client's numeric kind to a
 * file format, an entry file and a JSON key. detection_path and the hook calls both depend on
 * those kind numbers.
 */
#include "cli/setup_wizard.h"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/hooks.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/self_path.h"
#include "util/text.h"

namespace quorvanel::cli::setup_wizard {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The entries point at the background service's port whatever the configuration says.
constexpr std::uint16_t kServerPort = 9092;
constexpr const char* kProduct = "quorvanel";
constexpr const char* kMarker = ".quorvanel/.hooks_version";

// The port is fixed, so every entry names the same local address whatever config.port holds.
std::string server_url() { return fmt::format("http://127.0.0.1:{}/", kServerPort); }

enum class Format { kToml, kJson, kYaml };

// kind is the number that detection_path switches on and that run compares with the hooks
// constants. key is null for the TOML and YAML rows, whose writers never read it.
struct Client {
  const char* name;
  int kind;
  Format format;
  const char* entry_file;  // below home
  const char* key;         // JSON clients: the member that holds the servers
};

constexpr Client kClients[] = {
    {"Codex CLI", 0, Format::kToml, ".codex/config.toml", nullptr},
    {"Claude Code", 1, Format::kJson, ".claude/.mcp.json", "mcpServers"},
    {"Cursor", 2, Format::kJson, ".cursor/mcp.json", "mcpServers"},
    {"Zed", 3, Format::kJson, ".config/zed/settings.json", "context_servers"},
    {"OpenCode", 4, Format::kJson, ".config/opencode/opencode.json", "mcpServers"},
    {"Windsurf", 5, Format::kJson, ".codeium/windsurf/mcp_config.json", "mcpServers"},
    {"Goose", 6, Format::kYaml, ".config/goose/config.yaml", nullptr},
    {"Gemini CLI", 7, Format::kJson, ".gemini/settings.json", "mcpServers"},
};

// Maps a kind number to the folder whose existence means the client is installed. Any kind not
// listed, 7 included, falls to the default branch.
fs::path detection_path(const Client& c, const fs::path& home) {
  switch (c.kind) {
    case 0:
      return home / ".codex";
    case 1:
      return home / ".claude";
    case 2:
      return home / ".cursor";
    case 3:
      return config_dir(home, "zed");
    case 4:
      return config_dir(home, "opencode");
    case 5:
      return home / ".codeium/windsurf";
    case 6:
      return config_dir(home, "goose");
    default:
      return home / ".gemini";
  }
}

// The error_code overload turns a permission or lookup error into false instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The file's text when it exists and reads as UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  try {
    if (!path_exists(p)) return std::nullopt;
    std::string s = fsutil::read_file(p);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// TOML is matched on its exact section header. YAML and JSON accept the product name anywhere in
// the text, so any mention of it counts as configured.
bool is_configured(const Client& c, const fs::path& home) {
  switch (c.format) {
    case Format::kToml: {
      auto t = read_text(home / c.entry_file);
      return t && t->find("[mcp_servers.quorvanel]") != std::string::npos;
    }
    case Format::kYaml: {
      auto t = read_text(home / c.entry_file);
      return t && t->find(kProduct) != std::string::npos;
    }
    case Format::kJson:
      return check_json(home, c.entry_file);
  }
  return false;
}

// Throws an Error with two messages: the folder that could not be created and the OS reason.
void create_parent(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    throw Error(std::vector<std::string>{fmt::format("cannot create {}", file.parent_path().string()),
                                         fsutil::os_error(ec.value())});
}

// Why an entry was not written although nothing failed; empty when it was.
using SkipReason = std::optional<std::string>;

// Reads, parses and merges the file. An empty or whitespace-only file starts as an empty object. A
// file that does not parse, is not an object, or whose server key holds a non-object yields a
// reason and is never written. Otherwise only the product's member under the key is replaced, and
// the whole document is rewritten atomically with two-space indents.
SkipReason write_json_entry(const Client& c, const fs::path& home) {
  const fs::path path = home / c.entry_file;
  create_parent(path);
  json doc = json::object();
  if (path_exists(path)) {
    const std::string content = fsutil::read_file(path);
    // The emptiness test uses a lossy UTF-8 view so that invalid bytes cannot break the trim. The
    // parse still sees the raw bytes.
    if (!text::trim(text::utf8_lossy(content)).empty()) {
      try {
        doc = json::parse(content);
      } catch (const json::exception& e) {
        return fmt::format("{} is not valid JSON ({}); it was left unchanged", path.string(), e.what());
      }
    }
  }
  if (!doc.is_object()) return fmt::format("{} does not hold a JSON object; it was left unchanged", path.string());
  // operator[] creates the key as null when it is absent, and the next line turns that null into
  // an empty object.
  json& servers = doc[c.key];
  if (servers.is_null()) servers = json::object();
  if (!servers.is_object())
    return fmt::format("{}: \"{}\" is not an object; it was left unchanged", path.string(), c.key);
  servers[kProduct] = {{"type", "http"}, {"url", server_url()}};
  // error_handler_t::replace makes dump write invalid UTF-8 in strings as replacement characters
  // instead of throwing.
  fsutil::write_file_atomic(path, doc.dump(2, ' ', false, json::error_handler_t::replace));
  return std::nullopt;
}

// Loops because write may store fewer bytes than asked. EINTR retries the same slice; any other
// error throws with the OS reason.
void append_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::vector<std::string>{fmt::format("cannot write {}", path.string()), fsutil::os_error(errno)});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends a section instead of rewriting the file, so the existing text stays byte for byte.
// Unlike the other writers it creates no parent folder, so when the folder is missing open fails
// and throws.
void write_toml_entry(const Client& c, const fs::path& home) {
  const fs::path path = home / c.entry_file;
  std::string current;
  try {
    if (path_exists(path)) current = fsutil::read_file(path);
  } catch (const Error&) {
    // An unreadable file counts as empty text; the append below reports the failure.
  }
  // A second run finds the header and only logs, so the section is never appended twice.
  if (current.find("[mcp_servers.quorvanel]") != std::string::npos) {
    log::get("quorvanel::cli::setup_wizard")->info("codex: already configured, skipping");
    return;
  }
  // O_APPEND puts every write at the current end of the file. The 0666 mode is reduced by the
  // process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    throw Error(std::vector<std::string>{fmt::format("cannot open {}", path.string()), fsutil::os_error(errno)});
  // Closes the descriptor on every exit path, including a throw from append_all.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The leading line end keeps the section on its own line after a file that does
  // not end with one.
  append_all(fd, "\n[mcp_servers.quorvanel]\n", path);
  append_all(fd, "type = \"http\"\n", path);
  append_all(fd, fmt::format("url = \"{}\"\n", server_url()), path);
}

// The entry is appended as indented text without parsing the YAML. The new lines therefore nest
// under whatever block ends the file; for a missing file that is the "extensions:" line.
void write_yaml_entry(const Client& c, const fs::path& home) {
  const fs::path path = home / c.entry_file;
  create_parent(path);
  std::string content = path_exists(path) ? fsutil::read_file(path) : std::string("extensions:\n");
  // Any mention of the product name counts as present, the same test is_configured uses.
  if (content.find(kProduct) != std::string::npos) return;
  // Makes sure the entry starts on a fresh line.
  if (content.empty() || content.back() != '\n') content += '\n';
  content += fmt::format("  quorvanel:\n    name: quorvanel\n    type: http\n    url: \"{}\"\n    enabled: true\n",
                         server_url());
  fsutil::write_file_atomic(path, content);
}

// Only the JSON writer can decline. The TOML and YAML writers either succeed or throw.
SkipReason write_entry(const Client& c, const fs::path& home) {
  switch (c.format) {
    case Format::kToml:
      write_toml_entry(c, home);
      return std::nullopt;
    case Format::kYaml:
      write_yaml_entry(c, home);
      return std::nullopt;
    case Format::kJson:
      return write_json_entry(c, home);
  }
  return std::nullopt;
}

// Joins the error chain into one line. For example, the chain {"cannot open f", "denied"} gives
// "cannot open f: denied".
std::string one_line(const std::exception& e) {
  const Error err = to_error(e);
  std::string out;
  for (const std::string& m : err.chain()) out += (out.empty() ? "" : ": ") + m;
  return out;
}

// client points into the static kClients table, so the pointer stays valid for the whole program.
struct Detected {
  const Client* client;
  bool configured;
};

}  // namespace

bool check_json(const fs::path& home, const std::string& relative) {
  auto t = read_text(home / relative);
  return t && t->find(kProduct) != std::string::npos;
}

fs::path config_dir(const fs::path& home, const std::string& name) {
#if defined(_WIN32)
  PWSTR wide = nullptr;
  // When the lookup fails, control falls past the #if block to the ~/.config fallback.
  // CoTaskMemFree accepts a null pointer.
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &wide) == S_OK) {
    fs::path base(wide);
    CoTaskMemFree(wide);
    return base / name;
  }
  CoTaskMemFree(wide);
#elif defined(__APPLE__)
  return home / "Library/Application Support" / name;
#else
  // Relative values are invalid by the XDG rules and are ignored, as by every client.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / name;
#endif
  return home / ".config" / name;
}

void run(bool force) {
  // Without a home directory, every path is relative to the working directory.
  const fs::path home = fsutil::home_dir().value_or(fs::path("."));
  const std::string program = util::current_exe().value_or("quorvanel");
  std::cout << "Quorvanel Setup Wizard\n  Binary: " << program << "\n\n";

  std::vector<Detected> detected;
  for (const Client& c : kClients) {
    if (path_exists(detection_path(c, home))) detected.push_back({&c, is_configured(c, home)});
  }
  if (detected.empty()) {
    std::cout << "No supported AI tools detected.\n"
                 "Supported: Codex, Claude Code, Cursor, Zed, OpenCode, Windsurf, Goose, Gemini CLI\n";
    return;
  }

  // A missing, unreadable or different-version marker forces a rewrite of every detected client
  // after trimming. --force does the same without reading the marker.
  bool reconfigure_all = force;
  if (!force) {
    auto marker = read_text(home / kMarker);
    reconfigure_all = !marker || text::trim(*marker) != kPackageVersion;
  }

  for (const Detected& d : detected) {
    // There are three states: not configured, configured but with a stale or missing marker, and
    // configured and current.
    const char* mark = !d.configured ? "○" : reconfigure_all ? "✓ (update available)" : "✓ (configured)";
    std::cout << "  " << mark << "  " << d.client->name << '\n';
  }
  std::cout << '\n';

  unsigned configured = 0;
  for (const Detected& d : detected) {
    // Only clients that are configured and current are skipped; all others are written again.
    if (d.configured && !reconfigure_all) continue;
    const Client& c = *d.client;
    // A skipped client gets a warning, is not counted, and gets no hook installation.
    if (SkipReason skipped = write_entry(c, home)) {
      // Flushing standard output first keeps the warning after the lines already printed when both
      // streams share a terminal.
      std::cout.flush();
      std::cerr << "  ⚠ " << c.name << " skipped: " << *skipped << '\n';
      continue;
    }
    std::cout << "  ✓ " << c.name << " configured\n";
    // The kind numbers in kClients are compared with the hooks constants, so the two must stay in
    // step.
    if (c.kind == hooks::kCodexCli || c.kind == hooks::kClaudeCode) {
      try {
        hooks::install(c.kind, home);
      } catch (const std::logic_error&) {
        throw;  // a script missing from the program is our bug
      } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "  ⚠ hook install failed for " << c.name << ": " << one_line(e) << '\n';
      }
    }
    // The client is counted even when its hook installation only produced a warning.
    ++configured;
  }

  // The marker is refreshed whenever a rewrite was due, even if every client was skipped, so the
  // next run does not force again.
  if (configured > 0 || reconfigure_all) {
    std::error_code ec;
    // A folder error is ignored here. The marker write that follows then throws and is swallowed
    // below.
    fs::create_directories(home / ".quorvanel", ec);
    try {
      fsutil::write_file_atomic(home / kMarker, kPackageVersion);
    } catch (const Error&) {
      // The marker only saves work on the next run.
    }
  }
  // Nothing is printed here when every entry was skipped or already current.
  if (configured > 0) std::cout << '\n' << configured << " tool(s) configured. Restart your AI tools to apply.\n";
}

}  // namespace quorvanel::cli::setup_wizard
