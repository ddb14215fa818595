#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "engine/mcmcDiffusion.h"
#include "engine/mcmcEngineHost.h"
#include "engine/mcmcMove.h"
#include "engine/mcmcMoveDiffusion.h"
#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "platform/TextSink.h"
#include "tests/engine/DiffusionFixtures.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using tessel::test::DrawsTaken;
using tessel::test::FittedGrid;
using tessel::test::GridLayer;

TEST(mcmcDiffusion, StepsAreClampedAtTheBorderAndSnapOntoIt)
{
    struct Case {
        double x, step;
        double expected;
    };
    const int n = 12;
    const Case cases[] = {
        {0.5, 0.3, 0},      // no step within 1 of the border, then onto it
        {1.0, -0.3, 1.0},   // exactly 1: no step, stays
        {1.2, -0.3, 0},     // lands below 1: onto the border, not 0.9
        {n - 1.1, 0.3, n},  // lands above n - 1: onto the far border
        {n - 1.0, -0.3, n - 1.0},
        {5.0, 0.2, 5.2},
        {5.0, -0.05, 4.95},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(mcmcDiffusion::ClampedPosition(c.x, c.step, n), c.expected) << c.x;
    }
}

TEST(mcmcDiffusion, TheStepLimitFallsWithTheTemperature)
{
    const double cases[][2] = {{5000, 0.3}, {1000.5, 0.3}, {1000, 0.2}, {100.5, 0.2},
                               {100, 0.1},  {10.5, 0.1},   {10, 0.05},  {0.05, 0.05}};
    for (const auto& c : cases) {
        EXPECT_EQ(mcmcDiffusion::StepLimit(c[0]), c[1]) << c[0];
    }
}

TEST(mcmcDiffusion, TheNodeIndexFindsEveryCachedNode)
{
    FittedGrid f;
    mcmcDiffusion worker;
    worker.Bind(&f.grid.layer, &f.features.color_raster, nullptr);
    worker.BuildNodeIndex(nullptr);
    int records = 0;
    for (const int id : f.grid.ids) {
        mcmcRegion& r = f.grid.Region(id);
        ASSERT_GT(r.node_count, 0);
        for (int i = 0; i < r.node_count; ++i) {
            EXPECT_EQ(worker.Lookup(id, r.NodeAt(i)), r.IndexOfNode(r.NodeAt(i)));
            ++records;
        }
    }
    EXPECT_EQ(records, 9 * 16);
    // A node of another region's boundary only.
    const int corner = f.grid.Region(9).NodeAt(0);
    EXPECT_EQ(f.grid.Region(1).IndexOfNode(corner), -1);
    EXPECT_EQ(worker.Lookup(1, corner), -1);
    EXPECT_EQ(worker.Lookup(1, -1), -1);
}

TEST(mcmcDiffusion, NodesMoveOnlyAtTheCommitAndByAtMostTheStepLimit)
{
    FittedGrid f;
    f.grid.layer.iteration = 0;  // T = 3500.05: limit 0.3
    mcmcDiffusion worker;
    worker.Bind(&f.grid.layer, &f.features.color_raster, nullptr);
    worker.BuildNodeIndex(nullptr);
    mcmcLayerRegion& p = f.grid.Partition();
    for (const int id : f.grid.ids) {
        mcmcRegion& r = f.grid.Region(id);
        std::vector<std::pair<double, double>> before;
        for (int i = 0; i < r.node_count; ++i) {
            before.emplace_back(p.Node(r.NodeAt(i))->row, p.Node(r.NodeAt(i))->col);
        }
        worker.DiffuseRegion(id);
        for (int i = 0; i < r.node_count; ++i) {
            const mcmcNode& n = *p.Node(r.NodeAt(i));
            EXPECT_EQ(n.row, before[i].first);
            EXPECT_EQ(n.col, before[i].second);
            const Point2D q = r.PointsAt(i, nullptr, nullptr);
            const bool clamped = q.x == 0 || q.x == p.rows || q.y == 0 || q.y == p.cols;
            if (!clamped) {
                EXPECT_LE(std::hypot(q.x - n.row, q.y - n.col), 0.3 + 1e-12);
            }
        }
        worker.CommitRegionNodes(id);
        for (int i = 0; i < r.node_count; ++i) {
            const mcmcNode& n = *p.Node(r.NodeAt(i));
            const Point2D q = r.PointsAt(i, nullptr, nullptr);
            EXPECT_EQ(n.row, q.x);
            EXPECT_EQ(n.col, q.y);
            if (const mcmcVertex* v = p.Vertex(r.VertexAt(i))) {
                EXPECT_EQ(v->row, n.row);
                EXPECT_EQ(v->col, n.col);
            }
        }
    }
}

TEST(mcmcDiffusion, ABorderNodeIsPushedAlongItsTurnDirection)
{
    FittedGrid f;
    f.grid.layer.iteration = 0;
    mcmcDiffusion worker;
    worker.Bind(&f.grid.layer, &f.features.color_raster, nullptr);
    worker.BuildNodeIndex(nullptr);
    mcmcRegion& r = f.grid.Region(4);  // left middle block: its left side is the image border
    mcmcLayerRegion& p = f.grid.Partition();
    worker.DiffuseRegion(4);
    int checked = 0;
    for (int i = 0; i < r.node_count; ++i) {
        if (r.VertexAt(i) >= 0) {
            continue;
        }
        const mcmcContourSegment& s = *p.Segment(r.SegmentAt(i));
        if (s.OtherRegion(4) >= 0) {
            continue;
        }
        const mcmcNode& n = *p.Node(r.NodeAt(i));
        const double a = r.BoundaryNodeAngle(i, nullptr, nullptr);
        // Force 100 along (-cos(-a), -sin(-a)), cut to 0.3; the column part is then dropped
        // next to the border (column 0), and the result snaps onto it.
        const double fx = -0.3 * std::cos(-a);
        EXPECT_DOUBLE_EQ(r.PointsAt(i, nullptr, nullptr).x,
                         mcmcDiffusion::ClampedPosition(n.row, fx, p.rows));
        EXPECT_EQ(r.PointsAt(i, nullptr, nullptr).y, 0);
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

// A border node's force turns along its own bisector a, as (-cos(-a), -sin(-a)): the pass
// takes it from the cosine and sine it already has of a, which must agree bit for bit.
TEST(mcmcDiffusion, TheBorderForceTakesTheBisectorsCosineAndSineExactly)
{
    std::mt19937_64 gen(77);
    std::uniform_real_distribution<double> coordinate(0.0, 40.0);
    int checked = 0;
    for (int k = 0; k < 200000; ++k) {
        const double x = coordinate(gen);
        const double y = coordinate(gen);
        // Bisectors of random corners, and now and then a round angle or one by an axis.
        double a = BisectorOfHeadings(HeadingFrom(x, y, coordinate(gen), coordinate(gen)),
                                      HeadingFrom(x, y, coordinate(gen), coordinate(gen)), nullptr);
        if (k % 1000 == 0) {
            a = (k / 1000 % 9) * 0.7853981633974483;
        }
        // Read through a volatile so the compiler cannot fold the identities itself.
        volatile double stored = a;
        const double minus = -stored;
        const double cs = std::cos(a);
        const double sn = std::sin(a);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::cos(minus)), std::bit_cast<std::uint64_t>(cs))
            << a;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::sin(minus)), std::bit_cast<std::uint64_t>(-sn))
            << a;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(-100.0 * std::sin(minus)),
                  std::bit_cast<std::uint64_t>(100.0 * sn))
            << a;
        ++checked;
    }
    EXPECT_EQ(checked, 200000);
}

