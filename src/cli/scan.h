// The `scan` command and the start-up check for ast-grep. Called by the command body on
// its thread; both block while child processes run.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "storage/store.h"

namespace quorvanel::cli::scan {

// Scans `path` (the working directory when absent, as the help text promises) into the
// knowledge graph and prints "Scanned {} symbols, {} relations" to `out`. A failed scan
// prints "Scan failed: {}" with the error's top message to `err` and still returns
// normally: the command ends with status 0 either way.
void cmd_scan(const storage::Store& store, const std::optional<std::string>& path, std::ostream& out,
              std::ostream& err);
void cmd_scan(const storage::Store& store, const std::optional<std::string>& path);

// Logs a WARN (target "quorvanel") with an install hint when no ast-grep can be found.
// The command goes on either way.
void probe_ast_grep();

}  // namespace quorvanel::cli::scan
