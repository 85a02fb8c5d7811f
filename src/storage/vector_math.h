// The float kernels behind cosine similarity, shared by search and compaction so both
// judge a pair the same way. Private to src/storage.
#pragma once

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORVANEL_DOT_SSE2 1
#endif

namespace quorvanel::storage {

// Sum of a[i] * b[i] in 32-bit floats, accumulated in sixteen lanes (four independent
// SSE registers, so the adds do not wait on each other; semantic compaction spends
// nearly all its time here) and folded in a fixed order: the result depends only on the
// inputs, not on the machine.
inline float dot_f32(const float* a, const float* b, std::size_t n) {
  float lane[16] = {};
  std::size_t i = 0;
#ifdef QUORVANEL_DOT_SSE2
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  for (; i + 16 <= n; i += 16) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8)));
    s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12)));
  }
  _mm_storeu_ps(lane, s0);
  _mm_storeu_ps(lane + 4, s1);
  _mm_storeu_ps(lane + 8, s2);
  _mm_storeu_ps(lane + 12, s3);
#else
  for (; i + 16 <= n; i += 16)
    for (std::size_t l = 0; l < 16; ++l) lane[l] += a[i + l] * b[i + l];
#endif
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  for (std::size_t width = 8; width > 0; width /= 2)
    for (std::size_t l = 0; l < width; ++l) lane[l] += lane[l + width];
  return lane[0] + tail;
}

// dot / max(|a| |b|, 1e-10), held within [-1, 1].
inline float cosine_from_parts(float dot, float norm_a, float norm_b) {
  return std::clamp(dot / std::max(norm_a * norm_b, 1e-10f), -1.0f, 1.0f);
}

}  // namespace quorvanel::storage
