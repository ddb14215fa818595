#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"
#include "tests/partition/LabelMaps.h"
#include "tests/partition/StubModel.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using tessel::testing::AddIslandBoundary;
using tessel::testing::AddSegment;
using tessel::testing::AddVertex;
using tessel::testing::BuildGrid;
using tessel::testing::FixtureVertex;
using tessel::testing::StubModelServices;

namespace {

std::vector<int> BoundaryNodes(mcmcRegion& r)
{
    std::vector<int> nodes;
    for (int n = r.FirstBoundaryNode(); n != -1; n = r.NextBoundaryNode()) {
        nodes.push_back(n);
    }
    return nodes;
}

}  // namespace

TEST(mcmcRegion, ListsIgnoreBadIdsAndGrowByDoubling)
{
    mcmcLayerRegion p;
    p.NewRegion();
    mcmcRegion& r = *p.Region(1);
    r.AddSibling(700);
    r.AddSibling(1);
    r.AddSibling(-2);
    r.AddSibling(5);
    r.AddSibling(5);
    EXPECT_EQ(r.num_siblings, 1);
    EXPECT_FALSE(r.AddNeighbour(700));
    EXPECT_FALSE(r.AddNeighbour(1));
    EXPECT_TRUE(r.AddNeighbour(0));
    EXPECT_FALSE(r.AddNeighbour(0));
    r.AddHole(1);
    EXPECT_FALSE(r.IsHole(1));
    for (int h = 10; h < 17; ++h) {
        r.AddHole(h);
    }
    EXPECT_EQ(r.num_holes, 7);
    EXPECT_EQ(r.holes_capacity, 12);
    EXPECT_TRUE(r.RemoveHole(10));
    EXPECT_FALSE(r.RemoveHole(10));
    std::vector<int> holes;
    for (int h = r.FirstHole(); h != -1; h = r.NextHole()) {
        holes.push_back(h);
    }
    EXPECT_EQ(holes, (std::vector<int>{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(r.NextHole(), -1);
    const Matrix<int> group = r.GroupIds();
    ASSERT_EQ(group.rows, 2);
    EXPECT_EQ(group[0][0], 1);
    EXPECT_EQ(group[1][0], 5);
    EXPECT_EQ(r.Size(), 4 * (6 + 1 + 1) + 21);
}

TEST(mcmcRegion, AFullNeighbourListDoublesEvenForARepeatedId)
{
    mcmcLayerRegion p;
    mcmcRegion& r = *p.Region(1);
    for (int n = 2; n <= 4; ++n) {
        EXPECT_TRUE(r.AddNeighbour(n));
    }
    EXPECT_EQ(r.neighbours_capacity, 3);
    // Rejected ids outside the pool or the own id leave the full list as it is.
    EXPECT_FALSE(r.AddNeighbour(700));
    EXPECT_FALSE(r.AddNeighbour(1));
    EXPECT_EQ(r.neighbours_capacity, 3);
    // A repeat is rejected only after the full list has grown.
    EXPECT_FALSE(r.AddNeighbour(3));
    EXPECT_EQ(r.neighbours_capacity, 6);
    EXPECT_EQ(r.num_neighbours, 3);
    EXPECT_FALSE(r.AddNeighbour(4));
    EXPECT_EQ(r.neighbours_capacity, 6);
}

TEST(mcmcRegion, ReplaceNeighbourOverwritesOrRemovesAndTellsTheNewNeighbour)
{
    mcmcLayerRegion p;
    for (int i = 0; i < 5; ++i) {
        p.NewRegion();
    }
    mcmcRegion& r = *p.Region(1);
    r.AddNeighbour(2);
    r.AddNeighbour(3);
    r.AddNeighbour(4);
    EXPECT_TRUE(r.ReplaceNeighbour(2, 5));
    EXPECT_EQ(r.neighbours[0], 5);
    EXPECT_TRUE(p.Region(5)->IsNeighbour(1));
    // The new id is listed already: the old one goes instead of a duplicate.
    EXPECT_TRUE(r.ReplaceNeighbour(3, 4));
    EXPECT_EQ(r.num_neighbours, 2);
    EXPECT_EQ(r.neighbours[0], 5);
    EXPECT_EQ(r.neighbours[1], 4);
    EXPECT_TRUE(r.ReplaceNeighbour(5, -1));
    EXPECT_EQ(r.num_neighbours, 1);
    EXPECT_FALSE(r.ReplaceNeighbour(3, 2));
    // Even a failed replacement makes the new region list this one.
    EXPECT_TRUE(p.Region(2)->IsNeighbour(1));

    // Redirecting: every neighbour of 1 now names 5 in its place.
    p.Region(4)->AddNeighbour(1);
    p.Region(4)->AddNeighbour(3);
    r.RedirectNeighbours(5);
    EXPECT_FALSE(p.Region(4)->IsNeighbour(1));
    EXPECT_TRUE(p.Region(4)->IsNeighbour(5));
    EXPECT_TRUE(p.Region(5)->IsNeighbour(4));
}

TEST(mcmcRegion, AGridCellWalksItsFourSidesAndEveryCornerOnce)
{
    mcmcLayerRegion p;
    BuildGrid(p, 2, 3, 3, 4);
    for (int id = 1; id <= 6; ++id) {
        SCOPED_TRACE(id);
        mcmcRegion& r = *p.Region(id);
        EXPECT_EQ(r.BoundarySegmentCount(), 4);
        const std::vector<int> nodes = BoundaryNodes(r);
        EXPECT_EQ(nodes.size(), 14u);
        EXPECT_EQ(std::set<int>(nodes.begin(), nodes.end()).size(), nodes.size());
        EXPECT_EQ(r.BoundaryNodeCount(), 14);
        EXPECT_DOUBLE_EQ(r.ComputeArea(), 12.0);
        EXPECT_DOUBLE_EQ(r.BoundaryLength(), 14.0);
        EXPECT_DOUBLE_EQ(r.ComputeBoundaryCost(), 0.4 * 14 + 35);
        r.ComputeOrientation();
        EXPECT_EQ(r.Orientation(), 1);
        // Walking clockwise on screen from the top-left corner: the second node is to its east.
        const mcmcNode& first = *p.Node(nodes[0]);
        const mcmcNode& second = *p.Node(nodes[1]);
        EXPECT_EQ(second.row, first.row);
        EXPECT_EQ(second.col, first.col + 1);
    }
}

TEST(mcmcRegion, AnIslandHasOneVertexAndItsOrientationFollowsItsSide)
{
    struct Case {
        bool region_on_left;
        int orientation;
    };
    for (const Case c : {Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(c.region_on_left);
        mcmcLayerRegion p;
        p.NewRegion();
        p.NewRegion();
        const int s = AddIslandBoundary(p, 2, 1, 2, 3, 4, 6, c.region_on_left);
        mcmcRegion& r = *p.Region(2);
        EXPECT_EQ(r.FirstBoundaryVertex(), p.Segment(s)->start);
        EXPECT_EQ(r.NextBoundaryVertex(), -1);
        EXPECT_EQ(r.BoundarySegmentCount(), 1);
        EXPECT_EQ(r.BoundaryNodeCount(), 10);
        r.ComputeOrientation();
        EXPECT_EQ(r.Orientation(), c.orientation);
        // A single closed segment keeps its direction.
        EXPECT_EQ(p.Segment(s)->left == 2, c.region_on_left);
        EXPECT_DOUBLE_EQ(r.ComputeArea(), 6.0);
        EXPECT_DOUBLE_EQ(r.BoundaryLength(), 10.0);
        EXPECT_EQ(r.FirstBoundarySegment(), s);
        EXPECT_EQ(r.NextBoundarySegment(), -1);
    }
    mcmcLayerRegion p;
    p.NewRegion();
    AddIslandBoundary(p, 1, -1, 0, 0, 1, 1);
    EXPECT_DOUBLE_EQ(p.Region(1)->ComputeBoundaryCost(), 0.4 * 4 + 35);
}

TEST(mcmcRegion, ARegionWithoutBoundaryHasNoWalks)
{
    mcmcLayerRegion p;
    mcmcRegion& r = *p.Region(p.NewRegion());
    EXPECT_FALSE(r.Valid());
    EXPECT_EQ(r.FirstBoundaryVertex(), -1);
    EXPECT_EQ(r.FirstBoundarySegment(), -1);
    EXPECT_EQ(r.FirstBoundaryNode(), -1);
    EXPECT_EQ(r.BoundarySegmentCount(), 0);
    EXPECT_EQ(r.BoundaryNodeCount(), 0);
    EXPECT_EQ(r.ComputeArea(), 0.0);
    r.BuildNodeCache();
    EXPECT_EQ(r.node_count, 0);
    EXPECT_EQ(r.NodeAt(0), -1);
    EXPECT_EQ(r.NextNodeAt(0), -1);
}

TEST(mcmcRegion, TheTurnRuleReversesWhatItWeighsAndTakesTheSmallestTurn)
{
    // Region 1 meets vertex c twice: the walk arrives by `in` and may leave by `sharp` (a turn
    // to the right) or `wide` (straight on); both are stored with region 1 on their left.
    mcmcLayerRegion p;
    p.NewRegion();
    p.NewRegion();
    const FixtureVertex a = AddVertex(p, 0, 0);
    const FixtureVertex c = AddVertex(p, 0, 2);
    const FixtureVertex d = AddVertex(p, 2, 2);
    const FixtureVertex e = AddVertex(p, 0, 4);
    const int in = AddSegment(p, c, a, {{0, 1}}, 1, 2);     // region 1 on its left
    const int sharp = AddSegment(p, d, c, {{1, 2}}, 1, 2);  // ends at c, region on left
    const int wide = AddSegment(p, e, c, {{0, 3}}, 1, 2);   // ends at c, region on left
    const int closed = AddSegment(p, c, c, {{-1, 2}, {-1, 3}}, 1, 2);
    mcmcRegion& r = *p.Region(1);
    Matrix<int> candidates(3, 1);
    candidates[0][0] = wide;
    candidates[1][0] = closed;
    candidates[2][0] = sharp;
    // Heading east into c (row as the first coordinate): the walk turns by the smallest
    // normalised angle back - out.
    const int chosen = r.ChooseNextSegment(in, candidates);
    EXPECT_EQ(p.Segment(in)->right, 1);
    EXPECT_EQ(p.Segment(in)->end, c.vertex);
    EXPECT_EQ(p.Segment(wide)->right, 1);
    EXPECT_EQ(p.Segment(wide)->start, c.vertex);
    EXPECT_EQ(p.Segment(sharp)->right, 1);
    EXPECT_EQ(p.Segment(closed)->left, 1);  // a loop other than the incoming is not weighed
    const double back = DirectionAngle(0, 2, 0, 1);
    const double turn_wide = NormalizeAngle(back - DirectionAngle(0, 2, 0, 3));
    const double turn_sharp = NormalizeAngle(back - DirectionAngle(0, 2, 1, 2));
    EXPECT_EQ(chosen, turn_wide < turn_sharp ? wide : sharp);
    // One candidate, or no incoming segment: the first candidate as it is.
    Matrix<int> one(1, 1);
    one[0][0] = closed;
    EXPECT_EQ(r.ChooseNextSegment(in, one), closed);
    EXPECT_EQ(r.ChooseNextSegment(-1, candidates), wide);
    EXPECT_EQ(p.Segment(closed)->left, 1);
}

TEST(mcmcRegion, BrokenTopologyThrowsTheGuardTexts)
{
    struct Case {
        const char* name;
        std::function<void(mcmcLayerRegion&)> corrupt;
        std::function<void(mcmcRegion&)> query;
        const char* text;
    };
    const Case cases[] = {
        {"start segment not joining the first two vertices",
         [](mcmcLayerRegion& p) {
             // Let the top side of cell 1 end at a vertex the walk never reaches.
             p.Segment(p.Region(1)->start_segment)->end = p.NewVertex();
         },
         [](mcmcRegion& r) { r.ComputeOrientation(); }, "segment id"},
        {"next segment not starting at the current node",
         [](mcmcLayerRegion& p) {
             mcmcContourSegment& top = *p.Segment(p.Region(1)->start_segment);
             top.last_node = p.NewNode();
             p.Node(top.second_last_node)->next = top.last_node;
         },
         [](mcmcRegion& r) { r.BoundaryNodeCount(); }, "id_node == id_node_temp"},
        {"boundary node outside the pool",
         [](mcmcLayerRegion& p) {
             mcmcContourSegment& top = *p.Segment(p.Region(1)->start_segment);
             p.Node(top.second_node)->next = 25000;
         },
         [](mcmcRegion& r) { r.ComputeArea(); }, "pnode != NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mcmcLayerRegion p;
        BuildGrid(p, 1, 2, 3, 3);
        c.corrupt(p);
        try {
            c.query(*p.Region(1));
            ADD_FAILURE() << "no exception";
        } catch (const XPT_OutOfBound& e) {
            EXPECT_STREQ(e.Message(), c.text);
        }
    }
}

TEST(mcmcRegion, TheNodeCacheRingsTheOuterBoundaryAndRunsHolesTheOtherWay)
{
    mcmcLayerRegion p;
    BuildGrid(p, 1, 1, 6, 6);
    const int hole = p.NewRegion();
    AddIslandBoundary(p, hole, 1, 2, 2, 4, 4);
    mcmcRegion& r = *p.Region(1);
    r.AddHole(hole);
    p.Region(hole)->BuildNodeCache();
    r.BuildNodeCache();
    ASSERT_EQ(r.node_count, 24);
    EXPECT_DOUBLE_EQ(r.area, 36.0);
    EXPECT_EQ(r.CachedRecordCount(), 24 + 8);
    const std::vector<int> walk = BoundaryNodes(r);
    int i = 0;
    for (int k = 0; k < r.node_count; ++k) {
        EXPECT_EQ(r.NodeAt(i), walk[static_cast<std::size_t>(k)]);
        EXPECT_EQ(r.IndexOfNode(walk[static_cast<std::size_t>(k)]), i);
        const int next = r.NextNodeAt(i);
        i = r.IndexOfNode(next);
        ASSERT_GE(i, 0);
    }
    EXPECT_EQ(i, 0);
    EXPECT_EQ(r.PrevNodeAt(0), walk.back());
    // Vertex nodes carry their vertex; every record its segment.
    EXPECT_EQ(r.VertexAt(0), p.Segment(r.start_segment)->start);
    EXPECT_EQ(r.VertexAt(1), -1);
    EXPECT_EQ(r.SegmentAt(0), r.start_segment);
    // Index 24 is the hole's first record; the region steps through it backwards.
    mcmcRegion& h = *p.Region(hole);
    EXPECT_EQ(r.NodeAt(24), h.NodeAt(0));
    EXPECT_EQ(r.NextNodeAt(24), h.PrevNodeAt(0));
    EXPECT_EQ(r.PrevNodeAt(25), h.NextNodeAt(1));
    EXPECT_EQ(r.NodeAt(32), -1);
    EXPECT_EQ(r.RecordAt(32), nullptr);
    r.SetPointsAt(25, Point2D(1, 2), Point2D(3, 4), Point2D(5, 6));
    Point2D b;
    Point2D c;
    EXPECT_EQ(r.PointsAt(25, &b, &c), Point2D(1, 2));
    EXPECT_EQ(h.PointsAt(1, nullptr, nullptr), Point2D(1, 2));
    EXPECT_EQ(c, Point2D(5, 6));
    int visited = 1;
    for (int k = r.ResetCursor(); (k = r.NextRecord()) != -1;) {
        ++visited;
    }
    EXPECT_EQ(visited, 32);
    r.ClearCache();
    EXPECT_EQ(r.NodeAt(0), -1);
    // An edit that lengthens the boundary makes the counted nodes outrun the cache: lookups
    // past what the cache holds find nothing rather than reading beyond it.
    r.BuildNodeCache();
    r.node_cache.resize(10);
    EXPECT_EQ(r.NodeAt(15), -1);
    EXPECT_EQ(r.NextNodeAt(20), -1);
}

TEST(mcmcRegion, BoundingBoxesWidenByTwoAndClampToTheImage)
{
    mcmcLayerRegion p;
    BuildGrid(p, 3, 3, 10, 10);
    EXPECT_EQ(p.Region(1)->BoundingBox(), (IntBox{0, 12, 0, 12}));
    EXPECT_EQ(p.Region(5)->BoundingBox(), (IntBox{8, 22, 8, 22}));
    EXPECT_EQ(p.Region(9)->BoundingBox(), (IntBox{18, 29, 18, 29}));
    const IntBox start{15, 16, 25, 26};
    EXPECT_EQ(p.Region(1)->BoundingBox(&start), (IntBox{0, 16, 0, 26}));
    p.Region(1)->AddSibling(9);
    EXPECT_EQ(p.Region(1)->GroupBoundingBox(), (IntBox{0, 29, 0, 29}));
}

TEST(mcmcRegion, ModelHolderCreatesCopiesAndFreesThroughTheServices)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion p;
    BuildGrid(p, 1, 3, 2, 2);
    mcmcRegion& a = *p.Region(1);
    mcmcRegion& b = *p.Region(2);
    EXPECT_EQ(a.Energy(), 0.0);
    EXPECT_EQ(a.PixelEnergy(1, 1, 0), 0.0);
    mcmcRegionModel* batch = services.CreateModel(8);
    batch->energy = 3.5;
    a.SetModel(batch);
    ASSERT_NE(a.model, nullptr);
    EXPECT_NE(a.model, batch);
    EXPECT_EQ(a.model->component, 0);
    EXPECT_EQ(a.Energy(), 3.5);
    services.DeleteModel(batch);
    a.SetModel(a.model);
    a.SetModel(nullptr);
    EXPECT_EQ(services.live, 1);

    b.model = services.CreateModel(2);
    b.CopyModel(a);
    ASSERT_NE(b.model, nullptr);
    EXPECT_EQ(b.model->type, 8);
    EXPECT_EQ(b.Energy(), 3.5);
    EXPECT_EQ(services.live, 2);
    // A holder without a model copies nothing.
    p.Region(3)->CopyModel(a);
    a.CopyModel(*p.Region(0));
    EXPECT_NE(a.model, nullptr);

    a.AddSibling(3);
    p.Region(3)->CopyModelAndSiblings(a, nullptr);
    EXPECT_EQ(p.Region(3)->num_siblings, 0);  // its own id is not a sibling
    Matrix<int> map(700, 1);
    map.Zero();
    map[3][0] = 40;
    b.CopyModelAndSiblings(a, &map);
    EXPECT_EQ(b.num_siblings, 1);
    EXPECT_EQ(b.siblings[0], 40);
    EXPECT_EQ(services.live, 3);

    p.Region(4)->AddNeighbour(1);
    EXPECT_EQ(a.Size(), 4 * 2 + 21 + a.model->size);
    a.ClearModel();
    EXPECT_EQ(a.model, nullptr);
    EXPECT_EQ(services.live, 2);
}

TEST(mcmcRegion, ModelRecordsRoundTripAndUnknownTypesFail)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion p;
    p.NewRegion();
    p.NewRegion();
    mcmcRegion& a = *p.Region(1);
    a.model = services.CreateModel(12);
    a.model->energy = 2.25;
    tessel::test::ScratchFolder folder;
    const std::string path = folder.Path("holder.model");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(path, tessel::File::Mode::Create));
        ASSERT_TRUE(a.mcmcRegionModelHolder::Write(f));
        ASSERT_TRUE(p.Region(2)->mcmcRegionModelHolder::Write(f));
        ASSERT_TRUE(f.WriteI32(13));
    }
    tessel::File f;
    ASSERT_TRUE(f.Open(path, tessel::File::Mode::Read));
    mcmcRegion& b = *p.Region(2);
    ASSERT_TRUE(b.mcmcRegionModelHolder::Read(f));
    ASSERT_NE(b.model, nullptr);
    EXPECT_EQ(b.model->type, 12);
    EXPECT_EQ(b.Energy(), 2.25);
    EXPECT_TRUE(b.mcmcRegionModelHolder::Read(f));
    EXPECT_EQ(b.model, nullptr);
    EXPECT_FALSE(b.mcmcRegionModelHolder::Read(f));
    EXPECT_EQ(b.model, nullptr);
    EXPECT_EQ(services.live, 1);
    std::remove(path.c_str());
}

TEST(mcmcRegion, NodeQuantitiesOfTheBoundaryDiffusion)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion p;
    BuildGrid(p, 1, 1, 4, 4);
    mcmcRegion& r = *p.Region(1);
    r.model = services.CreateModel(7);
    r.BuildNodeCache();
    ColorRaster<unsigned char> image;
    image.rows = 4;
    image.cols = 4;
    // A node on the last row of corners lies outside the image.
    const int corner = r.NodeAt(8);
    ASSERT_EQ(p.Node(corner)->row, 4);
    EXPECT_EQ(r.NodePixelEnergy(image, corner, 0), 100.0);
    const int top = r.NodeAt(1);  // (0, 1)
    EXPECT_EQ(r.NodePixelEnergy(image, top, 2), 0 + 1000.0 * 1 + 2);
    EXPECT_EQ(r.NodePixelEnergy(image, 25000, 0), 100.0);

    double curvature = -1;
    double nearest = -1;
    EXPECT_EQ(r.NodeAngle(r.NodeAt(0), 25000, r.NodeAt(2), &curvature, nullptr), 0.0);
    EXPECT_EQ(curvature, 0.0);
    const double angle = r.BoundaryNodeAngle(1, &curvature, &nearest);
    double expected_curvature = 0;
    const mcmcNode& a = *p.Node(r.NodeAt(0));
    const mcmcNode& n = *p.Node(r.NodeAt(1));
    const mcmcNode& b = *p.Node(r.NodeAt(2));
    EXPECT_EQ(angle, BisectorDirection(Point2D(a.row, a.col), Point2D(n.row, n.col),
                                       Point2D(b.row, b.col), &expected_curvature));
    EXPECT_EQ(curvature, expected_curvature);
    EXPECT_EQ(nearest, 1.0);

    Point2D energy_part(9, 9);
    Point2D curvature_part(9, 9);
    EXPECT_EQ(r.NodeForce(image, -1, top, r.NodeAt(2), &energy_part, &curvature_part, 0),
              Point2D(0, 0));
    EXPECT_EQ(energy_part, Point2D(0, 0));
    EXPECT_EQ(curvature_part, Point2D(0, 0));
    // At a corner the curvature is non-zero, so all three vectors are.
    const Point2D force = r.BoundaryNodeForce(image, 4, &energy_part, &curvature_part, 1);
    double kappa = 0;
    const double theta = r.BoundaryNodeAngle(4, &kappa, nullptr);
    const double e = r.NodePixelEnergy(image, r.NodeAt(4), 1);
    ASSERT_NE(kappa, 0.0);
    EXPECT_EQ(force, Point2D(0.2 * (-e - 1.5 * kappa) * std::cos(theta),
                             0.2 * (-e - 1.5 * kappa) * std::sin(theta)));
    EXPECT_EQ(energy_part, Point2D(-0.2 * e * std::cos(theta), -0.2 * e * std::sin(theta)));
    EXPECT_EQ(curvature_part, Point2D(-0.30000000000000004 * kappa * std::cos(theta),
                                      -0.30000000000000004 * kappa * std::sin(theta)));
}

