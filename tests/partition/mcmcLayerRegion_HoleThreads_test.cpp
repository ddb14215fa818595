// The hole detection walks the regions' outer boundaries side by side on the pool's threads and
// takes the walks in list order: it must leave exactly what it leaves on one thread, every hole
// list, enclosing mark, walk state and node cursor.

#include "cues/EdgeLinker.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegionImage.h"
#include "platform/File.h"
#include "tests/partition/EdgePieces.h"
#include "tests/partition/LabelMaps.h"
#include "tests/partition/StubModel.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/ScratchFolder.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

/// The layer file (every record with its lists and cursors, node positions by their bits), the
/// walk state it leaves out, and each region's hole list as it stands.
std::vector<char> StateOf(mcmcLayerRegion& p, const std::string& path)
{
    {
        tessel::File f;
        EXPECT_TRUE(f.Open(path, tessel::File::Mode::Create));
        EXPECT_TRUE(p.Write(f));
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto add = [&bytes](const void* v, std::size_t n) {
        const char* b = static_cast<const char*>(v);
        bytes.insert(bytes.end(), b, b + n);
    };
    for (int id = 0; id < p.region_capacity; ++id) {
        mcmcRegion& r = p.region_pool[id];
        const int node_walk_segment = r.NodeWalkSegment();
        add(&node_walk_segment, sizeof node_walk_segment);
        add(&r.walk_vertex, sizeof r.walk_vertex);
        add(&r.num_holes, sizeof r.num_holes);
        for (int k = 0; k < r.num_holes; ++k) {
            add(&r.holes[static_cast<std::size_t>(k)], sizeof(std::int32_t));
        }
    }
    for (int s = 0; s < p.segment_capacity; ++s) {
        const mcmcContourSegment& seg = p.segment_pool[s];
        add(&seg.node_cursor, sizeof seg.node_cursor);
        add(&seg.enclosing_region, sizeof seg.enclosing_region);
        add(&seg.left, sizeof seg.left);
        add(&seg.start, sizeof seg.start);
    }
    return bytes;
}

/// Seeded rectangles of a few values painted over each other, one label per 4-connected piece:
/// rectangles inside others make holes, and pieces of one value meet at corners.
Matrix<int> PaintedPieces(std::uint32_t seed, int rows, int cols, int values, int rectangles)
{
    tessel::testing::SeededDraws draw(seed);
    const Matrix<int> map =
        tessel::testing::PaintRectangles(draw, rows, cols, values, rectangles, 3);
    Matrix<int> pieces = tessel::testing::LabelPieces(map);
    mcmcLayerRegion::CompactLabels(pieces);
    return pieces;
}

/// Every node off its pixel corner by a smooth seeded drift of up to about a pixel and a half,
/// as the boundary diffusion leaves them.
void Drift(mcmcLayerRegion& p, std::uint32_t seed)
{
    std::uint32_t state = seed;
    const auto unit = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / double(1u << 24) * 2.0 - 1.0;
    };
    for (int n = 0; n < p.node_capacity; ++n) {
        mcmcNode& node = *p.Node(n);
        const double r = node.row;
        const double c = node.col;
        node.row += 1.2 * std::sin(0.21 * c + 0.13 * r) + 0.3 * unit();
        node.col += 1.2 * std::sin(0.17 * r - 0.11 * c) + 0.3 * unit();
    }
}

/// Every other segment turned over, so that walks turn segments that later walks read.
void TurnEveryOtherSegment(mcmcLayerRegion& p)
{
    for (int s = p.segment_head; s != -1; s = p.Segment(s)->next) {
        if (s % 2 == 0) {
            p.Segment(s)->Reverse();
        }
    }
}

/// Tiles in which region 1 meets itself at a corner between 2 (with 3) and 4: its walk chooses
/// between two segments there.
Matrix<int> SelfTouchingTiles()
{
    constexpr int kBlock = 3;
    constexpr int kTile[4][4] = {{1, 1, 1, 1}, {1, 2, 3, 1}, {1, 2, 3, 1}, {4, 1, 1, 1}};
    constexpr int kTiles = 5;
    Matrix<int> map(4 * kBlock * kTiles, 4 * kBlock * kTiles);
    for (int r = 0; r < map.rows; ++r) {
        for (int c = 0; c < map.cols; ++c) {
            const int tile = (r / (4 * kBlock)) * kTiles + c / (4 * kBlock);
            map.Data(r, c) = 4 * tile + kTile[(r / kBlock) % 4][(c / kBlock) % 4];
        }
    }
    return map;
}

/// The ids of every other region of the list, one of them twice and one id of no region, as a
/// column: the detection of a listed set.
Matrix<int> SomeIds(mcmcLayerRegion& p)
{
    std::vector<int> ids;
    int k = 0;
    for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
        if (k++ % 2 == 0) {
            ids.push_back(id);
        }
    }
    if (!ids.empty()) {
        ids.push_back(ids.front());
    }
    ids.push_back(p.region_capacity + 5);
    Matrix<int> column(static_cast<int>(ids.size()), 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        column.data[i] = ids[i];
    }
    return column;
}