TEST(mcmcDiffusion, ARunRepaintsTheRunningViewsTwentyOneTimes)
{
    FittedGrid f;
    mcmcDiffusion worker;
    worker.Bind(&f.grid.layer, &f.features.color_raster, nullptr);
    tessel::mcmcRecordingEngineHost host;
    tessel::ScopedEngineHost scoped(&host);
    LinkList<int> regions;
    regions.Append(5);
    worker.Run(regions);
    EXPECT_EQ(host.all_view_updates, 21);
    EXPECT_EQ(host.first_view_updates, 0);
}

TEST(mcmcMoveDiffusion, DrawsAFewDistinctRegionsAndAcceptsWithoutADraw)
{
    struct Case {
        int cell_rows, cell_cols;
        int draws;  // distribution draws per proposal
    };
    // 9 regions: 1 draw; 25: 2; 100 and more: 7.
    const Case cases[] = {{3, 3, 1}, {5, 5, 2}, {10, 10, 7}, {11, 11, 7}};
    for (const Case& c : cases) {
        GridLayer g(c.cell_rows, c.cell_cols);
        std::int32_t step = 0;
        mcmcMoveDiffusion move(&g.layer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &step);
        // Every split weight is positive, so each sample takes one value after the two of
        // its distribution.
        EXPECT_EQ(DrawsTaken(
                      6, [&] { move.Propose(); }, 64),
                  3 * c.draws)
            << c.cell_rows;
        EXPECT_TRUE(move.proposed);
        EXPECT_LE(move.regions.count, c.draws);
        for (const LinkNode<int>* a = move.regions.head; a != nullptr; a = a->next) {
            for (const LinkNode<int>* b = a->next; b != nullptr; b = b->next) {
                EXPECT_NE(a->value, b->value);
            }
        }
        EXPECT_EQ(DrawsTaken(6, [&] { move.AcceptTest(); }), 0);
        EXPECT_TRUE(move.accepted);
        EXPECT_STREQ(move.status_lines[1], "");
        EXPECT_STREQ(move.status_lines[0], "iteration=0 T=3500.05, Diffusion");
    }
    // Three draws of one region keep it once.
    GridLayer g(5, 5, {}, std::vector<double>(25, 0.0));
    g.Region(7).model->split_weight = 1;
    std::int32_t step = 0;
    mcmcMoveDiffusion move(&g.layer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &step);
    move.Propose();
    ASSERT_EQ(move.regions.count, 1);
    EXPECT_EQ(move.regions.head->value, 7);
}

TEST(mcmcMoveDiffusion, BelowThreeRegionsNothingIsProposedOrMoved)
{
    GridLayer g(1, 2);
    std::int32_t step = 0;
    mcmcDiffusion worker;
    worker.Bind(&g.layer, nullptr, nullptr);
    mcmcMoveDiffusion move(&g.layer, nullptr, nullptr, nullptr, nullptr, nullptr, &worker, nullptr,
                           &step);
    tessel::mcmcRecordingEngineHost host;
    tessel::ScopedEngineHost scoped(&host);
    move.Propose();
    EXPECT_FALSE(move.proposed);
    EXPECT_EQ(move.regions.count, 0);
    EXPECT_FALSE(move.AcceptTest());
    move.Commit();
    EXPECT_EQ(host.all_view_updates, 0);
}

namespace {

// The passes as the force operations of the regions state them, one record at a time through
// the cache's own accessors, with a whole-cache search for a node in another region's cache:
// the worker must move every node exactly as this does.
class PlainDiffusion {
public:
    PlainDiffusion(mcmcLayerSeg& layer, ColorRaster<unsigned char>& image)
        : m_layer(layer)
        , m_image(image)
    {}

    void Run(const std::vector<int>& regions)
    {
        mcmcLayerRegion& p = *m_layer.partition;
        for (int pass = 0; pass < mcmcDiffusion::kPasses; ++pass) {
            if (pass == 0 || pass == 5 || pass == 12 || pass == 19) {
                p.SmoothAllSegments();
                p.RebuildContourCaches(nullptr);
            }
            std::vector<int> ids;
            if (pass < mcmcDiffusion::kPassesOverAll) {
                for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
                    ids.push_back(id);
                }
            } else {
                ids = regions;
            }
            for (const int id : ids) {
                Diffuse(id);
                Commit(id);
            }
        }
    }

private:
    static void Add(Point2D& to, const Point2D& p) { to.SetXY(to.x + p.x, to.y + p.y); }

    void Diffuse(int id)
    {
        mcmcLayerRegion& p = *m_layer.partition;
        mcmcRegion* r = p.Region(id);
        if (r == nullptr || !r->Valid()) {
            return;
        }
        const double limit = mcmcDiffusion::StepLimit(tessel::LayerTemperature(&m_layer));
        for (int i = r->ResetCursor(); i >= 0; i = r->NextRecord()) {
            if (r->RecordAt(i) == nullptr) {
                break;
            }
            const int node = r->NodeAt(i);
            Point2D f(0, 0);
            Point2D g(0, 0);
            Point2D h(0, 0);
            if (r->VertexAt(i) < 0) {
                f = r->BoundaryNodeForce(m_image, i, &g, &h, 0);
                const int other = p.Segment(r->SegmentAt(i))->OtherRegion(id);
                if (mcmcRegion* o = p.Region(other)) {
                    Point2D g2;
                    Point2D h2;
                    Add(f, o->NodeForce(m_image, r->NextNodeAt(i), node, r->PrevNodeAt(i), &g2, &h2,
                                        0));
                    Add(g, g2);
                    Add(h, h2);
                } else {
                    const double a = r->BoundaryNodeAngle(i, nullptr, nullptr);
                    f.SetXY(-100.0 * std::cos(-a), -100.0 * std::sin(-a));
                }
            } else {
                mcmcVertex& v = *p.Vertex(r->VertexAt(i));
                std::vector<int> seen;
                for (int s = v.FirstSegment(); s >= 0; s = v.NextSegment()) {
                    for (const int side : {p.Segment(s)->left, p.Segment(s)->right}) {
                        if (std::find(seen.begin(), seen.end(), side) != seen.end()) {
                            continue;
                        }
                        seen.push_back(side);
                        mcmcRegion* q = p.Region(side);
                        const int k = q != nullptr && q->Valid() ? q->IndexOfNode(node) : -1;
                        if (k >= 0) {
                            Point2D g2;
                            Point2D h2;
                            Add(f, q->BoundaryNodeForce(m_image, k, &g2, &h2, 0));
                            Add(g, g2);
                            Add(h, h2);
                        }
                    }
                }
            }
            const double length = std::sqrt(f.x * f.x + f.y * f.y);
            if (length > limit) {
                f.SetXY(limit * f.x / length, limit * f.y / length);
            }
            const mcmcNode& n = *p.Node(node);
            r->SetPointsAt(i,
                           Point2D(mcmcDiffusion::ClampedPosition(n.row, f.x, p.rows),
                                   mcmcDiffusion::ClampedPosition(n.col, f.y, p.cols)),
                           g, h);
        }
    }

