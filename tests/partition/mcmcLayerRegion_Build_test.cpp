#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegionImage.h"
#include "platform/File.h"
#include "tests/partition/LabelMaps.h"
#include "tests/partition/PartitionChecks.h"
#include "tests/partition/StubModel.h"
#include "tests/support/LayerFileImage.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using tessel::testing::Canonical;
using tessel::testing::CanonicalOf;
using tessel::testing::CheckBuild;
using tessel::testing::CornerPos;
using tessel::testing::CountOnGrid;
using tessel::testing::GridCounts;
using tessel::testing::LabelOfRegion;
using tessel::testing::LabelPieces;
using tessel::testing::MapOf;
using tessel::testing::RandomValues;
using tessel::testing::Show;

namespace {

/// A map of blobs: most pixels repeat the pixel left of or above them, the others take one of
/// `values` labels.
Matrix<int> RandomBlobs(std::mt19937& gen, int rows, int cols, int values)
{
    Matrix<int> map(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const unsigned pick = gen() % 5;
            if (pick == 0 && c > 0) {
                map.Data(r, c) = map.Data(r, c - 1);
            } else if (pick <= 2 && r > 0) {
                map.Data(r, c) = map.Data(r - 1, c);
            } else {
                map.Data(r, c) = 1 + static_cast<int>(gen() % static_cast<unsigned>(values));
            }
        }
    }
    return map;
}

std::string BuildAndCheck(mcmcLayerRegion& p, const Matrix<int>& map)
{
    p.ResetPools();
    Matrix<int> ids;
    p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
    return CheckBuild(p, map, ids);
}

}  // namespace

TEST(mcmcLayerRegionBuild, RandomMapsRoundTripAndMatchTheGridCounts)
{
    std::mt19937 gen(20240601);
    mcmcLayerRegion p;
    for (int trial = 0; trial < 3000; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 12, 12, 9));
        const std::string failure = BuildAndCheck(p, map);
        ASSERT_EQ(failure, "") << "trial " << trial << "\n" << Show(map);
    }
}

TEST(mcmcLayerRegionBuild, TheWholeMapFillWritesWhatEachRegionsOwnFillWrites)
{
    // One scan converter serves every region of the whole-map fill: nothing one region's fill
    // leaves in it may reach the next. Maps of up to 30 x 30 give ragged regions with holes,
    // whose columns cross many edges.
    std::mt19937 gen(20261226);
    mcmcLayerRegion p;
    int with_holes = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 30, 30, 5));
        p.ResetPools();
        Matrix<int> ids;
        p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        Matrix<int> whole(map.rows, map.cols);
        whole.Zero();
        p.FillLabelMap(whole);
        Matrix<int> each(map.rows, map.cols);
        each.Zero();
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            if (mcmcRegion* region = p.Region(id)) {
                with_holes += region->FirstHole() >= 0;
                region->FillLabelMap(each, id);
            }
        }
        for (int i = 0; i < map.rows * map.cols; ++i) {
            ASSERT_EQ(whole.data[i], each.data[i]) << "trial " << trial << " pixel " << i << "\n"
                                                   << Show(map);
        }
    }
    EXPECT_GT(with_holes, 0);
}

TEST(mcmcLayerRegionBuild, ABlockFillingRegionInTurnMatchesAFreshBlockPerRegion)
{
    // A block walks each region into the polygons of the regions before it. With nodes moved
    // off their corners, as the diffusion leaves them, boundaries grow and shrink from region
    // to region, and holes come and go: no point, box or count may carry over.
    std::mt19937 gen(7031);
    std::uniform_real_distribution<double> drift(-0.8, 0.8);
    mcmcLayerRegion p;
    int with_holes = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 24, 24, 4));
        p.ResetPools();
        Matrix<int> ids;
        p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        std::vector<char> moved(static_cast<std::size_t>(p.node_capacity), 0);
        const auto move = [&](int n) {
            if (trial % 3 != 0 && n >= 0 && moved[static_cast<std::size_t>(n)] == 0) {
                moved[static_cast<std::size_t>(n)] = 1;
                p.Node(n)->row += drift(gen);
                p.Node(n)->col += drift(gen);
            }
        };
        // A segment's nodes: its ends, and the inner chain from its second node on.
        for (int s = p.segment_head; s != -1; s = p.Segment(s)->next) {
            const mcmcContourSegment& seg = *p.Segment(s);
            move(seg.first_node);
            int steps = 0;
            for (int n = seg.second_node; n >= 0 && n != seg.last_node && ++steps < p.node_capacity;
                 n = p.Node(n)->next) {
                move(n);
            }
            move(seg.last_node);
        }
        Matrix<int> shared(map.rows, map.cols);
        shared.Zero();
        Matrix<int> fresh(map.rows, map.cols);
        fresh.Zero();
        mcmcBlock block;
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            if (mcmcRegion* region = p.Region(id)) {
                with_holes += region->FirstHole() >= 0;
                const int written = block.Fill(*region, shared, id);
                ASSERT_EQ(written, region->FillLabelMap(fresh, id)) << "trial " << trial;
                ASSERT_EQ(block.polygons->area, 0) << "trial " << trial;
            }
        }
        for (int i = 0; i < map.rows * map.cols; ++i) {
            ASSERT_EQ(shared.data[i], fresh.data[i]) << "trial " << trial << " pixel " << i << "\n"
                                                     << Show(map);
        }
    }
    EXPECT_GT(with_holes, 0);
}

namespace {

// Pieces of one label: random values inside it, one piece label per 4-connected part, 0
// outside. Returns the piece count.
int RandomPieces(std::mt19937& gen, const Matrix<int>& map, int target, Matrix<int>& pieces)
{
    Matrix<int> values(map.rows, map.cols);
    std::uniform_int_distribution<int> value(1, std::uniform_int_distribution<int>(2, 4)(gen));
    for (int i = 0; i < map.rows * map.cols; ++i) {
        values.data[i] = map.data[i] == target ? value(gen) : 0;
    }
    // Runs along rows, so that pieces are more than single pixels.
    for (int i = 1; i < map.rows * map.cols; ++i) {
        if (values.data[i] != 0 && values.data[i - 1] != 0 && gen() % 2 == 0) {
            values.data[i] = values.data[i - 1];
        }
    }
    const Matrix<int> parts = LabelPieces(values);
    pieces = Matrix<int>(map.rows, map.cols);
    std::map<int, int> number;
    for (int i = 0; i < map.rows * map.cols; ++i) {
        if (map.data[i] != target) {
            pieces.data[i] = 0;
            continue;
        }
        const auto [it, fresh] = number.emplace(parts.data[i], static_cast<int>(number.size()) + 1);
        pieces.data[i] = it->second;
    }
    return static_cast<int>(number.size());
}

}  // namespace

TEST(mcmcLayerRegionBuild, LocalRebuildOfASplitRegionEqualsAWholeRebuild)
{
    std::mt19937 gen(777);
    mcmcLayerRegion local;
    mcmcLayerRegion whole;
    int splits = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 12, 12, 6));
        const int labels = map.Max();
        // The label of a random pixel, so that larger regions are split more often.
        const int target =
            map.data[std::uniform_int_distribution<int>(0, map.rows * map.cols - 1)(gen)];
        Matrix<int> pieces;
        const int n = RandomPieces(gen, map, target, pieces);
        // The same split as one map: piece 1 keeps the label, the others follow the last one.
        Matrix<int> split = map;
        std::map<int, int> piece_label;
        for (int i = 1; i <= n; ++i) {
            piece_label[i] = i == 1 ? target : labels + i - 1;
        }
        for (int i = 0; i < map.rows * map.cols; ++i) {
            if (pieces.data[i] != 0) {
                split.data[i] = piece_label[pieces.data[i]];
            }
        }

        whole.ResetPools();
        Matrix<int> whole_ids;
        whole.BuildFromLabelMap(split, 0, -1, &whole_ids, true, true);

        local.ResetPools();
        Matrix<int> ids;
        local.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        std::map<int, int> label = LabelOfRegion(ids);
        const int region = ids.data[target - 1];
        Matrix<int> piece_ids;
        ASSERT_EQ(local.BuildFromLabelMap(pieces, n, region, &piece_ids, true, false), n);
        local.DetectHoles(nullptr);
        label.erase(region);
        for (int i = 1; i <= n; ++i) {
            label[piece_ids.data[i - 1]] = piece_label[i];
        }
        splits += n > 1;

        ASSERT_EQ(CheckBuild(local, split,
                             [&] {
                                 Matrix<int> by_label(labels + n - 1, 1);
                                 for (const auto& [id, l] : label) {
                                     by_label.data[l - 1] = id;
                                 }
                                 return by_label;
                             }()),
                  "")
            << "trial " << trial << " label " << target << "\n"
            << Show(map) << "pieces\n"
            << Show(pieces);
        ASSERT_TRUE(CanonicalOf(local, label) == CanonicalOf(whole, LabelOfRegion(whole_ids)))
            << "trial " << trial << " label " << target << "\n"
            << Show(map) << "pieces\n"
            << Show(pieces);
    }
    EXPECT_GT(splits, 600);
}