namespace {

// The node cache as three walks state it: a count, the node walk asking the walk for each
// node's segment afresh, and the area's own walk.
void PlainNodeCache(mcmcRegion& r, std::vector<mcmcBoundaryRecord>& records, double& area)
{
    const int count = r.BoundaryNodeCount();
    records.assign(static_cast<std::size_t>(count), mcmcBoundaryRecord{});
    r.ComputeOrientation();
    const bool forward = r.Orientation() == 1;
    int written = 0;
    for (int n = r.FirstBoundaryNode(); n != -1 && written < count; n = r.NextBoundaryNode()) {
        mcmcBoundaryRecord& record = records[static_cast<std::size_t>(
            forward ? written : (written == 0 ? 0 : count - written))];
        record.node = n;
        record.vertex = r.VertexAtNode(n);
        record.segment = r.CurrentBoundarySegment();
        ++written;
    }
    area = r.ComputeArea();
}

}  // namespace

TEST(mcmcRegion, TheNodeCacheHoldsWhatSeparateWalksFind)
{
    std::mt19937 gen(20261226);
    auto fast = std::make_unique<mcmcLayerRegion>();
    auto plain = std::make_unique<mcmcLayerRegion>();
    for (int trial = 0; trial < 300; ++trial) {
        const Matrix<int> map =
            tessel::testing::LabelPieces(tessel::testing::RandomValues(gen, 14, 14, 7));
        mcmcLayerRegion& a = *fast;
        mcmcLayerRegion& b = *plain;
        for (mcmcLayerRegion* p : {&a, &b}) {
            p->ResetPools();
            p->BuildFromLabelMap(map, 0, -1, nullptr, true, true);
            if (trial % 2 == 1) {
                p->SmoothAllSegments();  // off the pixel grid
            }
        }
        // Segments in either direction, as edits leave them.
        for (int s = 0; s < a.segment_capacity; ++s) {
            if (a.Segment(s)->first_node >= 0 && gen() % 2 == 0) {
                a.Segment(s)->Reverse();
                b.Segment(s)->Reverse();
            }
        }
        // In a shuffled order, so that a walk meets segments the last walk turned away.
        std::vector<int> order;
        for (int id = a.FirstRegion(); id >= 0; id = a.NextRegion()) {
            order.push_back(id);
        }
        std::shuffle(order.begin(), order.end(), gen);
        for (const int id : order) {
            mcmcRegion& ra = *a.Region(id);
            mcmcRegion& rb = *b.Region(id);
            ra.BuildNodeCache();
            std::vector<mcmcBoundaryRecord> records;
            double area = 0;
            PlainNodeCache(rb, records, area);
            ASSERT_EQ(ra.node_count, static_cast<int>(records.size())) << "trial " << trial;
            ASSERT_EQ(ra.node_count, rb.node_count) << "trial " << trial;
            EXPECT_EQ(ra.area, area) << "trial " << trial << " region " << id;
            for (std::size_t i = 0; i < records.size(); ++i) {
                EXPECT_TRUE(ra.node_cache[i].node == records[i].node &&
                            ra.node_cache[i].vertex == records[i].vertex &&
                            ra.node_cache[i].segment == records[i].segment)
                    << "trial " << trial << " region " << id << " record " << i;
            }
            EXPECT_EQ(ra.orientation, rb.orientation);
            EXPECT_TRUE(ra.walk_vertex == rb.walk_vertex && ra.walk_segment == rb.walk_segment &&
                        ra.walk_node == rb.walk_node && ra.walk_first_node == rb.walk_first_node &&
                        ra.walk_forward == rb.walk_forward && ra.holes_cursor == rb.holes_cursor)
                << "trial " << trial << " region " << id;
        }
        // The walks leave every segment and node link as the separate walks do.
        for (int s = 0; s < a.segment_capacity; ++s) {
            const mcmcContourSegment& x = *a.Segment(s);
            const mcmcContourSegment& y = *b.Segment(s);
            ASSERT_TRUE(x.left == y.left && x.right == y.right && x.start == y.start &&
                        x.end == y.end && x.first_node == y.first_node &&
                        x.last_node == y.last_node && x.second_node == y.second_node &&
                        x.second_last_node == y.second_last_node && x.node_cursor == y.node_cursor)
                << "trial " << trial << " segment " << s;
        }
        for (int n = 0; n < a.node_capacity; ++n) {
            ASSERT_TRUE(a.Node(n)->next == b.Node(n)->next && a.Node(n)->prev == b.Node(n)->prev)
                << "trial " << trial << " node " << n;
        }
    }
}

