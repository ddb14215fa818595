/*
 * Checks the path from an image to a segmented result, starting with the 4 x 4 block grid a run
 * begins from and the naming of the .seg file. The larger tests build an image from seeded noise
 * and hand it to a fixture whose constructor does the complete run, so the assertions read only
 * finished state: labels, engine trace, partition and saved file. Because image noise has a
 * generator of its own, differences between two runs can come only from the run itself or its
 * host.
 */
#include "engine/SegmentationRun.h"
#include "engine/mcmcEngine.h"
#include "engine/mcmcEngineHost.h"
#include "models/mcmcLayerSeg.h"
#include "partition/mcmcLayerRegion.h"
#include "tests/engine/RunFixtures.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace tessel::test {
namespace {

TEST(MakeStartGrid, EveryLabelIsOneRectangularBlockAndLeftoversJoinTheLastBlocks)
{
    struct Case {
        int rows;
        int cols;
        int block_rows;  // rows of the first block row
        int last_rows;   // rows of the last block row
        int block_cols;
        int last_cols;
    };
    // The first three block rows and columns take size / 4 rounded down and the last takes the
    // rest. For 18 x 21 that gives rows 4, 4, 4, 6 and columns 5, 5, 5, 6; 7 rows give 1, 1, 1, 4.
    const Case cases[] = {
        {16, 16, 4, 4, 4, 4}, {4, 4, 1, 1, 1, 1},           {18, 21, 4, 6, 5, 6},
        {7, 11, 1, 4, 2, 5},  {321, 481, 80, 81, 120, 121},
    };
    for (const Case& k : cases) {
        Raster<int> grid;
        ASSERT_TRUE(MakeStartGrid(k.rows, k.cols, grid, nullptr));
        ASSERT_EQ(grid.rows, k.rows);
        ASSERT_EQ(grid.cols, k.cols);
        struct Box {
            // The extremes start inverted, so the first pixel of a label sets all four bounds.
            int r0 = 1 << 30, r1 = -1, c0 = 1 << 30, c1 = -1, count = 0;
        };
        std::map<int, Box> boxes;
        for (int r = 0; r < k.rows; ++r) {
            for (int c = 0; c < k.cols; ++c) {
                Box& b = boxes[grid[r][c]];
                b.r0 = std::min(b.r0, r);
                b.r1 = std::max(b.r1, r);
                b.c0 = std::min(b.c0, c);
                b.c1 = std::max(b.c1, c);
                ++b.count;
            }
        }
        // Sixteen distinct integers with lowest 1 and highest 16 must be exactly 1 to 16, which
        // keeps the block arithmetic below in range.
        ASSERT_EQ(boxes.size(), 16u) << k.rows << " x " << k.cols;
        EXPECT_EQ(boxes.begin()->first, 1);
        EXPECT_EQ(boxes.rbegin()->first, 16);
        for (const auto& [label, b] : boxes) {
            // A label that fills its bounding box is one 4-connected block.
            EXPECT_EQ(b.count, (b.r1 - b.r0 + 1) * (b.c1 - b.c0 + 1)) << "label " << label;
            // Labels run row by row from 1: label 7 gives 6 / 4 = 1 and 6 % 4 = 2, so second block
            // row, third block column.
            const int block_row = (label - 1) / 4;
            const int block_col = (label - 1) % 4;
            EXPECT_EQ(b.r1 - b.r0 + 1, block_row < 3 ? k.block_rows : k.last_rows);
            EXPECT_EQ(b.c1 - b.c0 + 1, block_col < 3 ? k.block_cols : k.last_cols);
        }
    }
}

TEST(MakeStartGrid, RefusesImagesUnderFourPixelsInADimension)
{
    // The first two sizes fail in one dimension only, so a check of rows alone or columns alone
    // would not pass.
    const int sizes[][2] = {{3, 10}, {10, 3}, {0, 0}, {1, 1}};
    for (const auto& s : sizes) {
        Raster<int> grid;
        std::string error;
        EXPECT_FALSE(MakeStartGrid(s[0], s[1], grid, &error));
        EXPECT_NE(error.find("at least 4 rows and 4 columns"), std::string::npos) << error;
    }
    // The same refusal seen through a whole run: it must report an error and leave neither a layer
    // nor an engine behind.
    ColorRaster<unsigned char> small;
    FillColorImage(small, 3, 40, [](int, int) { return Rgb{10, 20, 30}; });
    mcmcRunSettings settings;
    settings.color_image = true;
    SegmentationRun run;
    EXPECT_FALSE(RunSegmentation(small, settings, "unused", "unused.bmp", run));
    EXPECT_FALSE(run.error.empty());
    EXPECT_EQ(run.layer, nullptr);
    EXPECT_EQ(run.engine, nullptr);
}

TEST(SegmentationRun, NamesOfTheSegFile)
{
    // Only the last extension goes, dots in folder names do not count, and the blank before the
    // extension is trimmed. Backslashes separate folders too.
    EXPECT_EQ(SegImageName("/photos/in.dir/coffee cup .bmp"), "coffee cup");
    EXPECT_EQ(SegImageName("coffee"), "coffee");
    EXPECT_EQ(SegImageName("a\\b\\camera.x.bmp"), "camera.x");
    EXPECT_EQ(SegFileName("/photos/coffee", 12.0), "/photos/coffee_12.0.seg");
    // 8.25 is exact in binary, so one decimal is a tie, and the expected text takes the even
    // digit: 8.2, not 8.3.
    EXPECT_EQ(SegFileName("x", 8.25), "x_8.2.seg");
}

// Holds one finished run. The scratch folder is a member so that the .seg file can still be read
// after the constructor returns, while the host is installed only during construction.
struct WholeRun {
    WholeRun(const ColorRaster<unsigned char>& photo, int steps, mcmcEngineHost* host)
    {
        QuietTexts quiet;
        ScopedEngineHost guard(host);
        settings.color_image = true;
        settings.step_to = steps;
        settings.save_seg = true;
        name = folder.Path("photo");
        ok = RunSegmentation(photo, settings, name, name + ".bmp", run);
    }

