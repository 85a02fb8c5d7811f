/*
 * SipHash-1-3 as a streaming hasher. The constructor mixes the two keys into four state words.
 * update() gathers bytes into little-endian 8-byte blocks and compresses each full block with one
 * round. finish() packs the leftover bytes with the total length and runs three more rounds on a
 * copy of the state.
 */
#include "util/siphash.h"

namespace quorvanel::siphash {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

// Each key is xored with two of four fixed initialisation constants.
Hasher13::Hasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void Hasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void Hasher13::update(std::string_view bytes) {
  total_len_ += bytes.size();
  std::size_t i = 0;
  // Top up a partial block first.
  while (tail_len_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i++])) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // A split gives the same blocks as one call: feeding "abc" and then "defghij" leaves a 3-byte
  // tail, tops it up to the block "abcdefgh" and keeps "ij" as the new tail.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    // Reads bytes i+7 down to i so that byte i lands in the lowest bits, a little-endian load
    // whatever the host's byte order.
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    compress(m);
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * tail_len_);
    ++tail_len_;
  }
}

void Hasher13::update_u64_le(std::uint64_t value) {
  char buf[8];
  for (int k = 0; k < 8; ++k) buf[k] = static_cast<char>((value >> (8 * k)) & 0xff);
  update(std::string_view(buf, 8));
}

std::uint64_t Hasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The length's low byte fills the top byte above the at most seven tail bytes; for content_hash
  // of "abc" the total is 8 + 3 = 11, so 11 sits in the top byte.
  const std::uint64_t b = ((total_len_ & 0xff) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  Hasher13 h(k0, k1);
  h.update(bytes);
  return h.finish();
}

std::uint64_t content_hash(std::string_view bytes) {
  Hasher13 h(0, 0);
  h.update_u64_le(bytes.size());
  h.update(bytes);
  return h.finish();
}

}  // namespace quorvanel::siphash
