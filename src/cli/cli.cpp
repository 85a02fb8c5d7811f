/*
 * Turns the process arguments into a `Cli` record. Each call to `parse` builds a fresh CLI11
 * parser whose options write into a `Raw` struct owned, together with the parser, by one
 * heap-allocated `Definition`. After parsing, `chosen` checks which subcommand was parsed and
 * copies the matching `Raw` fields into the `Commands` variant, narrowing limits and ports and
 * keeping optional values empty when their flag was not given. Help and version requests, usage
 * errors, a bare program name and the `help` subcommand end with an exit code instead of a
 * command.
 */
#include "cli/cli.h"

#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "config/config.h"

namespace quorvanel::cli {

namespace {

// Everything the parser fills, with the declared defaults.
struct Raw {
  std::string config;
  Save save;
  Search search;
  int search_limit = 5;
  List list;
  int list_limit = 10;
  Forget forget;
  Wipe wipe;
  Setup setup;
  Daemon daemon;
  int daemon_port = 9092;
  std::string daemon_binary;
  int mcp_port = 0;
  std::string scan_path;
  InstallModel install_model;
};

// The callback runs only when the flag appears, so `target` stays nullopt when it is absent. It
// captures `target` by reference, so the field must outlive the parser; both live in the same
// Definition.
void optional_text(CLI::App* app, const char* flags, std::optional<std::string>& target, const char* value_name,
                   const char* help) {
  app->add_option_function<std::string>(
         flags, [&target](const std::string& v) { target = v; }, help)
      ->type_name(value_name);
}

// Heap-allocated and never moved once built, so the references the parser holds into `raw` stay
// valid; the stored subcommand and option pointers are what `chosen` and `parse` query after
// parsing.
struct Definition {
  std::unique_ptr<CLI::App> app;
  Raw raw;
  CLI::App *save, *search, *list, *stats, *forget, *wipe, *seed, *init, *doctor, *setup, *daemon, *mcp, *scan,
      *install_model, *help;
  CLI::Option *mcp_port_opt, *daemon_binary_opt, *scan_path_opt, *config_opt;
};

std::unique_ptr<Definition> define() {
  auto d = std::make_unique<Definition>();
  d->app = std::make_unique<CLI::App>(kAbout, kProgramName);
  CLI::App& app = *d->app;
  Raw& r = d->raw;
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Exactly one subcommand must be given; CLI11 reports zero or two as a usage error.
  app.require_subcommand(1);
  // Lets options a subcommand does not know pass up to its parent, so `-c` may come after the
  // subcommand name, as in `search x -c file.toml`.
  app.fallthrough();
  d->config_opt = app.add_option("-c,--config", r.config, "Path to config file (TOML format)")->type_name("<CONFIG>");

  auto sub = [&](const char* name, const char* about) {
    CLI::App* s = app.add_subcommand(name, about);
    s->set_help_flag("-h,--help", "Print help");
    s->fallthrough();
    return s;
  };

  d->save = sub("save", "Save a memory");
  d->save->add_option("content", r.save.content, "Memory content")->type_name("<CONTENT>")->required();
  optional_text(d->save, "-t,--type", r.save.type, "<TYPE>",
                "Memory type: decision|pattern|bug|architecture|workflow|fact");
  optional_text(d->save, "-g,--tags", r.save.tags, "<TAGS>", "Tags (comma-separated)");
  optional_text(d->save, "-f,--files", r.save.files, "<FILES>", "Related files (comma-separated)");
  optional_text(d->save, "-p,--project", r.save.project, "<PROJECT>", "Project name");

  d->search = sub("search", "Search memories");
  d->search->add_option("query", r.search.query, "Search query")->type_name("<QUERY>")->required();
  // The range check keeps the later cast to std::uint8_t lossless; the empty description keeps the
  // range text out of the help.
  d->search->add_option("-l,--limit", r.search_limit, "Maximum results (default: 5)")
      ->type_name("<LIMIT>")
      ->check(CLI::Range(0, 255).description(""));
  optional_text(d->search, "-t,--type", r.search.type, "<TYPE>", "Memory type filter");

  d->list = sub("list", "List recent memories");
  d->list->add_option("-l,--limit", r.list_limit, "Maximum results (default: 10)")
      ->type_name("<LIMIT>")
      ->check(CLI::Range(0, 255).description(""));

  d->stats = sub("stats", "Show memory statistics");

  d->forget = sub("forget", "Delete a memory by ID");
  d->forget->add_option("id", r.forget.id, "Memory ID to delete")->type_name("<ID>")->required();

  d->wipe = sub("wipe", "Delete all memories (with confirmation)");
  d->wipe->add_flag("-f,--force", r.wipe.force, "Skip confirmation prompt");

  d->seed = sub("seed", "Seed community rules (idempotent, skips existing)");
  d->init = sub("init", "Initialize project: create data directory and test connection");
  d->doctor = sub("doctor", "Run diagnostics and health checks");

  d->setup = sub("setup", "Interactive setup: auto-detect AI tools and configure MCP + hooks");
  d->setup->add_flag("--force", r.setup.force, "Force re-install hooks even if already configured");

  d->daemon = sub("daemon", "Install/Uninstall/Status as OS-native background service (systemd/launchd/autostart)");
  d->daemon->add_option("action", r.daemon.action, "Action: install, uninstall, or status")
      ->type_name("<ACTION>")
      ->required();
  // Range 0..65535 matches the later cast to std::uint16_t.
  d->daemon->add_option("-p,--port", r.daemon_port, "Port for the HTTP server (default: 9092)")
      ->type_name("<PORT>")
      ->check(CLI::Range(0, 65535).description(""));
  d->daemon_binary_opt =
      d->daemon->add_option("--binary", r.daemon_binary, "Path to the quorvanel binary (auto-detected if omitted)")
          ->type_name("<BINARY>");

  d->mcp = sub("mcp", "Start MCP server (stdio transport for Codex CLI)");
  d->mcp_port_opt = d->mcp->add_option("-p,--port", r.mcp_port, "Optional: run as Streamable HTTP server on this port")
                        ->type_name("<PORT>")
                        ->check(CLI::Range(0, 65535).description(""));

  d->scan = sub("scan", "Scan a codebase and build knowledge graph");
  d->scan_path_opt =
      d->scan->add_option("path", r.scan_path, "Path to scan (default: current directory)")->type_name("[PATH]");

  d->install_model = sub("install-model", "Download an embedding model from HuggingFace mirror");
  // Set before the option is declared, so the endpoint keeps this default when `--endpoint` is not
  // given.
  r.install_model.endpoint = config::default_hf_endpoint();
  d->install_model->add_option("model", r.install_model.model, "Model ID (e.g. moka-ai/m3e-base)")
      ->type_name("[MODEL]");
  d->install_model
      ->add_option("--endpoint", r.install_model.endpoint,
                   "HuggingFace endpoint (default: " + config::default_hf_endpoint() + ")")
      ->type_name("<ENDPOINT>");
  d->install_model->add_option("--revision", r.install_model.revision, "Model revision (default: main)")
      ->type_name("<REVISION>");

  // Like the parsers people know: `help` and `help <command>` print help too.
  d->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  d->help->add_option("command", "The subcommand whose help to print")->type_name("[COMMAND]");
  return d;
}

// Relies on exactly one subcommand having parsed and on `help` being handled in `parse`. That
// makes install-model the only case left for the final return, so a new subcommand needs its own
// check above it.
Commands chosen(Definition& d) {
  Raw& r = d.raw;
  if (d.save->parsed()) return r.save;
  if (d.search->parsed()) {
    r.search.limit = static_cast<std::uint8_t>(r.search_limit);
    return r.search;
  }
  if (d.list->parsed()) {
    r.list.limit = static_cast<std::uint8_t>(r.list_limit);
    return r.list;
  }
  if (d.stats->parsed()) return Stats{};
  if (d.forget->parsed()) return r.forget;
  if (d.wipe->parsed()) return r.wipe;
  if (d.seed->parsed()) return Seed{};
  if (d.init->parsed()) return Init{};
  if (d.doctor->parsed()) return Doctor{};
  if (d.setup->parsed()) return r.setup;
  if (d.daemon->parsed()) {
    r.daemon.port = static_cast<std::uint16_t>(r.daemon_port);
    // Only an explicit `--binary` fills the optional; otherwise it stays empty.
    if (d.daemon_binary_opt->count() > 0) r.daemon.binary = r.daemon_binary;
    return r.daemon;
  }
  if (d.mcp->parsed()) {
    Mcp m;
    // Without `--port` the optional stays empty, which selects the stdio transport; an explicit
    // `-p 0` still sets port 0.
    if (d.mcp_port_opt->count() > 0) m.port = static_cast<std::uint16_t>(r.mcp_port);
    return m;
  }
  if (d.scan->parsed()) {
    Scan s;
    if (d.scan_path_opt->count() > 0) s.path = r.scan_path;
    return s;
  }
  return r.install_model;
}

}  // namespace

ParseOutcome parse(const std::vector<std::string>& args) {
  auto d = define();
  CLI::App& app = *d->app;
  // Only the program name (or nothing) was given: the help goes to stderr and the status is 2,
  // matching a usage error.
  if (args.size() <= 1) {
    std::cerr << app.help();
    return {std::nullopt, 2};
  }
  // Drops args[0], the program name, and reverses the rest: {"quorvanel","search","x"} becomes
  // {"x","search"}.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    // CLI11 signals help and version requests with exit code 0; `app.exit` prints them on stdout,
    // while real errors go to stderr and map to status 2.
    if (e.get_exit_code() == 0) {
      app.exit(e, std::cout, std::cerr);
      return {std::nullopt, 0};
    }
    app.exit(e, std::cout, std::cerr);
    return {std::nullopt, 2};
  }
  // Walks the named path one subcommand at a time: `help daemon` prints the daemon help, and
  // `help` alone prints the top-level help.
  if (d->help->parsed()) {
    CLI::Option* opt = d->help->get_option("command");
    const auto names = opt->count() > 0 ? opt->as<std::vector<std::string>>() : std::vector<std::string>{};
    CLI::App* target = &app;
    for (const auto& n : names) {
      try {
        target = target->get_subcommand(n);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << n << "'\n";
        return {std::nullopt, 2};
      }
    }
    std::cout << target->help();
    return {std::nullopt, 0};
  }
  Cli cli{std::nullopt, chosen(*d)};
  // The config path is recorded only when `-c` was given, so an unset option stays nullopt rather
  // than an empty string.
  if (d->config_opt->count() > 0) cli.config = d->raw.config;
  return {std::move(cli), 0};
}

// Indexed by the variant's alternative index, so the order of these 14 names must match the order
// of the alternatives in `Commands`.
const char* command_name(const Commands& command) {
  static const char* names[] = {"save", "search", "list",  "stats",  "forget", "wipe", "seed",
                                "init", "doctor", "setup", "daemon", "mcp",    "scan", "install-model"};
  return names[command.index()];
}

}  // namespace quorvanel::cli
