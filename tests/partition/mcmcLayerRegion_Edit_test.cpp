#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBoundarySelector.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"
#include "tests/partition/LabelMaps.h"
#include "tests/partition/PartitionChecks.h"
#include "tests/partition/StubModel.h"
#include "tests/support/ScratchFolder.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using tessel::testing::CanonicalOf;
using tessel::testing::CheckBuild;
using tessel::testing::LabelOfRegion;
using tessel::testing::LabelPieces;
using tessel::testing::MapOf;
using tessel::testing::RandomValues;
using tessel::testing::Show;
using tessel::testing::StubModelServices;

namespace {

// A built partition together with the label each region stands for.
struct Built {
    mcmcLayerRegion p;
    Matrix<int> map;
    Matrix<int> ids;

    explicit Built(const std::vector<std::string>& lines)
        : Built(MapOf(lines))
    {}
    explicit Built(const Matrix<int>& m)
        : map(m)
    {
        p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
    }
    int Region(int label) const { return ids.data[label - 1]; }
};

// The map after merges: every original label painted with the index of the region it now
// belongs to, and the id column in that numbering.
void MergedMap(const Matrix<int>& map, const std::vector<int>& owner, mcmcLayerRegion& p,
               Matrix<int>& merged, Matrix<int>& ids)
{
    std::map<int, int> number;
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        number.emplace(id, static_cast<int>(number.size()) + 1);
    }
    ids = Matrix<int>(static_cast<int>(number.size()), 1);
    for (const auto& [id, k] : number) {
        ids.data[k - 1] = id;
    }
    merged = map;
    for (int i = 0; i < map.rows * map.cols; ++i) {
        merged.data[i] = number.at(owner[map.data[i]]);
    }
}

std::vector<int> Siblings(mcmcLayerRegion& p, int id)
{
    std::vector<int> s;
    for (int k = p.Region(id)->FirstSibling(); k != -1; k = p.Region(id)->NextSibling()) {
        s.push_back(k);
    }
    return s;
}

}  // namespace

TEST(mcmcLayerRegionEdit, RandomMergesLeaveThePartitionOfTheMergedMap)
{
    std::mt19937 gen(4242);
    int merges = 0;
    mcmcLayerRegion fresh;
    for (int trial = 0; trial < 150; ++trial) {
        Built b(LabelPieces(RandomValues(gen, 10, 10, 6)));
        std::vector<int> owner(static_cast<std::size_t>(b.ids.rows) + 1, -1);
        for (int k = 1; k <= b.ids.rows; ++k) {
            owner[k] = b.Region(k);
        }
        while (b.p.num_regions > 1) {
            // A random region and a random one of its neighbours.
            std::vector<int> regions;
            for (int id = b.p.FirstRegion(); id != -1; id = b.p.NextRegion()) {
                regions.push_back(id);
            }
            const int a = regions[gen() % regions.size()];
            mcmcRegion& ra = *b.p.Region(a);
            const int other = ra.neighbours[gen() % ra.num_neighbours];
            const int survivor = b.p.MergeRegions(a, other, false);
            ASSERT_TRUE(survivor == a || survivor == other);
            const int gone = survivor == a ? other : a;
            for (int& o : owner) {
                if (o == gone) {
                    o = survivor;
                }
            }
            ++merges;
            Matrix<int> merged;
            Matrix<int> ids;
            MergedMap(b.map, owner, b.p, merged, ids);
            ASSERT_EQ(CheckBuild(b.p, merged, ids), "")
                << "trial " << trial << " merged " << a << " and " << other << "\n"
                << Show(b.map) << "now\n"
                << Show(merged);
            fresh.ResetPools();
            Matrix<int> fresh_ids;
            fresh.BuildFromLabelMap(merged, 0, -1, &fresh_ids, true, true);
            ASSERT_TRUE(CanonicalOf(b.p, LabelOfRegion(ids)) ==
                        CanonicalOf(fresh, LabelOfRegion(fresh_ids)))
                << "trial " << trial << "\n"
                << Show(merged);
        }
    }
    EXPECT_GT(merges, 1000);
}

TEST(mcmcLayerRegionEdit, MergingTwoHalvesRemovesTheSharedSegmentAndItsVertices)
{
    Built b({"1122", "1122"});
    const int nodes = b.p.num_nodes;
    ASSERT_EQ(b.p.num_vertices, 2);
    EXPECT_EQ(b.p.MergeRegions(b.Region(1), b.Region(2), false), b.Region(1));
    EXPECT_EQ(b.p.num_regions, 1);
    EXPECT_EQ(b.p.num_segments, 1);
    EXPECT_EQ(b.p.num_vertices, 1);
    // The shared crack's inner node goes; the two vertex nodes now lie inside the frame loop.
    EXPECT_EQ(b.p.num_nodes, nodes - 1);
    EXPECT_EQ(b.p.Region(b.Region(1))->num_neighbours, 0);
}

