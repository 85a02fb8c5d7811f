// Saving memories, and the triples read from each newly saved one.
#include <array>
#include <string_view>

#include "storage/store.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvanel::storage {

namespace {

// A phrase looked for inside a trimmed line and the predicate recorded when it is found; since the
// phrase carries its blanks, " uses " matches "Parser uses Lexer" but not "Parser causes errors".
struct TriplePattern {
  std::string_view phrase;
  const char* predicate;
};

// Tried in this order on every line; each phrase carries its surrounding blanks.
constexpr std::array<TriplePattern, 9> kTriplePatterns{{
    {" is a ", "is_a"},
    {" are ", "is_a"},
    {" uses ", "uses"},
    {" depends on ", "depends_on"},
    {" requires ", "requires"},
    {" implements ", "implements"},
    {" calls ", "calls"},
    {" fixed by ", "fixed_by"},
    {" caused by ", "caused_by"},
}};

// Subject and object are measured in bytes after trimming; either one empty or over 200 bytes
// drops only that match.
constexpr std::size_t kMaxEntityBytes = 200;
constexpr float kPhraseConfidence = 0.6f;

// Lines split at "\n"; a "\r" before it belongs to the break; a final line feed makes
// no extra empty line.
std::vector<std::string_view> split_lines(std::string_view content) {
  // Trace of "a\r\nb\n": the break at index 2 gives "a\r", cut to "a"; the next gives "b"; start
  // then equals the size, so no empty third line. A last line with no break keeps its "\r".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

// A new row gets a fresh id, importance 3 and one timestamp for both created_at and updated_at. An
// ignored insert (zero changed rows) returns the id of a live row with the same content and type
// instead, and reads no triples.
std::string Store::save(NewMemory memory) const {
  const std::string id = uuid::new_id("mem_");
  const std::string now = timeutil::now_rfc3339();
  const std::optional<std::string> tags = memory.tags ? std::optional(to_json_array(*memory.tags)) : std::nullopt;
  const std::optional<std::string> files = memory.files ? std::optional(to_json_array(*memory.files)) : std::nullopt;

  const std::int64_t inserted = pool().execute(
      "INSERT OR IGNORE INTO memories "
      "(id,type,content,tags,files,project,source_file,importance,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)",
      {id, memory.type, memory.content, tags, files, memory.project, memory.source_file, 3, now});
  if (inserted == 0) {
    return pool().fetch_one("SELECT id FROM memories WHERE content = ?1 AND type = ?2 AND deleted_at IS NULL",
                            {memory.content, memory.type}, [](const sqlite::Row& r) { return r.get<std::string>(0); });
  }

  // Extraction runs as a background task after save returns, on its own copy of the store handle,
  // with content and project moved out of the argument, so the caller never waits for it.
  runtime::spawn([store = *this, id, content = std::move(memory.content), project = std::move(memory.project)] {
    extract_triples(store, id, content, project);
  });
  return id;
}

// Each pattern is tried on each kept line at the first occurrence of its phrase, so one line can
// give several triples: "A is a B are C" gives (A, is_a, "B are C") and ("A is a B", is_a, C).
void extract_triples(const Store& store, const std::string& memory_id, const std::string& content,
                     const std::optional<std::string>& project) {
  for (std::string_view raw : split_lines(content)) {
    const std::string line = text::trim(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    for (const TriplePattern& pattern : kTriplePatterns) {
      const std::size_t at = line.find(pattern.phrase);
      if (at == std::string::npos) continue;
      const std::string subject = text::trim(std::string_view(line).substr(0, at));
      const std::string object = text::trim(std::string_view(line).substr(at + pattern.phrase.size()));
      if (subject.empty() || subject.size() > kMaxEntityBytes || object.empty() || object.size() > kMaxEntityBytes)
        continue;
      try {
        store.add_triple(subject, pattern.predicate, object, kPhraseConfidence, memory_id, project, std::nullopt);
      } catch (const std::exception&) {
        // One failed triple must not stop the others.
      }
    }
  }
}

void Store::add_triple(const std::string& subject, const std::string& predicate, const std::string& object,
                       float confidence, const std::optional<std::string>& source_memory_id,
                       const std::optional<std::string>& project, const std::optional<std::string>& branch) const {
  pool().execute(
      "INSERT OR IGNORE INTO kg_triples "
      "(id,subject,predicate,object,confidence,source_memory_id,project,branch,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      {uuid::new_id("triple_"), subject, predicate, object, confidence, source_memory_id, project, branch,
       timeutil::now_rfc3339()});
  // The in-memory graph is updated whether or not the insert changed a row; if the insert throws,
  // it is not updated.
  kg().add_triple_local(subject, predicate, object, confidence, source_memory_id);
}

}  // namespace quorvanel::storage
