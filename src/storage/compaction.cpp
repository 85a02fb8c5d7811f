// Compaction: exact and semantic de-duplication, then the full-text rebuild and VACUUM.
#include <algorithm>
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
  auto join = [&](std::size_t i, std::size_t j) {
    const std::size_t ri = find_root(parent, i);
    const std::size_t rj = find_root(parent, j);
    if (ri != rj) parent[ri] = rj;
  };
  // Every pair i < j once. The groups are the connected sets of similar pairs, which do
  // not depend on the order the pairs are joined in, so the pairs are visited in tiles: a
  // block of rows stays in cache while every later vector streams past it once, instead
  // of the whole set streaming past every single row (memory-bound otherwise).
  constexpr std::size_t kBlock = 32;
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    const std::size_t i1 = std::min(n, i0 + kBlock);
    for (std::size_t j = i0 + 1; j < n; ++j) {
      const float* b = set.values.data() + set.offset[j];
      const std::size_t len = set.length[j];
      for (std::size_t i = i0; i < std::min(i1, j); ++i) {
        float s = 0.0f;
        if (len == set.length[i] && len != 0)
          s = cosine_from_parts(dot_f32(set.values.data() + set.offset[i], b, len), set.norm[i], set.norm[j]);
        if (s > threshold) join(i, j);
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