namespace {

struct Fixture {
    const char* name;
    std::vector<std::string> lines;
    int vertices;
    int segments;
    /// "a>b": region of label b is a hole of the region of label a.
    std::vector<std::string> holes;
};

const Fixture kFixtures[] = {
    {"whole frame", {"1111", "1111", "1111"}, 1, 1, {}},
    {"single pixel", {"1"}, 1, 1, {}},
    {"two halves", {"1122", "1122"}, 2, 3, {}},
    {"island", {"11111", "11111", "11211", "11111"}, 2, 2, {"1>2"}},
    {"island in an island",
     {"1111111", "1222221", "1223221", "1222221", "1111111"},
     3,
     3,
     {"1>2", "2>3"}},
    {"three islands side by side", {"111111", "123411", "111111"}, 5, 7, {"1>2", "1>3", "1>4"}},
    {"three-way junction", {"1122", "1122", "3333"}, 4, 6, {}},
    {"four-way junction", {"1122", "1122", "3344", "3344"}, 5, 8, {}},
    {"checkerboard 2 x 2", {"12", "34"}, 5, 8, {}},
    {"checkerboard 3 x 3", {"123", "456", "789"}, 12, 20, {}},
    {"hole touching the outside at a vertex", {"111", "121", "113"}, 3, 5, {"1>2"}},
    {"island spanning several grid cells",
     {"1111111111", "1222222221", "1222222221", "1222332221", "1222332221", "1222222221",
      "1111111111"},
     3,
     3,
     {"1>2", "2>3"}},
    {"1 x N", {"1122233"}, 4, 6, {}},
    {"N x 1", {"1", "1", "2", "3", "3"}, 4, 6, {}},
    {"hole beside a notch in the frame", {"1111", "1221", "1213", "1111"}, 0, 0, {"1>2"}},
};

}  // namespace

TEST(mcmcLayerRegionBuild, NamedFixturesBuildTheirPartitions)
{
    mcmcLayerRegion p;
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        const Matrix<int> map = MapOf(f.lines);
        const Matrix<int> pieces = LabelPieces(map);
        ASSERT_TRUE(std::equal(map.data, map.data + map.rows * map.cols, pieces.data))
            << "labels must be pieces in raster order";
        p.ResetPools();
        Matrix<int> ids;
        ASSERT_EQ(p.BuildFromLabelMap(map, 0, -1, &ids, true, true), map.Max());
        EXPECT_EQ(CheckBuild(p, map, ids), "");
        if (f.vertices > 0) {
            EXPECT_EQ(p.num_vertices, f.vertices);
            EXPECT_EQ(p.num_segments, f.segments);
        }
        std::set<std::string> holes;
        const std::map<int, int> label = LabelOfRegion(ids);
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            for (int h = p.Region(id)->FirstHole(); h != -1; h = p.Region(id)->NextHole()) {
                holes.insert(std::to_string(label.at(id)) + ">" + std::to_string(label.at(h)));
            }
        }
        EXPECT_EQ(holes, std::set<std::string>(f.holes.begin(), f.holes.end()));
    }
}

TEST(mcmcLayerRegionBuild, WholeFrameRegionIsOneLoopStartingAfterTheFirstCorner)
{
    mcmcLayerRegion p;
    Matrix<int> ids;
    p.BuildFromLabelMap(MapOf({"111", "111"}), 0, -1, &ids, true, true);
    ASSERT_EQ(p.num_vertices, 1);
    const mcmcVertex& v = *p.Vertex(p.FirstVertex());
    EXPECT_EQ(v.row, 0);
    EXPECT_EQ(v.col, 1);
    const int s = p.FirstSegment();
    EXPECT_TRUE(p.Segment(s)->IsClosed());
    EXPECT_EQ(p.Region(ids.data[0])->start_segment, s);
    EXPECT_EQ(p.Segment(s)->NodeCount(), 10);
    EXPECT_EQ(p.Segment(s)->right, ids.data[0]);
    EXPECT_EQ(p.Segment(s)->left, -1);
}

TEST(mcmcLayerRegionBuild, AHoleTouchingTheOuterBoundaryAtAVertexIsMarkedAnIslandIsNot)
{
    mcmcLayerRegion p;
    Matrix<int> ids;
    // Label 2 touches label 1's outer boundary at the corner (2, 2), where 3 meets them.
    p.BuildFromLabelMap(MapOf({"111", "121", "113"}), 0, -1, &ids, true, true);
    mcmcRegion& hole = *p.Region(ids.data[1]);
    EXPECT_TRUE(p.Region(ids.data[0])->IsHole(hole.id));
    EXPECT_EQ(p.Segment(hole.start_segment)->enclosing_region, ids.data[0]);
    EXPECT_EQ(p.Vertex(p.Segment(hole.start_segment)->start)->row, 2);
    EXPECT_EQ(p.Vertex(p.Segment(hole.start_segment)->start)->col, 2);

    p.ResetPools();
    p.BuildFromLabelMap(MapOf({"1111", "1211", "1111"}), 0, -1, &ids, true, true);
    mcmcRegion& island = *p.Region(ids.data[1]);
    EXPECT_TRUE(p.Region(ids.data[0])->IsHole(island.id));
    EXPECT_EQ(p.Segment(island.start_segment)->enclosing_region, -1);
}