    ScratchFolder folder{"run"};
    mcmcRunSettings settings;
    std::string name;
    SegmentationRun run;
    bool ok = false;
};

bool SamePlanes(const ColorRaster<unsigned char>& a, const ColorRaster<unsigned char>& b)
{
    const auto same = [](const Raster<unsigned char>& x, const Raster<unsigned char>& y) {
        // Sizes are compared first; the short circuit keeps std::equal from reading past a smaller
        // plane.
        return x.rows == y.rows && x.cols == y.cols &&
               std::equal(x.data, x.data + x.rows * x.cols, y.data);
    };
    return same(a.R, b.R) && same(a.G, b.G) && same(a.B, b.B);
}

TEST(SegmentationRun, TwoRunsOfOneImageGiveTheSameTraceAndLabelsWhateverTheHost)
{
    ColorRaster<unsigned char> photo;
    MakeFieldsImage(photo);
    // Its engine pointer stays null, so this host records calls and never throws.
    StepHost recording;
    WholeRun first(photo, 300, nullptr);
    // Nothing here reseeds between the runs, so this one matches only if draws consumed by the
    // first have no influence on it.
    WholeRun second(photo, 300, &recording);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);

    const Matrix<double>& a = first.run.engine->trace[0];
    const Matrix<double>& b = second.run.engine->trace[0];
    ASSERT_EQ(a.rows, 300);
    ASSERT_EQ(b.rows, 300);
    for (int t = 0; t < 300; ++t) {
        // Compared without tolerance, stopping at the first step that differs, since later
        // differences would merely follow from it.
        ASSERT_EQ(a.data[t], b.data[t]) << "step " << t;
    }
    const Raster<int>& la = first.run.region_labels;
    const Raster<int>& lb = second.run.region_labels;
    ASSERT_EQ(la.rows, 32);
    ASSERT_EQ(la.cols, 32);
    EXPECT_TRUE(std::equal(la.data, la.data + 32 * 32, lb.data));
    EXPECT_TRUE(SamePlanes(first.run.rendered, second.run.rendered));
    EXPECT_EQ(recording.points.size(), 300u);

    // The run did something: moves were accepted and the partition left the start grid.
    const mcmcEngineStats& s = first.run.engine->stats;
    std::int64_t accepted = 0;
    for (int k = 0; k < mcmcEngine::kMoves; ++k) {
        accepted += s.accepted[k];
    }
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(s.recoveries, 0);

    // Every pixel carries a region in use, and the .seg file holds the image's size.
    std::set<int> ids(la.data, la.data + 32 * 32);
    mcmcLayerRegion& partition = *first.run.layer->partition;
    // Equal counts mean that no region in use is without pixels; the loop below confirms that each
    // label names a valid region.
    EXPECT_EQ(static_cast<int>(ids.size()), partition.num_regions);
    for (const int id : ids) {
        ASSERT_NE(partition.Region(id), nullptr);
        EXPECT_TRUE(partition.Region(id)->Valid()) << id;
    }
    ASSERT_TRUE(first.run.seg_written);
    EXPECT_EQ(first.run.seg_path, SegFileName(first.name, 12.0));
    Matrix<int> seg;
    std::string image_name;
    ASSERT_TRUE(ReadSeg(first.run.seg_path, seg, image_name));
    EXPECT_EQ(seg.rows, 32);
    EXPECT_EQ(seg.cols, 32);
    EXPECT_EQ(image_name, "photo");
}

TEST(SegmentationRun, RegionsOfATwoColourImageFollowItsColourEdge)
{
    // The edge at column 21 lies inside the start grid's third block column (10 wide).
    const int rows = 40;
    const int cols = 40;
    const int edge = 21;
    ColorRaster<unsigned char> photo;
    MakeTwoColourImage(photo, rows, cols, edge);
    WholeRun whole(photo, 1500, nullptr);
    ASSERT_TRUE(whole.ok);

    std::map<int, std::pair<int, int>> sides;  // region -> pixels left and right of the edge
    const Raster<int>& labels = whole.run.region_labels;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // A new label starts at {0, 0}; the conditional picks which of the two counters to
            // increment.
            auto& s = sides[labels[r][c]];
            (c < edge ? s.first : s.second) += 1;
        }
    }
    for (const auto& [id, s] : sides) {
        // The start grid breaks this: its third block column covers columns 20 to 29, with column
        // 20 left of the edge. The run has to move that boundary by a pixel.
        EXPECT_TRUE(s.first == 0 || s.second == 0)
            << "region " << id << ": " << s.first << " left, " << s.second << " right";
    }
    EXPECT_GE(sides.size(), 2u);
    // The grid starts with 16 regions, so staying within 4 requires merges as well as boundary
    // moves.
    EXPECT_LE(sides.size(), 4u);
}

}  // namespace
}  // namespace tessel::test
