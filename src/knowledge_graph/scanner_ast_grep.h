// Running ast-grep for one language and node kind, and reading its JSON output: shared
// by the file scan and the directory scan, which differ only in what they do with
// failures. Internal to the scanner.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "util/process.h"

namespace quorvanel::knowledge_graph::scanner::detail {

// A result larger than this is dropped whole.
inline constexpr std::size_t kMaxMatches = 50000;

std::shared_ptr<spdlog::logger> logger();

// The outcome of one `run --kind K --lang L --json -- TARGETS...`.
struct KindRun {
  // Set when the process could not be started (or no ast-grep qualified); then
  // `result` is empty.
  std::optional<std::string> start_error;
  process::Result result;
  // Standard output decoded (invalid UTF-8 replaced) and trimmed.
  std::string output;
};

// `program` nullopt means no ast-grep was found; the run then reports a start error.
KindRun run_kind(const std::optional<std::filesystem::path>& program, std::string_view kind, std::string_view language,
                 const std::vector<std::string>& targets);

// ast-grep exits 1 when nothing matched, like grep, and still prints an empty array;
// that is an answer, not a failure.
bool is_no_match(const KindRun& run);

// How the run ended, for warnings ("exit status: 2", "signal: 9", "killed after 600s").
std::string exit_text(const process::Result& result);

// The output parsed as a JSON array; on failure `error` holds the parser's message.
struct Parsed {
  nlohmann::json array;
  std::string error;
  bool ok() const { return error.empty(); }
};
Parsed parse_matches(const std::string& output);

// Members of one match object; missing or mistyped ones read as empty / nullopt.
std::string match_text(const nlohmann::json& match);
std::string match_file(const nlohmann::json& match);
std::optional<std::uint64_t> match_start_line(const nlohmann::json& match);

}  // namespace quorvanel::knowledge_graph::scanner::detail
