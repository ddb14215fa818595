#include "numeric/zelt_Rand.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr double kStep = 3.051850947599719e-05;  // 1 / 32767

}  // namespace

TEST(RandomUniform, GeneratorFollowsItsOwnCongruence)
{
    SeedRandom(1);
    EXPECT_EQ(RandomInt(), 41);
    EXPECT_EQ(RandomInt(), 18467);
    EXPECT_EQ(RandomInt(), 6334);
    SeedRandom(2000);  // the seed of every run
    const std::vector<int> expected = {6569, 8724, 32461, 25640, 26932};
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
        got.push_back(RandomInt());
    }
    EXPECT_EQ(got, expected);
    SeedRandom(0xFFFFFFFFu);  // the state wraps modulo 2^32
    const int v = RandomInt();
    EXPECT_EQ(v, static_cast<int>(((0xFFFFFFFFu * 214013u + 2531011u) >> 16) & 0x7fff));
    int low = 32767;
    int high = 0;
    for (int i = 0; i < 100000; ++i) {
        const int r = RandomInt();
        low = std::min(low, r);
        high = std::max(high, r);
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 32767);
}

TEST(RandomUniform, ConstructionDropsOneDrawAndKeepsTheNext)
{
    SeedRandom(1);
    RandomUniform u;
    EXPECT_EQ(u.seed, -1);
    EXPECT_EQ(u.last, 18467 * kStep);
    EXPECT_EQ(u.Next(), 6334 * kStep);
    EXPECT_EQ(u.last, 6334 * kStep);
    EXPECT_EQ(u.Draw(), 26500 * kStep);
    EXPECT_EQ(u.last, 6334 * kStep);  // Draw does not keep its value
    RandomUniform copy(u);
    EXPECT_EQ(copy.Next(), 19169 * kStep);
    EXPECT_DOUBLE_EQ(32767 * kStep, 1.0);
}

TEST(RandomUniform, BatchedDrawsAreTheSingleDrawsInOrder)
{
    // Lengths around the eight-at-a-time stride and its threshold, from seeds that include the
    // wrap of the state; each batch must leave the generator where the single draws leave it.
    const unsigned seeds[] = {0u, 1u, 2000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x9E3779B9u};
    const int lengths[] = {0,  1,  3,  4,  5,  7,  8,  9,   11,  12,  13,
                           15, 16, 17, 23, 24, 25, 64, 191, 192, 1000};
    for (const unsigned seed : seeds) {
        for (const int n : lengths) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", length " << n);
            SeedRandom(seed);
            std::vector<int> expected;
            for (int i = 0; i < n; ++i) {
                expected.push_back(RandomInt());
            }
            const int next = RandomInt();
            SeedRandom(seed);
            std::vector<int> got(static_cast<std::size_t>(n) + 1, -1);
            RandomInts(got.data(), n);
            EXPECT_EQ(got.back(), -1);  // nothing written past the batch
            got.pop_back();
            EXPECT_EQ(got, expected);
            EXPECT_EQ(RandomInt(), next);
        }
    }
}