namespace {

// Region 1 as two squares touching at the corner c = (2, 2), region 2 all around, with the
// segments whose bits are set in `reversed` stored the other way round.
void BuildSquaresMeetingAtACorner(mcmcLayerRegion& p, int reversed)
{
    p.ResetPools();
    p.rows = 4;
    p.cols = 4;
    p.NewRegion();
    p.NewRegion();
    const FixtureVertex c = AddVertex(p, 2, 2);
    const FixtureVertex a = AddVertex(p, 0, 0);
    const FixtureVertex b = AddVertex(p, 4, 4);
    const int s[4] = {AddSegment(p, c, a, {{2, 1}, {2, 0}, {1, 0}}, 2, 1),
                      AddSegment(p, a, c, {{0, 1}, {0, 2}, {1, 2}}, 2, 1),
                      AddSegment(p, c, b, {{2, 3}, {2, 4}, {3, 4}}, 2, 1),
                      AddSegment(p, b, c, {{4, 3}, {4, 2}, {3, 2}}, 2, 1)};
    for (int k = 0; k < 4; ++k) {
        if ((reversed >> k) & 1) {
            p.Segment(s[k])->Reverse();
        }
    }
    p.Region(1)->start_segment = s[0];
    p.Region(2)->start_segment = s[2];
}

}  // namespace

