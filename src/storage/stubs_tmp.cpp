// Placeholder bodies so the interface builds; replaced operation by operation.
#include "storage/store.h"

#include "util/error.h"

namespace quorvanel::storage {
namespace {
[[noreturn]] void todo() { throw Error("not implemented yet"); }
}  // namespace

// Holds only the four fields that the delegating accessors read: pool, embedder, kg and
// scan_running. The accessors for tasks, session, dims and the search settings throw instead of
// reading shared state.
struct Store::Shared {
  std::shared_ptr<sqlite::Pool> pool;
  embed::EmbedderHandle embedder;
  // Starts as the handle returned by disabled(), defined at the end of this file, so kg() always
  // has a graph object to return.
  knowledge_graph::KnowledgeGraph kg = knowledge_graph::KnowledgeGraph::disabled();
  std::atomic<bool> scan_running{false};
};

// Throws before any directory, extension, pool or schema work is done, so calling it leaves
// nothing on disk.
Store Store::open(const config::Config&, embed::EmbedderHandle) { todo(); }
void Store::shutdown() { todo(); }
std::string Store::save(NewMemory) const { todo(); }
std::vector<SearchResult> Store::search(const std::string&, std::uint8_t, const std::optional<std::string>&) const { todo(); }
std::vector<SearchResult> Store::search_fts(const std::string&, const std::optional<std::string>&, std::uint8_t) const { todo(); }
std::vector<SearchResult> Store::search_vec(const std::vector<float>&, std::uint8_t, const std::optional<std::string>&) const { todo(); }
std::vector<SearchResult> Store::search_hybrid(const std::string&, const std::optional<std::string>&, std::uint8_t) const { todo(); }
std::vector<Memory> Store::list(const std::optional<std::string>&, std::uint8_t, std::uint32_t) const { todo(); }
void Store::forget(const std::string&) const { todo(); }
DbStats Store::stats() const { todo(); }
void Store::rebuild_fts() const { todo(); }
CompactOutcome Store::compact(const std::string&, float) const { todo(); }
CompactOutcome Store::compact_semantic(float) const { todo(); }
void Store::add_triple(const std::string&, const std::string&, const std::string&, float,
                       const std::optional<std::string>&, const std::optional<std::string>&,
                       const std::optional<std::string>&) const { todo(); }
std::string Store::start_session() const { todo(); }
std::string Store::log_observation(const std::string&, const std::string&, const std::optional<std::string>&) const { todo(); }
void Store::clear_kg(const std::optional<std::string>&, const std::optional<std::string>&) const { todo(); }
// These five accessors read shared_ directly instead of throwing. pool() dereferences the pooled
// pointer with no null check, so it needs a Shared whose pool was set.
sqlite::Pool& Store::pool() const { return *shared_->pool; }
std::shared_ptr<sqlite::Pool> Store::pool_handle() const { return shared_->pool; }
const embed::EmbedderHandle& Store::embedder() const { return shared_->embedder; }
const knowledge_graph::KnowledgeGraph& Store::kg() const { return shared_->kg; }
std::atomic<bool>& Store::scan_running() const { return shared_->scan_running; }
std::shared_ptr<mcp::TaskManager> Store::tasks() const { todo(); }
void Store::set_tasks(std::shared_ptr<mcp::TaskManager>) const { todo(); }
std::optional<std::string> Store::current_session() const { todo(); }
void Store::set_current_session(std::optional<std::string>) const { todo(); }
// Throws instead of returning the defaults of the Shared fields in store_shared.h (0 dims, rrf_k
// 60, half-life 90 days).
std::size_t Store::dims() const { todo(); }
double Store::rrf_k() const { todo(); }
double Store::half_life_days() const { todo(); }
bool Store::vec_enabled() const { todo(); }
void Store::init_vec(const config::Config&) const { todo(); }

// Returns without doing anything, so the background call that follows save never fails and never
// writes triples.
void extract_triples(const Store&, const std::string&, const std::string&, const std::optional<std::string>&) {}
std::string sanitize_fts_query(std::string_view) { todo(); }
std::string fts_words_query(std::string_view) { todo(); }
std::vector<SearchResult> rrf_merge(std::vector<SearchResult>, std::vector<SearchResult>, std::size_t, double) { todo(); }
void apply_age_decay(std::vector<SearchResult>&, double) { todo(); }
float cosine_similarity(std::span<const float>, std::span<const float>) { todo(); }
std::optional<std::vector<float>> bytes_to_f32_vec(std::span<const std::uint8_t>) { todo(); }
Blob f32_vec_to_bytes(std::span<const float>) { todo(); }
std::vector<float> l2_normalized(std::span<const float>) { todo(); }
std::string f32_vec_to_json(std::span<const float>) { todo(); }
std::optional<std::string> detect_git_branch(const std::filesystem::path&) { todo(); }
std::optional<std::string> detect_project_git_root(const std::filesystem::path&) { todo(); }
std::optional<std::string> detect_project_for_scan(const std::filesystem::path&) { todo(); }
// Ignores its argument: with no stored override, the directory value a test passes has no effect.
void for_test_set_vec_dir(std::optional<std::filesystem::path>) {}

// The JSON helpers and row readers all throw, so any query path that converts result rows into
// records fails as soon as it reaches that conversion.
std::optional<std::vector<std::string>> parse_json(const std::optional<std::string>&) { todo(); }
std::string to_json_array(const std::vector<std::string>&) { todo(); }
MemoryRow MemoryRow::read(const sqlite::Row&) { todo(); }
SearchRow SearchRow::read(const sqlite::Row&) { todo(); }
EmbedRow EmbedRow::read(const sqlite::Row&) { todo(); }
VecRow VecRow::read(const sqlite::Row&) { todo(); }
std::vector<Memory> to_memories(std::vector<MemoryRow>) { todo(); }
std::vector<SearchResult> to_search_results(std::vector<SearchRow>) { todo(); }
std::vector<SearchResult> to_search_results(std::vector<VecRow>) { todo(); }

}  // namespace quorvanel::storage

namespace quorvanel::knowledge_graph {
// Wraps a freshly made empty Inner and passes false to the constructor. It is the one graph
// factory here that returns an object.
KnowledgeGraph KnowledgeGraph::disabled() { return KnowledgeGraph(std::make_shared<Inner>(), false); }
// build and query_by_memory_id throw. The counters, edges() and the local add below return zero,
// empty or nothing, so code that only inspects the graph sees no nodes and no edges.
KnowledgeGraph KnowledgeGraph::build(storage::sqlite::Pool&) { throw Error("not implemented yet"); }
void KnowledgeGraph::add_triple_local(const std::string&, const std::string&, const std::string&, float,
                                      std::optional<std::string>) const {}
std::vector<Triple> KnowledgeGraph::query_by_memory_id(storage::sqlite::Pool&, const std::string&) const {
  throw Error("not implemented yet");
}
std::size_t KnowledgeGraph::node_count() const { return 0; }
std::size_t KnowledgeGraph::edge_count() const { return 0; }
std::vector<KnowledgeGraph::EdgeView> KnowledgeGraph::edges() const { return {}; }
void KnowledgeGraph::for_test_set_capacity(std::size_t, std::size_t) const {}
}  // namespace quorvanel::knowledge_graph
