#include "Security/WyrRandom.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

namespace {

TEST(Random, FillsEveryByteAndNeverRepeats) {
  // A megabyte is served in one call, though the kernel may hand it out in pieces.
  std::vector<uint8_t> big(1 << 20);
  ASSERT_EQ(WyrRandomCopyBytes(kWyrRandomDefault, big.size(), big.data()), 0);
  std::vector<size_t> counts(256);
  for (uint8_t b : big) ++counts[b];
  for (size_t c : counts) EXPECT_GT(c, 3000u);  // about 4096 each

  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> nonce(32);
    ASSERT_TRUE(sec::randomBytes(nonce));
    EXPECT_TRUE(seen.insert(nonce).second);
  }
}

TEST(Random, RejectsOtherGeneratorsAndMissingBuffers) {
  uint8_t out[4] = {};
  errno = 0;
  EXPECT_EQ(WyrRandomCopyBytes(reinterpret_cast<WyrRandomRef>(out), 4, out), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(WyrRandomCopyBytes(kWyrRandomDefault, 4, nullptr), -1);
  EXPECT_EQ(WyrRandomCopyBytes(kWyrRandomDefault, 0, nullptr), 0);
}

}  // namespace
