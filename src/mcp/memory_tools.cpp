/*
 * Implements the six memory tools and the text lines they print. Each tool reads its arguments,
 * calls one Store operation, and turns a store exception into a -32000 error prefixed with the
 * operation's name. memory_search and memory_save first queue an observation of the query or
 * content on the runtime's serial queue, before the store is called, so failing calls are recorded
 * too. Search hits are followed by the knowledge-graph triples linked to each memory id when the
 * graph is enabled. detect_project, which memory_save uses when no project is given, runs git in
 * the working directory.
 */
#include "mcp/memory_tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "mcp/arguments.h"
#include "storage/store.h"
#include "util/error.h"
#include "util/process.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/uuid.h"

namespace quorvanel::mcp::memory_tools {

namespace {

using handlers::Outcome;
using handlers::RpcError;

// The store caps its own limits at 100 as well; holding them here keeps a huge count
// from wrapping when narrowed to the store's 8-bit limit.
constexpr std::uint64_t kLimitCap = 100;

// A missing or invalid limit takes the fallback, and any count is capped at 100 before narrowing:
// 300 gives 100, not 300 mod 256 = 44.
std::uint8_t limit_arg(const nlohmann::json& args, std::uint64_t fallback) {
  return static_cast<std::uint8_t>(std::min(arguments::count(args, "limit").value_or(fallback), kLimitCap));
}

// The prefix names the operation, e.g. "Search failed: " followed by the error's message.
RpcError store_failure(const char* prefix, const std::exception& e) {
  return RpcError{-32000, prefix + to_error(e).message()};
}

// Builds the metadata tail shared by list and search lines. Tags are joined by commas with no
// spaces, absent tags leave "tags:" empty, and a missing source or project shows "?". For example,
// tags a and b with importance 3 give "tags:a,b imp:3 at:... src:? proj:?".
std::string metadata(const std::optional<std::vector<std::string>>& tags, std::int32_t importance,
                     const std::string& created_at, const std::optional<std::string>& source_file,
                     const std::optional<std::string>& project) {
  std::string joined;
  if (tags) {
    for (std::size_t i = 0; i < tags->size(); ++i) {
      if (i > 0) joined += ',';
      joined += (*tags)[i];
    }
  }
  return fmt::format("tags:{} imp:{} at:{} src:{} proj:{}", joined, importance, created_at, source_file.value_or("?"),
                     project.value_or("?"));
}

// Records the call in the background; nobody waits for it and its failure is silent.
void observe(const storage::Store& store, std::string content, const char* tool) {
  // The session is read now, on the caller's thread, so the observation carries the session that
  // was current at the call rather than when the queue reaches it.
  std::optional<std::string> session = store.current_session();
  // The lambda owns its copies of the store, content and session. tool is kept as a pointer, and
  // both callers pass a string literal, so it stays valid on the queue.
  runtime::spawn_serial([store, content = std::move(content), tool, session = std::move(session)] {
    try {
      store.log_observation(content, tool, session);
    } catch (const std::exception&) {
    }
  });
}

}  // namespace

std::string memory_line(const storage::Memory& m) {
  return fmt::format("[{}] {} id={}  {}", m.type.value_or("-"), m.content, m.id,
                     metadata(m.tags, m.importance, m.created_at, m.source_file, m.project));
}

// Like memory_line, but adds the fused score to two decimals and one indented kg line per triple;
// a score of 0.8312 prints as 0.83.
std::string search_line(const storage::SearchResult& hit, const std::vector<knowledge_graph::Triple>& triples) {
  std::string line =
      fmt::format("[{}] {} (score={:.2f}) id={}  {}", hit.type.value_or("-"), hit.content, hit.score, hit.id,
                  metadata(hit.tags, hit.importance, hit.created_at, hit.source_file, hit.project));
  for (const auto& t : triples) line += fmt::format("\n  └─ kg: {} --[{}]--> {}", t.subject, t.predicate, t.object);
  return line;
}

// db_size is in bytes and is shown in MiB with one decimal, so 5242880 prints 5.0 MB. The Model
// line appears only when stats carry a model, and By type only when there are type counts.
std::string stats_text(const storage::DbStats& s) {
  std::string text = fmt::format("Memories: {} ({} embeddings)\n", s.total, s.embedded);
  if (s.model) text += fmt::format("Model: {}\n", *s.model);
  text += fmt::format("Schema: v{}\nVec0: {}\nTools: {}\n", s.schema_version, s.vec_enabled ? "enabled" : "disabled",
                      s.tools);
  if (!s.by_type.empty()) {
    text += "By type:\n";
    for (const auto& [type, count] : s.by_type) text += fmt::format("  {}: {}\n", type, count);
  }
  text += fmt::format("Sessions: {}\nObservations: {}\nDB size: {:.1f} MB\nDB path: {}", s.sessions, s.observations,
                      static_cast<double>(s.db_size) / 1048576.0, s.db_path);
  return text;
}

// Splits at every comma and trims each piece, keeping empty ones: " a, ,b" gives ["a", "", "b"]
// and "" gives [""]. For the last piece comma is npos, and substr with npos - start takes the rest
// of the text.
std::vector<std::string> split_tags(const std::string& text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    tags.push_back(text::trim(std::string_view(text).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return tags;
}

// An absent query becomes "" and is still searched. limit defaults to 10 and type is passed on as
// optional.
Outcome memory_search(const storage::Store& store, const nlohmann::json& args) {
  std::string query = arguments::text(args, "query").value_or("");
  observe(store, query, "memory_search");
  std::uint8_t limit = limit_arg(args, 10);
  std::optional<std::string> type = arguments::text(args, "type");

  std::vector<storage::SearchResult> hits;
  try {
    hits = store.search(query, limit, type);
  } catch (const std::exception& e) {
    return store_failure("Search failed: ", e);
  }

  const auto& kg = store.kg();
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  // Triples are looked up per hit. A failed lookup only drops that hit's triples; the hit itself
  // is still listed.
  for (const auto& hit : hits) {
    std::vector<knowledge_graph::Triple> triples;
    if (kg.enabled()) {
      try {
        triples = kg.query_by_memory_id(store.pool(), hit.id);
      } catch (const std::exception&) {
        triples.clear();
      }
    }
    texts.push_back(search_line(hit, triples));
  }
  return handlers::tool_result(texts);
}

Outcome memory_save(const storage::Store& store, const nlohmann::json& args) {
  std::string content = arguments::text(args, "content").value_or("");
  bool dry_run = arguments::flag(args, "dry_run");
  observe(store, content, "memory_save");
  // A dry run returns a freshly generated id that is never stored, so a later save gets a
  // different id; nothing is detected or stored on this path.
  if (dry_run) return handlers::text_result(fmt::format("Preview: {} (not saved)", uuid::new_id("mem_")));

  storage::NewMemory memory;
  memory.content = std::move(content);
  memory.type = arguments::text(args, "type");
  if (auto tags = arguments::text(args, "tags")) memory.tags = split_tags(*tags);
  memory.project = arguments::text(args, "project");
  // An explicit project wins. Otherwise detect_project runs git synchronously on this request's
  // thread and may leave the project unset.
  if (!memory.project) memory.project = handlers::detect_project();
  memory.source_file = arguments::text(args, "source_file");

  try {
    return handlers::text_result("Saved: " + store.save(std::move(memory)));
  } catch (const std::exception& e) {
    return store_failure("Save failed: ", e);
  }
}

// limit defaults to 20 and offset to 0.
Outcome memory_list(const storage::Store& store, const nlohmann::json& args) {
  std::uint8_t limit = limit_arg(args, 20);
  std::optional<std::string> type = arguments::text(args, "type");
  // An offset beyond 32 bits is no offset the store can take; it counts as absent.
  std::uint64_t offset = arguments::count(args, "offset").value_or(0);
  if (offset > UINT32_MAX) offset = 0;

  std::vector<storage::Memory> memories;
  try {
    memories = store.list(type, limit, static_cast<std::uint32_t>(offset));
  } catch (const std::exception& e) {
    return store_failure("List failed: ", e);
  }
  std::vector<std::string> texts;
  texts.reserve(memories.size());
  for (const auto& m : memories) texts.push_back(memory_line(m));
  return handlers::tool_result(texts);
}

// An absent id becomes "" and is still passed to forget. "Deleted" is reported whenever forget
// does not throw.
Outcome memory_forget(const storage::Store& store, const nlohmann::json& args) {
  std::string id = arguments::text(args, "id").value_or("");
  try {
    store.forget(id);
  } catch (const std::exception& e) {
    return store_failure("Forget failed: ", e);
  }
  return handlers::text_result("Deleted: " + id);
}

Outcome memory_stats(const storage::Store& store) {
  try {
    return handlers::text_result(stats_text(store.stats()));
  } catch (const std::exception& e) {
    return store_failure("Stats failed: ", e);
  }
}

// mode defaults to "exact" and threshold to 0.95, narrowed to float. Neither is checked here, so
// the store decides which modes and values it accepts.
Outcome memory_compact(const storage::Store& store, const nlohmann::json& args) {
  std::string mode = arguments::text(args, "mode").value_or("exact");
  float threshold = static_cast<float>(arguments::real(args, "threshold").value_or(0.95));
  try {
    storage::CompactOutcome out = store.compact(mode, threshold);
    return handlers::text_result(
        fmt::format("Compacted ({}): {} duplicates removed, {} memories remain.", mode, out.removed, out.remaining));
  } catch (const std::exception& e) {
    return store_failure("Compact failed: ", e);
  }
}

}  // namespace quorvanel::mcp::memory_tools

namespace quorvanel::mcp::handlers {

// Runs git in the process's working directory. A failure to start git or an unsuccessful exit
// gives nullopt.
std::optional<std::string> detect_project() {
  process::Options options;
  options.argv = {"git", "rev-parse", "--show-toplevel"};
  process::Result result;
  try {
    result = process::run(options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!result.success()) return std::nullopt;
  // The output is decoded lossily and trimmed, then trailing slashes are removed while more than
  // one character remains, and the last component is taken. For example, "/src/repo/\n" gives
  // "repo", while "/" stays "/" and yields an empty name.
  std::string top = text::trim(text::utf8_lossy(result.out));
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  auto slash = top.rfind('/');
  std::string name = slash == std::string::npos ? top : top.substr(slash + 1);
  // An empty name, from the root or from empty output, is refused, and so is "..".
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

}  // namespace quorvanel::mcp::handlers