    void Commit(int id)
    {
        mcmcLayerRegion& p = *m_layer.partition;
        mcmcRegion* r = p.Region(id);
        if (r == nullptr || !r->Valid()) {
            return;
        }
        for (int i = r->ResetCursor(); i >= 0; i = r->NextRecord()) {
            if (r->RecordAt(i) == nullptr) {
                break;
            }
            mcmcNode& n = *p.Node(r->NodeAt(i));
            const Point2D q = r->PointsAt(i, nullptr, nullptr);
            n.row = q.x;
            n.col = q.y;
            if (mcmcVertex* v = p.Vertex(r->VertexAt(i))) {
                v->row = n.row;
                v->col = n.col;
            }
        }
    }

    mcmcLayerSeg& m_layer;
    ColorRaster<unsigned char>& m_image;
};

// A crop of coffee.bmp cut into the cells of random seed points (nearest seed wins), with a few
// rectangles of their own inside cells: junctions, image-border runs and holes. Colour models
// are fitted from seed 2000.
struct RandomCoffeeLayer : tessel::test::ColourLayer {
    RandomCoffeeLayer(const ColorRaster<unsigned char>& full, unsigned seed)
    {
        SeedRandom(seed);  // the cluster space draws too
        constexpr int kRows = 48;
        constexpr int kCols = 64;
        std::mt19937 gen(seed);
        const int row0 = static_cast<int>(gen() % static_cast<unsigned>(full.rows - kRows));
        const int col0 = static_cast<int>(gen() % static_cast<unsigned>(full.cols - kCols));
        ColorRaster<unsigned char> image;
        tessel::test::CropPhotograph(full, row0, col0, kRows, kCols, image);
        features.Build(image, true);
        Matrix<int> start(kRows, kCols);
        const int seeds = 6 + static_cast<int>(gen() % 10);
        std::vector<std::pair<int, int>> at;
        for (int k = 0; k < seeds; ++k) {
            at.emplace_back(static_cast<int>(gen() % kRows), static_cast<int>(gen() % kCols));
        }
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kCols; ++c) {
                start.Data(r, c) = std::min(image.L.Data(r, c) / 12, 8);
            }
        }
        Matrix<int> map = tessel::testing::NearestSeedCells(at, kRows, kCols);
        int labels = seeds;
        for (int k = 0; k < 3; ++k) {
            const int r0 = 2 + static_cast<int>(gen() % (kRows - 10));
            const int c0 = 2 + static_cast<int>(gen() % (kCols - 10));
            const int h = 3 + static_cast<int>(gen() % 5);
            const int w = 3 + static_cast<int>(gen() % 5);
            ++labels;
            for (int r = r0; r < r0 + h; ++r) {
                for (int c = c0; c < c0 + w; ++c) {
                    map.Data(r, c) = labels;
                }
            }
        }
        Fit(start, map, labels);
    }
};

}  // namespace

TEST(mcmcDiffusion, ARunMovesEveryNodeAsThePlainForcesDo)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    int with_holes = 0;
    int border_nodes = 0;
    int faults = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        RandomCoffeeLayer fast(full, seed);
        RandomCoffeeLayer plain(full, seed);
        // Early steps take long strides, late ones short.
        const std::int32_t iteration = seed % 2 == 0 ? 0 : 3000;
        fast.layer.iteration = plain.layer.iteration = iteration;
        mcmcLayerRegion& a = *fast.layer.partition;
        mcmcLayerRegion& b = *plain.layer.partition;
        std::vector<int> drawn;
        for (int id = a.FirstRegion(); id >= 0; id = a.NextRegion()) {
            with_holes += a.Region(id)->num_holes > 0 ? 1 : 0;
            if (drawn.size() < 3 && id % 2 == static_cast<int>(seed % 2)) {
                drawn.push_back(id);
            }
        }
        LinkList<int> list = tessel::test::RegionList(drawn);
        mcmcDiffusion worker;
        worker.Bind(&fast.layer, &fast.features.color_raster, nullptr);
        // A broken boundary ends both early, at the same node.
        std::string fast_fault = "none";
        std::string plain_fault = "none";
        try {
            worker.Run(list);
        } catch (const XPT_OutOfBound& e) {
            fast_fault = e.Message();
        }
        try {
            PlainDiffusion(plain.layer, plain.features.color_raster).Run(drawn);
        } catch (const XPT_OutOfBound& e) {
            plain_fault = e.Message();
        }
        EXPECT_EQ(fast_fault, plain_fault) << "seed " << seed;
        faults += fast_fault != "none" ? 1 : 0;

        ASSERT_EQ(a.node_capacity, b.node_capacity);
        for (int n = 0; n < a.node_capacity; ++n) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(a.Node(n)->row),
                      std::bit_cast<std::uint64_t>(b.Node(n)->row))
                << "seed " << seed << " node " << n;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(a.Node(n)->col),
                      std::bit_cast<std::uint64_t>(b.Node(n)->col))
                << "seed " << seed << " node " << n;
        }
        for (int v = 0; v < a.vertex_capacity; ++v) {
            ASSERT_EQ(a.Vertex(v)->row, b.Vertex(v)->row) << "seed " << seed << " vertex " << v;
            ASSERT_EQ(a.Vertex(v)->col, b.Vertex(v)->col) << "seed " << seed << " vertex " << v;
            // The cursor is stored with the vertex: it ends where the walks of its list leave it.
            ASSERT_EQ(a.Vertex(v)->segment_cursor, b.Vertex(v)->segment_cursor)
                << "seed " << seed << " vertex " << v;
        }
        for (int id = a.FirstRegion(); id >= 0; id = a.NextRegion()) {
            mcmcRegion& ra = *a.Region(id);
            mcmcRegion& rb = *b.Region(id);
            ASSERT_EQ(ra.CachedRecordCount(), rb.CachedRecordCount()) << "seed " << seed;
            for (int i = 0; i < ra.CachedRecordCount(); ++i) {
                Point2D ga;
                Point2D ha;
                Point2D gb;
                Point2D hb;
                const Point2D pa = ra.PointsAt(i, &ga, &ha);
                const Point2D pb = rb.PointsAt(i, &gb, &hb);
                EXPECT_TRUE(pa.x == pb.x && pa.y == pb.y && ga.x == gb.x && ga.y == gb.y &&
                            ha.x == hb.x && ha.y == hb.y)
                    << "seed " << seed << " region " << id << " record " << i;
                if (ra.VertexAt(i) < 0 && a.Segment(ra.SegmentAt(i))->OtherRegion(id) < 0) {
                    ++border_nodes;
                }
            }
        }
    }
    // The cases reach holes and the image border.
    EXPECT_GT(with_holes, 3);
    EXPECT_GT(border_nodes, 100);
    EXPECT_LT(faults, 4);
}