TEST(mcmcLayerRegionBuild, TracerClosesEveryPinchOnTheStartPiece)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<CornerPos> chain;  // label 1
    };
    const Case cases[] = {
        {"one pixel", {"1"}, {{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
        {"diagonal pair", {"1.", ".1"}, {{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
        {"anti-diagonal pair", {".1", "1."}, {{1, 1}, {2, 1}, {2, 0}, {1, 0}}},
        {"checkerboard", {"1.1", ".1.", "1.1"}, {{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
        {"pinch at the second corner",
         {".1", "1.", "1."},
         {{1, 1}, {2, 1}, {3, 1}, {3, 0}, {2, 0}, {1, 0}}},
        {"ring closed at a pinch",
         {"111.", "1..1", "1111"},
         {{0, 1},
          {0, 2},
          {0, 3},
          {1, 3},
          {1, 4},
          {2, 4},
          {3, 4},
          {3, 3},
          {3, 2},
          {3, 1},
          {3, 0},
          {2, 0},
          {1, 0},
          {0, 0}}},
    };
    mcmcLayerRegion p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<mcmcRegionImage> chains = p.TraceBoundaries(MapOf(c.lines), 1);
        ASSERT_EQ(chains->count, 1);
        std::vector<CornerPos> got;
        for (int i = 0; i < chains->PixelCount(0); ++i) {
            got.emplace_back(chains->PixelY(0, i), chains->PixelX(0, i));
        }
        EXPECT_EQ(got, c.chain);
    }
}

TEST(mcmcLayerRegionBuild, TracesOfSpeckledMapsAreThePinnedOnes)
{
    // Labels scattered pixel by pixel, in several pieces each and touching themselves
    // diagonally everywhere: every pinch rule of the tracer is met many times. The digests
    // are of the chains a build known to be right traced.
    struct Case {
        const char* name;
        std::uint32_t seed;
        int rows, cols, values;
        std::uint64_t digest;
    };
    const Case cases[] = {
        {"two labels", 1u, 12, 15, 2, 0x792a44547624fa70ull},
        {"three labels", 2u, 20, 9, 3, 0x79d4b5e7e340b8e5ull},
        {"five labels", 3u, 16, 16, 5, 0x409c5026bf261593ull},
        {"one row", 4u, 1, 40, 2, 0x2e2f7d15e214218cull},
        {"one column", 5u, 30, 1, 3, 0xb4d3a2fa43741ad9ull},
        {"many labels", 6u, 24, 24, 12, 0x346afd6d3b394be9ull},
    };
    mcmcLayerRegion p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t state = c.seed;
        Matrix<int> map(c.rows, c.cols);
        for (int i = 0; i < c.rows * c.cols; ++i) {
            state = state * 1664525u + 1013904223u;
            map.data[i] = 1 + static_cast<int>((state >> 8) % static_cast<std::uint32_t>(c.values));
        }
        const std::unique_ptr<mcmcRegionImage> chains = p.TraceBoundaries(map, 0);
        std::uint64_t h = 1469598103934665603ull;
        const auto mix = [&h](int v) {
            h = (h ^ static_cast<std::uint32_t>(v)) * 1099511628211ull;
        };
        mix(chains->count);
        for (int k = 0; k < chains->count; ++k) {
            mix(chains->PixelCount(k));
            for (int i = 0; i < chains->PixelCount(k); ++i) {
                mix(chains->PixelY(k, i));
                mix(chains->PixelX(k, i));
            }
        }
        EXPECT_EQ(h, c.digest) << std::hex << h;
    }
}

TEST(mcmcLayerRegionBuild, TracesOfOneLayerAgreeWithThoseOfAFreshOne)
{
    // A layer keeps its tracing storage from map to map and looks only at the rows that hold
    // a label to trace. Maps of one size alternate between labels everywhere and labels in a
    // band of rows (0, negative or out-of-range values elsewhere, as in a local rebuild), so
    // that stale rows of the map before lie next to the band; every chain must equal the one
    // a layer that never traced anything makes.
    std::mt19937 gen(4711);
    mcmcLayerRegion reused;
    int rows = 0;
    int cols = 0;
    for (int trial = 0; trial < 600; ++trial) {
        if (trial % 10 == 0) {
            rows = 1 + static_cast<int>(gen() % 12);
            cols = 1 + static_cast<int>(gen() % 12);
        }
        const int values = 1 + static_cast<int>(gen() % 5);
        Matrix<int> map = RandomBlobs(gen, rows, cols, values);
        if (trial % 2 == 1) {
            const int top = static_cast<int>(gen() % static_cast<unsigned>(rows));
            const int bottom = top + static_cast<int>(gen() % static_cast<unsigned>(rows - top));
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    if (r < top || r > bottom) {
                        map.Data(r, c) = static_cast<int>(gen() % 3) - 1 - (gen() % 4 == 0 ? 7 : 0);
                    }
                }
            }
        }
        const int n = 1 + static_cast<int>(gen() % static_cast<unsigned>(values));
        mcmcLayerRegion fresh;
        const std::unique_ptr<mcmcRegionImage> expected = fresh.TraceBoundaries(map, n);
        const std::unique_ptr<mcmcRegionImage> traced = reused.TraceBoundaries(map, n);
        ASSERT_EQ(traced->count, expected->count) << "trial " << trial << "\n" << Show(map);
        for (int k = 0; k < expected->count; ++k) {
            ASSERT_EQ(traced->PixelCount(k), expected->PixelCount(k)) << "trial " << trial;
            for (int i = 0; i < expected->PixelCount(k); ++i) {
                ASSERT_EQ(traced->PixelY(k, i), expected->PixelY(k, i)) << "trial " << trial;
                ASSERT_EQ(traced->PixelX(k, i), expected->PixelX(k, i)) << "trial " << trial;
            }
        }
    }
}

TEST(mcmcLayerRegionBuild, EveryTracedStepRunsAlongACrackWithItsLabelOnTheRight)
{
    // Checked step by step against the map itself, over random blob and speckle maps with
    // labels out of range and missing: every chain ends at the top-left corner of its label's
    // leftmost pixel (the highest of them), each of its steps (the last back to the first
    // included) is one unit along a crack with the label on its right and something else
    // (or nothing) on its left, and no crack is walked twice.
    std::mt19937 gen(90125);
    mcmcLayerRegion p;
    for (int trial = 0; trial < 800; ++trial) {
        const int rows = 1 + static_cast<int>(gen() % 11);
        const int cols = 1 + static_cast<int>(gen() % 11);
        const int values = 1 + static_cast<int>(gen() % 6);
        const unsigned repeat = gen() % 4;
        Matrix<int> map(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const unsigned pick = gen() % 6;
                if (pick < repeat && c > 0) {
                    map.Data(r, c) = map.Data(r, c - 1);
                } else if (pick < 2 * repeat && r > 0) {
                    map.Data(r, c) = map.Data(r - 1, c);
                } else {
                    map.Data(r, c) =
                        static_cast<int>(gen() % static_cast<unsigned>(values + 2)) - 1;
                }
            }
        }
        const int n = 1 + static_cast<int>(gen() % static_cast<unsigned>(values + 1));
        const auto pixel = [&](int r, int c) {
            return r >= 0 && r < rows && c >= 0 && c < cols ? map.Data(r, c) : -1000;
        };
        const std::unique_ptr<mcmcRegionImage> chains = p.TraceBoundaries(map, n);
        ASSERT_EQ(chains->count, n);
        for (int k = 0; k < n; ++k) {
            const int label = k + 1;
            int start_row = -1;
            int start_col = cols;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < start_col; ++c) {
                    if (map.Data(r, c) == label) {
                        start_row = r;
                        start_col = c;
                    }
                }
            }
            const int m = chains->PixelCount(k);
            if (start_row < 0) {
                EXPECT_EQ(m, 0) << "trial " << trial << " label " << label;
                continue;
            }
            ASSERT_GE(m, 4) << "trial " << trial << " label " << label << "\n" << Show(map);
            EXPECT_EQ(chains->PixelY(k, m - 1), start_row) << "trial " << trial;
            EXPECT_EQ(chains->PixelX(k, m - 1), start_col) << "trial " << trial;
            std::set<int> walked;
            for (int i = 0; i < m; ++i) {
                const int y = chains->PixelY(k, i == 0 ? m - 1 : i - 1);
                const int x = chains->PixelX(k, i == 0 ? m - 1 : i - 1);
                const int to_y = chains->PixelY(k, i);
                const int to_x = chains->PixelX(k, i);
                const int dy = to_y - y;
                const int dx = to_x - x;
                ASSERT_EQ(std::abs(dy) + std::abs(dx), 1)
                    << "trial " << trial << " label " << label << " step " << i;
                // The pixels left and right of the step, as seen walking it.
                int left = 0;
                int right = 0;
                if (dy == -1) {
                    left = pixel(y - 1, x - 1);
                    right = pixel(y - 1, x);
                } else if (dy == 1) {
                    left = pixel(y, x);
                    right = pixel(y, x - 1);
                } else if (dx == -1) {
                    left = pixel(y, x - 1);
                    right = pixel(y - 1, x - 1);
                } else {
                    left = pixel(y - 1, x);
                    right = pixel(y, x);
                }
                EXPECT_EQ(right, label) << "trial " << trial << " step " << i << "\n" << Show(map);
                EXPECT_NE(left, label) << "trial " << trial << " step " << i << "\n" << Show(map);
                const int crack = ((y * (cols + 1) + x) * 4) + (dy == -1   ? 0
                                                                : dy == 1  ? 1
                                                                : dx == -1 ? 2
                                                                           : 3);
                EXPECT_TRUE(walked.insert(crack).second)
                    << "trial " << trial << " step " << i << " walks a crack again";
            }
        }
    }
}

TEST(mcmcLayerRegionBuild, CompactLabelsNumbersThePresentValuesInOrder)
{
    struct Case {
        std::vector<int> in;
        std::vector<int> out;
    };
    const Case cases[] = {
        {{5, 7, 900, 7}, {1, 2, 3, 2}},
        {{0, 3, 3, 0}, {1, 2, 2, 1}},
        {{2, 2, 2, 2}, {1, 1, 1, 1}},
        // Beyond the 1000-entry table, on both sides.
        {{1500, -4, 7, 1500}, {3, 1, 2, 3}},
        {{999, 1000, 0, 123456}, {2, 3, 1, 4}},
    };
    for (const Case& c : cases) {
        Matrix<int> m(2, 2);
        std::copy(c.in.begin(), c.in.end(), m.data);
        mcmcLayerRegion::CompactLabels(m);
        EXPECT_EQ(std::vector<int>(m.data, m.data + 4), c.out);
    }
}

TEST(mcmcLayerRegionBuild, LabelsWithoutPixelsGiveRegionsWithoutBoundaryThatAreDropped)
{
    const Matrix<int> map = MapOf({"1133", "1133"});
    mcmcLayerRegion p;
    EXPECT_EQ(p.TraceBoundaries(map, 3)->PixelCount(1), 0);
    Matrix<int> ids;
    ASSERT_EQ(p.BuildFromLabelMap(map, 3, -1, &ids, false, true), 3);
    EXPECT_EQ(p.num_regions, 3);
    EXPECT_FALSE(p.Region(ids.data[1])->Valid());
    p.DropRegionsWithoutBoundary();
    EXPECT_EQ(p.num_regions, 2);
    p.ResetPools();
    p.BuildFromLabelMap(map, 3, -1, &ids, true, true);
    EXPECT_EQ(p.num_regions, 2);
}

TEST(mcmcLayerRegionBuild, APixelWhoseEveryStretchWasLaidByItsNeighboursKeepsItsBoundary)
{
    // Label 9 is traced last: its four one-crack stretches were all made by 2, 4, 5 and 7.
    const Matrix<int> map = MapOf({"123", "495", "678"});
    mcmcLayerRegion p;
    Matrix<int> ids;
    p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
    ASSERT_EQ(p.num_regions, 9);
    mcmcRegion& centre = *p.Region(ids.data[8]);
    ASSERT_TRUE(centre.Valid());
    EXPECT_TRUE(p.Segment(centre.start_segment)->Borders(centre.id));
    EXPECT_EQ(CheckBuild(p, map, ids), "");
}

TEST(mcmcLayerRegionBuild, ASplitLabelBoundsOnlyThePieceWithItsLeftmostPixel)
{
    mcmcLayerRegion p;
    Matrix<int> ids;
    p.BuildFromLabelMap(MapOf({"121", "121"}), 0, -1, &ids, true, true);
    Matrix<int> fill(2, 3);
    fill.Zero();
    EXPECT_EQ(p.Region(ids.data[0])->FillLabelMap(fill, 1), 2);
    EXPECT_EQ(fill.Data(0, 2), 0);
    // The other piece's side of label 2's contour still names the label's region.
    EXPECT_TRUE(p.Region(ids.data[1])->IsNeighbour(ids.data[0]));
    EXPECT_EQ(p.Region(ids.data[1])->num_neighbours, 1);
}

TEST(mcmcLayerRegionBuild, RegenerateKeepsModelsAndGroupsTheSplitPieces)
{
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    // Label 1 in two large pieces that its region's walk does not both reach.
    Matrix<int> map(30, 72);
    for (int r = 0; r < 30; ++r) {
        for (int c = 0; c < 72; ++c) {
            map.Data(r, c) = c < 31 || c >= 41 ? 1 : (r < 15 ? 2 : 3);
        }
    }
    mcmcLayerRegion p;
    Matrix<int> ids;
    p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
    for (int k = 0; k < 3; ++k) {
        p.Region(ids.data[k])->model = services.CreateModel(k + 1);
    }
    Raster<int> work;
    p.Regenerate(work);
    ASSERT_EQ(p.num_regions, 4);
    std::map<int, std::vector<int>> by_type;
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        mcmcRegion& r = *p.Region(id);
        ASSERT_NE(r.model, nullptr);
        by_type[r.model->type].push_back(id);
    }
    ASSERT_EQ(by_type[1].size(), 2u);
    const int left = by_type[1][0];
    const int right = by_type[1][1];
    EXPECT_TRUE(p.Region(left)->IsSibling(right));
    EXPECT_TRUE(p.Region(right)->IsSibling(left));
    EXPECT_EQ(p.Region(by_type[2][0])->num_siblings, 0);
    // The rebuilt partition is the one the work map gives, and its energy is up to date.
    Matrix<int> relabelled = LabelPieces(work);
    Matrix<int> order(4, 1);
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        Matrix<int> fill(30, 72);
        fill.Zero();
        p.Region(id)->FillLabelMap(fill, 1);
        for (int i = 0; i < 30 * 72; ++i) {
            if (fill.data[i] == 1) {
                order.data[relabelled.data[i] - 1] = id;
            }
        }
    }
    EXPECT_EQ(CheckBuild(p, relabelled, order), "");
    EXPECT_GT(p.TotalEnergy(), 4 * 35.0);
    EXPECT_EQ(services.live, 4);
}

