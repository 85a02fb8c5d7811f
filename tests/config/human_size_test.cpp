#include "config/human_size.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(HumanSize, UnitsAndBoundaries) {
  const struct {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},  // the quotient is below 1024, so the unit stays KB
      {1048576, "1.0MB"},
      {1073741823, "1024.0MB"},
      {1073741824, "1.00GB"},
      {2199023255552ULL, "2048.00GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace quorvanel
