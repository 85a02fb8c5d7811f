// Hybrid search: full text (FTS5, BM25) beside the vector table (sqlite-vec kNN), fused
// by reciprocal rank, with age decay and a cosine fallback; and the vector helpers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <unordered_map>

#include <fmt/format.h>
#include <utf8proc.h>
#include <boost/asio/post.hpp>

#include "storage/store.h"
#include "storage/vector_math.h"
#include "util/error.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/time.h"

namespace quorvanel::storage {

namespace {

// Caps every result list at 100, though a limit may be up to 255.
constexpr std::size_t kMaxResults = 100;
// Caps the kNN neighbour count at 50, so a vector search returns at most 50 hits whatever the
// limit.
constexpr std::size_t kMaxNeighbours = 50;
constexpr std::int64_t kVecMmapBytes = std::int64_t{1} << 30;

const char* const kFtsTyped =
    "SELECT m.id, m.type, m.content, m.tags, m.files, m.project, m.source_file, m.importance, m.created_at, "
    "m.embedding FROM memories m INNER JOIN memories_fts f ON m.rowid=f.rowid WHERE memories_fts MATCH ?1 AND "
    "m.type=?2 AND m.deleted_at IS NULL ORDER BY rank LIMIT ?3";
const char* const kFtsAll =
    "SELECT m.id, m.type, m.content, m.tags, m.files, m.project, m.source_file, m.importance, m.created_at, "
    "m.embedding FROM memories m INNER JOIN memories_fts f ON m.rowid=f.rowid WHERE memories_fts MATCH ?1 AND "
    "m.deleted_at IS NULL ORDER BY rank LIMIT ?2";

// The vector texts are built once from fragments joined by blanks; as keys of a connection's
// statement cache they stay the same text on every call.
const std::string kGap(18, ' ');
// Parameters: ?1 the query vector as JSON, ?2 the neighbour count k, ?3 the row limit, ?4 the
// type; search_vec binds the same k to ?2 and ?3.
const std::string kVecTyped =
    "SELECT m.id, m.type, m.content, m.tags, m.files, m.project, m.source_file, m.importance, m.created_at, "
    "v.distance" +
    kGap + "FROM vec_memories v" + kGap +
    "JOIN memories m ON m.rowid = v.rowid WHERE m.deleted_at IS NULL AND m.type = ?4 AND v.embedding MATCH ?1 AND "
    "v.k = ?2" +
    kGap + "ORDER BY v.distance LIMIT ?3";
const std::string kVecAll =
    "SELECT m.id, m.type, m.content, m.tags, m.files, m.project, m.source_file, m.importance, m.created_at, "
    "v.distance" +
    kGap + "FROM vec_memories v" + kGap +
    "JOIN memories m ON m.rowid = v.rowid WHERE m.deleted_at IS NULL AND v.embedding MATCH ?1 AND v.k = ?2" + kGap +
    "ORDER BY v.distance LIMIT ?3";

// FTS5 refuses most texts with punctuation while parsing the query; those are the
// errors after which the plain words are tried.
bool is_fts_syntax_error(const Error& e) {
  // Matches on the message text alone, so any other failure, such as a locked or unreadable
  // database, is not a syntax error.
  const std::string& m = e.message();
  return m.starts_with("fts5: syntax error") || m == "unterminated string" || m.starts_with("unknown special query") ||
         m.starts_with("fts5: parser stack overflow");
}

// ?2 is the type or the limit depending on the chosen text; rows come back in FTS5 rank order.
std::vector<SearchResult> run_fts(sqlite::Pool& pool, const std::string& match, const std::optional<std::string>& type,
                                  std::size_t limit) {
  const auto read = [](const sqlite::Row& r) { return SearchRow::read(r); };
  std::vector<SearchRow> rows =
      type ? pool.fetch_all(kFtsTyped, {match, *type, limit}, read) : pool.fetch_all(kFtsAll, {match, limit}, read);
  return to_search_results(std::move(rows));
}

// The full-text query with `query` already sanitised; a query FTS5 cannot parse is run
// once more as its plain words, and one without words finds nothing.
std::vector<SearchResult> fts_with_fallback(sqlite::Pool& pool, const std::string& query,
                                            const std::optional<std::string>& type, std::size_t limit) {
  try {
    return run_fts(pool, query, type, limit);
  } catch (const Error& e) {
    // Only a recognised syntax error leads to the words query; any other error propagates from the
    // first run.
    if (!is_fts_syntax_error(e)) throw;
  }
  const std::string words = fts_words_query(query);
  if (words.empty()) return {};
  return run_fts(pool, words, type, limit);
}

// Underscore, letters, combining marks and all kinds of numbers are word characters; punctuation,
// symbols and spaces separate words.
bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:  // marks belong to the letter they follow
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Runs `fn` on the runtime's pool unless the caller gets to it first: a caller that
// finds the task not yet started runs it itself, so a search waiting on a pool thread
// never waits for work queued behind it on a full pool.
template <class R>
class Forked {
 public:
  explicit Forked(std::function<R()> fn) : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    state_->result = state_->promise.get_future();
    // The pool task holds its own share of the state, so it stays valid even if this object is
    // gone before the task starts.
    boost::asio::post(runtime::pool(), [s = state_] { run(*s); });
  }
  // Runs fn inline when the pool has not claimed it; otherwise blocks until the pool thread sets
  // the promise. Call it once, since the future can be read only once.
  R join() {
    run(*state_);
    return state_->result.get();
  }

