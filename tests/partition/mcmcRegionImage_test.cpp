/*
 * Checks how a label raster becomes pixel lists, by label value with Build or by connected piece
 * with BuildFromComponents. MakeMap lays out the rasters and ListOf reads a list back through the
 * image's accessors, so tests can compare whole lists with hand-written ones or with the
 * independent flood fill of ReferenceComponents. Lists count from 0, so after Build list k holds
 * label k + 1, while after BuildFromComponents k is the rank of a piece by its first pixel. The
 * last two tests cover index wrapping, the bounds exceptions and what Resize and Allocate leave
 * behind.
 */
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcRegionImage.h"

#include <gtest/gtest.h>
#include <random>
#include <utility>
#include <vector>

namespace {

// Values run row by row and must number at least rows * cols, since they are read without a bounds
// check.
Raster<int> MakeMap(int rows, int cols, const std::vector<int>& values)
{
    Raster<int> m;
    m.SetDimension(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        m.data[k] = values[k];
    }
    return m;
}

using Pixels = std::vector<std::pair<int, int>>;  // (column, row)

Pixels ListOf(mcmcRegionImage& image, int mx)
{
    Pixels out;
    for (int i = 0; i < image.PixelCount(mx); ++i) {
        out.emplace_back(image.PixelX(mx, i), image.PixelY(mx, i));
    }
    return out;
}

/// Components by a plain flood fill over 4-neighbours of equal positive value, numbered in
/// raster order of their first pixels, each listed in raster order.
std::vector<Pixels> ReferenceComponents(const Raster<int>& map)
{
    // -1 means not reached. Background pixels keep it to the end, which is how the last pass
    // leaves them out.
    std::vector<int> label(map.rows * map.cols, -1);
    std::vector<Pixels> components;
    for (int start = 0; start < map.rows * map.cols; ++start) {
        // Starts are tried in raster order, so the first unlabelled pixel met in a piece is its
        // raster-first one, and that fixes the piece's number.
        if (map.data[start] <= 0 || label[start] >= 0) {
            continue;
        }
        const int k = static_cast<int>(components.size());
        components.emplace_back();
        std::vector<int> stack{start};
        // Pixels are labelled when pushed, not when popped, so none enters the stack twice.
        label[start] = k;
        while (!stack.empty()) {
            const int p = stack.back();
            stack.pop_back();
            const int r = p / map.cols;
            const int c = p % map.cols;
            const int dr[4] = {-1, 1, 0, 0};
            const int dc[4] = {0, 0, -1, 1};
            for (int d = 0; d < 4; ++d) {
                const int rr = r + dr[d];
                const int cc = c + dc[d];
                // Columns must be checked before q is formed: with 5 columns, a step left from row
                // 1, column 0 would give q = 4, the last pixel of row 0.
                if (rr < 0 || rr >= map.rows || cc < 0 || cc >= map.cols) {
                    continue;
                }
                const int q = rr * map.cols + cc;
                if (label[q] < 0 && map.data[q] == map.data[p]) {
                    label[q] = k;
                    stack.push_back(q);
                }
            }
        }
    }
    // The fill reaches pixels in stack order, so the lists are filled by a second pass that
    // restores raster order.
    for (int p = 0; p < map.rows * map.cols; ++p) {
        if (label[p] >= 0) {
            components[label[p]].emplace_back(p % map.cols, p / map.cols);
        }
    }
    return components;
}

}  // namespace

TEST(mcmcRegionImage, BuildListsEachLabelInRasterOrder)
{
    // clang-format off
    const Raster<int> map = MakeMap(3, 4, {
        1, 1, 0, 5,
        2, -1, 5, 5,
        1, 4, 4, 9});
    // clang-format on
    struct Case {
        int n;
        int lists;
        std::vector<Pixels> expected;
    };
    // Build groups by value alone: the 1 at (0, 2) joins the list though it touches neither of the
    // other two.
    const Pixels one = {{0, 0}, {1, 0}, {0, 2}};
    const Pixels two = {{0, 1}};
    const Pixels five = {{3, 0}, {2, 1}, {3, 1}};
    const Case cases[] = {
        // The map's maximum: labels 6..8 occur nowhere and get empty lists.
        {0, 9, {one, two, {}, {{1, 2}, {2, 2}}, five, {}, {}, {}, {{3, 2}}}},
        // Labels above n, 0 and negative ones are ignored.
        {3, 3, {one, two, {}}},
        {-4, 9, {one, two, {}, {{1, 2}, {2, 2}}, five, {}, {}, {}, {{3, 2}}}},
    };
    for (const Case& c : cases) {
        mcmcRegionImage image;
        image.Build(map, c.n);
        ASSERT_EQ(image.count, c.lists) << c.n;
        EXPECT_EQ(image.rows, 3);
        EXPECT_EQ(image.cols, 4);
        for (int k = 0; k < c.lists; ++k) {
            EXPECT_EQ(ListOf(image, k), c.expected[k]) << "n " << c.n << " list " << k;
        }
    }
}

TEST(mcmcRegionImage, BuildWithoutPositiveLabelsMakesNoLists)
{
    for (const Raster<int>& map : {MakeMap(2, 2, {0, -3, 0, 0}), Raster<int>()}) {
        mcmcRegionImage image;
        image.Build(MakeMap(1, 2, {1, 2}), 0);  // earlier lists go
        image.Build(map, 0);
        // Only a count that is not positive is required here; the firm demand is that no list from
        // the earlier Build survives.
        EXPECT_LE(image.count, 0);
        EXPECT_TRUE(image.lists.empty());
        EXPECT_THROW(image.PixelCount(0), XPT_OutOfBound);
    }
}

