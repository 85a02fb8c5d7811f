#include "util/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvanel::siphash {
namespace {

TEST(SipHash, ContentHashKnownValues) {
  EXPECT_EQ(content_hash("abc"), 5378393838603134665ULL);
  EXPECT_EQ(content_hash(""), 13646096770106105413ULL);
}

// Every split of the input must give the one-shot result; this exercises the tail
// buffering across update() calls of every length.
TEST(SipHash, StreamingMatchesOneShotAtEverySplit) {
  std::string data;
  for (int i = 0; i < 41; ++i) data += static_cast<char>(i * 37 + 5);
  for (std::size_t len = 0; len <= data.size(); ++len) {
    const std::string_view whole(data.data(), len);
    const std::uint64_t expected = hash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, whole);
    for (std::size_t cut = 0; cut <= len; ++cut) {
      Hasher13 h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
      h.update(whole.substr(0, cut));
      h.update(whole.substr(cut));
      ASSERT_EQ(h.finish(), expected) << "len=" << len << " cut=" << cut;
    }
  }
}

TEST(SipHash, LengthPrefixIsPartOfTheContentHash) {
  // The same bytes fed without the prefix give a different value, and a different key
  // changes the result: guards against a hasher that ignores either.
  EXPECT_NE(hash13(0, 0, "abc"), content_hash("abc"));
  EXPECT_NE(hash13(1, 0, "abc"), hash13(0, 0, "abc"));
}

}  // namespace
}  // namespace quorvanel::siphash
