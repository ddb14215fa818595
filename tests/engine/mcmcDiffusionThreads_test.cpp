// The boundary diffusion with its node caches built on the pool's threads ends as on one
// thread, record for record, on the 300 blocks of coffee.bmp the benchmarks use.
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "engine/mcmcDiffusion.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/LinkList.h"
#include "numeric/WorkPool.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "platform/TextSink.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/SamplePhotographs.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

/// The benchmarks' world: coffee.bmp in 15 x 20 blocks, colour models fitted from seed 2000.
struct CoffeeBlocks {
    explicit CoffeeBlocks(const ColorRaster<unsigned char>& full)
        : services(tessel::RegionModelServices())
    {
        ColorRaster<unsigned char> image;
        image.SetSize(full.rows, full.cols);
        image.R = full.R;
        image.G = full.G;
        image.B = full.B;
        image.pixel_count = full.rows * full.cols;
        image.UpdateLuv();
        features.Build(image, true);
        const int rows = features.Rows();
        const int cols = features.Cols();
        Matrix<int> start(rows, cols);
        Matrix<int> grid(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int band = std::min(image.L.Data(r, c) / 12, 8);
                start.Data(r, c) = 2 * band + (image.u.Data(r, c) > 0 ? 1 : 0);
                grid.Data(r, c) = 1 + 20 * (r * 15 / rows) + c * 20 / cols;
            }
        }
        space.Init(&features, start, nullptr);
        layer.partition->ResetPools();
        layer.partition->BuildFromLabelMap(grid, 300, -1, nullptr, true, true);
        layer.SetImage(&features);
        settings.color_image = true;
        selector.Init(&layer, &space, nullptr, &features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
        layer.partition->ComputeEnergy(true);
        layer.iteration = 1000;
    }

    tessel::ScopedModelServices services;
    mcmcImageFeatures features;
    mcmcColorClusterSpace space;
    mcmcLayerSeg layer;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
};

class PoolThreads {
public:
    explicit PoolThreads(int threads)
        : m_saved(tessel::WorkPool::Shared().Threads())
    {
        tessel::WorkPool::Shared().Resize(threads);
    }
    ~PoolThreads() { tessel::WorkPool::Shared().Resize(m_saved); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;

private:
    int m_saved;
};

}  // namespace

TEST(mcmcDiffusionThreads, RunsOnFourThreadsEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_threads");
    CoffeeBlocks one(full);
    CoffeeBlocks four(full);
    mcmcDiffusion diffusion_one;
    mcmcDiffusion diffusion_four;
    diffusion_one.Bind(&one.layer, &one.features.color_raster, &one.space);
    diffusion_four.Bind(&four.layer, &four.features.color_raster, &four.space);
    // Two runs over a few regions each, the second starting from what the first left.
    const std::vector<std::vector<int>> drawn = {{21, 22, 42, 150}, {22, 23, 199, 260, 261}};
    for (const std::vector<int>& ids : drawn) {
        LinkList<int> list;
        for (const int id : ids) {
            list.Append(id);
        }
        {
            PoolThreads threads(1);
            diffusion_one.Run(list);
        }
        {
            PoolThreads threads(4);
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
