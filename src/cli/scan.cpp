/*
 * Runs a codebase scan through the store and reports the symbol and relation counts. Every
 * standard exception is caught, so a failed scan prints a message instead of ending the command.
 * The overload that takes streams lets callers capture the output; the other one writes to
 * standard output and error. probe_ast_grep only warns when the external scanner binary cannot be
 * found.
 */
#include "cli/scan.h"

#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "knowledge_graph/scanner.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvanel::cli::scan {

void cmd_scan(const storage::Store& store, const std::optional<std::string>& path, std::ostream& out,
              std::ostream& err) {
  try {
    const auto [symbols, relations] = store.scan_codebase(path.value_or("."));
    fmt::print(out, "Scanned {} symbols, {} relations\n", symbols, relations);
    // The flush pushes the line out before the function returns, ahead of anything written
    // afterwards.
    out.flush();
  } catch (const std::exception& e) {
    // to_error converts any std::exception into the project's Error so that its top message can be
    // printed.
    fmt::print(err, "Scan failed: {}\n", to_error(e).message());
    err.flush();
  }
}

void cmd_scan(const storage::Store& store, const std::optional<std::string>& path) {
  cmd_scan(store, path, std::cout, std::cerr);
}

void probe_ast_grep() {
  if (knowledge_graph::scanner::find_ast_grep()) return;
  log::get("quorvanel")
      ->warn("knowledge_graph is enabled but ast-grep (sg) not found. Run: {}", knowledge_graph::scanner::kInstallHint);
}

}  // namespace quorvanel::cli::scan
