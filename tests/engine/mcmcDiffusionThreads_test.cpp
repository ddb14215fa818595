// The boundary diffusion with its node caches built on the pool's threads ends as on one
// thread, record for record, on the 300 blocks of coffee.bmp the benchmarks use.
#include "engine/mcmcDiffusion.h"
#include "numeric/LinkList.h"
#include "platform/TextSink.h"
#include "tests/engine/DiffusionFixtures.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"

#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

TEST(mcmcDiffusionThreads, RunsOnFourThreadsEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_threads");
    tessel::test::CoffeeBlocks one(full, full.rows, full.cols, 15, 20);
    one.layer.partition->ComputeEnergy(true);
    tessel::test::CoffeeBlocks four(full, full.rows, full.cols, 15, 20);
    four.layer.partition->ComputeEnergy(true);
    mcmcDiffusion diffusion_one;
    mcmcDiffusion diffusion_four;
    diffusion_one.Bind(&one.layer, &one.features.color_raster, &one.space);
    diffusion_four.Bind(&four.layer, &four.features.color_raster, &four.space);
    // Two runs over a few regions each, the second starting from what the first left.
    const std::vector<std::vector<int>> drawn = {{21, 22, 42, 150}, {22, 23, 199, 260, 261}};
    for (const std::vector<int>& ids : drawn) {
        LinkList<int> list = tessel::test::RegionList(ids);
        {
            tessel::test::PoolThreads threads(1);
            diffusion_one.Run(list);
        }
        {
            tessel::test::PoolThreads threads(4);
            diffusion_four.Run(list);
        }
        mcmcLayerRegion& a = *one.layer.partition;
        mcmcLayerRegion& b = *four.layer.partition;
        // Every record with its model, node positions by their bits, cursors and walk states.
        ASSERT_TRUE(tessel::test::PartitionBytes(a, folder) ==
                    tessel::test::PartitionBytes(b, folder));
        EXPECT_EQ(diffusion_one.SmoothingsPassedOver(), diffusion_four.SmoothingsPassedOver());
        EXPECT_GT(diffusion_four.SmoothingsPassedOver(), 0);
        for (int s = 0; s < a.segment_capacity; ++s) {
            ASSERT_EQ(a.Segment(s)->node_cursor, b.Segment(s)->node_cursor) << "segment " << s;
        }
        for (int id = 0; id < a.region_capacity; ++id) {
            mcmcRegion& ra = *a.Region(id);
            mcmcRegion& rb = *b.Region(id);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(ra.area), std::bit_cast<std::uint64_t>(rb.area))
                << "region " << id;
            ASSERT_EQ(ra.CachedRecordCount(), rb.CachedRecordCount()) << "region " << id;
            for (int i = 0; i < ra.CachedRecordCount(); ++i) {
                Point2D ga;
                Point2D ha;
                Point2D gb;
                Point2D hb;
                const Point2D pa = ra.PointsAt(i, &ga, &ha);
                const Point2D pb = rb.PointsAt(i, &gb, &hb);
                ASSERT_TRUE(ra.NodeAt(i) == rb.NodeAt(i) && ra.VertexAt(i) == rb.VertexAt(i) &&
                            ra.SegmentAt(i) == rb.SegmentAt(i) && pa.x == pb.x && pa.y == pb.y &&
                            ga.x == gb.x && ga.y == gb.y && ha.x == hb.x && ha.y == hb.y)
                    << "region " << id << " record " << i;
            }
        }
    }
}

// What the diffusion move commits after its passes, the regeneration from the regions and the
// refit of every model, with their walks planned side by side and taken in order, ends as on
// one thread: every record with its model, the node cursors and node walks, the work map.
TEST(mcmcDiffusionThreads, RegenerationAndRefitAfterADiffusionEndAsOnOneThread)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_threads");
    struct End {
        std::vector<std::uint8_t> records;
        std::vector<int> walks;
        std::vector<int> work;
    };
    const auto commit_on = [&](int threads) {
        tessel::test::CoffeeBlocks w(full, full.rows, full.cols, 15, 20);
        mcmcLayerRegion& p = *w.layer.partition;
        p.ComputeEnergy(true);
        mcmcDiffusion diffusion;
        diffusion.Bind(&w.layer, &w.features.color_raster, &w.space);
        LinkList<int> list = tessel::test::RegionList({21, 22, 42, 150, 199, 260});
        {
            tessel::test::PoolThreads one(1);
            diffusion.Run(list);
        }
        tessel::test::PoolThreads pool(threads);
        Raster<int> work;
        p.Regenerate(work);
        w.selector.RefitAllModels(nullptr);
        p.ComputeEnergy(true);
        End end;
        end.records = tessel::test::PartitionBytes(p, folder);
        end.walks = tessel::test::WalkCursors(p);
        end.work.assign(work.data, work.data + static_cast<std::size_t>(work.rows) * work.cols);
        EXPECT_GT(p.num_regions, 250) << threads;
        return end;
    };
    const End one = commit_on(1);
    for (const int threads : {2, 4, 8}) {
        const End many = commit_on(threads);
        EXPECT_TRUE(many.records == one.records) << threads;
        EXPECT_TRUE(many.walks == one.walks) << threads;
        EXPECT_TRUE(many.work == one.work) << threads;
    }
}