TEST(mcmcLayerRegionEdit, MergingARegionWithItsOnlyHoleKeepsTheOuterStart)
{
    Built b({"11111", "12221", "12221", "11111"});
    const int outer = b.Region(1);
    const int start = b.p.Region(outer)->start_segment;
    // Asked the other way round, the enclosing region still survives.
    EXPECT_EQ(b.p.MergeRegions(b.Region(2), outer, false), outer);
    mcmcRegion& r = *b.p.Region(outer);
    EXPECT_EQ(r.num_holes, 0);
    EXPECT_EQ(r.start_segment, start);
    EXPECT_EQ(b.p.num_segments, 1);
    EXPECT_EQ(b.p.num_vertices, 1);
}

TEST(mcmcLayerRegionEdit, UShapedMergeChoosesTheOuterOfTwoLoops)
{
    // 1 and 2 together enclose 3: after the merge the outer loop must be the boundary.
    Built b({"11111", "13331", "13331", "22222"});
    const int survivor = b.p.MergeRegions(b.Region(2), b.Region(1), false);
    ASSERT_EQ(survivor, b.Region(2));
    mcmcRegion& r = *b.p.Region(survivor);
    EXPECT_EQ(r.ComputeArea(), 20.0);
    EXPECT_TRUE(r.IsHole(b.Region(3)));
    Matrix<int> fill(4, 5);
    fill.Zero();
    EXPECT_EQ(r.FillLabelMap(fill, 1), 14);
}

TEST(mcmcLayerRegionEdit, SelectorKeepsACandidateWhoseWalkCoversEveryFlaggedSegment)
{
    Built b({"1122", "1122"});
    mcmcRegion& p = *b.p.Region(b.Region(1));
    mcmcRegion& q = *b.p.Region(b.Region(2));
    const int shared = b.p.FindSegment(0, 1, -1, -1);
    mcmcBoundarySelector selector;
    selector.Init(&p, &q, true);
    EXPECT_EQ(selector.count, 3);
    selector.Remove(shared);
    selector.Remove(shared);
    EXPECT_EQ(selector.count, 2) << "a second removal is no flag change";
    const int start = p.start_segment;
    selector.SetStart(start);
    EXPECT_EQ(selector.Choose(), start);
    EXPECT_EQ(p.start_segment, start);

    // Without collecting, nothing is flagged and every loop walk is skipped.
    selector.Init(&p, &q, false);
    EXPECT_EQ(selector.count, 0);
}

TEST(mcmcLayerRegionEdit, ManyIslandMergesReturnEveryNode)
{
    // Islands merged into their surroundings one after another, over and over: the node pool
    // must come back to what the boundaries use.
    mcmcLayerRegion p;
    Matrix<int> map(20, 20);
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 400; ++i) {
            const int r = i / 20;
            const int c = i % 20;
            map.data[i] = (r % 4 == 2 && c % 4 == 2) ? 2 + (r / 4) * 5 + c / 4 : 1;
        }
        p.ResetPools();
        Matrix<int> ids;
        p.BuildFromLabelMap(map, 0, -1, &ids, true, true);
        ASSERT_EQ(p.num_regions, 26);
        for (int k = 2; k <= 26; ++k) {
            ASSERT_EQ(p.MergeRegions(ids.data[0], ids.data[k - 1], false), ids.data[0]);
        }
        ASSERT_EQ(p.num_regions, 1);
        EXPECT_EQ(p.num_vertices, 1);
        EXPECT_EQ(p.num_segments, 1);
        EXPECT_EQ(p.num_nodes, 80) << "round " << round;
    }
}