TEST(mcmcLayerRegionBuild, RegenerateOfAnEmptyPartitionDoesNothing)
{
    mcmcLayerRegion p;
    Raster<int> work;
    p.Regenerate(work);
    EXPECT_EQ(p.num_regions, 0);
    EXPECT_EQ(work.rows, 0);
}

namespace {

std::string RecordBytes(const mcmcLayerRegion& p, const std::string& path)
{
    {
        tessel::File f;
        EXPECT_TRUE(f.Open(path, tessel::File::Mode::Create));
        EXPECT_TRUE(p.Write(f));
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<int> ActiveRegions(mcmcLayerRegion& p)
{
    std::vector<int> ids;
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        ids.push_back(id);
    }
    return ids;
}

// The polygon a node-by-node walk of the region gives: each node's point in walk order.
// Counts the nodes the walk reached going backwards into `backward`, when given.
mcmcBoundaryPolygon NodeByNodePolygon(mcmcLayerRegion& p, int id, int* backward = nullptr)
{
    mcmcRegion& r = *p.Region(id);
    std::vector<int> nodes;
    for (int n = r.FirstBoundaryNode(); n != -1; n = r.NextBoundaryNode()) {
        nodes.push_back(n);
        if (backward != nullptr) {
            *backward += r.walk_forward == 0;
        }
    }
    mcmcBoundaryPolygon polygon;
    polygon.Allocate(static_cast<int>(nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        polygon.SetNodePoint(static_cast<int>(i), p.Node(nodes[i])->row, p.Node(nodes[i])->col);
    }
    return polygon;
}

// Whether a walked polygon has the expected points, bit for bit and in order, and box.
::testing::AssertionResult SamePolygon(const mcmcBoundaryPolygon& walked,
                                       const mcmcBoundaryPolygon& expected)
{
    if (walked.count != expected.count) {
        return ::testing::AssertionFailure()
               << walked.count << " points where " << expected.count << " were expected";
    }
    for (int i = 0; i < walked.count; ++i) {
        if (!(walked.points[i] == expected.points[i])) {
            return ::testing::AssertionFailure() << "point " << i << " differs";
        }
    }
    if (!(walked.Box() == expected.Box())) {
        return ::testing::AssertionFailure() << "the boxes differ";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// A polygon's walk steps along inner nodes by itself; it must place the points and leave the
// cursors, directions and walk state exactly as the node-by-node walk does, whichever way the
// segments run and wherever the nodes stand.
TEST(mcmcLayerRegionBuild, PolygonWalksMatchTheNodeByNodeWalk)
{
    tessel::test::ScratchFolder folder("walks");
    std::mt19937 gen(5150);
    int backward = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 12, 12, 6));
        mcmcLayerRegion fast;
        mcmcLayerRegion plain;
        Matrix<int> ids;
        fast.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        plain.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        std::uniform_real_distribution<double> shift(-0.7, 0.7);
        for (int s = fast.FirstSegment(); s != -1; s = fast.NextSegment()) {
            if (gen() % 3 == 0) {
                fast.Segment(s)->Reverse();
                plain.Segment(s)->Reverse();
            }
        }
        for (int n = 0; n < fast.node_capacity; ++n) {
            if (gen() % 4 == 0) {
                const double dr = shift(gen);
                const double dc = shift(gen);
                fast.node_pool[n].row += dr;
                fast.node_pool[n].col += dc;
                plain.node_pool[n].row += dr;
                plain.node_pool[n].col += dc;
            }
        }
        for (int id : ActiveRegions(fast)) {
            mcmcBoundaryPolygon walked;
            walked.FromRegion(*fast.Region(id));
            ASSERT_TRUE(SamePolygon(walked, NodeByNodePolygon(plain, id, &backward)))
                << "trial " << trial << " region " << id;
        }
        ASSERT_TRUE(RecordBytes(fast, folder.Path("fast.layer")) ==
                    RecordBytes(plain, folder.Path("plain.layer")))
            << "trial " << trial << "\n"
            << Show(map);
    }
    EXPECT_GT(backward, 300);
}

// The polygon walk steps from every node that the node-by-node walk steps from as from an
// inner node, the one next to the end it entered by among them. Partitions taken through
// merges and detections (holes, loops, marked hole segments, chains of one or two inner
// nodes), walked region after region in list order as the detection walks them, must give the
// node-by-node walk's points, boxes and walk state, and leave its records.
TEST(mcmcLayerRegionBuild, PolygonWalksAfterMergesMatchTheNodeByNodeWalk)
{
    tessel::test::ScratchFolder folder("merged-walks");
    std::mt19937 gen(60613);
    int walks = 0;
    int holes = 0;
    int short_chains = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const int side = trial % 4 == 0 ? 24 : 10;
        const Matrix<int> map = LabelPieces(RandomValues(gen, side, side, 3 + trial % 4));
        mcmcLayerRegion fast;
        Matrix<int> ids;
        fast.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        for (int edit = 0; edit < 4 && fast.num_regions > 1; ++edit) {
            const std::vector<int> regions = ActiveRegions(fast);
            const int a = regions[gen() % regions.size()];
            const mcmcRegion& ra = *fast.Region(a);
            if (ra.num_neighbours > 0) {
                fast.MergeRegions(a, ra.neighbours[gen() % ra.num_neighbours], false);
            }
            if (edit % 2 == 1) {
                for (int s = fast.FirstSegment(); s != -1; s = fast.NextSegment()) {
                    if (gen() % 3 == 0) {
                        fast.Segment(s)->Reverse();
                    }
                }
            }
            mcmcLayerRegion plain;
            plain = fast;
            for (int s = plain.FirstSegment(); s != -1; s = plain.NextSegment()) {
                const mcmcContourSegment& seg = *plain.Segment(s);
                short_chains += seg.second_node == seg.second_last_node ||
                                plain.Node(seg.second_node)->next == seg.second_last_node ||
                                plain.Node(seg.second_node)->prev == seg.second_last_node;
            }
            for (int id = fast.region_head; id != -1; id = fast.Region(id)->next) {
                if (!fast.Region(id)->Valid()) {
                    continue;
                }
                holes += fast.Region(id)->num_holes;
                mcmcBoundaryPolygon walked;
                walked.FromRegion(*fast.Region(id));
                mcmcRegion& r = *plain.Region(id);
                ASSERT_TRUE(SamePolygon(walked, NodeByNodePolygon(plain, id)))
                    << "trial " << trial << " region " << id;
                mcmcRegion& q = *fast.Region(id);
                ASSERT_EQ(q.walk_node, r.walk_node) << "trial " << trial << " region " << id;
                ASSERT_EQ(q.walk_forward, r.walk_forward) << "trial " << trial;
                ASSERT_EQ(q.NodeWalkSegment(), r.NodeWalkSegment()) << "trial " << trial;
                ++walks;
            }
            ASSERT_TRUE(RecordBytes(fast, folder.Path("fast.layer")) ==
                        RecordBytes(plain, folder.Path("plain.layer")))
                << "trial " << trial << " edit " << edit << "\n"
                << Show(map);
            fast.DetectHoles(nullptr);
        }
    }
    EXPECT_GT(walks, 1000);
    EXPECT_GT(holes, 20);
    EXPECT_GT(short_chains, 100);
}

// A polygon's walk over chains whose links no build leaves (an inner node linked back to a
// chain end, to another inner node, to no node or outside the pool) must still take the
// node-by-node walk's steps: the same points, the same error, the same walk state and records.
TEST(mcmcLayerRegionBuild, PolygonWalksOverRelinkedChainsMatchTheNodeByNodeWalk)
{
    tessel::test::ScratchFolder folder("relinked");
    std::mt19937 gen(27182);
    std::map<std::string, int> outcomes;
    for (int trial = 0; trial < 150; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 7, 7, 3));
        mcmcLayerRegion fast;
        Matrix<int> ids;
        fast.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        for (int s = fast.FirstSegment(); s != -1; s = fast.NextSegment()) {
            if (gen() % 3 == 0) {
                fast.Segment(s)->Reverse();
            }
        }
        // An inner node of a few segments with inner nodes takes another link, and now and then
        // an end of the segment too.
        for (int s = fast.FirstSegment(); s != -1; s = fast.NextSegment()) {
            const mcmcContourSegment& seg = *fast.Segment(s);
            std::vector<int> inner;
            for (int n = seg.second_node, guard = 0;
                 fast.Node(n) != nullptr && n != seg.first_node && n != seg.last_node && guard < 64;
                 ++guard) {
                inner.push_back(n);
                if (n == seg.second_last_node) {
                    break;
                }
                const mcmcNode& node = *fast.Node(n);
                const int after = node.next;
                n = inner.size() >= 2 && after == inner[inner.size() - 2] ? node.prev : after;
            }
            if (inner.empty() || gen() % 2 != 0) {
                continue;
            }
            const int targets[] = {seg.first_node,
                                   seg.second_node,
                                   seg.second_last_node,
                                   seg.last_node,
                                   inner[gen() % inner.size()],
                                   -1,
                                   fast.node_capacity};
            const int ends[] = {seg.first_node, seg.last_node};
            for (int k = 0, links = 1 + gen() % 2; k < links; ++k) {
                const int from = k == 0 ? inner[gen() % inner.size()] : ends[gen() % 2];
                mcmcNode& node = *fast.Node(from);
                (gen() % 2 == 0 ? node.next : node.prev) = targets[gen() % std::size(targets)];
            }
        }
        mcmcLayerRegion plain;
        plain = fast;
        for (int id : ActiveRegions(fast)) {
            mcmcBoundaryPolygon walked;
            std::string fast_error = "none";
            try {
                walked.FromRegion(*fast.Region(id));
            } catch (const XPT_OutOfBound& e) {
                fast_error = e.Message();
            }
            // The node-by-node walk with the polygon's own checks.
            mcmcRegion& r = *plain.Region(id);
            std::vector<std::pair<double, double>> placed;
            std::string plain_error = "none";
            try {
                for (int n = r.FirstBoundaryNode(); n >= 0; n = r.NextBoundaryNode()) {
                    if (static_cast<int>(placed.size()) > mcmcLayerRegion::kNodeCapacity) {
                        throw XPT_OutOfBound("segment id");
                    }
                    const mcmcNode* node = plain.Node(n);
                    if (node == nullptr) {
                        throw XPT_OutOfBound("pnode != NULL");
                    }
                    placed.emplace_back(node->row, node->col);
                }
            } catch (const XPT_OutOfBound& e) {
                plain_error = e.Message();
            }
            ASSERT_EQ(fast_error, plain_error) << "trial " << trial << " region " << id;
            ++outcomes[plain_error];
            ASSERT_EQ(walked.count, static_cast<int>(placed.size())) << "trial " << trial;
            mcmcBoundaryPolygon expected;
            expected.Allocate(walked.count);
            for (int i = 0; i < walked.count; ++i) {
                expected.SetNodePoint(i, placed[i].first, placed[i].second);
                ASSERT_TRUE(walked.points[i] == expected.points[i])
                    << "trial " << trial << " region " << id << " point " << i;
            }
            if (walked.count > 0) {
                ASSERT_TRUE(walked.Box() == expected.Box()) << "trial " << trial;
            }
            mcmcRegion& q = *fast.Region(id);
            ASSERT_EQ(q.walk_node, r.walk_node) << "trial " << trial << " region " << id;
            ASSERT_EQ(q.walk_forward, r.walk_forward) << "trial " << trial;
            ASSERT_EQ(q.NodeWalkSegment(), r.NodeWalkSegment()) << "trial " << trial;
        }
        ASSERT_TRUE(RecordBytes(fast, folder.Path("fast.layer")) ==
                    RecordBytes(plain, folder.Path("plain.layer")))
            << "trial " << trial << "\n"
            << Show(map);
    }
    EXPECT_GT(outcomes["none"], 200);
    EXPECT_GT(outcomes["segment id"], 5);
    EXPECT_GT(outcomes["pnode != NULL"], 5);
}

