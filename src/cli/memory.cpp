/*
 * Implements the memory commands for people as thin wrappers over Store. Each command builds its
 * arguments from the parsed command struct, calls one Store operation, and prints one formatted
 * line per result or a fixed message. Wipe is the exception: it runs raw deletes through the
 * store's SQL pool. split_comma_list turns the --tags and --files option text into vectors, and
 * the seed command reuses it. Store errors propagate as exceptions, so a success line is printed
 * only after the operation has returned.
 */
#include "cli/memory.h"

#include <iostream>

#include <fmt/format.h>

#include "util/text.h"

namespace quorvanel::cli::memory {

std::vector<std::string> split_comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // When no comma is left, comma is npos and comma - start wraps to a huge count, which substr
    // clamps to the rest of the text. For example, "a, b" yields "a" and then "b".
    out.push_back(text::trim(std::string_view(text).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void cmd_save(const storage::Store& store, const Save& args) {
  storage::NewMemory memory;
  memory.content = args.content;
  memory.type = args.type;
  // An absent option leaves the field at its default. An empty --tags gives one empty tag, so the
  // two cases differ.
  if (args.tags) memory.tags = split_comma_list(*args.tags);
  if (args.files) memory.files = split_comma_list(*args.files);
  memory.project = args.project;
  // The store hands back the new id. The success line below is reached only if save did not throw.
  const std::string id = store.save(std::move(memory));
  std::cout << fmt::format("Saved memory: {}\n", id);
}

void cmd_search(const storage::Store& store, const Search& args) {
  const std::vector<storage::SearchResult> hits = store.search(args.query, args.limit, args.type);
  if (hits.empty()) {
    std::cout << "No memories found.\n";
    return;
  }
  for (const storage::SearchResult& hit : hits)
    std::cout << fmt::format("[{}] {} (score={:.2f})  id={}\n", hit.type.value_or("-"), hit.content, hit.score, hit.id);
}

void cmd_list(const storage::Store& store, const List& args) {
  // There is no type filter and the offset is 0, so this returns up to args.limit memories in the
  // store's own order.
  const std::vector<storage::Memory> memories = store.list(std::nullopt, args.limit, 0);
  if (memories.empty()) {
    std::cout << "No memories.\n";
    return;
  }
  for (const storage::Memory& m : memories)
    std::cout << fmt::format("[{}] {}  id={}\n", m.type.value_or("-"), m.content, m.id);
}

void cmd_stats(const storage::Store& store) {
  const storage::DbStats stats = store.stats();
  std::cout << fmt::format("Memories: {}\n", stats.total);
}

void cmd_doctor(const storage::Store& store) {
  const storage::DbStats stats = store.stats();
  std::cout << fmt::format("Database: {}\n", stats.db_path);
}

void cmd_init(const storage::Store& /*store*/) {
  // Opening the store has already created the directory, the file and the schema.
  std::cout << "Database initialized.\n";
}

void cmd_forget(const storage::Store& store, const Forget& args) {
  store.forget(args.id);
  std::cout << "Deleted.\n";
}

void cmd_wipe(const storage::Store& store, const Wipe& args) {
  if (!args.force) {
    std::cout << "Use --force to confirm.\n";
    return;
  }
  // Wipe bypasses the Store API and issues one execute call per table. A throw from any of them
  // stops the later deletes.
  storage::sqlite::Pool& pool = store.pool();
  pool.execute("DELETE FROM memories");
  pool.execute("DELETE FROM memories_fts");
  // Rowids are handed out again after a wipe: no vector row may survive its memory.
  if (store.vec_enabled() ||
      (store.vec_extension_loaded() &&
       pool.fetch_one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='vec_memories'", {},
                      [](const storage::sqlite::Row& r) { return r.get<std::int64_t>(0); }) > 0))
    pool.execute("DELETE FROM vec_memories");
  // Sessions and observations are cleared as well. No other table is touched here.
  pool.execute("DELETE FROM sessions");
  pool.execute("DELETE FROM observations");
  std::cout << "All memories deleted.\n";
}

}  // namespace quorvanel::cli::memory