TEST(mcmcLayerRegionEdit, RegionsThatDoNotNeighbourBecomeMutualSiblings)
{
    StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    Built b({"1.22"});
    const int one = b.Region(1);
    const int two = b.Region(2);
    // A region does not neighbour itself: nothing is merged and it answers as the survivor.
    EXPECT_EQ(b.p.MergeRegions(one, one, false), one);
    EXPECT_EQ(b.p.num_regions, 2);
    EXPECT_EQ(b.p.Region(one)->num_siblings, 0);
    EXPECT_EQ(b.p.MergeRegions(one, 650, false), -1);
    EXPECT_EQ(b.p.MergeRegions(one, 5, false), -1);
    ASSERT_FALSE(b.p.Region(one)->IsNeighbour(two));
    // The one with the longer boundary gives its model to the survivor even so.
    b.p.Region(two)->model = services.CreateModel(7);
    EXPECT_EQ(b.p.MergeRegions(one, two, false), one);
    EXPECT_EQ(b.p.num_regions, 2);
    EXPECT_TRUE(b.p.Region(one)->IsSibling(two));
    EXPECT_TRUE(b.p.Region(two)->IsSibling(one));
    ASSERT_NE(b.p.Region(one)->model, nullptr);
    EXPECT_EQ(b.p.Region(one)->model->type, 7);
}

TEST(mcmcLayerRegionEdit, MergeMovesSiblingsToTheSurvivorOrDropsTheMergedOne)
{
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "no link");
        Built b({"1122", "3344"});
        const int r1 = b.Region(1);
        const int r2 = b.Region(2);
        const int r4 = b.Region(4);
        b.p.LinkSiblings(MapOf({"0"}));  // nothing: a lone id
        Matrix<int> group(2, 1);
        group.data[0] = r2;
        group.data[1] = r4;
        b.p.LinkSiblings(group);
        ASSERT_EQ(Siblings(b.p, r4), std::vector<int>{r2});
        b.p.MergeRegions(r1, r2, link);
        EXPECT_EQ(b.p.Region(r4)->IsSibling(r2), false);
        EXPECT_EQ(b.p.Region(r4)->IsSibling(r1), link);
        EXPECT_EQ(b.p.Region(r1)->IsSibling(r4), link);
    }
}

TEST(mcmcLayerRegionEdit, MergeSmallRegionsTakesAreaNineButNotTwelve)
{
    // A 3 x 3 region (area 9) and a 3 x 4 one (area 12) inside 1.
    Built b({"11111111111", "12221333311", "12221333311", "12221333311", "11111111111"});
    b.p.MergeSmallRegions(nullptr);
    EXPECT_EQ(b.p.num_regions, 2);
    EXPECT_FALSE(b.p.Region(b.Region(2))->Valid());
    EXPECT_TRUE(b.p.Region(b.Region(3))->Valid());
    EXPECT_EQ(b.p.Region(b.Region(3))->area, 12);
    EXPECT_TRUE(b.p.Region(b.Region(1))->IsHole(b.Region(3)));

    // Areas come from the outer boundary: 2 encloses 12 with its 2-pixel hole 3 and stays,
    // while 3 goes into its first neighbour, 2.
    Built holed({"111111", "122221", "123321", "122221", "111111"});
    holed.p.MergeSmallRegions(nullptr);
    EXPECT_EQ(holed.p.num_regions, 2);
    EXPECT_TRUE(holed.p.Region(holed.Region(2))->Valid());
    EXPECT_FALSE(holed.p.Region(holed.Region(3))->Valid());
    EXPECT_EQ(holed.p.Region(holed.Region(2))->area, 12);
    EXPECT_EQ(holed.p.Region(holed.Region(2))->num_holes, 0);

    // A lone small region has no neighbour to go to and stays.
    Built lone({"11", "11"});
    lone.p.MergeSmallRegions(nullptr);
    EXPECT_EQ(lone.p.num_regions, 1);

    // With a list, only the listed regions are candidates.
    Built listed({"11111111", "12211331", "12211331", "11111111"});
    Matrix<int> only(1, 1);
    only.data[0] = listed.Region(3);
    listed.p.MergeSmallRegions(&only);
    EXPECT_TRUE(listed.p.Region(listed.Region(2))->Valid());
    EXPECT_FALSE(listed.p.Region(listed.Region(3))->Valid());
}

TEST(mcmcLayerRegionEdit, RepairSiblingsDropsDeadIdsAndMergesNeighbouringSiblings)
{
    // '.' is no region: 3 touches neither 1 nor 2.
    Built b({"12.3"});
    const int r1 = b.Region(1);
    const int r2 = b.Region(2);
    const int r3 = b.Region(3);
    EXPECT_FALSE(b.p.RepairSiblings());
    Matrix<int> group(3, 1);
    group.data[0] = r1;
    group.data[1] = r2;
    group.data[2] = r3;
    b.p.LinkSiblings(group);
    b.p.Region(r1)->AddSibling(650);
    b.p.Region(r3)->AddSibling(5);
    EXPECT_TRUE(b.p.RepairSiblings());
    EXPECT_EQ(b.p.num_regions, 2);
    EXPECT_FALSE(b.p.Region(r2)->Valid());
    EXPECT_EQ(Siblings(b.p, r1), std::vector<int>{r3});
    EXPECT_EQ(Siblings(b.p, r3), std::vector<int>{r1});
    EXPECT_FALSE(b.p.RepairSiblings());
}