 private:
  struct State {
    std::atomic<bool> claimed{false};
    std::function<R()> fn;
    std::promise<R> promise;
    std::future<R> result;
  };
  static void run(State& s) {
    // Whichever of the pool task and join exchanges first runs fn; the other returns at once, so
    // fn runs exactly once.
    if (s.claimed.exchange(true)) return;
    try {
      s.promise.set_value(s.fn());
    } catch (...) {
      s.promise.set_exception(std::current_exception());
    }
  }
  std::shared_ptr<State> state_;
};

}  // namespace

// Vector and full-text queries run side by side when a query vector exists. Any vector hit means
// reciprocal-rank fusion with the full-text hits; otherwise full-text hits are aged; otherwise,
// with a query vector, the cosine rerank is tried; otherwise the result is empty.
std::vector<SearchResult> Store::search(const std::string& query, std::uint8_t limit,
                                        const std::optional<std::string>& type) const {
  auto logger = log::get("quorvanel::storage");
  // Only the fused list is cut to cap here; search_fts and search_vec bound the raw limit
  // themselves.
  const std::size_t cap = std::min<std::size_t>(limit, kMaxResults);

  std::optional<std::vector<float>> query_vector;
  if (vec_enabled() && embedder()) {
    try {
      query_vector = embedder()->embed_one(query);
    } catch (const std::exception&) {
      // Without a query vector the search is full text only.
    }
  }

  std::vector<SearchResult> vector_hits;
  std::vector<SearchResult> fts_hits;
  if (query_vector) {
    // The task gets its own copy of the store handle rather than a reference to this one.
    Store self = *this;
    Forked<std::vector<SearchResult>> vec_side(
        [self, v = *query_vector, limit, type] { return self.search_vec(v, limit, type); });
    // A full-text error is held until the vector side is joined, so the vector task has finished
    // or been run before the error leaves this method.
    std::exception_ptr fts_error;
    try {
      fts_hits = search_fts(query, type, limit);
    } catch (...) {
      fts_error = std::current_exception();
    }
    try {
      vector_hits = vec_side.join();
    } catch (const std::exception&) {
      vector_hits.clear();  // a failed vector query counts as no vector hit
    }
    if (fts_error) std::rethrow_exception(fts_error);
  } else {
    fts_hits = search_fts(query, type, limit);
  }

  // Any vector hit selects fusion, even when the full-text list is empty.
  if (!vector_hits.empty()) {
    std::vector<SearchResult> merged = rrf_merge(std::move(vector_hits), std::move(fts_hits), cap, rrf_k());
    logger->info("rrf: merged {} results", merged.size());
    return merged;
  }
  if (!fts_hits.empty()) {
    // Full-text hits all score 0.5 before this, so decay alone sets their differences.
    apply_age_decay(fts_hits, half_life_days());
    logger->info("rrf: FTS5-only ({} results)", fts_hits.size());
    return fts_hits;
  }
  // Reached only when both lists are empty; the rerank queries full text again with a wider limit.
  if (embedder() && query_vector) {
    std::vector<SearchResult> reranked = search_hybrid(query, type, limit);
    logger->info("rrf: cosine rerank fallback ({} results, top={:.3f})", reranked.size(),
                 reranked.empty() ? 0.0 : reranked.front().score);
    return reranked;
  }
  return {};
}

