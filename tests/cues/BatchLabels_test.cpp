/*
 * Checks two row searches, NextLabelInBatch and LabelRunEnd, against slow one-column walks and
 * against answers worked out by hand. The random test builds a row of labels, then compares each
 * search with its walk over many starts and ends. The second test pins the extremes of int and of
 * the row. A batch is the closed range from a low label to that label plus a span, and a search
 * without a match returns its end.
 */
#include "cues/BatchLabels.h"

#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kMax = std::numeric_limits<int>::max();
constexpr int kMin = std::numeric_limits<int>::min();

// Reference answer: the first column in [c, end) whose label lies in lowest .. highest, both
// included, or end if there is none. Testing c < end first keeps labels[end] unread.
int PlainNextInBatch(const std::vector<int>& labels, int c, int end, long long lowest,
                     long long highest)
{
    while (c < end && (labels[c] < lowest || labels[c] > highest)) {
        ++c;
    }
    return c;
}

int PlainRunEnd(const std::vector<int>& labels, int c, int end, int label)
{
    while (c < end && labels[c] == label) {
        ++c;
    }
    return c;
}

}  // namespace

TEST(BatchLabels, SearchesAgreeWithPlainWalksOnRandomRows)
{
    // Rows of every length up to a few blocks, of long stretches and short runs, with labels
    // at the ends of the ints and beside the batch; searches from every column to every end.
    std::mt19937 random(31337);
    // Both bounds are included. All draws share one seeded generator, so adding or moving a call
    // changes every row after it.
    auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int lows[] = {uniform(-4, 4), kMax - uniform(0, 3), kMin + uniform(0, 3),
                            uniform(kMin, kMax)};
        const int low = lows[uniform(0, 3)];
        // Summed in long long because low may be the largest int: low = kMax - 1 with a draw of 3
        // is cut to kMax, a span of 1.
        const long long highest =
            std::min<long long>(static_cast<long long>(low) + uniform(0, 3), kMax);
        const int length = uniform(0, 200);
        std::vector<int> labels;
        while (static_cast<int>(labels.size()) < length) {
            const long long picks[] = {kMin,          kMax, static_cast<long long>(low) - 1,
                                       highest + 1,   low,  highest,
                                       uniform(-9, 9)};
            const long long v = picks[uniform(0, 6)];
            const int label = v < kMin || v > kMax ? 0 : static_cast<int>(v);
            const int run = uniform(0, 3) == 0 ? uniform(1, 100) : uniform(1, 9);
            labels.insert(labels.end(), static_cast<std::size_t>(run), label);
        }
        labels.resize(static_cast<std::size_t>(length));
        const auto span = static_cast<unsigned>(highest - low);
        for (int end = 0; end <= length; end += 1 + uniform(0, 20)) {
            for (int c = 0; c <= end; ++c) {
                ASSERT_EQ(NextLabelInBatch(labels.data(), c, end, static_cast<unsigned>(low), span),
                          PlainNextInBatch(labels, c, end, low, highest))
                    << "from " << c << " to " << end;
                // At c == end no label starts a run, and with end == length labels[c] would lie
                // past the row.
                if (c < end) {
                    ASSERT_EQ(LabelRunEnd(labels.data(), c, end, labels[c]),
                              PlainRunEnd(labels, c, end, labels[c]))
                        << "from " << c << " to " << end;
                }
            }
        }
    }
}

TEST(BatchLabels, EdgesOfTheBatchAndOfTheRow)
{
    const std::vector<int> row = {kMin, -1, 0, 1, 2, 3, kMax, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0};
    const int n = static_cast<int>(row.size());
    const struct {
        const char* what;
        int low;
        unsigned span;
        int from;
        int end;
        int expected;
    } cases[] = {
        {"the least int alone", kMin, 0, 0, n, 0},
        {"the largest int alone", kMax, 0, 0, n, 6},
        {"every int", kMin, std::numeric_limits<unsigned>::max(), 5, n, 5},
        {"0 and 1", 0, 1, 0, n, 2},
        {"from past the match", 3, 0, 6, n, 7},
        {"not before the end", 2, 0, 0, 4, 4},
        {"an empty row part", 3, 0, 9, 9, 9},
        {"a label the row lacks", 7, 2, 0, n, n},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NextLabelInBatch(row.data(), c.from, c.end, static_cast<unsigned>(c.low), c.span),
                  c.expected);
    }
    // The 3s fill columns 7 to 16, so the run ends at 17, or at 12 when the search is cut there.
    EXPECT_EQ(LabelRunEnd(row.data(), 7, n, 3), n - 1);
    EXPECT_EQ(LabelRunEnd(row.data(), 7, 12, 3), 12);
    EXPECT_EQ(LabelRunEnd(row.data(), 6, n, kMax), 7);
    EXPECT_EQ(LabelRunEnd(row.data(), 0, n, 5), 0);
}