TEST(mcmcRegion, TheNodeCacheOfARegionMeetingItselfMatchesSeparateWalks)
{
    // Region 1 is two squares touching at the corner c, region 2 all around: at c each region
    // has two ways on, so the walks weigh them and turn round the segments stored against
    // them. Every choice of stored directions is tried.
    int turned = 0;
    for (int reversed = 0; reversed < 16; ++reversed) {
        auto build = [reversed](mcmcLayerRegion& p) { BuildSquaresMeetingAtACorner(p, reversed); };
        auto fast = std::make_unique<mcmcLayerRegion>();
        auto plain = std::make_unique<mcmcLayerRegion>();
        build(*fast);
        build(*plain);
        std::vector<int> starts;
        for (int k = 0; k < fast->segment_capacity; ++k) {
            starts.push_back(fast->Segment(k)->start);
        }
        for (const int id : {1, 2, 1}) {
            mcmcRegion& ra = *fast->Region(id);
            ra.BuildNodeCache();
            std::vector<mcmcBoundaryRecord> records;
            double area = 0;
            PlainNodeCache(*plain->Region(id), records, area);
            ASSERT_EQ(ra.node_count, static_cast<int>(records.size())) << reversed;
            EXPECT_GE(ra.node_count, 8) << reversed;
            EXPECT_EQ(ra.area, area) << reversed;
            for (std::size_t i = 0; i < records.size(); ++i) {
                EXPECT_TRUE(ra.node_cache[i].node == records[i].node &&
                            ra.node_cache[i].vertex == records[i].vertex &&
                            ra.node_cache[i].segment == records[i].segment)
                    << reversed << " region " << id << " record " << i;
            }
        }
        for (int k = 0; k < fast->segment_capacity; ++k) {
            EXPECT_EQ(fast->Segment(k)->start, plain->Segment(k)->start) << reversed;
            EXPECT_EQ(fast->Segment(k)->right, plain->Segment(k)->right) << reversed;
            turned += fast->Segment(k)->start != starts[static_cast<std::size_t>(k)] ? 1 : 0;
        }
    }
    EXPECT_GT(turned, 8);
}