std::vector<SearchResult> Store::search_fts(const std::string& query, const std::optional<std::string>& type,
                                            std::uint8_t limit) const {
  return fts_with_fallback(pool(), sanitize_fts_query(query), type, std::min<std::size_t>(limit, kMaxResults));
}

std::vector<SearchResult> Store::search_vec(const std::vector<float>& query_vector, std::uint8_t limit,
                                            const std::optional<std::string>& type) const {
  // k serves as both the neighbour count and the row limit; limit 80 gives k = 50.
  const std::size_t k = std::min<std::size_t>(limit, kMaxNeighbours);
  // The query is sent unit-length: [3, 4] goes out as [0.6,0.8].
  const std::string json = f32_vec_to_json(l2_normalized(query_vector));
  sqlite::Lease conn = pool().acquire();
  // A kNN query reads every vector chunk: through the page cache that is a copy of the
  // whole table per query, through a memory map a third of the time (100k vectors:
  // ~80 ms against ~25 ms). Only connections that run kNN queries get the map, and they
  // keep it: SQLite tears a map down at the first read after any write, which makes
  // every read of a mapped connection pay for a remap, so connections that serve only
  // full-text queries and writes stay unmapped.
  conn->execute_batch(fmt::format("PRAGMA mmap_size={}", kVecMmapBytes));
  sqlite::Statement& st = conn->cached(type ? kVecTyped : kVecAll);
  sqlite::StatementReset done(st);
  if (type) {
    st.bind_all({json, k, k, *type});
  } else {
    st.bind_all({json, k, k});
  }
  std::vector<VecRow> rows;
  // row reads the statement's current row, so each VecRow is read before the next step.
  const sqlite::Row row(st);
  while (st.step()) rows.push_back(VecRow::read(row));
  return to_search_results(std::move(rows));
}

// Takes up to 3 × limit full-text candidates (limit 40 gives 100, the cap), scores those with a
// decodable embedding by cosine similarity, sorts them down and keeps limit; free places go to
// unembedded candidates at 0.5 in rank order. Limit 5 with 3 embedded gives those 3, then the
// first 2 others.
std::vector<SearchResult> Store::search_hybrid(const std::string& query, const std::optional<std::string>& type,
                                               std::uint8_t limit) const {
  if (!embedder()) throw Error("the cosine re-ranking needs an embedder");
  const std::vector<float> query_vector = embedder()->embed_one(query);
  const std::size_t wide = std::min<std::size_t>(3 * static_cast<std::size_t>(limit), kMaxResults);
  std::vector<SearchResult> rows = fts_with_fallback(pool(), sanitize_fts_query(query), type, wide);

  std::vector<SearchResult> scored;
  std::vector<SearchResult> unscored;
  for (SearchResult& r : rows) {
    std::optional<std::vector<float>> v;
    if (r.embedding) v = bytes_to_f32_vec(*r.embedding);
    if (v) {
      // A stored vector of another length scores 0 and still counts as scored.
      r.score = static_cast<double>(cosine_similarity(query_vector, *v));
      scored.push_back(std::move(r));
    } else {
      r.score = 0.5;
      unscored.push_back(std::move(r));
    }
  }
  // Ties and NaN keep their rank order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  if (scored.size() > limit) scored.resize(limit);
  for (SearchResult& r : unscored) {
    if (scored.size() >= limit) break;
    scored.push_back(std::move(r));
  }
  return scored;
}