// The passes smooth again only the segments that may have changed since they were found
// smooth: every record of the partition, the node pool's free list, cursors and high-water
// marks included, must end as smoothing every segment each time leaves it.
TEST(mcmcDiffusion, ARunLeavesEveryRecordAsSmoothingEverySegmentDoes)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_records");
    int passed_over = 0;
    int compared = 0;
    for (unsigned seed = 21; seed <= 28; ++seed) {
        RandomCoffeeLayer fast(full, seed);
        RandomCoffeeLayer plain(full, seed);
        fast.layer.iteration = plain.layer.iteration = seed % 2 == 0 ? 0 : 3000;
        mcmcLayerRegion& a = *fast.layer.partition;
        std::vector<int> drawn;
        for (int id = a.FirstRegion(); id >= 0 && drawn.size() < 2; id = a.NextRegion()) {
            if (id % 3 == static_cast<int>(seed % 3)) {
                drawn.push_back(id);
            }
        }
        LinkList<int> list = tessel::test::RegionList(drawn);
        mcmcDiffusion worker;
        worker.Bind(&fast.layer, &fast.features.color_raster, nullptr);
        std::string fast_fault = "none";
        std::string plain_fault = "none";
        try {
            worker.Run(list);
        } catch (const XPT_OutOfBound& e) {
            fast_fault = e.Message();
        }
        try {
            PlainDiffusion(plain.layer, plain.features.color_raster).Run(drawn);
        } catch (const XPT_OutOfBound& e) {
            plain_fault = e.Message();
        }
        EXPECT_EQ(fast_fault, plain_fault) << "seed " << seed;
        // A broken boundary stops the plain passes elsewhere in their own region walk.
        if (fast_fault != "none") {
            continue;
        }
        ++compared;
        EXPECT_TRUE(tessel::test::PartitionBytes(a, folder) ==
                    tessel::test::PartitionBytes(*plain.layer.partition, folder))
            << "seed " << seed;
        passed_over += worker.SmoothingsPassedOver();
    }
    EXPECT_GE(compared, 6);
    // The later passes move two regions only: many segments are found smooth and left so.
    EXPECT_GT(passed_over, 50);
}

TEST(mcmcDiffusion, AWorkerRunAgainOnOtherModelsForgetsTheEnergiesItKept)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    // Two runs of one worker with a refit between them: the nodes stay on mostly the same
    // pixels, the models do not, and the second run must read the new models only.
    RandomCoffeeLayer fast(full, 4);
    RandomCoffeeLayer plain(full, 4);
    std::vector<int> drawn;
    for (int id = fast.layer.partition->FirstRegion(); id >= 0 && drawn.size() < 3;
         id = fast.layer.partition->NextRegion()) {
        drawn.push_back(id);
    }
    LinkList<int> list = tessel::test::RegionList(drawn);
    mcmcDiffusion worker;
    worker.Bind(&fast.layer, &fast.features.color_raster, nullptr);
    std::string fast_fault = "none";
    std::string plain_fault = "none";
    try {
        worker.Run(list);
        fast.selector.RefitAllModels(nullptr);
        worker.Run(list);
    } catch (const XPT_OutOfBound& e) {
        fast_fault = e.Message();
    }
    try {
        PlainDiffusion(plain.layer, plain.features.color_raster).Run(drawn);
        plain.selector.RefitAllModels(nullptr);
        PlainDiffusion(plain.layer, plain.features.color_raster).Run(drawn);
    } catch (const XPT_OutOfBound& e) {
        plain_fault = e.Message();
    }
    EXPECT_EQ(fast_fault, plain_fault);
    mcmcLayerRegion& a = *fast.layer.partition;
    mcmcLayerRegion& b = *plain.layer.partition;
    ASSERT_EQ(a.node_capacity, b.node_capacity);
    for (int n = 0; n < a.node_capacity; ++n) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a.Node(n)->row),
                  std::bit_cast<std::uint64_t>(b.Node(n)->row))
            << "node " << n;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a.Node(n)->col),
                  std::bit_cast<std::uint64_t>(b.Node(n)->col))
            << "node " << n;
    }
}

namespace {

using tessel::testing::AddSegment;
using tessel::testing::AddVertex;
using tessel::testing::Corner;
using tessel::testing::FixtureVertex;

// One open chain from (20, 5) through the corners in a 40 x 40 partition with no region in
// use, so that the passes move no node and only the smoothings edit the chain. `cut` ends the
// walk at that inner corner, its next link lost, before the last node.
int AddLoneChain(mcmcLayerRegion& p, const std::vector<Corner>& inner, Corner end, int cut)
{
    p.rows = p.cols = 40;
    const FixtureVertex a = AddVertex(p, 20, 5);
    const FixtureVertex b = AddVertex(p, end.first, end.second);
    const int s = AddSegment(p, a, b, inner, 1, 2);
    mcmcContourSegment& chain = *p.Segment(s);
    p.Node(a.node)->next = chain.second_node;
    p.Node(b.node)->prev = chain.second_last_node;
    if (cut >= 0) {
        int n = chain.second_node;
        for (int k = 0; k < cut; ++k) {
            n = p.Node(n)->next;
        }
        p.Node(n)->next = -1;
    }
    return s;
}

}  // namespace