// The walk makes a polygon's box once from its extreme points. Nodes far off the pixel
// corners, beyond the int range, infinite or NaN must leave the box (and the points) as
// placing the points one by one does.
TEST(mcmcLayerRegionBuild, PolygonBoxesMatchPointByPointBoxesAtOddPositions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Among them one coordinate on a corner and the other just off it, and the last corners
    // within the range.
    const struct {
        double row;
        double col;
    } odd[] = {{nan, 3},       {2, nan},         {nan, nan},
               {inf, 1},       {1, -inf},        {-inf, inf},
               {3e9, 2},       {2, -3e9},        {1e9, -1e9},
               {-0.0, -0.0},   {-2.5, 7.5},      {0.49, -0.51},
               {2, 2.5},       {2.5, 2},         {4 + 1e-9, 3},
               {3, 5 - 1e-15}, {-0.0, 4},        {999999999, -999999999},
               {-1e9, 6},      {6, 2147483648.0}};
    std::mt19937 gen(771);
    int trials = 0;
    for (const auto& c : odd) {
        for (int trial = 0; trial < 6; ++trial) {
            const Matrix<int> map = LabelPieces(RandomValues(gen, 8, 8, 4));
            mcmcLayerRegion p;
            Matrix<int> ids;
            p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
            // One node in three moved to the odd position, the rest on their corners.
            for (int n = 0; n < p.node_capacity; ++n) {
                if (gen() % 3 == 0) {
                    p.node_pool[n].row = c.row;
                    p.node_pool[n].col = c.col;
                }
            }
            for (int id : ActiveRegions(p)) {
                mcmcRegion& r = *p.Region(id);
                const mcmcBoundaryPolygon expected = NodeByNodePolygon(p, id);
                mcmcBoundaryPolygon walked;
                walked.FromRegion(r);
                ASSERT_EQ(walked.count, expected.count);
                for (int i = 0; i < walked.count; ++i) {
                    const Point2D& a = walked.points[i];
                    const Point2D& b = expected.points[i];
                    const auto same = [](double u, double v) {
                        return u == v || (std::isnan(u) && std::isnan(v));
                    };
                    ASSERT_TRUE(same(a.x, b.x) && same(a.y, b.y))
                        << "position " << c.row << ", " << c.col << " point " << i;
                }
                ASSERT_TRUE(walked.Box() == expected.Box())
                    << "position " << c.row << ", " << c.col << " region " << id;
                ++trials;
            }
        }
    }
    EXPECT_GT(trials, 100);
}

// The walk places inner nodes on and off their corners alike through the nearest corner, the
// lower one at an exact half. With every node moved by one of these offsets, so that whole
// chains lie off their corners, and on both sides of zero, the walks must give the
// node-by-node walk's points, boxes and walk state.
TEST(mcmcLayerRegionBuild, PolygonWalksPlaceChainsOffTheirCornersAsTheNodeByNodeWalk)
{
    const struct {
        double row;
        double col;
    } offsets[] = {{0.5, -0.5},   {-0.5, 0.5},     {0.5000001, -0.4999999},
                   {0.49, 0.51},  {-0.51, -0.49},  {0.25, -0.75},
                   {-0.25, 0.75}, {1e-12, -1e-12}, {-3.5, 2.5},
                   {0, 0.5},      {-0.5, 0},       {-1.5, -2.5}};
    std::mt19937 gen(8086);
    int points = 0;
    for (const auto& offset : offsets) {
        for (int trial = 0; trial < 4; ++trial) {
            const Matrix<int> map = LabelPieces(RandomValues(gen, 14, 14, 4));
            mcmcLayerRegion p;
            Matrix<int> ids;
            p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
            for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
                if (gen() % 2 == 0) {
                    p.Segment(s)->Reverse();
                }
            }
            for (int n = 0; n < p.node_capacity; ++n) {
                p.node_pool[n].row += offset.row;
                p.node_pool[n].col += offset.col;
            }
            mcmcLayerRegion plain;
            plain = p;
            for (int id : ActiveRegions(p)) {
                mcmcBoundaryPolygon walked;
                walked.FromRegion(*p.Region(id));
                const mcmcBoundaryPolygon expected = NodeByNodePolygon(plain, id);
                ASSERT_EQ(walked.count, expected.count);
                for (int i = 0; i < walked.count; ++i) {
                    ASSERT_TRUE(walked.points[i] == expected.points[i])
                        << "offset " << offset.row << ", " << offset.col << " region " << id
                        << " point " << i;
                    // Every point is a pixel centre's corner less a half: a whole number
                    // and a half.
                    ASSERT_EQ(walked.points[i].x - std::floor(walked.points[i].x), 0.5);
                    ++points;
                }
                ASSERT_TRUE(walked.Box() == expected.Box())
                    << "offset " << offset.row << ", " << offset.col << " region " << id;
                ASSERT_EQ(p.Region(id)->walk_node, plain.Region(id)->walk_node);
                ASSERT_EQ(p.Region(id)->NodeWalkSegment(), plain.Region(id)->NodeWalkSegment());
            }
        }
    }
    EXPECT_GT(points, 5000);
}

// A polygon refilled walk after walk writes over the last walk's points and grows as it goes.
// Refilled from regions of every length, short and long, off-corner nodes among them, it must
// hold what a fresh polygon holds, and no point more.
TEST(mcmcLayerRegionBuild, ARefilledPolygonHoldsWhatAFreshOneHolds)
{
    std::mt19937 gen(4242);
    mcmcBoundaryPolygon reused;
    int long_walks = 0;
    for (int trial = 0; trial < 30; ++trial) {
        const int side = trial % 2 == 0 ? 10 : 60;
        const Matrix<int> map = LabelPieces(RandomValues(gen, side, side, 3));
        mcmcLayerRegion p;
        Matrix<int> ids;
        p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        for (int n = 0; n < p.node_capacity; ++n) {
            if (gen() % 7 == 0) {
                p.node_pool[n].row += 0.3;
            }
        }
        std::vector<int> regions = ActiveRegions(p);
        std::shuffle(regions.begin(), regions.end(), gen);
        for (int id : regions) {
            mcmcBoundaryPolygon fresh;
            fresh.FromRegion(*p.Region(id));
            reused.FromRegion(*p.Region(id));
            ASSERT_EQ(reused.count, fresh.count) << "trial " << trial << " region " << id;
            ASSERT_EQ(reused.points.size(), static_cast<std::size_t>(fresh.count));
            for (int i = 0; i < fresh.count; ++i) {
                ASSERT_TRUE(reused.points[i] == fresh.points[i])
                    << "trial " << trial << " region " << id << " point " << i;
            }
            ASSERT_TRUE(reused.Box() == fresh.Box()) << "trial " << trial << " region " << id;
            long_walks += fresh.count > 128;
        }
    }
    EXPECT_GT(long_walks, 10);
}

