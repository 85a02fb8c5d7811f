// Compaction: exact and semantic de-duplication, then the full-text rebuild and VACUUM.
#include <cmath>
#include <unordered_map>

#include "storage/store.h"
#include "storage/vector_math.h"

namespace quorvanel::storage {

namespace {

std::size_t live_count(sqlite::Pool& pool) {
  return static_cast<std::size_t>(pool.fetch_one("SELECT COUNT(*) FROM memories WHERE deleted_at IS NULL", {},
                                                 [](const sqlite::Row& r) { return r.get<std::int64_t>(0); }));
}

// Every kept vector in one contiguous array, with its length and squared norm beside it.
struct VectorSet {
  std::vector<float> values;
  std::vector<std::size_t> offset;
  std::vector<std::size_t> length;
  std::vector<float> norm;  // sqrt of the squared sum, as cosine_similarity computes it
};

std::size_t find_root(const std::vector<std::size_t>& parent, std::size_t k) {
  while (parent[k] != k) k = parent[k];
  return k;
}

}  // namespace

CompactOutcome Store::compact(const std::string& mode, float threshold) const {
  if (mode == "semantic") return compact_semantic(threshold);
  const std::size_t before = live_count(pool());
  pool().execute(
      "DELETE FROM memories WHERE rowid NOT IN (SELECT MIN(rowid) FROM memories GROUP BY content, COALESCE(type,''))");
  drop_orphan_vectors();
  const std::size_t after = live_count(pool());
  rebuild_fts();
  pool().execute("VACUUM");
  return {before - std::min(before, after), after};
}

CompactOutcome Store::compact_semantic(float threshold) const {
  const std::size_t before = live_count(pool());
  std::vector<EmbedRow> rows =
      pool().fetch_all("SELECT id, embedding FROM memories WHERE embedding IS NOT NULL AND deleted_at IS NULL", {},
                       [](const sqlite::Row& r) { return EmbedRow::read(r); });
  if (rows.size() < 2) return {0, before};

  std::vector<std::string> ids;
  VectorSet set;
  for (EmbedRow& row : rows) {
    if (row.embedding.size() % 4 != 0) continue;  // not whole floats: takes no part
    std::optional<std::vector<float>> v = bytes_to_f32_vec(row.embedding);
    set.offset.push_back(set.values.size());
    set.length.push_back(v->size());
    set.values.insert(set.values.end(), v->begin(), v->end());
    ids.push_back(std::move(row.id));
  }
  rows.clear();
  const std::size_t n = ids.size();
  set.norm.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float* a = set.values.data() + set.offset[k];
    set.norm[k] = std::sqrt(dot_f32(a, a, set.length[k]));
  }

  std::vector<std::size_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = k;
  for (std::size_t i = 0; i < n; ++i) {
    const float* a = set.values.data() + set.offset[i];
    const std::size_t len = set.length[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      float s = 0.0f;
      if (len == set.length[j] && len != 0) {
        const float dot = dot_f32(a, set.values.data() + set.offset[j], len);
        s = cosine_from_parts(dot, set.norm[i], set.norm[j]);
      }
      if (s > threshold) {
        const std::size_t ri = find_root(parent, i);
        const std::size_t rj = find_root(parent, j);
        if (ri != rj) parent[ri] = rj;
      }
    }
  }

  // Groups in the order their first member came from the query; the first member stays.
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t root = find_root(parent, k);
    auto [it, inserted] = group_of_root.try_emplace(root, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  for (const auto& group : groups)
    for (std::size_t m = 1; m < group.size(); ++m)
      pool().execute("DELETE FROM memories WHERE id = ?1", {ids[group[m]]});

  drop_orphan_vectors();
  const std::size_t after = live_count(pool());
  rebuild_fts();
  pool().execute("VACUUM");
  return {before - std::min(before, after), after};
}

}  // namespace quorvanel::storage