// A smoothing that edits a chain may leave it unsmooth: the renewals after it must smooth it
// again, and only those after a smoothing that found it smooth may pass it over. A chain whose
// walk stops short of its last node is never passed over: the split reads that node too.
TEST(mcmcDiffusion, ARunPassesOverOnlyTheSmoothingsAfterOneThatFoundTheChainSmooth)
{
    struct Case {
        const char* name;
        std::vector<Corner> inner;
        Corner end;
        int cut;
        // Of the four renewals, those the plain smoothing edits at, and those passed over.
        std::vector<bool> edits;
        int passed_over;
    };
    const std::vector<Case> cases = {
        {"smooth after three smoothings",
         {{21.572831059986797, 6.9686787420492795},
          {20.249799234229052, 8.8983231190018852},
          {19.512098705654644, 9.1693339828500893},
          {21.963886153387314, 11.184376204957942},
          {23.629346595637855, 11.021499137336903},
          {21.288018173956264, 10.488716064911493}},
         {22.288018173956264, 11.988716064911493},
         -1,
         {true, true, true, false},
         0},
        {"smooth after two smoothings",
         {{21.346442027411136, 7.7031201470712203},
          {16.952821630791547, 7.6727648462638776},
          {14.694739043122976, 6.8177078614415114}},
         {15.694739043122976, 8.3177078614415123},
         -1,
         {true, true, false, false},
         1},
        {"smooth after one smoothing", {}, {20, 30}, -1, {true, false, false, false}, 2},
        {"smooth from the start",
         {{20, 7.5}, {20, 10}, {20, 12.5}},
         {20, 15},
         -1,
         {false, false, false, false},
         3},
        {"walk cut short of the last node",
         {{20, 7.5}, {20, 10}, {20, 12.5}},
         {20, 15},
         1,
         {false, false, false, false},
         0},
    };
    tessel::test::ScratchFolder folder("diffusion_lone_chain");
    for (const Case& c : cases) {
        mcmcLayerSeg worked;
        mcmcLayerSeg plain;
        AddLoneChain(*worked.partition, c.inner, c.end, c.cut);
        const int s = AddLoneChain(*plain.partition, c.inner, c.end, c.cut);
        std::vector<bool> edits;
        for (int renewal = 0; renewal < 4; ++renewal) {
            edits.push_back(plain.partition->Segment(s)->Smooth());
        }
        ASSERT_EQ(edits, c.edits) << c.name;
        mcmcDiffusion worker;
        worker.Bind(&worked, nullptr, nullptr);
        LinkList<int> none;
        worker.Run(none);
        EXPECT_EQ(worker.SmoothingsPassedOver(), c.passed_over) << c.name;
        EXPECT_TRUE(tessel::test::PartitionBytes(*worked.partition, folder) ==
                    tessel::test::PartitionBytes(*plain.partition, folder))
            << c.name;
    }
}

namespace {

/// Everything the passes leave behind: the partition's file image (pool records, cursors and
/// models), node and vertex positions by their bits, the cursors of the vertices, segments and
/// region caches, every cached record with its points by their bits, and the fault they ended
/// on.
struct PassesEnd {
    std::vector<std::uint8_t> records;
    std::vector<std::uint64_t> positions;
    std::vector<std::int64_t> cursors;
    std::vector<std::uint64_t> caches;
    std::string fault = "none";
    bool operator==(const PassesEnd&) const = default;
};

/// With `kept`, the run is that worker's (bound here), as it stands after its runs before.
PassesEnd RunPasses(int threads, mcmcLayerSeg& layer, ColorRaster<unsigned char>& image,
                    const std::vector<int>& drawn, mcmcDiffusion* kept = nullptr)
{
    const tessel::test::PoolThreads pool(threads);
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    mcmcDiffusion fresh;
    mcmcDiffusion& worker = kept != nullptr ? *kept : fresh;
    worker.Bind(&layer, &image, nullptr);
    LinkList<int> list = tessel::test::RegionList(drawn);
    PassesEnd end;
    try {
        worker.Run(list);
    } catch (const XPT_OutOfBound& e) {
        end.fault = e.Message();
    }
    mcmcLayerRegion& p = *layer.partition;
    const tessel::test::ScratchFolder folder;
    end.records = tessel::test::PartitionBytes(p, folder);
    auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (int n = 0; n < p.node_capacity; ++n) {
        end.positions.push_back(bits(p.Node(n)->row));
        end.positions.push_back(bits(p.Node(n)->col));
    }
    for (int v = 0; v < p.vertex_capacity; ++v) {
        end.positions.push_back(bits(p.Vertex(v)->row));
        end.positions.push_back(bits(p.Vertex(v)->col));
        end.cursors.push_back(p.Vertex(v)->segment_cursor);
    }
    for (int s = 0; s < p.segment_capacity; ++s) {
        end.cursors.push_back(p.Segment(s)->node_cursor);
    }
    end.cursors.push_back(p.region_cursor);
    end.cursors.push_back(p.segment_cursor);
    end.cursors.push_back(p.vertex_cursor);
    for (int id = 0; id < p.region_capacity; ++id) {
        mcmcRegion& r = *p.Region(id);
        end.cursors.push_back(r.cache_cursor);
        for (int i = 0; i < r.CachedRecordCount(); ++i) {
            Point2D g;
            Point2D h;
            const Point2D q = r.PointsAt(i, &g, &h);
            for (const double x : {q.x, q.y, g.x, g.y, h.x, h.y}) {
                end.caches.push_back(bits(x));
            }
            end.caches.push_back(static_cast<std::uint64_t>(r.NodeAt(i)));
        }
    }
    return end;
}

}  // namespace

// Regions that share no node diffuse at once; each ends as diffusing the regions one after
// another leaves it, whatever the number of threads, faults mid-pass included.
TEST(mcmcDiffusion, PassesOnSeveralThreadsEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    int faults = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        PassesEnd one;
        for (const int threads : {1, 2, 4, 8}) {
            RandomCoffeeLayer world(full, seed);
            world.layer.iteration = seed % 2 == 0 ? 0 : 3000;
            std::vector<int> drawn;
            mcmcLayerRegion& p = *world.layer.partition;
            for (int id = p.FirstRegion(); id >= 0 && drawn.size() < 4; id = p.NextRegion()) {
                if (id % 3 == static_cast<int>(seed % 3)) {
                    drawn.push_back(id);
                }
            }
            const PassesEnd end =
                RunPasses(threads, world.layer, world.features.color_raster, drawn);
            if (threads == 1) {
                one = end;
                faults += end.fault != "none" ? 1 : 0;
            } else {
                EXPECT_EQ(end.fault, one.fault) << "seed " << seed << ", " << threads;
                EXPECT_TRUE(end == one) << "seed " << seed << ", " << threads << " threads";
            }
        }
    }
    EXPECT_GT(faults, 0);
}

// The 300 blocks of the benchmarks' partition of the whole photograph.
TEST(mcmcDiffusion, PassesOverThreeHundredBlocksOnFourThreadsEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    PassesEnd one;
    for (const int threads : {1, 4}) {
        SeedRandom(7);  // the cluster space draws too
        tessel::test::CoffeeBlocks world(full, full.rows, full.cols, 15, 20, {});
        ASSERT_EQ(world.layer.partition->num_regions, 300);
        const PassesEnd end =
            RunPasses(threads, world.layer, world.features.color_raster, {17, 140, 141, 299});
        EXPECT_EQ(end.fault, "none");
        if (threads == 1) {
            one = end;
        } else {
            EXPECT_TRUE(end == one);
        }
    }
}