// A level of a pass on the pool is cut into chunks that take every record once, in pass
// order, at most 64 and (but for a lone chunk) at least 16 records each; a level of at least
// 16 records a thread is cut into whole rounds of one chunk per thread, so that every thread's
// share holds as many chunks.
TEST(mcmcDiffusionThreads, ALevelIsCutIntoChunksOfEveryRecordOnceInWholeRounds)
{
    struct Case {
        std::size_t records;
        int threads;
        std::size_t chunks;
    };
    // The coffee partition's levels (3868, 3004, 1064), one record past a round, and levels
    // too small for every thread.
    const std::vector<Case> cases = {
        {0, 8, 0},     {1, 8, 1},     {15, 2, 1},    {100, 8, 6},   {129, 8, 8},
        {128, 2, 2},   {129, 2, 4},   {513, 8, 16},  {1064, 8, 24}, {1064, 2, 18},
        {3004, 8, 48}, {3868, 8, 64}, {3868, 2, 62}, {4097, 8, 72}, {1000003, 4, 15628},
    };
    for (const Case& c : cases) {
        const std::size_t chunks = mcmcDiffusion::ChunksOfLevel(c.records, c.threads);
        EXPECT_EQ(chunks, c.chunks) << c.records << " on " << c.threads;
        if (c.records >= 16 * static_cast<std::size_t>(c.threads)) {
            EXPECT_EQ(chunks % static_cast<std::size_t>(c.threads), 0u) << c.records;
        }
        std::size_t at = 0;
        for (std::size_t k = 0; k < chunks; ++k) {
            EXPECT_EQ(mcmcDiffusion::ChunkStart(c.records, chunks, k), at) << c.records;
            const std::size_t next = mcmcDiffusion::ChunkStart(c.records, chunks, k + 1);
            EXPECT_LE(next - at, 64u) << c.records << " chunk " << k;
            EXPECT_TRUE(chunks == 1 || next - at >= 16) << c.records << " chunk " << k;
            at = next;
        }
        EXPECT_EQ(at, c.records) << c.records << " on " << c.threads;
    }
}

// The kept energies' stripes go by squares of 16 by 16 pixels numbered row by row, 32 to a row:
// a square's pixels share a stripe, the first 512 by 512 pixels (coffee.bmp is 481 by 321, its
// last squares cut short) put no two squares on one, and a larger image wraps within the 1024
// stripes, a tall enough one filling them all.
TEST(mcmcDiffusionThreads, KeptEnergiesShareAStripeBySquaresOfPixels)
{
    struct Case {
        int rows;
        int cols;
        bool apart;
        bool fills;
    };
    const std::vector<Case> cases = {
        {1, 1, true, false},    {17, 33, true, false},   {321, 481, true, false},
        {512, 512, true, true}, {600, 700, false, true}, {20, 17000, false, true},
    };
    for (const Case& c : cases) {
        std::vector<int> square_of(1024, -1);
        for (int r = 0; r < c.rows; ++r) {
            for (int col = 0; col < c.cols; ++col) {
                const std::size_t stripe = mcmcDiffusion::StripeOf(r, col);
                ASSERT_LT(stripe, 1024u)
                    << c.rows << " by " << c.cols << " at " << r << ", " << col;
                ASSERT_EQ(stripe, mcmcDiffusion::StripeOf(r / 16 * 16, col / 16 * 16))
                    << c.rows << " by " << c.cols << " at " << r << ", " << col;
                const int square = (r / 16) * 1000 + col / 16;
                int& seen = square_of[stripe];
                ASSERT_TRUE(!c.apart || seen < 0 || seen == square)
                    << c.rows << " by " << c.cols << " at " << r << ", " << col;
                seen = square;
            }
        }
        for (std::size_t s = 0; c.fills && s < square_of.size(); ++s) {
            ASSERT_GE(square_of[s], 0) << c.rows << " by " << c.cols << " stripe " << s;
        }
    }
}