namespace {

// The node walk as its steps state it: the segment's own NextNode or PrevNode at every node,
// and at every vertex the turn rule asked afresh each time the walk needs the way on (once to
// leave, once to look ahead, once more to take it).
class PlainNodeWalk {
public:
    explicit PlainNodeWalk(mcmcRegion& region)
        : r(region)
        , p(*region.GetLayer())
    {}

    int First()
    {
        r.FirstBoundaryVertex();
        const int s = Current();
        mcmcContourSegment* seg = p.Segment(s);
        if (seg == nullptr) {
            return -1;
        }
        int node = -1;
        if (seg->start == r.walk_vertex) {
            node = seg->FirstNode();
            r.walk_forward = 1;
        } else {
            node = seg->LastNode();
            r.walk_forward = 0;
        }
        segment = s;
        r.walk_node = node;
        r.walk_first_node = node;
        return node;
    }

    int Next()
    {
        mcmcContourSegment* seg = p.Segment(segment);
        if (seg == nullptr) {
            return -1;
        }
        int n = r.walk_forward == 1 ? seg->NextNode() : seg->PrevNode();
        if (n == -1) {
            const int s = NextSegment();
            seg = p.Segment(s);
            if (seg == nullptr) {
                return -1;
            }
            if (seg->first_node == r.walk_node) {
                r.walk_forward = 1;
                seg->FirstNode();
                n = seg->NextNode();
            } else if (seg->last_node == r.walk_node) {
                r.walk_forward = 0;
                seg->LastNode();
                n = seg->PrevNode();
            } else {
                throw XPT_OutOfBound("id_node == id_node_temp");
            }
            segment = s;
            if (n == -1) {
                return -1;
            }
        }
        if (n == r.walk_first_node) {
            return -1;
        }
        r.walk_node = n;
        return n;
    }

    int segment = -1;

private:
    int Current()
    {
        if (r.walk_vertex == -1) {
            return -1;
        }
        if (r.walk_segment == -1) {
            return r.start_segment;
        }
        const mcmcVertex* v = p.Vertex(r.walk_vertex);
        if (v == nullptr) {
            return -1;
        }
        return r.ChooseNextSegment(r.walk_segment, v->SegmentsOfRegion(r.id, 0));
    }

    int NextSegment()
    {
        segment = -1;
        const int leaving = Current();
        const mcmcContourSegment* s = p.Segment(leaving);
        if (s == nullptr) {
            return -1;
        }
        r.walk_segment = leaving;
        r.walk_vertex = s->OtherEnd(r.walk_vertex);
        const int ahead = Current();
        if (ahead == r.start_segment || ahead < 0) {
            return -1;
        }
        return Current();
    }