// A junction's plan reads the regions of its vertex's segments by a cursor walk of the list,
// which stops at the first negative id there and leaves the cursor on it; the passes planned
// on several threads stop, and leave it, alike.
TEST(mcmcDiffusion, PassesOverAVertexListWithANegativeIdEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    struct Case {
        const char* name;
        int at;  // where the negative id goes into the list of the first four-way vertex
        // With every region drawn, the last passes' plans too are made over many regions.
        bool every;
    };
    const std::vector<Case> cases = {{"ahead of every segment", 0, false},
                                     {"between two segments", 1, false},
                                     {"after every segment", 4, false},
                                     {"ahead of every segment, every region drawn", 0, true},
                                     {"between two segments, every region drawn", 1, true},
                                     {"after every segment, every region drawn", 4, true}};
    for (const Case& c : cases) {
        PassesEnd one;
        for (const int threads : {1, 4}) {
            SeedRandom(7);  // the cluster space draws too
            // 96 blocks meet at enough junctions for their plans to be made on the pool.
            tessel::test::CoffeeBlocks world(full, 128, 192, 8, 12, {});
            mcmcLayerRegion& p = *world.layer.partition;
            int vertex = 0;
            while (vertex < p.vertex_capacity && p.Vertex(vertex)->segment_count != 4) {
                ++vertex;
            }
            ASSERT_LT(vertex, p.vertex_capacity) << c.name;
            mcmcVertex& v = *p.Vertex(vertex);
            std::vector<int> drawn;
            for (int k = 0; k < v.segment_count; ++k) {
                const mcmcContourSegment& s =
                    *p.Segment(v.contour_segment[static_cast<std::size_t>(k)]);
                for (const int side : {s.left, s.right}) {
                    if (std::find(drawn.begin(), drawn.end(), side) == drawn.end()) {
                        drawn.push_back(side);
                    }
                }
            }
            for (int id = 0; c.every && id < p.region_capacity; ++id) {
                const mcmcRegion* r = p.Region(id);
                if (r != nullptr && r->Valid() &&
                    std::find(drawn.begin(), drawn.end(), id) == drawn.end()) {
                    drawn.push_back(id);
                }
            }
            // The boundary walks pass over an id with no segment, so only the plans see it.
            v.contour_segment.resize(static_cast<std::size_t>(v.segment_count));
            v.contour_segment.insert(v.contour_segment.begin() + c.at, -1);
            v.segment_count = static_cast<std::int32_t>(v.contour_segment.size());
            v.segment_capacity = v.segment_count;
            const PassesEnd end =
                RunPasses(threads, world.layer, world.features.color_raster, drawn);
            EXPECT_EQ(end.fault, "none") << c.name;
            if (threads == 1) {
                EXPECT_EQ(v.segment_cursor, c.at) << c.name;
                one = end;
            } else {
                EXPECT_TRUE(end == one) << c.name;
            }
        }
    }
}

// Each thread takes the same records from pass to pass by a number of its own; a pool resized
// between runs of one worker puts other threads on other shares, and the runs still end as on
// one thread.
TEST(mcmcDiffusion, PassesOverThreeHundredBlocksEndAsOnOneWhenThePoolIsResizedBetweenRuns)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    SeedRandom(7);  // the cluster space draws too
    tessel::test::CoffeeBlocks one(full, full.rows, full.cols, 15, 20, {});
    SeedRandom(7);
    tessel::test::CoffeeBlocks resized(full, full.rows, full.cols, 15, 20, {});
    struct Run {
        int threads;
        std::vector<int> drawn;
    };
    const std::vector<Run> runs = {
        {2, {17, 140, 141, 299}}, {3, {0, 1, 20, 21}}, {8, {150, 151, 170}}};
    mcmcDiffusion worker_one;
    mcmcDiffusion worker_resized;
    for (const Run& run : runs) {
        const PassesEnd a =
            RunPasses(1, one.layer, one.features.color_raster, run.drawn, &worker_one);
        const PassesEnd b = RunPasses(run.threads, resized.layer, resized.features.color_raster,
                                      run.drawn, &worker_resized);
        EXPECT_EQ(a.fault, "none");
        EXPECT_TRUE(a == b) << run.threads << " threads";
    }
}

// Two holes that touch inside a block make its diffusion throw at the first pass: the blocks
// before it in the list have diffused and committed, those after it have not, whichever ran
// first on the threads.
TEST(mcmcDiffusion, AFaultMidPassOnSeveralThreadsEndsAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    const std::vector<tessel::test::CoffeeBlocks::Patch> holes = {{26, 38, 5, 4}, {26, 42, 5, 4}};
    PassesEnd one;
    for (const int threads : {1, 2, 4}) {
        SeedRandom(7);  // the cluster space draws too
        tessel::test::CoffeeBlocks world(full, 64, 96, 4, 6, holes);
        const PassesEnd end = RunPasses(threads, world.layer, world.features.color_raster, {1, 2});
        if (threads == 1) {
            ASSERT_EQ(end.fault, "Out of nodes");
            one = end;
        } else {
            EXPECT_EQ(end.fault, one.fault);
            EXPECT_TRUE(end == one) << threads << " threads";
        }
    }
}

namespace {

/// A crop of coffee.bmp painted from a picture of letters, each letter a label of its own and
/// each character a square of `scale` pixels; colour models fitted from seed 2000.
struct PaintedCoffee : tessel::test::ColourLayer {
    PaintedCoffee(const ColorRaster<unsigned char>& full, const std::vector<std::string>& picture,
                  int scale)
    {
        tessel::DiscardingTextSink sink;
        tessel::ScopedTextSink quiet(&sink);
        const int rows = static_cast<int>(picture.size()) * scale;
        const int cols = static_cast<int>(picture.front().size()) * scale;
        ColorRaster<unsigned char> image;
        tessel::test::CropPhotograph(full, 40, 60, rows, cols, image);
        features.Build(image, true);
        Matrix<int> start(rows, cols);
        Matrix<int> map(rows, cols);
        int labels = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                start.Data(r, c) = std::min(image.L.Data(r, c) / 12, 8);
                map.Data(r, c) = 1 +
                                 picture[static_cast<std::size_t>(r / scale)]
                                        [static_cast<std::size_t>(c / scale)] -
                                 'A';
                labels = std::max(labels, map.Data(r, c));
            }
        }
        SeedRandom(7);  // the cluster space draws too
        Fit(start, map, labels);
        layer.iteration = 1000;
    }
};

bool SomeCacheHoldsANodeTwice(mcmcLayerRegion& p)
{
    for (int id = 0; id < p.region_capacity; ++id) {
        mcmcRegion& r = *p.Region(id);
        std::vector<int> nodes;
        for (int i = 0; i < r.CachedRecordCount(); ++i) {
            nodes.push_back(r.NodeAt(i));
        }
        std::sort(nodes.begin(), nodes.end());
        if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
            return true;
        }
    }
    return false;
}

/// A diffusion move over coffee.bmp cut into blocks, its partition's energy counted; the caller
/// seeds the generator first.
struct BlocksMove {
    BlocksMove(const ColorRaster<unsigned char>& full, int rows, int cols, int grid_rows,
               int grid_cols)
        : w(full, rows, cols, grid_rows, grid_cols)
    {
        w.layer.partition->ComputeEnergy(true);
        diffusion.Bind(&w.layer, &w.features.color_raster, &w.space);
    }

    tessel::test::CoffeeBlocks w;
    mcmcDiffusion diffusion;
    std::int32_t step = 0;
    mcmcMoveDiffusion move{&w.layer, nullptr,    nullptr,     &w.features, nullptr,
                           nullptr,  &diffusion, &w.selector, &step};
};