namespace {

// The hole lists a plain search gives: each region with a polygon of several points, in list
// order, goes to the smallest region (the first found among equals: its own grid cell before
// the boxes that span several) whose box holds its box and whose polygon holds its first or
// second point. Walks a copy, so the partition is left as it is.
std::map<int, std::vector<int>> PlainHoleLists(const mcmcLayerRegion& p)
{
    mcmcLayerRegion copy;
    copy = p;
    std::vector<int> ids;
    for (int id = copy.region_head; id != -1; id = copy.Region(id)->next) {
        if (copy.Region(id)->Valid()) {
            ids.push_back(id);
        }
    }
    const int n = static_cast<int>(ids.size());
    std::vector<mcmcBoundaryPolygon> polygons(ids.size());
    mcmcBlockGrid grid;
    grid.Init(copy.rows, copy.cols, n);
    std::vector<int> cell(ids.size());
    for (int j = 0; j < n; ++j) {
        polygons[j].FromRegion(*copy.Region(ids[j]));
        polygons[j].Area();
        cell[j] = grid.CellOfBox(polygons[j].Box());
    }
    std::map<int, std::vector<int>> lists;
    for (int h = 0; h < n; ++h) {
        const mcmcBoundaryPolygon& hole = polygons[h];
        if (hole.count <= 1) {
            continue;
        }
        std::vector<int> order;
        for (int pass = 0; pass < 2; ++pass) {
            for (int g = 0; g < n; ++g) {
                if ((pass == 0 && cell[h] >= 0 && cell[g] == cell[h]) ||
                    (pass == 1 && cell[g] < 0)) {
                    order.push_back(g);
                }
            }
        }
        int best = -1;
        for (int g : order) {
            const mcmcBoundaryPolygon& around = polygons[g];
            if (g == h || around.count <= 1 || hole.min_x < around.min_x ||
                hole.max_x > around.max_x || hole.min_y < around.min_y ||
                hole.max_y > around.max_y) {
                continue;
            }
            if (!(around.Contains(hole.points[0]) || around.Contains(hole.points[1]))) {
                continue;
            }
            if (best < 0 || around.area < polygons[best].area) {
                best = g;
            }
        }
        if (best >= 0) {
            lists[ids[best]].push_back(ids[h]);
        }
    }
    return lists;
}

}  // namespace

// The detection files only the polygons that can hold others, by cell, and asks whether one
// holds a hole only when it is smaller than the best so far. Nested maps taken through merges,
// with nodes off the pixel corners now and then, must give the lists of the plain search.
TEST(mcmcLayerRegionBuild, HoleListsMatchAPlainSearch)
{
    std::mt19937 gen(4417);
    int holes = 0;
    int nested = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int side = trial % 3 == 0 ? 40 : 14;
        const Matrix<int> map = LabelPieces(RandomValues(gen, side, side, 4 + trial % 3));
        mcmcLayerRegion p;
        Matrix<int> ids;
        p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        if (trial % 4 == 1) {
            std::uniform_real_distribution<double> shift(-0.7, 0.7);
            for (int k = 0; k < p.node_capacity; ++k) {
                if (gen() % 5 == 0) {
                    p.node_pool[k].row += shift(gen);
                    p.node_pool[k].col += shift(gen);
                }
            }
        }
        for (int edit = 0; edit < 6 && p.num_regions > 1; ++edit) {
            p.DetectHoles(nullptr);
            const std::map<int, std::vector<int>> expected = PlainHoleLists(p);
            for (int id : ActiveRegions(p)) {
                const mcmcRegion& r = *p.Region(id);
                const auto it = expected.find(id);
                const std::vector<int> want =
                    it == expected.end() ? std::vector<int>{} : it->second;
                const std::vector<int> got(r.holes.begin(), r.holes.begin() + r.num_holes);
                ASSERT_EQ(got, want)
                    << "trial " << trial << " edit " << edit << " region " << id << "\n"
                    << Show(map);
                holes += r.num_holes;
                nested += r.num_holes > 1;
            }
            const std::vector<int> regions = ActiveRegions(p);
            const int a = regions[gen() % regions.size()];
            const mcmcRegion& ra = *p.Region(a);
            if (ra.num_neighbours > 0) {
                p.MergeRegions(a, ra.neighbours[gen() % ra.num_neighbours], false);
            }
        }
    }
    EXPECT_GT(holes, 200);
    EXPECT_GT(nested, 20);
}

// The hole detection keeps each region's edge bands from call to call. One partition taken
// through many builds, merges and detections (region ids coming back with other boundaries)
// must find the holes a fresh copy of it finds, with the same records.
TEST(mcmcLayerRegionBuild, HoleDetectionAfterEarlierDetectionsMatchesAFreshCopy)
{
    tessel::test::ScratchFolder folder("holes");
    std::mt19937 gen(9091);
    mcmcLayerRegion warm;
    int holes = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 14, 14, 5));
        warm.ResetPools();
        Matrix<int> ids;
        warm.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        for (int edit = 0; edit < 5 && warm.num_regions > 1; ++edit) {
            const std::vector<int> regions = ActiveRegions(warm);
            mcmcLayerRegion cold;
            cold = warm;
            if (edit % 2 == 0) {
                warm.DetectHoles(nullptr);
                cold.DetectHoles(nullptr);
            } else {
                // A list, with repeats and ids of no region in use.
                Matrix<int> list(4, 1);
                for (int k = 0; k < list.rows; ++k) {
                    list.data[k] = k == 3 ? -1 : regions[gen() % regions.size()];
                }
                warm.DetectHoles(&list);
                cold.DetectHoles(&list);
            }
            ASSERT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                        RecordBytes(cold, folder.Path("cold.layer")))
                << "trial " << trial << " edit " << edit << "\n"
                << Show(map);
            for (int id : regions) {
                holes += warm.Region(id)->num_holes;
            }
            const int a = regions[gen() % regions.size()];
            const mcmcRegion& ra = *warm.Region(a);
            warm.MergeRegions(a, ra.neighbours[gen() % ra.num_neighbours], false);
        }
    }
    EXPECT_GT(holes, 30);
}

// A build puts back only the grid corners it set, so that the next one, local or whole, need
// not clear the grids whole. Splits and merges (which leave old kept corners inside regions)
// of one partition, with whole builds of maps of the same size between, must leave the
// records that a fresh copy of it (whose grids are cleared whole) leaves.
TEST(mcmcLayerRegionBuild, BuildsAfterEarlierBuildsMatchAFreshCopy)
{
    tessel::test::ScratchFolder folder("rebuilds");
    std::mt19937 gen(31337);
    mcmcLayerRegion warm;
    int splits = 0;
    int merges = 0;
    for (int trial = 0; trial < 25; ++trial) {
        // Tiled to one size, so that no build clears the grids for a new size.
        const Matrix<int> tile = RandomValues(gen, 14, 14, 5);
        Matrix<int> values(14, 14);
        for (int r = 0; r < values.rows; ++r) {
            for (int c = 0; c < values.cols; ++c) {
                values.Data(r, c) = tile.Data(r % tile.rows, c % tile.cols);
            }
        }
        const Matrix<int> map = LabelPieces(values);
        warm.ResetPools();
        Matrix<int> ids;
        {
            mcmcLayerRegion cold;
            cold = warm;
            warm.BuildFromLabelMap(map, 0, -1, &ids, true, true);
            cold.BuildFromLabelMap(map, 0, -1, &ids, true, true);
            ASSERT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                        RecordBytes(cold, folder.Path("cold.layer")))
                << "trial " << trial << "\n"
                << Show(map);
        }
        // Region ids by pixel, kept in step with the edits.
        Matrix<int> owner = map;
        for (int i = 0; i < map.rows * map.cols; ++i) {
            owner.data[i] = ids.data[map.data[i] - 1];
        }
        for (int edit = 0; edit < 8; ++edit) {
            const int region = owner.data[gen() % (owner.rows * owner.cols)];
            const mcmcRegion& r = *warm.Region(region);
            if (edit % 2 == 1 && r.num_neighbours > 0) {
                const int other = r.neighbours[gen() % r.num_neighbours];
                const int survivor = warm.MergeRegions(region, other, false);
                ASSERT_GE(survivor, 0);
                for (int i = 0; i < owner.rows * owner.cols; ++i) {
                    if (owner.data[i] == region || owner.data[i] == other) {
                        owner.data[i] = survivor;
                    }
                }
                ++merges;
                continue;
            }
            Matrix<int> pieces;
            const int n = RandomPieces(gen, owner, region, pieces);
            mcmcLayerRegion cold;
            cold = warm;
            Matrix<int> piece_ids;
            Matrix<int> cold_ids;
            ASSERT_EQ(warm.BuildFromLabelMap(pieces, n, region, &piece_ids, true, false), n);
            ASSERT_EQ(cold.BuildFromLabelMap(pieces, n, region, &cold_ids, true, false), n);
            warm.DetectHoles(nullptr);
            cold.DetectHoles(nullptr);
            ASSERT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                        RecordBytes(cold, folder.Path("cold.layer")))
                << "trial " << trial << " edit " << edit << "\n"
                << Show(owner) << "pieces\n"
                << Show(pieces);
            for (int i = 0; i < owner.rows * owner.cols; ++i) {
                if (pieces.data[i] != 0) {
                    owner.data[i] = piece_ids.data[pieces.data[i] - 1];
                }
            }
            splits += n > 1;
        }
    }
    EXPECT_GT(splits, 40);
    EXPECT_GT(merges, 40);
}