    mcmcRegion& r;
    mcmcLayerRegion& p;
};

// Up to `limit` nodes of a walk (a broken partition may circle for ever), and the text of the
// exception that ended it, if any.
template <class First, class Next>
std::vector<int> WalkNodes(First first, Next next, std::string& thrown, int limit = 4000)
{
    std::vector<int> nodes;
    thrown.clear();
    try {
        for (int n = first(); n != -1 && static_cast<int>(nodes.size()) < limit; n = next()) {
            nodes.push_back(n);
        }
    } catch (const XPT_OutOfBound& e) {
        thrown = e.Message();
    }
    return nodes;
}

void ExpectSameRecords(mcmcLayerRegion& a, mcmcLayerRegion& b, const std::string& where)
{
    for (int s = 0; s < a.segment_capacity; ++s) {
        const mcmcContourSegment& x = *a.Segment(s);
        const mcmcContourSegment& y = *b.Segment(s);
        ASSERT_TRUE(x.left == y.left && x.right == y.right && x.start == y.start &&
                    x.end == y.end && x.first_node == y.first_node && x.last_node == y.last_node &&
                    x.second_node == y.second_node && x.second_last_node == y.second_last_node &&
                    x.node_cursor == y.node_cursor)
            << where << " segment " << s;
    }
    for (int n = 0; n < a.node_capacity; ++n) {
        ASSERT_TRUE(a.Node(n)->next == b.Node(n)->next && a.Node(n)->prev == b.Node(n)->prev)
            << where << " node " << n;
    }
    for (int id = 0; id < a.region_capacity; ++id) {
        const mcmcRegion& x = *a.Region(id);
        const mcmcRegion& y = *b.Region(id);
        ASSERT_TRUE(x.walk_vertex == y.walk_vertex && x.walk_segment == y.walk_segment &&
                    x.walk_node == y.walk_node && x.walk_first_node == y.walk_first_node &&
                    x.walk_forward == y.walk_forward)
            << where << " region " << id;
    }
}

}  // namespace

TEST(mcmcRegion, NodeWalksTakeTheStepsAndTurnsOfThePlainWalk)
{
    std::mt19937 gen(1226);
    auto fast = std::make_unique<mcmcLayerRegion>();
    auto plain = std::make_unique<mcmcLayerRegion>();
    int broken_trials = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Matrix<int> map =
            tessel::testing::LabelPieces(tessel::testing::RandomValues(gen, 13, 13, 6));
        mcmcLayerRegion& a = *fast;
        mcmcLayerRegion& b = *plain;
        for (mcmcLayerRegion* p : {&a, &b}) {
            p->ResetPools();
            p->BuildFromLabelMap(map, 0, -1, nullptr, true, true);
            if (trial % 3 == 1) {
                p->SmoothAllSegments();
            }
        }
        for (int s = 0; s < a.segment_capacity; ++s) {
            mcmcContourSegment& x = *a.Segment(s);
            if (x.first_node < 0) {
                continue;
            }
            if (gen() % 2 == 0) {
                x.Reverse();
                b.Segment(s)->Reverse();
            }
            // Every fourth trial a few segments get the same region on both sides, which
            // no build makes but a walk must still take as before.
            if (trial % 4 == 3 && gen() % 5 == 0) {
                x.left = x.right;
                b.Segment(s)->left = x.right;
                ++broken_trials;
            }
        }
        std::vector<int> order;
        for (int id = a.FirstRegion(); id >= 0; id = a.NextRegion()) {
            order.push_back(id);
        }
        std::shuffle(order.begin(), order.end(), gen);
        for (const int id : order) {
            const std::string where =
                "trial " + std::to_string(trial) + " region " + std::to_string(id);
            mcmcRegion& ra = *a.Region(id);
            PlainNodeWalk walk(*b.Region(id));
            std::string thrown_a;
            std::string thrown_b;
            const std::vector<int> got = WalkNodes([&] { return ra.FirstBoundaryNode(); },
                                                   [&] { return ra.NextBoundaryNode(); }, thrown_a);
            const std::vector<int> want =
                WalkNodes([&] { return walk.First(); }, [&] { return walk.Next(); }, thrown_b);
            ASSERT_EQ(got, want) << where;
            ASSERT_EQ(thrown_a, thrown_b) << where;
            if (thrown_a.empty() && got.size() < 4000) {
                EXPECT_EQ(ra.NodeWalkSegment(), walk.segment) << where;
            }
            ExpectSameRecords(a, b, where);
            // The polygon of a region comes from the same walk.
            if (thrown_a.empty() && got.size() < 4000 && trial % 4 != 3) {
                mcmcBoundaryPolygon polygon;
                polygon.FromRegion(*a.Region(id));
                ASSERT_EQ(polygon.count, static_cast<int>(want.size())) << where;
                mcmcBoundaryPolygon expected;
                expected.Allocate(static_cast<int>(want.size()));
                for (std::size_t i = 0; i < want.size(); ++i) {
                    const mcmcNode& node = *b.Node(want[i]);
                    expected.SetNodePoint(static_cast<int>(i), node.row, node.col);
                }
                for (std::size_t i = 0; i < want.size(); ++i) {
                    EXPECT_EQ(polygon.points[i], expected.points[i]) << where << " point " << i;
                }
                EXPECT_TRUE(polygon.Box() == expected.Box()) << where;
                WalkNodes([&] { return walk.First(); }, [&] { return walk.Next(); }, thrown_b);
                ExpectSameRecords(a, b, where + " polygon");
            }
        }
    }
    EXPECT_GT(broken_trials, 20);
}

namespace {

std::vector<std::uint8_t> PartitionRecordBytes(const mcmcLayerRegion& p,
                                               const tessel::test::ScratchFolder& folder)
{
    const std::string path = folder.Path("records.bin");
    {
        tessel::File f;
        f.Open(path, tessel::File::Mode::Create);
        p.Write(f);
    }
    return tessel::test::FileBytes(path);
}

// Builds the region's node cache on a and the contour's two-walk build on b, and holds every
// cache and record of the one to the other; counts the throws and the builds that turned over
// a segment of the region's own boundary.
void ExpectOneWalkBuildAsTwoWalkBuild(mcmcLayerRegion& a, mcmcLayerRegion& b, int id,
                                      const std::string& where, int& thrown, int& turned_own)
{
    std::vector<std::int32_t> lefts;
    for (int s = 0; s < a.segment_capacity; ++s) {
        lefts.push_back(a.Segment(s)->left);
    }
    mcmcRegion& ra = *a.Region(id);
    mcmcRegion& rb = *b.Region(id);
    std::string thrown_a = "none";
    std::string thrown_b = "none";
    try {
        ra.BuildNodeCache();
    } catch (const XPT_OutOfBound& e) {
        thrown_a = e.Message();
    }
    try {
        rb.mcmcClosedContour::BuildNodeCache();
    } catch (const XPT_OutOfBound& e) {
        thrown_b = e.Message();
    }
    ASSERT_EQ(thrown_a, thrown_b) << where;
    thrown += thrown_a != "none" ? 1 : 0;
    ASSERT_EQ(ra.node_count, rb.node_count) << where;
    ASSERT_EQ(ra.node_cache.size(), rb.node_cache.size()) << where;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ra.area), std::bit_cast<std::uint64_t>(rb.area))
        << where;
    bool turned = false;
    for (std::size_t i = 0; i < ra.node_cache.size(); ++i) {
        const mcmcBoundaryRecord& x = ra.node_cache[i];
        const mcmcBoundaryRecord& y = rb.node_cache[i];
        ASSERT_TRUE(x.node == y.node && x.vertex == y.vertex && x.segment == y.segment &&
                    x.points[0] == y.points[0] && x.points[1] == y.points[1] &&
                    x.points[2] == y.points[2])
            << where << " record " << i;
        const mcmcContourSegment* s = a.Segment(x.segment);
        turned = turned || (s != nullptr && s->left != lefts[static_cast<std::size_t>(x.segment)]);
    }
    turned_own += turned ? 1 : 0;
    ASSERT_EQ(ra.ppcontour_nodes_holes.size(), rb.ppcontour_nodes_holes.size()) << where;
    for (std::size_t h = 0; h < ra.ppcontour_nodes_holes.size(); ++h) {
        const auto* x = static_cast<const mcmcRegion*>(ra.ppcontour_nodes_holes[h]);
        const auto* y = static_cast<const mcmcRegion*>(rb.ppcontour_nodes_holes[h]);
        ASSERT_EQ(x != nullptr ? x->id : -2, y != nullptr ? y->id : -2) << where;
    }
    EXPECT_EQ(ra.orientation, rb.orientation) << where;
    EXPECT_EQ(ra.holes_cursor, rb.holes_cursor) << where;
    EXPECT_EQ(ra.NodeWalkSegment(), rb.NodeWalkSegment()) << where;
    ExpectSameRecords(a, b, where);
}

}  // namespace