/// The move commits the diffusion of the drawn regions, as after its proposal was accepted.
void CommitDrawn(mcmcMoveDiffusion& move, const std::vector<int>& ids)
{
    move.regions.Clear();
    for (const int id : ids) {
        move.regions.Append(id);
    }
    move.proposed = true;
    move.accepted = true;
    move.Commit();
}

}  // namespace

// Records of one pass diffuse at once when they read only what earlier ones wrote: rings of
// regions inside one another (each ring's records gathered by the ring outside it too), strips
// one character wide between two junctions each (a cache there holds a node twice), blocks
// meeting at a corner, and a drawn list that names a region twice all end as region by region.
TEST(mcmcDiffusion, PassesOverPaintedRegionsOnSeveralThreadsEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    struct Case {
        const char* name;
        std::vector<std::string> picture;
        int scale;
        std::vector<int> drawn;
        bool node_twice;
    };
    const std::vector<Case> cases = {
        {"rings inside rings",
         {"AAAAAAAA", "ABBBBBBA", "ABCCCCBA", "ABCDDCBA", "ABCCCCBA", "ABBBBBBA", "AAAAAAAA"},
         4,
         {1, 2, 3},
         false},
        {"strips between junctions",
         {"AAAAAAAAAAAA", "ABCDEFGHIJKA", "ABCDEFGHIJKA", "ALLLLLLLLLLA", "AAAAAAAAAAAA"},
         2,
         {2, 4, 6, 11},
         true},
        {"blocks meeting at a corner",
         {"ABBAAAAA", "ABBAAAAA", "ABBAAAAA", "AAAACCAA", "AAAACCAA", "AAAAAAAA"},
         4,
         {0, 1, 2},
         false},
        {"a region drawn twice", {"AABB", "AABB", "CCDD", "CCDD"}, 6, {1, 2, 1}, false},
    };
    for (const Case& c : cases) {
        PassesEnd one;
        for (const int threads : {1, 2, 3, 4}) {
            PaintedCoffee world(full, c.picture, c.scale);
            const PassesEnd end =
                RunPasses(threads, world.layer, world.features.color_raster, c.drawn);
            if (threads == 1) {
                one = end;
                EXPECT_EQ(SomeCacheHoldsANodeTwice(*world.layer.partition), c.node_twice) << c.name;
            } else {
                EXPECT_EQ(end.fault, one.fault) << c.name << ", " << threads << " threads";
                EXPECT_TRUE(end == one) << c.name << ", " << threads << " threads";
            }
        }
    }
}

// The move's commit, whose rebuild leaves the energy to the sum after the refit, ends as the
// rebuild with its own energy sum, the refit and the sum again: every record with its model,
// the walks, the boundary costs and areas, the totals, the label maps and the next draw, on
// every thread count, for a few regions and for many.
TEST(mcmcMoveDiffusion, TheCommitEndsAsARebuildWithItsOwnEnergyBeforeTheRefit)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_commit");
    struct End {
        std::vector<std::uint8_t> records;
        std::vector<int> walks;
        std::vector<std::uint64_t> totals;
        std::vector<int> maps;
        tessel::test::PartitionImage image;
        int next_draw = 0;
        bool operator==(const End&) const = default;
    };
    const auto end_of = [&](tessel::test::CoffeeBlocks& w, const Raster<int>& map) {
        mcmcLayerRegion& p = *w.layer.partition;
        End end;
        end.records = tessel::test::PartitionBytes(p, folder);
        end.walks = tessel::test::WalkCursors(p);
        end.totals = {std::bit_cast<std::uint64_t>(p.TotalEnergy()),
                      std::bit_cast<std::uint64_t>(p.TotalLikelihood())};
        end.maps.assign(map.data, map.data + static_cast<std::size_t>(map.rows) * map.cols);
        end.image = tessel::test::TakeImage(w.layer);
        end.next_draw = RandomInt();
        return end;
    };
    const std::vector<std::vector<int>> drawn = {{21, 22, 42, 150, 199, 260},
                                                 {3, 4, 5, 40, 41, 77, 120, 121, 180, 233, 290}};
    for (const std::vector<int>& ids : drawn) {
        // Before: the rebuild with its own energy sum.
        End before;
        {
            SeedRandom(7);
            tessel::test::CoffeeBlocks w(full, full.rows, full.cols, 15, 20);
            mcmcLayerRegion& p = *w.layer.partition;
            p.ComputeEnergy(true);
            mcmcDiffusion diffusion;
            diffusion.Bind(&w.layer, &w.features.color_raster, &w.space);
            tessel::test::PoolThreads one(1);
            LinkList<int> list = tessel::test::RegionList(ids);
            diffusion.Run(list);
            Raster<int> work;
            p.Regenerate(work);
            w.selector.RefitAllModels(nullptr);
            p.ComputeEnergy(true);
            before = end_of(w, work);
            EXPECT_GT(p.num_regions, 250);
        }
        for (const int threads : {1, 2, 4, 8}) {
            SeedRandom(7);
            BlocksMove blocks(full, full.rows, full.cols, 15, 20);
            tessel::test::CoffeeBlocks& w = blocks.w;
            mcmcMoveDiffusion& move = blocks.move;
            tessel::test::PoolThreads pool(threads);
            CommitDrawn(move, ids);
            const End after = end_of(w, move.label_raster);
            EXPECT_TRUE(after.records == before.records) << threads << " threads";
            EXPECT_TRUE(after.walks == before.walks) << threads << " threads";
            EXPECT_TRUE(after.totals == before.totals) << threads << " threads";
            EXPECT_TRUE(after.maps == before.maps) << threads << " threads";
            EXPECT_TRUE(after.image == before.image) << threads << " threads";
            EXPECT_EQ(after.next_draw, before.next_draw) << threads << " threads";
        }
    }
}

