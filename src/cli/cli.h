// The command line: the parsed record `Cli` with one `Commands` variant per
// subcommand, and the parser that builds it (CLI11) with every argument, default and
// help text of the program's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvanel::cli {

inline constexpr const char* kProgramName = "quorvanel";
inline constexpr const char* kAbout = "Local-first persistent memory for AI coding agents";
inline constexpr const char* kVersion = "0.1.5 (be63292)";
// The bare program version, as written to the hooks marker file.
inline constexpr const char* kPackageVersion = "0.1.5";

struct Save {
  std::string content;
  std::optional<std::string> type;
  std::optional<std::string> tags;
  std::optional<std::string> files;
  std::optional<std::string> project;
};
struct Search {
  std::string query;
  std::uint8_t limit = 5;
  std::optional<std::string> type;
};
struct List {
  std::uint8_t limit = 10;
};
struct Stats {};
struct Forget {
  std::string id;
};
struct Wipe {
  bool force = false;
};
struct Seed {};
struct Init {};
struct Doctor {};
struct Setup {
  bool force = false;
};
struct Daemon {
  std::string action;
  std::uint16_t port = 9092;
  std::optional<std::string> binary;
};
struct Mcp {
  std::optional<std::uint16_t> port;
};
struct Scan {
  std::optional<std::string> path;
};
struct InstallModel {
  std::string model = "moka-ai/m3e-base";
  std::string endpoint;  // defaults to config::default_hf_endpoint()
  std::string revision = "main";
};

using Commands =
    std::variant<Save, Search, List, Stats, Forget, Wipe, Seed, Init, Doctor, Setup, Daemon, Mcp, Scan, InstallModel>;

struct Cli {
  std::optional<std::string> config;
  Commands command;
};

// Outcome of parsing: either a command to run, or an exit status after the parser has
// printed its help (stdout, 0), version (stdout, 0) or usage error (stderr, 2). An empty
// command line prints the help on stderr and gives 2.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

ParseOutcome parse(const std::vector<std::string>& args);

// The subcommand name of a variant ("install-model").
const char* command_name(const Commands& command);

}  // namespace quorvanel::cli
