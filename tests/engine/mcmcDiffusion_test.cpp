#include "engine/mcmcDiffusion.h"
#include "engine/mcmcEngineHost.h"
#include "engine/mcmcMoveDiffusion.h"
#include "tests/engine/EngineFixtures.h"

#include <cmath>
#include <gtest/gtest.h>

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