// The region's node cache takes one walk where the contour's takes two, and a second only when
// a turn may have changed what it walks: every record, cursor, link and cache must end as the
// contour's own build leaves them, whatever the stored directions, the positions off the pixel
// grid, regions meeting themselves at a corner, segments with one region on both sides and the
// order in which the regions are built.
TEST(mcmcRegion, ANodeCacheBuiltInOneWalkEndsAsTheTwoWalkBuild)
{
    std::mt19937 gen(5122026);
    std::uniform_real_distribution<double> nudge(-0.45, 0.45);
    auto fast = std::make_unique<mcmcLayerRegion>();
    auto plain = std::make_unique<mcmcLayerRegion>();
    tessel::test::ScratchFolder folder("one_walk_node_cache");
    int turned = 0;
    int turned_own = 0;
    int thrown = 0;
    auto nudge_nodes = [&](mcmcLayerRegion& a, mcmcLayerRegion& b) {
        for (int n = 0; n < a.node_capacity; ++n) {
            const double dr = nudge(gen);
            const double dc = nudge(gen);
            a.Node(n)->row += dr;
            a.Node(n)->col += dc;
            b.Node(n)->row += dr;
            b.Node(n)->col += dc;
        }
    };
    auto count_turns = [&](const mcmcLayerRegion& a, const std::vector<std::int32_t>& lefts) {
        for (int s = 0; s < a.segment_capacity; ++s) {
            turned += a.Segment(s)->left != lefts[static_cast<std::size_t>(s)] ? 1 : 0;
        }
    };
    auto lefts_of = [](const mcmcLayerRegion& a) {
        std::vector<std::int32_t> lefts;
        for (int s = 0; s < a.segment_capacity; ++s) {
            lefts.push_back(a.Segment(s)->left);
        }
        return lefts;
    };
    for (int trial = 0; trial < 200; ++trial) {
        const Matrix<int> map =
            tessel::testing::LabelPieces(tessel::testing::RandomValues(gen, 14, 14, 6));
        mcmcLayerRegion& a = *fast;
        mcmcLayerRegion& b = *plain;
        for (mcmcLayerRegion* p : {&a, &b}) {
            p->ResetPools();
            p->BuildFromLabelMap(map, 0, -1, nullptr, true, true);
            if (trial % 3 == 1) {
                p->SmoothAllSegments();
            }
        }
        if (trial % 2 == 0) {
            nudge_nodes(a, b);
        }
        for (int s = 0; s < a.segment_capacity; ++s) {
            mcmcContourSegment& x = *a.Segment(s);
            if (x.first_node < 0) {
                continue;
            }
            if (gen() % 2 == 0) {
                x.Reverse();
                b.Segment(s)->Reverse();
            }
            if (trial % 5 == 4 && gen() % 6 == 0) {
                x.left = x.right;
                b.Segment(s)->left = x.right;
            }
        }
        std::vector<int> order;
        for (int id = a.FirstRegion(); id >= 0; id = a.NextRegion()) {
            order.push_back(id);
        }
        std::shuffle(order.begin(), order.end(), gen);
        // Twice round, the second time over the directions the first left.
        for (int round = 0; round < 2; ++round) {
            for (const int id : order) {
                const std::vector<std::int32_t> lefts = lefts_of(a);
                ExpectOneWalkBuildAsTwoWalkBuild(a, b, id,
                                                 "trial " + std::to_string(trial) + " round " +
                                                     std::to_string(round) + " region " +
                                                     std::to_string(id),
                                                 thrown, turned_own);
                count_turns(a, lefts);
            }
        }
        ASSERT_TRUE(PartitionRecordBytes(a, folder) == PartitionRecordBytes(b, folder))
            << "trial " << trial;
    }
    // Region 1 is two squares touching at the corner c, region 2 all around: at c each region
    // has two ways on, and the turns there may turn over a segment after the walk has run
    // along it. Every choice of stored directions, on and off the grid.
    for (int trial = 0; trial < 64; ++trial) {
        const int reversed = trial % 16;
        auto build = [reversed](mcmcLayerRegion& p) { BuildSquaresMeetingAtACorner(p, reversed); };
        mcmcLayerRegion& a = *fast;
        mcmcLayerRegion& b = *plain;
        build(a);
        build(b);
        if (trial >= 16) {
            nudge_nodes(a, b);
        }
        for (const int id : {1, 2, 1, 2}) {
            const std::vector<std::int32_t> lefts = lefts_of(a);
            ExpectOneWalkBuildAsTwoWalkBuild(
                a, b, id, "corner trial " + std::to_string(trial) + " region " + std::to_string(id),
                thrown, turned_own);
            count_turns(a, lefts);
        }
        ASSERT_TRUE(PartitionRecordBytes(a, folder) == PartitionRecordBytes(b, folder))
            << "corner trial " << trial;
    }
    // The cases turn segments, the region's own among them, and reach the walks' guards.
    EXPECT_GT(turned, 80);
    EXPECT_GT(turned_own, 20);
    EXPECT_GT(thrown, 0);
}

namespace {

// Builds each trial's fixture on two partitions and holds the one-walk builds of the regions,
// in turn, to the two-walk builds; answers how many builds turned the region's own segments.
template <typename Build>
int ExpectFixtureBuildsAsTwoWalkBuilds(int trials, const Build& build,
                                       std::initializer_list<int> regions)
{
    auto fast = std::make_unique<mcmcLayerRegion>();
    auto plain = std::make_unique<mcmcLayerRegion>();
    int thrown = 0;
    int turned_own = 0;
    for (int trial = 0; trial < trials; ++trial) {
        build(*fast, trial);
        build(*plain, trial);
        for (const int id : regions) {
            ExpectOneWalkBuildAsTwoWalkBuild(*fast, *plain, id,
                                             "trial " + std::to_string(trial) + " region " +
                                                 std::to_string(id),
                                             thrown, turned_own);
        }
    }
    return turned_own;
}

}  // namespace

