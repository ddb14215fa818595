#include "engine/ClusterPieces.h"
#include "numeric/zelt_Rand.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

/// A uniform integer in [lo, hi] from the system generator.
int Pick(int lo, int hi)
{
    return lo + RandomInt() % (hi - lo + 1);
}

}  // namespace

// The box alone against the whole map: random speckled regions (diagonal links, holes, many
// pieces) placed anywhere, edges of the image included, with the margins a region's bounding
// box leaves.
TEST(RelabelClusterPieces, TheBoxGivesTheWholeMapsLabels)
{
    SeedRandom(77);
    int box_only = 0;
    Raster<int> pieces;
    Raster<int> scratch;
    IntBox written{0, -1, 0, -1};
    for (int trial = 0; trial < 400; ++trial) {
        const int rows = Pick(8, 40);
        const int cols = Pick(8, 40);
        const int r0 = Pick(0, rows - 1);
        const int r1 = Pick(r0, std::min(rows - 1, r0 + Pick(0, rows)));
        const int c0 = Pick(0, cols - 1);
        const int c1 = Pick(c0, std::min(cols - 1, c0 + Pick(0, cols)));
        const int density = Pick(30, 100);
        Matrix<int> sides(rows, cols);
        sides.Zero();
        for (int r = r0; r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) {
                if (Pick(1, 100) <= density) {
                    sides.Data(r, c) = Pick(1, 2);
                }
            }
        }
        const IntBox box{std::max(c0 - 2, 0), std::min(c1 + 3, cols - 1), std::max(r0 - 2, 0),
                         std::min(r1 + 3, rows - 1)};
        Raster<int> whole(sides);
        const int expected = whole.RelabelRegions(false, nullptr);
        const int largest = tessel::RelabelClusterPieces(sides, box, pieces, scratch, written);
        ASSERT_EQ(pieces.rows, rows);
        ASSERT_EQ(pieces.cols, cols);
        if (expected != Raster<int>::kRelabelOverflow) {
            EXPECT_EQ(largest, *std::max_element(whole.data, whole.data + rows * cols)) << trial;
        }
        for (int i = 0; i < rows * cols; ++i) {
            ASSERT_EQ(pieces.data[i], whole.data[i]) << "trial " << trial << " cell " << i;
        }
        box_only += written == box ? 1 : 0;
    }
    // Most regions are small beside their image, so the box alone was used for them.
    EXPECT_GT(box_only, 150);
}

// Where the box alone would crown the wrong zero piece: a hole larger than the zeros around
// the region inside the box (which outweigh it in the image), and a region across the whole
// width whose two outside strips compare otherwise inside the box than in the image.
TEST(RelabelClusterPieces, FallsBackWhereTheBoxCannotDecide)
{
    struct Case {
        const char* name;
        int rows, cols;
        int r0, r1, c0, c1;      // the region's rectangle
        int hr0, hr1, hc0, hc1;  // its hole (empty when hr0 > hr1)
    };
    const Case cases[] = {
        {"hole larger than the margin", 40, 40, 10, 29, 10, 29, 12, 27, 12, 27},
        {"two outside strips", 20, 12, 12, 14, 0, 11, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<int> sides(c.rows, c.cols);
        sides.Zero();
        for (int r = c.r0; r <= c.r1; ++r) {
            for (int col = c.c0; col <= c.c1; ++col) {
                const bool hole = r >= c.hr0 && r <= c.hr1 && col >= c.hc0 && col <= c.hc1;
                sides.Data(r, col) = hole ? 0 : 1 + (col >= (c.c0 + c.c1) / 2 ? 1 : 0);
            }
        }
        const IntBox box{std::max(c.c0 - 2, 0), std::min(c.c1 + 3, c.cols - 1),
                         std::max(c.r0 - 2, 0), std::min(c.r1 + 3, c.rows - 1)};
        Raster<int> whole(sides);
        whole.RelabelRegions(false, nullptr);
        Raster<int> pieces;
        Raster<int> scratch;
        IntBox written{0, -1, 0, -1};
        tessel::RelabelClusterPieces(sides, box, pieces, scratch, written);
        EXPECT_EQ(written, (IntBox{0, c.cols - 1, 0, c.rows - 1}));
        for (int i = 0; i < c.rows * c.cols; ++i) {
            ASSERT_EQ(pieces.data[i], whole.data[i]) << i;
        }
    }
}