/// The states the detections leave at 1, 2, 4 and 8 threads, each compared with the first:
/// every region, then again (the bands reused), then a listed set.
void ExpectSameAtEveryThreadCount(const std::function<void(mcmcLayerRegion&)>& make,
                                  const std::string& path)
{
    std::vector<std::vector<char>> states;
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        tessel::test::PoolThreads size(threads);
        mcmcLayerRegion p;
        make(p);
        std::vector<char> state;
        p.DetectHoles(nullptr);
        std::vector<char> step = StateOf(p, path);
        state.insert(state.end(), step.begin(), step.end());
        p.DetectHoles(nullptr);
        step = StateOf(p, path);
        state.insert(state.end(), step.begin(), step.end());
        const Matrix<int> ids = SomeIds(p);
        p.DetectHoles(&ids);
        step = StateOf(p, path);
        state.insert(state.end(), step.begin(), step.end());
        states.push_back(state);
    }
    for (std::size_t k = 1; k < states.size(); ++k) {
        EXPECT_TRUE(states[k] == states[0]) << k;
    }
}

}  // namespace

// Painted maps with holes in holes and pieces that meet only at corners, as built (every node on
// its corner) and drifted off them; maps of fewer regions than a loop pays for stay in place.
TEST(mcmcLayerRegionHoleThreads, PaintedMapsLeaveTheSameStateAtEveryThreadCount)
{
    struct Case {
        const char* name;
        std::uint32_t seed;
        int rows, cols, values, rectangles;
        bool drift;
        bool turn;
    };
    const Case cases[] = {
        {"built", 31u, 90, 120, 7, 140, false, false},
        {"drifted", 32u, 90, 120, 7, 140, true, false},
        {"turned", 35u, 90, 120, 7, 140, false, true},
        {"drifted, turned", 36u, 90, 120, 5, 200, true, true},
        {"many small", 33u, 120, 160, 3, 400, false, false},
        {"few regions", 34u, 24, 30, 4, 6, true, false},
        {"self-touching tiles", 0u, 0, 0, 0, 0, false, true},
    };
    tessel::test::ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix<int> map = c.rows > 0
                                    ? PaintedPieces(c.seed, c.rows, c.cols, c.values, c.rectangles)
                                    : SelfTouchingTiles();
        const auto make = [&](mcmcLayerRegion& p) {
            p.BuildFromLabelMap(map, 0, -1, nullptr, true, false);
            if (c.drift) {
                Drift(p, c.seed);
            }
            if (c.turn) {
                TurnEveryOtherSegment(p);
            }
        };
        ExpectSameAtEveryThreadCount(make, folder.Path("painted.lay"));
    }
}

/// The smallest region with a neighbour merged into its first neighbour until `regions` are
/// left: every merge detects the holes again, and its walks meet segments the merge turned.
void MergeDownTo(mcmcLayerRegion& p, int regions)
{
    while (p.num_regions > regions) {
        int smallest = -1;
        double area = 1e30;
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            mcmcRegion& r = *p.Region(id);
            if (r.num_neighbours > 0 && r.ComputeArea() < area) {
                area = r.area;
                smallest = id;
            }
        }
        p.MergeRegions(p.Region(smallest)->neighbours[0], smallest, false);
    }
}

// The photograph's edge partition merged down to 300 regions, then regenerated after its nodes
// drifted as a diffusion move leaves them, and drifted again.
TEST(mcmcLayerRegionHoleThreads, PhotographPartitionLeavesTheSameStateAtEveryThreadCount)
{
    ColorRaster<unsigned char> image;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", image));
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    tessel::test::ScratchFolder folder;
    const Matrix<int> coarse = tessel::testing::EdgePieces(image, 4.0);
    {
        SCOPED_TRACE("merged down");
        const auto merged = [&](mcmcLayerRegion& p) {
            p.BuildFromLabelMap(coarse, 0, -1, nullptr, true, true);
            MergeDownTo(p, 300);
        };
        ExpectSameAtEveryThreadCount(merged, folder.Path("photograph.lay"));
    }
    mcmcLayerRegion base;
    {
        tessel::test::PoolThreads one(1);
        base.BuildFromLabelMap(coarse, 0, -1, nullptr, true, true);
        MergeDownTo(base, 300);
        Raster<int> work;
        base.Regenerate(work);
        Drift(base, 4242u);
        base.Regenerate(work);
    }
    ASSERT_EQ(base.num_regions, 300);
    const auto make = [&](mcmcLayerRegion& p) { p = base; };
    {
        SCOPED_TRACE("regenerated after a drift");
        ExpectSameAtEveryThreadCount(make, folder.Path("photograph.lay"));
    }
    {
        SCOPED_TRACE("drifted again");
        const auto drifted = [&](mcmcLayerRegion& p) {
            p = base;
            Drift(p, 77u);
        };
        ExpectSameAtEveryThreadCount(drifted, folder.Path("photograph.lay"));
    }
}