// A build cut short by an exhausted pool leaves its corner marks behind; the next build of a
// map of the same size must still leave the records a copy of the partition leaves.
TEST(mcmcLayerRegionBuild, BuildAfterABuildCutShortMatchesACopy)
{
    tessel::test::ScratchFolder folder("cut-short");
    std::mt19937 gen(2718);
    int cut = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        // One size throughout, so that no build clears the grids for a new size.
        Matrix<int> values(12, 12);
        const auto random_map = [&] {
            const Matrix<int> tile = RandomValues(gen, 12, 12, 5);
            for (int r = 0; r < values.rows; ++r) {
                for (int c = 0; c < values.cols; ++c) {
                    values.Data(r, c) = tile.Data(r % tile.rows, c % tile.cols);
                }
            }
            return LabelPieces(values);
        };
        mcmcLayerRegion warm;
        warm.BuildFromLabelMap(random_map(), 0, -1, nullptr, true, true);
        // A local rebuild of one region, then a whole one, each run out of vertices part-way.
        for (const bool local : {true, false}) {
            const Matrix<int> map = random_map();
            int split = -1;
            Matrix<int> pieces = map;
            if (local) {
                split = warm.FirstRegion();
                Matrix<int> owner(map.rows, map.cols);
                std::fill(owner.data, owner.data + map.rows * map.cols, 0);
                warm.Region(split)->FillLabelMap(owner, 1);
                for (int i = 0; i < map.rows * map.cols; ++i) {
                    pieces.data[i] = owner.data[i] != 0 ? 1 + (i % map.cols) / 3 : 0;
                }
            } else {
                warm.ResetPools();
            }
            const int saved = warm.free_vertex;
            warm.free_vertex = -1;
            try {
                warm.BuildFromLabelMap(local ? pieces : map, local ? 4 : 0, split, nullptr, true,
                                       false);
            } catch (const XPT_OutOfBound&) {
                ++cut;
            }
            warm.free_vertex = saved;
            warm.ResetPools();
        }
        // A copy has grids of its own, cleared whole by its first build.
        const Matrix<int> map = random_map();
        mcmcLayerRegion cold;
        cold = warm;
        warm.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        cold.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        ASSERT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                    RecordBytes(cold, folder.Path("cold.layer")))
            << Show(map);
    }
    EXPECT_GT(cut, 60);
}

TEST(mcmcLayerRegionBuild, StretchesSharedByTwoContoursLeaveThePinnedPartitions)
{
    // A contour along a stretch an earlier contour laid finds that stretch's segment and leaves
    // its node cursor where the search stopped; the layer file holds every record and cursor.
    // Painted pieces share long stretches, with junctions and runs along the border; speckled
    // maps with pixels of no region (0) pinch at corners that only two contours pass; a ring
    // runs around a hole with one vertex. The digests are of partitions a build known to be
    // right made.
    struct Case {
        const char* name;
        std::uint32_t seed;
        int rows, cols, values;
        bool painted;
        std::uint64_t digest;
    };
    const Case cases[] = {
        {"painted pieces", 21u, 40, 52, 5, true, 0xc9877ba05c6b0801ull},
        {"painted small pieces", 22u, 24, 30, 3, true, 0xd224fcb49f244ea6ull},
        {"speckled with no region", 23u, 14, 17, 3, false, 0xcfb769b5a7da380full},
    };
    tessel::test::ScratchFolder folder;
    const auto digest_of = [&folder](const mcmcLayerRegion& p) {
        std::uint64_t h = 1469598103934665603ull;
        for (const std::uint8_t b : tessel::test::LayerFileImage(p, folder)) {
            h = (h ^ b) * 1099511628211ull;
        }
        return h;
    };
    mcmcLayerRegion p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tessel::testing::SeededDraws draw(c.seed);
        Matrix<int> map(c.rows, c.cols);
        if (c.painted) {
            map = LabelPieces(tessel::testing::PaintRectangles(draw, c.rows, c.cols, c.values,
                                                               c.rows * c.cols / 40, 3));
        } else {
            // Value 0 stays 0; every other pixel is a label of its own value.
            for (int i = 0; i < c.rows * c.cols; ++i) {
                map.data[i] = draw.Below(c.values + 1);
            }
        }
        p.ResetPools();
        p.BuildFromLabelMap(map, 0, -1, nullptr, false, false);
        EXPECT_EQ(digest_of(p), c.digest) << std::hex << digest_of(p);
    }
    {
        SCOPED_TRACE("ring around a hole");
        const Matrix<int> ring = MapOf({
            "1111111",
            "1222221",
            "1233321",
            "1233321",
            "1222221",
            "1111111",
        });
        p.ResetPools();
        p.BuildFromLabelMap(ring, 0, -1, nullptr, false, true);
        EXPECT_EQ(digest_of(p), 0xc92a3ac94dbfce7cull) << std::hex << digest_of(p);
    }
}

// A build onto a partition that keeps its regions (no region split, none reset) searches and
// puts back only the corners of the rows its labels reach. Bands of pieces at the top, in the
// middle and at the bottom of the map, built onto a partition and then followed by a whole
// build, must leave the records that a fresh copy (whose grids are cleared whole) leaves.
TEST(mcmcLayerRegionBuild, BuildsOntoAPartitionPutBackTheCornersOfTheirRows)
{
    tessel::test::ScratchFolder folder("onto");
    struct Case {
        const char* name;
        int first_row, last_row;
    };
    const Case cases[] = {
        {"top", 0, 4},
        {"middle", 5, 9},
        {"bottom", 10, 13},
    };
    std::mt19937 gen(2718);
    // Drawn values repeated over 14 x 14: the corner grids are kept only while the size holds.
    const auto full_size = [&gen](int max_values) {
        const Matrix<int> values = RandomValues(gen, 14, 14, max_values);
        Matrix<int> out(14, 14);
        for (int r = 0; r < out.rows; ++r) {
            for (int c = 0; c < out.cols; ++c) {
                out.Data(r, c) = values.Data(r % values.rows, c % values.cols);
            }
        }
        return LabelPieces(out);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 8; ++trial) {
            const Matrix<int> first = full_size(4);
            // The pieces of the band's rows numbered 1.., the other rows 0 (no region).
            Matrix<int> band = full_size(3);
            std::map<int, int> number;
            for (int i = 0; i < band.rows * band.cols; ++i) {
                const int r = i / band.cols;
                if (r < c.first_row || r > c.last_row) {
                    band.data[i] = 0;
                } else {
                    band.data[i] = number.emplace(band.data[i], static_cast<int>(number.size()) + 1)
                                       .first->second;
                }
            }
            const Matrix<int> last = full_size(5);
            mcmcLayerRegion warm;
            warm.BuildFromLabelMap(first, 0, -1, nullptr, true, true);
            mcmcLayerRegion cold;
            cold = warm;
            warm.BuildFromLabelMap(band, 0, -1, nullptr, false, false);
            cold.BuildFromLabelMap(band, 0, -1, nullptr, false, false);
            ASSERT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                        RecordBytes(cold, folder.Path("cold.layer")))
                << "trial " << trial << "\n"
                << Show(band);
            warm.ResetPools();
            mcmcLayerRegion fresh;
            fresh = warm;
            warm.BuildFromLabelMap(last, 0, -1, nullptr, true, true);
            fresh.BuildFromLabelMap(last, 0, -1, nullptr, true, true);
            ASSERT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                        RecordBytes(fresh, folder.Path("fresh.layer")))
                << "trial " << trial << "\n"
                << Show(band) << "then\n"
                << Show(last);
        }
    }
}

// The smallest such case: two labels across the middle rows of a map, built onto a partition,
// leave vertices on the top and bottom corner rows they reach. A next build whose cracks run along those rows, whole after
// a reset or onto the partition again, must leave the records of a fresh copy.
TEST(mcmcLayerRegionBuild, CornersOnTheFirstAndLastRowsABuildReachesArePutBack)
{
    tessel::test::ScratchFolder folder("rows");
    const Matrix<int> band = MapOf({"......", "......", "111222", "111222", "......", "......"});
    const Matrix<int> stripes = MapOf({"111111", "111111", "222222", "222222", "333333", "333333"});
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "whole after a reset" : "onto the partition");
        mcmcLayerRegion warm;
        warm.BuildFromLabelMap(MapOf({"112233", "112233", "112233", "445566", "445566", "445566"}),
                               0, -1, nullptr, true, true);
        warm.BuildFromLabelMap(band, 0, -1, nullptr, false, false);
        if (reset) {
            warm.ResetPools();
        }
        mcmcLayerRegion fresh;
        fresh = warm;
        warm.BuildFromLabelMap(stripes, 0, -1, nullptr, true, true);
        fresh.BuildFromLabelMap(stripes, 0, -1, nullptr, true, true);
        EXPECT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                    RecordBytes(fresh, folder.Path("fresh.layer")));
    }
}