TEST(mcmcLayerRegionEdit, SiblingGroupsMergeWhereTheyTouchAndUnlinkBothWays)
{
    Built b({"1.2.3", "....."});
    const int r1 = b.Region(1);
    const int r2 = b.Region(2);
    const int r3 = b.Region(3);
    // Label 4 is the '.' background, one piece around the three islands? It is not: '.' is 0.
    Matrix<int> survivors = b.p.MergeSiblingGroups(r1, r3);
    ASSERT_EQ(survivors.rows, 2);
    EXPECT_EQ(Siblings(b.p, r1), std::vector<int>{r3});
    EXPECT_EQ(Siblings(b.p, r3), std::vector<int>{r1});
    survivors = b.p.MergeSiblingGroups(r2, r1);
    ASSERT_EQ(survivors.rows, 3);
    EXPECT_EQ(Siblings(b.p, r2), (std::vector<int>{r1, r3}));
    Matrix<int> a(1, 1);
    a.data[0] = r2;
    Matrix<int> rest(2, 1);
    rest.data[0] = r1;
    rest.data[1] = r3;
    b.p.UnlinkSiblingGroups(a, rest);
    EXPECT_TRUE(Siblings(b.p, r2).empty());
    EXPECT_EQ(Siblings(b.p, r1), std::vector<int>{r3});
    EXPECT_EQ(b.p.MergeSiblingGroups(r1, 650).rows, 0);
}

TEST(mcmcLayerRegionEdit, MergeAdjacentInListMergesEveryTouchingPair)
{
    Built b({"1234", "5555"});
    Matrix<int> list(4, 1);
    list.data[0] = b.Region(1);
    list.data[1] = b.Region(3);
    list.data[2] = b.Region(2);
    list.data[3] = b.Region(5);
    const Matrix<int> survivors = b.p.MergeAdjacentInList(list);
    ASSERT_EQ(survivors.rows, 1);
    EXPECT_EQ(survivors.data[0], b.Region(1));
    EXPECT_EQ(b.p.num_regions, 2);
    Matrix<int> lone(1, 1);
    lone.data[0] = b.Region(4);
    EXPECT_EQ(b.p.MergeAdjacentInList(lone).data[0], b.Region(4));
}

TEST(mcmcLayerRegionEdit, EnergySharesModelsWithinSiblingGroupsAndSkipsMissingModels)
{
    StubModelServices services;
    tessel::ScopedModelServices scope(&services);
    Built b({"1.2.3.4"});
    double costs = 0;
    for (int k = 1; k <= 4; ++k) {
        mcmcRegion& r = *b.p.Region(b.Region(k));
        if (k < 4) {
            r.model = services.CreateModel(7);
            r.model->energy = 30 * k;
            r.model->data_energy = 3 * k;
        }
        costs += 0.4 * r.TotalBoundaryLength() + 35;
    }
    Matrix<int> group(3, 1);
    for (int k = 0; k < 3; ++k) {
        group.data[k] = b.Region(k + 1);
    }
    b.p.LinkSiblings(group);
    b.p.ComputeEnergy(true);
    EXPECT_DOUBLE_EQ(b.p.TotalEnergy(), (30 + 60 + 90) / 3.0 + costs);
    EXPECT_DOUBLE_EQ(b.p.TotalLikelihood(), (3 + 6 + 9) / 3.0);
    EXPECT_DOUBLE_EQ(b.p.Region(b.Region(4))->boundary_cost, 0.4 * 4 + 35);
    b.p.Region(b.Region(4))->boundary_cost = 1000;
    b.p.ComputeEnergy(false);
    EXPECT_DOUBLE_EQ(b.p.TotalEnergy(), (30 + 60 + 90) / 3.0 + costs - (0.4 * 4 + 35) + 1000);
}

TEST(mcmcLayerRegionEdit, BoundaryCostOfASetCountsOnlyItsOuterSegments)
{
    Built b({"1122", "3344"});
    Matrix<int> set(2, 1);
    set.data[0] = b.Region(1);
    set.data[1] = b.Region(2);
    // The two top blocks: 4 + 1 + 4 + 1 round them; their shared crack lies inside the set.
    EXPECT_DOUBLE_EQ(b.p.BoundaryCostOfRegionSet(set), 0.4 * 10 + 35);
}