// Commits one after another on one move, each on regions drawn anew, end as rebuilds in place
// through one map kept from rebuild to rebuild, each followed by the refit and the energy sum:
// after each, the proposal raster holds that rebuild's labels, read by row as by element, with
// the records, totals and next draw, on every thread count.
TEST(mcmcMoveDiffusion, CommitsInTurnEndAsRebuildsThroughOneKeptMap)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_commits");
    struct End {
        std::vector<std::uint8_t> records;
        std::vector<std::uint64_t> totals;
        std::vector<int> by_element;
        std::vector<int> by_row;
        int next_draw = 0;
        bool operator==(const End&) const = default;
    };
    const auto end_of = [&](tessel::test::CoffeeBlocks& w, const Raster<int>& map) {
        mcmcLayerRegion& p = *w.layer.partition;
        End end;
        end.records = tessel::test::PartitionBytes(p, folder);
        end.totals = {std::bit_cast<std::uint64_t>(p.TotalEnergy()),
                      std::bit_cast<std::uint64_t>(p.TotalLikelihood())};
        end.by_element.assign(map.data, map.data + static_cast<std::size_t>(map.rows) * map.cols);
        for (int r = 0; r < map.rows; ++r) {
            end.by_row.insert(end.by_row.end(), map[r], map[r] + map.cols);
        }
        end.next_draw = RandomInt();
        return end;
    };
    // 48 blocks, enough for the fills planned on the pool; each commit draws other regions.
    const std::vector<std::vector<int>> drawn = {{3, 8, 20, 31}, {5, 12, 30, 40, 44}, {1, 26}};
    std::vector<End> before;
    {
        SeedRandom(11);
        tessel::test::CoffeeBlocks w(full, 120, 160, 6, 8);
        mcmcLayerRegion& p = *w.layer.partition;
        p.ComputeEnergy(true);
        mcmcDiffusion diffusion;
        diffusion.Bind(&w.layer, &w.features.color_raster, &w.space);
        tessel::test::PoolThreads one(1);
        Raster<int> work;
        for (const std::vector<int>& ids : drawn) {
            LinkList<int> list = tessel::test::RegionList(ids);
            diffusion.Run(list);
            p.Regenerate(work, false);
            w.selector.RefitAllModels(nullptr);
            p.ComputeEnergy(true);
            before.push_back(end_of(w, work));
        }
        EXPECT_GT(p.num_regions, 16);
    }
    for (const int threads : {1, 2, 4, 8}) {
        SeedRandom(11);
        BlocksMove blocks(full, 120, 160, 6, 8);
        tessel::test::CoffeeBlocks& w = blocks.w;
        mcmcMoveDiffusion& move = blocks.move;
        tessel::test::PoolThreads pool(threads);
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            CommitDrawn(move, drawn[k]);
            const End after = end_of(w, move.label_raster);
            EXPECT_TRUE(after.records == before[k].records) << threads << " threads, " << k;
            EXPECT_TRUE(after.totals == before[k].totals) << threads << " threads, " << k;
            EXPECT_TRUE(after.by_element == before[k].by_element) << threads << " threads, " << k;
            EXPECT_TRUE(after.by_row == before[k].by_row) << threads << " threads, " << k;
            EXPECT_EQ(after.next_draw, before[k].next_draw) << threads << " threads, " << k;
        }
    }
}

// A commit on a partition left without regions rebuilds nothing: the proposal raster keeps the
// labels of the rebuild before, whatever the commits before it handed over.
TEST(mcmcMoveDiffusion, ACommitThatRebuildsNothingLeavesTheLastLabels)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    for (const int threads : {1, 2}) {
        SeedRandom(11);
        BlocksMove blocks(full, 120, 160, 6, 8);
        tessel::test::CoffeeBlocks& w = blocks.w;
        mcmcMoveDiffusion& move = blocks.move;
        tessel::test::PoolThreads pool(threads);
        // Two rebuilds, so that the map the move keeps has held labels other than the last.
        for (const std::vector<int>& ids : {std::vector<int>{3, 8, 20}, std::vector<int>{5, 12}}) {
            CommitDrawn(move, ids);
        }
        const std::vector<int> last(move.label_raster.data,
                                    move.label_raster.data +
                                        static_cast<std::size_t>(move.label_raster.rows) *
                                            move.label_raster.cols);
        w.layer.partition->ResetPools();
        ASSERT_EQ(w.layer.partition->num_regions, 0);
        move.worker = nullptr;
        move.Commit();
        const std::vector<int> after(move.label_raster.data,
                                     move.label_raster.data +
                                         static_cast<std::size_t>(move.label_raster.rows) *
                                             move.label_raster.cols);
        EXPECT_TRUE(after == last) << threads << " threads";
    }
}

// Over many drawn regions the junction plans are made on the pool and taken in list order; the
// plans of junctions on the drawn list's edge take sides of regions not drawn, whose kept
// energies may still wait to be sized. The passes end as region by region.
TEST(mcmcDiffusion, PassesOverManyDrawnRegionsEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    struct Case {
        const char* name;
        std::vector<int> drawn;
    };
    std::vector<int> rows;  // two rows of the 15 x 20 blocks, and a column
    std::vector<int> column;
    for (int id = 40; id < 80; ++id) {
        rows.push_back(id);
    }
    for (int id = 7; id < 300; id += 20) {
        column.push_back(id);
    }
    column.push_back(8);
    const std::vector<Case> cases = {{"two rows", rows}, {"a column and one more", column}};
    for (const Case& c : cases) {
        PassesEnd one;
        for (const int threads : {1, 2, 4, 8}) {
            SeedRandom(7);  // the cluster space draws too
            tessel::test::CoffeeBlocks world(full, full.rows, full.cols, 15, 20, {});
            const PassesEnd end =
                RunPasses(threads, world.layer, world.features.color_raster, c.drawn);
            EXPECT_EQ(end.fault, "none") << c.name;
            if (threads == 1) {
                one = end;
            } else {
                EXPECT_TRUE(end == one) << c.name << ", " << threads << " threads";
            }
        }
    }
}

// A contour gathered again and again, as a hole of regions drawn more than once and as a
// region of its own, writes points of its own at each gathering, beside those of the other
// contours of its gathering region; the last gathering's go into its records. Over a few
// drawn regions and over enough of them that their junction plans are made on the pool.
TEST(mcmcDiffusion, PassesOverContoursGatheredOverAndOverEndAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    struct Case {
        const char* name;
        std::vector<std::string> picture;
        std::vector<int> drawn;
    };
    const std::vector<std::string> rings = {"AAAAAAAA", "ABBBBBBA", "ABCCCCBA", "ABCDDCBA",
                                            "ABCCCCBA", "ABBBBBBA", "AAAAAAAA"};
    const std::vector<std::string> islands = {"AAAAAAAAA", "ABBAAACCA", "ABBAAACCA", "AAAAAAAAA",
                                              "AADDAAAAA", "AADDAAAAA", "AAAAAAAAA"};
    std::vector<int> many;  // regions 1 to 4 (A to D), then again
    for (int k = 0; k < 18; ++k) {
        many.push_back(1 + k % 4);
    }
    const std::vector<Case> cases = {
        {"a ring drawn twice around its drawn hole", rings, {2, 3, 2}},
        {"the rings drawn over and over", rings, many},
        {"a region with three holes drawn twice", islands, {1, 3, 1, 4}},
        {"islands drawn over and over", islands, many},
    };
    for (const Case& c : cases) {
        PassesEnd one;
        for (const int threads : {1, 2, 4, 8}) {
            PaintedCoffee world(full, c.picture, 4);
            const PassesEnd end =
                RunPasses(threads, world.layer, world.features.color_raster, c.drawn);
            if (threads == 1) {
                one = end;
                EXPECT_EQ(end.fault, "none") << c.name;
                EXPECT_EQ(world.layer.partition->Region(1)->num_holes, c.picture == rings ? 1 : 3)
                    << c.name;
            } else {
                EXPECT_TRUE(end == one) << c.name << ", " << threads << " threads";
            }
        }
    }
}