TEST(mcmcRegionImage, ComponentsSeparateDiagonalPiecesAndFollowRasterOrder)
{
    // clang-format off
    const Raster<int> map = MakeMap(4, 5, {
        0, 3, 0, 0, 7,
        3, 0, 0, 7, 7,
        3, 3, 2, 0, 0,
        0, 2, 2, 0, 3});
    // clang-format on
    mcmcRegionImage image;
    // With 5 columns the pieces first appear at raster positions 1, 4, 5, 12 and 19, which gives
    // the order below; equal values do not bring pieces together.
    image.BuildFromComponents(map);
    const std::vector<Pixels> expected = {
        {{1, 0}},                  // the 3 touching the next one only diagonally
        {{4, 0}, {3, 1}, {4, 1}},  // 7
        {{0, 1}, {0, 2}, {1, 2}},  // 3
        {{2, 2}, {1, 3}, {2, 3}},  // 2
        {{4, 3}},                  // a third, distant 3
    };
    ASSERT_EQ(image.count, 5);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(ListOf(image, k), expected[k]) << k;
    }

    mcmcRegionImage empty;
    empty.BuildFromComponents(MakeMap(2, 2, {0, 0, -1, 0}));
    EXPECT_EQ(empty.count, 0);
}

TEST(mcmcRegionImage, ComponentsMatchAFloodFillOnRandomMaps)
{
    // A fixed seed with plain remainders gives the same maps on each run, whereas the results of
    // standard distributions may differ between libraries.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 12);
        const int cols = 1 + static_cast<int>(rng() % 12);
        std::vector<int> values(rows * cols);
        for (int& v : values) {
            // The cast comes before the subtraction because the remainder is unsigned and 0 - 1
            // would wrap.
            v = static_cast<int>(rng() % 4) - 1;  // -1..2: background and two labels
        }
        const Raster<int> map = MakeMap(rows, cols, values);
        const std::vector<Pixels> expected = ReferenceComponents(map);
        mcmcRegionImage image;
        image.BuildFromComponents(map);
        ASSERT_EQ(image.count, static_cast<int>(expected.size())) << trial;
        for (int k = 0; k < image.count; ++k) {
            EXPECT_EQ(ListOf(image, k), expected[k]) << trial << " list " << k;
        }
    }
}

TEST(mcmcRegionImage, CyclicIndexesAndListBounds)
{
    mcmcRegionImage image;
    // Label 2 sits in columns 0, 2 and 3, so list 1 has n = 3 pixels with those x values.
    image.Build(MakeMap(1, 4, {2, 1, 2, 2}), 0);
    ASSERT_EQ(image.PixelCount(1), 3);
    struct Case {
        int i;
        int x;
    };
    // Indexes from -n to -1 count back from the end, so -1 gives column 3; those from n up wrap,
    // so 4 and 7 both leave remainder 1 and give column 2.
    const Case cases[] = {{-3, 0}, {-1, 3}, {0, 0}, {2, 3}, {3, 0}, {4, 2}, {7, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(image.PixelX(1, c.i), c.x) << c.i;
        EXPECT_EQ(image.PixelY(1, c.i), 0) << c.i;
    }
    // Indexes -1 and 2 name the same pixel, so a write through one must show through the other.
    image.PixelX(1, -1) = 9;  // the references are writable
    EXPECT_EQ(image.PixelX(1, 2), 9);

    // The image has two lists, so 2 and -1 are the nearest invalid numbers on either side.
    for (const int mx : {2, -1}) {
        EXPECT_THROW(image.PixelCount(mx), XPT_OutOfBound) << mx;
        EXPECT_THROW(image.PixelX(mx, 0), XPT_OutOfBound) << mx;
        EXPECT_THROW(image.PixelY(mx, 0), XPT_OutOfBound) << mx;
        EXPECT_THROW(image.Resize(mx, 1), XPT_OutOfBound) << mx;
    }
    try {
        image.PixelCount(2);
    } catch (const XPT_OutOfBound& e) {
        EXPECT_STREQ(e.Message(), "mx<count");
    }
    // Below -n, and any index of an empty list, address nothing.
    EXPECT_THROW(image.PixelX(1, -4), XPT_OutOfBound);
    // An emptied list is still a valid mx, but with n = 0 there is no pixel for an index to wrap
    // onto.
    image.Resize(0, 0);
    EXPECT_THROW(image.PixelY(0, 0), XPT_OutOfBound);
}

TEST(mcmcRegionImage, ResizeKeepsAListOfTheSameSizeOnly)
{
    mcmcRegionImage image;
    // Newly allocated lists exist but are empty: PixelCount answers 0 instead of throwing.
    image.Allocate(2);
    EXPECT_EQ(image.count, 2);
    EXPECT_EQ(image.PixelCount(0), 0);
    image.Resize(0, 2);
    image.PixelX(0, 0) = 4;
    image.PixelY(0, 1) = 6;
    // Asking for the present size must not clear the list, so both values written above have to
    // survive.
    image.Resize(0, 2);
    EXPECT_EQ(image.PixelX(0, 0), 4);
    EXPECT_EQ(image.PixelY(0, 1), 6);
    // After a real change of size only the new shape is checked; nothing is asserted about the old
    // coordinates.
    image.Resize(0, 5);
    EXPECT_EQ(image.PixelCount(0), 5);
    EXPECT_EQ(image.lists[0].cols, 2);

    image.Allocate(0);
    EXPECT_EQ(image.count, 0);
    EXPECT_TRUE(image.lists.empty());
}