TEST(mcmcLayerRegionEdit, FindSegmentAndJoinSegments)
{
    Built b({"1122", "1122"});
    const int top = b.p.Vertex(0)->row == 0 ? 0 : 1;
    const int bottom = 1 - top;
    // The shared crack from (0,2) to (2,2) through (1,2), and the frame segments of 1 and 2.
    const int shared = b.p.FindSegment(top, bottom, 2, 1);
    ASSERT_GE(shared, 0);
    EXPECT_TRUE(b.p.Segment(shared)->SeparatesRegions(b.Region(1), b.Region(2)));
    EXPECT_EQ(b.p.FindSegment(top, bottom, -1, -1), b.p.Vertex(top)->contour_segment[0]);
    EXPECT_EQ(b.p.FindSegment(top, bottom, 3, 3), -1);
    EXPECT_EQ(b.p.FindSegment(top, 1999, -1, -1), -1);
    // Joins need a vertex of degree 2: these have degree 3.
    const int frame = b.p.FindSegment(top, bottom, 1, 0);
    ASSERT_GE(frame, 0);
    EXPECT_FALSE(b.p.JoinSegments(frame, shared, b.Region(1)));
    EXPECT_FALSE(b.p.JoinSegments(frame, frame, b.Region(1)));

    // Merged, the two frame segments meet at degree-2 vertices and are joined into one loop.
    b.p.MergeRegions(b.Region(1), b.Region(2), false);
    EXPECT_EQ(b.p.num_segments, 1);
    EXPECT_TRUE(b.p.Segment(b.p.FirstSegment())->IsClosed());
    EXPECT_EQ(b.p.Segment(b.p.FirstSegment())->NodeCount(), 12);
}

namespace {

std::string LayerBytes(const mcmcLayerRegion& p, const std::string& path)
{
    {
        tessel::File f;
        EXPECT_TRUE(f.Open(path, tessel::File::Mode::Create));
        EXPECT_TRUE(p.Write(f));
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The energy count keeps each segment's length for its second side and for a hole's container.
// On partitions whose segments run either way round and whose nodes stand off the pixel
// corners (so that the order of a length's steps shows in its bits), it must leave every cost,
// the total and every record, cursors included, as region-by-region costs do.
TEST(mcmcLayerRegionEdit, EnergyCountKeepsLengthsAsRegionByRegionCostsMeasureThem)
{
    tessel::test::ScratchFolder folder("energy");
    std::mt19937 gen(8086);
    int holes = 0;
    for (int trial = 0; trial < 80; ++trial) {
        SCOPED_TRACE(trial);
        const Matrix<int> map = LabelPieces(RandomValues(gen, 14, 14, 5));
        mcmcLayerRegion counted;
        mcmcLayerRegion plain;
        counted.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        plain.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        std::uniform_real_distribution<double> shift(-0.45, 0.45);
        for (int s = counted.FirstSegment(); s != -1; s = counted.NextSegment()) {
            if (gen() % 3 == 0) {
                counted.Segment(s)->Reverse();
                plain.Segment(s)->Reverse();
            }
        }
        for (int n = 0; n < counted.node_capacity; ++n) {
            const double dr = shift(gen);
            const double dc = shift(gen);
            counted.node_pool[n].row += dr;
            counted.node_pool[n].col += dc;
            plain.node_pool[n].row += dr;
            plain.node_pool[n].col += dc;
        }
        // Twice: the second count starts from the first one's turns and cursors.
        for (int round = 0; round < 2; ++round) {
            counted.ComputeEnergy(true);
            double total = 0;
            for (int id = plain.region_head; id != -1; id = plain.Region(id)->next) {
                mcmcRegion& r = *plain.Region(id);
                holes += round == 0 && r.num_holes > 0 ? 1 : 0;
                total += r.Energy() / (r.num_siblings + 1) + r.ComputeBoundaryCost();
            }
            plain.total_energy = total;
            plain.total_likelihood = 0;
            for (int id = plain.region_head; id != -1; id = plain.Region(id)->next) {
                const double a = counted.Region(id)->boundary_cost;
                const double b = plain.Region(id)->boundary_cost;
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "region " << id;
            }
            const double a = counted.TotalEnergy();
            ASSERT_EQ(std::memcmp(&a, &total, sizeof a), 0);
            ASSERT_TRUE(LayerBytes(counted, folder.Path("counted.layer")) ==
                        LayerBytes(plain, folder.Path("plain.layer")))
                << Show(map);
        }
    }
    EXPECT_GT(holes, 20);
}
