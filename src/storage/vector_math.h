// The float kernels behind cosine similarity, shared by search and compaction so both
// judge a pair the same way. Private to src/storage.
#pragma once

#include <algorithm>
#include <cstddef>

namespace quorvanel::storage {

// Sum of a[i] * b[i] in 32-bit floats, accumulated in eight lanes (so the compiler can
// keep them in vector registers) and then folded in a fixed order: the result depends
// only on the inputs.
inline float dot_f32(const float* a, const float* b, std::size_t n) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t l = 0; l < 8; ++l) lane[l] += a[i + l] * b[i + l];
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7])) + tail;
}

// dot / max(|a| |b|, 1e-10), held within [-1, 1].
inline float cosine_from_parts(float dot, float norm_a, float norm_b) {
  return std::clamp(dot / std::max(norm_a * norm_b, 1e-10f), -1.0f, 1.0f);
}

}  // namespace quorvanel::storage
