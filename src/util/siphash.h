// SipHash-1-3 (one compression round per block, three finalisation rounds), the keyed
// 64-bit hash the codebase scan uses for file contents. The result must stay stable
// across releases: it is stored in the scan cache and compared on the next scan.
// Pure functions and a small value type; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvanel::siphash {

// Streaming SipHash-1-3. Feeding the bytes in any split gives the same result as
// feeding them at once.
class Hasher13 {
 public:
  Hasher13(std::uint64_t k0, std::uint64_t k1);

  void update(std::string_view bytes);
  void update_u64_le(std::uint64_t value);
  // The hash of everything fed so far; the hasher can keep being fed afterwards.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;       // pending bytes, little-endian
  unsigned tail_len_ = 0;        // 0..7
  std::uint64_t total_len_ = 0;  // bytes fed
};

// SipHash-1-3 of `bytes` with the keys `k0`, `k1`.
std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The content hash of the scan cache: SipHash-1-3 with both keys zero over the byte
// count as an 8-byte little-endian integer followed by the bytes themselves.
std::uint64_t content_hash(std::string_view bytes);

}  // namespace quorvanel::siphash