// A polygon walk that takes the inner points of recorded segments from their contours must give
// the node-by-node walk's points, box and walk state, and leave its cursors, whichever way each
// segment runs now and was made, wherever its points wrap round their contour; a record that does
// not hold (an earlier build's, or of other chain ends) leaves the segment to the node walk.
TEST(mcmcLayerRegionBuild, PolygonWalksTakingMadeChainsMatchTheNodeByNodeWalk)
{
    tessel::test::ScratchFolder folder("made-chains");
    std::mt19937 gen(8128);
    int taken = 0;
    int turned = 0;
    int wrapped = 0;
    int refused = 0;
    for (int trial = 0; trial < 50; ++trial) {
        const int side = trial % 5 == 0 ? 30 : 12;
        const Matrix<int> map = LabelPieces(RandomValues(gen, side, side, 3 + trial % 5));
        mcmcLayerRegion fast;
        Matrix<int> ids;
        fast.BuildFromLabelMap(map, 0, -1, &ids, true, false);
        for (int s = fast.FirstSegment(); s != -1; s = fast.NextSegment()) {
            if (gen() % 3 == 0) {
                fast.Segment(s)->Reverse();
            }
        }
        mcmcLayerRegion plain;
        plain = fast;
        // Each segment's chain as it runs now, recorded as made this way or the other, its
        // points at a random place of a contour of a random length among points of no node.
        mcmcMadeChains made;
        made.build = 7;
        made.of_segment.assign(static_cast<std::size_t>(fast.segment_capacity),
                               mcmcMadeChains::Chain{});
        std::vector<std::int32_t> xy;
        for (int s = fast.FirstSegment(); s != -1; s = fast.NextSegment()) {
            const mcmcContourSegment& seg = *fast.Segment(s);
            std::vector<int> inner;
            for (int n = seg.second_node; n != seg.last_node && n >= 0 && inner.size() < 100000u;
                 n = fast.Node(n)->next) {
                inner.push_back(n);
            }
            const bool as_turned = gen() % 2 == 0;
            if (as_turned) {
                std::reverse(inner.begin(), inner.end());
            }
            mcmcMadeChains::Chain chain;
            chain.stamp = gen() % 6 == 0 ? 6 : 7;
            chain.first_node = as_turned ? seg.last_node : seg.first_node;
            chain.second_node = as_turned ? seg.second_last_node : seg.second_node;
            chain.second_last_node = as_turned ? seg.second_node : seg.second_last_node;
            chain.last_node = as_turned ? seg.first_node : seg.last_node;
            const bool other_ends = gen() % 6 == 0;
            if (other_ends) {
                chain.second_node = -2;
            }
            chain.inner = static_cast<int>(inner.size());
            chain.length = chain.inner + static_cast<int>(gen() % 4);
            chain.from = chain.length > 0 ? static_cast<int>(gen() % chain.length) : 0;
            chain.base = static_cast<int>(xy.size() / 2);
            xy.resize(xy.size() + 2 * static_cast<std::size_t>(chain.length), -77);
            for (int i = 0; i < chain.inner; ++i) {
                const int at = chain.base + (chain.from + i) % chain.length;
                xy[2 * static_cast<std::size_t>(at)] = static_cast<int>(fast.Node(inner[i])->col);
                xy[2 * static_cast<std::size_t>(at) + 1] =
                    static_cast<int>(fast.Node(inner[i])->row);
            }
            const bool holds = chain.stamp == 7 && !other_ends;
            if (chain.inner >= 2) {
                taken += holds;
                refused += !holds;
                turned += holds && as_turned;
                wrapped += holds && chain.from + chain.inner > chain.length;
            }
            made.of_segment[static_cast<std::size_t>(s)] = chain;
        }
        made.xy = xy.data();
        for (int id : ActiveRegions(fast)) {
            mcmcBoundaryPolygon walked;
            walked.FromRegion(*fast.Region(id), made);
            ASSERT_TRUE(SamePolygon(walked, NodeByNodePolygon(plain, id)))
                << "trial " << trial << " region " << id;
            const mcmcRegion& a = *fast.Region(id);
            const mcmcRegion& b = *plain.Region(id);
            ASSERT_EQ(a.walk_node, b.walk_node) << "trial " << trial;
            ASSERT_EQ(a.walk_first_node, b.walk_first_node) << "trial " << trial;
            ASSERT_EQ(a.walk_forward, b.walk_forward) << "trial " << trial;
            ASSERT_EQ(a.walk_segment, b.walk_segment) << "trial " << trial;
            ASSERT_EQ(a.walk_vertex, b.walk_vertex) << "trial " << trial;
            ASSERT_EQ(fast.Region(id)->NodeWalkSegment(), plain.Region(id)->NodeWalkSegment());
        }
        ASSERT_TRUE(RecordBytes(fast, folder.Path("fast.layer")) ==
                    RecordBytes(plain, folder.Path("plain.layer")))
            << "trial " << trial << "\n"
            << Show(map);
    }
    EXPECT_GT(taken, 200);
    EXPECT_GT(turned, 100);
    EXPECT_GT(wrapped, 100);
    EXPECT_GT(refused, 80);
}

// What a build records of its segments' chains must put every outer polygon's points where the
// node-by-node walk puts them, on random maps of many pieces and on nested rings, where contours
// run round holes and start inside a stretch.
TEST(mcmcLayerRegionBuild, BuildRecordsTheContourPointsOfItsSegmentChains)
{
    tessel::test::ScratchFolder folder("build-chains");
    std::mt19937 gen(31337);
    int held = 0;
    for (int trial = 0; trial < 30; ++trial) {
        Matrix<int> map = LabelPieces(RandomValues(gen, 24, 24, 3 + trial % 5));
        if (trial % 10 == 0) {
            map = LabelPieces(RandomValues(gen, 60, 60, 2));
        }
        mcmcLayerRegion fast;
        fast.BuildFromLabelMap(map, 0, -1, nullptr, true, false);
        mcmcLayerRegion plain;
        plain = fast;
        const mcmcMadeChains& made = fast.MadeChains();
        for (int s = fast.FirstSegment(); s != -1; s = fast.NextSegment()) {
            const mcmcMadeChains::Chain& chain = made.of_segment[static_cast<std::size_t>(s)];
            held += chain.stamp == made.build && chain.inner >= 2;
        }
        for (int id : ActiveRegions(fast)) {
            mcmcBoundaryPolygon walked;
            walked.FromRegion(*fast.Region(id), made);
            ASSERT_TRUE(SamePolygon(walked, NodeByNodePolygon(plain, id)))
                << "trial " << trial << " region " << id << "\n"
                << Show(map);
        }
        ASSERT_TRUE(RecordBytes(fast, folder.Path("fast.layer")) ==
                    RecordBytes(plain, folder.Path("plain.layer")))
            << "trial " << trial;
    }
    EXPECT_GT(held, 500);
}

// A build of one region's pieces keeps the segments around it, recorded by an earlier build
// that also detected holes, and may join them to segments it makes; when it detects holes
// itself it must leave what the same build followed by a node-by-node detection leaves.
TEST(mcmcLayerRegionBuild, SplitBuildsDetectingHolesLeaveWhatADetectionAfterThemLeaves)
{
    tessel::test::ScratchFolder folder("split-chains");
    std::mt19937 gen(6174);
    int splits = 0;
    int holes = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const Matrix<int> map = LabelPieces(RandomValues(gen, 24, 24, 3 + trial % 3));
        mcmcLayerRegion warm;
        Matrix<int> ids;
        warm.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        Matrix<int> owner = map;
        for (int i = 0; i < map.rows * map.cols; ++i) {
            owner.data[i] = ids.data[map.data[i] - 1];
        }
        const int region = owner.data[gen() % (owner.rows * owner.cols)];
        Matrix<int> pieces;
        const int n = RandomPieces(gen, owner, region, pieces);
        // A copy keeps no record of the builds its source made.
        mcmcLayerRegion cold;
        cold = warm;
        Matrix<int> warm_ids;
        Matrix<int> cold_ids;
        ASSERT_EQ(warm.BuildFromLabelMap(pieces, n, region, &warm_ids, false, true), n);
        ASSERT_EQ(cold.BuildFromLabelMap(pieces, n, region, &cold_ids, false, false), n);
        cold.DetectHoles(nullptr);
        warm.DropRegionsWithoutBoundary();
        cold.DropRegionsWithoutBoundary();
        ASSERT_TRUE(RecordBytes(warm, folder.Path("warm.layer")) ==
                    RecordBytes(cold, folder.Path("cold.layer")))
            << "trial " << trial << "\n"
            << Show(owner) << "pieces\n"
            << Show(pieces);
        splits += n > 1;
        for (int id = warm.FirstRegion(); id != -1; id = warm.NextRegion()) {
            holes += warm.Region(id)->num_holes;
        }
    }
    EXPECT_GT(splits, 30);
    EXPECT_GT(holes, 30);
}

TEST(mcmcLayerRegionBuild, TracesOfSeveralBandsOfRowsReadNoStaleRowBetweenThem)
{
    // Labels in several bands of rows with rows of no label between them (one row, two, or
    // more), traced right after a map with labels everywhere on the same layer: the rows
    // between two bands are read only beside a band, and every chain must equal the one a
    // layer that never traced anything makes.
    struct Case {
        const char* name;
        /// Bands of rows holding labels, first and last row of each.
        std::vector<std::pair<int, int>> bands;
    };
    const Case cases[] = {
        {"gap of one row", {{1, 3}, {5, 8}}},
        {"gap of two rows", {{0, 2}, {5, 6}}},
        {"three bands, the last at the bottom", {{0, 0}, {3, 4}, {9, 11}}},
        {"rows of one band each", {{2, 2}, {4, 4}, {6, 6}, {10, 10}}},
    };
    constexpr int kRows = 12;
    constexpr int kCols = 9;
    std::mt19937 gen(2718);
    const auto blobs = [&gen](int values) { return RandomBlobs(gen, kRows, kCols, values); };
    mcmcLayerRegion reused;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 40; ++trial) {
            const int values = 2 + trial % 3;
            // Labels everywhere first, so that the rows between the bands hold labels of the
            // map before.
            reused.TraceBoundaries(blobs(values), values);
            Matrix<int> map = blobs(values);
            for (int r = 0; r < kRows; ++r) {
                const bool in_band = std::any_of(c.bands.begin(), c.bands.end(), [r](auto b) {
                    return r >= b.first && r <= b.second;
                });
                for (int x = 0; x < kCols && !in_band; ++x) {
                    map.Data(r, x) = 0;
                }
            }
            mcmcLayerRegion fresh;
            const std::unique_ptr<mcmcRegionImage> expected = fresh.TraceBoundaries(map, values);
            const std::unique_ptr<mcmcRegionImage> traced = reused.TraceBoundaries(map, values);
            ASSERT_EQ(traced->count, expected->count) << "trial " << trial;
            for (int k = 0; k < expected->count; ++k) {
                ASSERT_EQ(traced->PixelCount(k), expected->PixelCount(k))
                    << "trial " << trial << "\n"
                    << Show(map);
                for (int i = 0; i < expected->PixelCount(k); ++i) {
                    ASSERT_EQ(traced->PixelY(k, i), expected->PixelY(k, i)) << "trial " << trial;
                    ASSERT_EQ(traced->PixelX(k, i), expected->PixelX(k, i)) << "trial " << trial;
                }
            }
        }
    }
}