// A walk that starts on a loop turns the loop over at its vertex when another way on meets
// it there and the region lies on the loop's left: the one-walk build must then walk again,
// since the loop's nodes now run the other way round.
TEST(mcmcRegion, ANodeCacheStartedOnALoopTurnedAtItsVertexEndsAsTheTwoWalkBuild)
{
    auto build = [](mcmcLayerRegion& p, int trial) {
        p.ResetPools();
        p.rows = 4;
        p.cols = 4;
        p.NewRegion();
        p.NewRegion();
        // Region 1: the square above-left of c bounded by one loop, and the square below-right
        // of c bounded by two segments; region 2 all around.
        const FixtureVertex c = AddVertex(p, 2, 2);
        const FixtureVertex a = AddVertex(p, 4, 4);
        const int loop =
            AddSegment(p, c, c, {{2, 1}, {2, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 2}, {1, 2}}, 1, 2);
        const int s[2] = {AddSegment(p, c, a, {{2, 3}, {2, 4}, {3, 4}}, 2, 1),
                          AddSegment(p, a, c, {{4, 3}, {4, 2}, {3, 2}}, 2, 1)};
        if (trial & 1) {
            p.Segment(loop)->Reverse();
        }
        for (int k = 0; k < 2; ++k) {
            if ((trial >> (k + 1)) & 1) {
                p.Segment(s[k])->Reverse();
            }
        }
        p.Region(1)->start_segment = loop;
        p.Region(2)->start_segment = loop;
    };
    EXPECT_GT(ExpectFixtureBuildsAsTwoWalkBuilds(8, build, {1, 2, 1, 2}), 0);
}

// A region left without a start segment (a merge that found no loop, a stored record) keeps
// the walk state of its last walk, and its walks start from there: the second walk of the
// contour's build starts where the first ended, not where the first started.
TEST(mcmcRegion, ANodeCacheOfARegionWithoutAStartSegmentEndsAsTheTwoWalkBuild)
{
    auto build = [](mcmcLayerRegion& p, int trial) {
        p.ResetPools();
        p.rows = 4;
        p.cols = 4;
        p.NewRegion();
        p.NewRegion();
        const FixtureVertex a = AddVertex(p, 0, 0);
        const FixtureVertex b = AddVertex(p, 2, 2);
        const int s0 = AddSegment(p, a, b, {{0, 1}, {0, 2}, {1, 2}}, 2, 1);
        const int s1 = AddSegment(p, b, a, {{2, 1}, {2, 0}, {1, 0}}, 2, 1);
        mcmcRegion& r = *p.Region(1);
        r.start_segment = -1;
        r.walk_vertex = (trial & 1) != 0 ? a.vertex : b.vertex;
        r.walk_segment = (trial & 1) != 0 ? s1 : s0;
        if (trial & 2) {
            p.Segment(s0)->Reverse();
        }
        p.Region(2)->start_segment = s0;
    };
    ExpectFixtureBuildsAsTwoWalkBuilds(4, build, {1});
}

TEST(mcmcRegion, WalksCirclingOnALobeSmoothedFlatEndWithTheGuardText)
{
    // Region 1 meets itself at the corner (2, 2): its lone pixel there is bounded by two
    // segments from that corner to (3, 3), one along region 2 and one along region 3. Smoothing
    // drops their middle corners, so both run straight along one diagonal; a walk that comes
    // back to (2, 2) along one of them finds the other leaving with no turn at all and takes
    // it, round and round the pixel, never back to the start.
    const Matrix<int> map = tessel::testing::MapOf({"1122", "1122", "3312", "3332"});
    struct Case {
        const char* name;
        std::function<void(mcmcRegion&)> walk;
    };
    // Bare loops stop themselves well past the guard, so that a walk the guard misses fails
    // rather than runs on.
    constexpr int kTooMany = 4 * mcmcLayerRegion::kNodeCapacity;
    const Case cases[] = {
        {"vertex walk",
         [](mcmcRegion& r) {
             int steps = 0;
             for (int v = r.FirstBoundaryVertex(); v != -1 && ++steps < kTooMany;
                  v = r.NextBoundaryVertex()) {}
         }},
        {"segment walk",
         [](mcmcRegion& r) {
             int steps = 0;
             for (int s = r.FirstBoundarySegment(); s != -1 && ++steps < kTooMany;
                  s = r.NextBoundarySegment()) {}
         }},
        {"node walk",
         [](mcmcRegion& r) {
             int steps = 0;
             for (int n = r.FirstBoundaryNode(); n != -1 && ++steps < kTooMany;
                  n = r.NextBoundaryNode()) {}
         }},
        {"bounding box", [](mcmcRegion& r) { r.GroupBoundingBox(); }},
        {"boundary length", [](mcmcRegion& r) { r.BoundaryLength(); }},
        {"node count", [](mcmcRegion& r) { r.BoundaryNodeCount(); }},
        {"segment count", [](mcmcRegion& r) { r.BoundarySegmentCount(); }},
        {"node cache", [](mcmcRegion& r) { r.BuildNodeCache(); }},
        {"fill",
         [&map](mcmcRegion& r) {
             Matrix<int> filled(map.rows, map.cols);
             filled.Zero();
             r.FillLabelMap(filled, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mcmcLayerRegion p;
        p.ResetPools();
        ASSERT_EQ(p.BuildFromLabelMap(map, 3, -1, nullptr, true, true), 3);
        EXPECT_EQ(p.Region(1)->BoundaryNodeCount(), 12);
        p.SmoothAllSegments();
        mcmcRegion& r = *p.Region(1);
        // The pixel's two sides: the one segment each of regions 2 and 3 shares with region 1
        // and no other region, from the pinch corner to the lobe's far corner, now straight.
        int straight = 0;
        for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
            const mcmcContourSegment& seg = *p.Segment(s);
            const mcmcVertex& a = *p.Vertex(seg.start);
            const mcmcVertex& b = *p.Vertex(seg.end);
            const bool lobe = std::min(a.row, b.row) == 2 && std::max(a.row, b.row) == 3 &&
                              std::min(a.col, b.col) == 2 && std::max(a.col, b.col) == 3;
            if (lobe) {
                EXPECT_EQ(seg.second_node, seg.last_node);
                ++straight;
            }
        }
        EXPECT_EQ(straight, 2);
        try {
            c.walk(r);
            ADD_FAILURE() << "the walk ended without the guard";
        } catch (const XPT_OutOfBound& e) {
            EXPECT_STREQ(e.Message(), "segment id");
        }
        // The regions without a lobe still walk their boundaries.
        EXPECT_EQ(p.Region(2)->BoundaryNodeCount(), 6);
        EXPECT_EQ(p.Region(3)->BoundaryNodeCount(), 5);
    }
}