std::string sanitize_fts_query(std::string_view query) {
  std::string out(query);
  std::replace(out.begin(), out.end(), '-', ' ');
  std::replace(out.begin(), out.end(), ':', ' ');
  return out;
}

// Each run of word characters becomes one quoted term; anything else, U+FFFD included, separates.
// c++ "quote gives "c" "quote"; a text without word characters gives the empty string.
std::string fts_words_query(std::string_view query) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += '"';
    out += word;
    out += '"';
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < query.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(query, pos);
    if (cp != U'\uFFFD' && is_word_char(cp)) {
      word.append(query.substr(start, pos - start));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// A hit at rank r (from 0) adds 1/(k + r + 1) to its id's sum; ids in both lists, or twice in one,
// add up. With k = 60, an id first in both scores 2/61 ≈ 0.0328, first in one only 1/61 ≈ 0.0164.
// The first-seen record is kept, the vector one when both exist; ties keep first-seen order.
std::vector<SearchResult> rrf_merge(std::vector<SearchResult> vector_hits, std::vector<SearchResult> fts_hits,
                                    std::size_t cap, double k) {
  std::unordered_map<std::string, std::size_t> slot;  // id -> position in `fused`
  std::vector<std::pair<double, SearchResult>> fused;
  auto walk = [&](std::vector<SearchResult>& list) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      const double contribution = 1.0 / (k + static_cast<double>(r) + 1.0);
      auto [it, inserted] = slot.try_emplace(list[r].id, fused.size());
      if (inserted) fused.emplace_back(0.0, std::move(list[r]));
      fused[it->second].first += contribution;
    }
  };
  walk(vector_hits);
  walk(fts_hits);
  std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SearchResult> out;
  out.reserve(std::min(cap, fused.size()));
  for (auto& [score, record] : fused) {
    if (out.size() >= cap) break;
    record.score = score;
    out.push_back(std::move(record));
  }
  return out;
}

// Multiplies each score by exp(-age_days / half_life_days) over whole hours of age: half life 30,
// a 15-day-old hit at 0.5 drops to about 0.30. An unparseable created_at, an age under an hour or
// a future date leaves the score as it is.
void apply_age_decay(std::vector<SearchResult>& hits, double half_life_days) {
  for (SearchResult& hit : hits) {
    const auto created = timeutil::parse_rfc3339(hit.created_at);
    if (!created) continue;
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(timeutil::now() - *created).count();
    const double age_days = static_cast<double>(hours) / 24.0;
    if (age_days > 0.0) hit.score *= std::exp(-age_days / half_life_days);
  }
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  // Empty vectors or vectors of different lengths give 0 without computing anything.
  if (a.size() != b.size() || a.empty()) return 0.0f;
  const float dot = dot_f32(a.data(), b.data(), a.size());
  const float na = std::sqrt(dot_f32(a.data(), a.data(), a.size()));
  const float nb = std::sqrt(dot_f32(b.data(), b.data(), b.size()));
  return cosine_from_parts(dot, na, nb);
}

std::optional<std::vector<float>> bytes_to_f32_vec(std::span<const std::uint8_t> bytes) {
  // Each four bytes are read as a little-endian f32 whatever the host byte order; a length not
  // divisible by 4 gives nothing, an empty input an empty vector.
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits =
        static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
        static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

Blob f32_vec_to_bytes(std::span<const float> values) {
  Blob out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    out[4 * i] = static_cast<std::uint8_t>(bits);
    out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

std::vector<float> l2_normalized(std::span<const float> values) {
  std::vector<float> out(values.begin(), values.end());
  float sum = 0.0f;
  for (float v : out) sum += v * v;
  const float n = std::sqrt(sum);
  // A norm at or below 1e-10, as for an all-zero vector, leaves the copy unchanged instead of
  // dividing by almost nothing.
  if (n > 1e-10f)
    for (float& v : out) v /= n;
  return out;
}

std::string f32_vec_to_json(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    // fmt prints each float in its shortest round-trip form; an empty span gives "[]".
    fmt::format_to(std::back_inserter(out), "{}", values[i]);
  }
  out += ']';
  return out;
}

}  // namespace quorvanel::storage
