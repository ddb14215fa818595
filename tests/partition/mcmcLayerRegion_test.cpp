/*
 * Exercises the record pools behind a partition: handing out and returning nodes, vertices,
 * contour segments and regions, walking the active lists, resetting, copying and saving. Free
 * records are chained through free links, while active vertices, segments and regions form lists
 * with a head, a tail and one cursor per kind. Tests take records through the New calls or build a
 * grid, change them, then compare ids, counts and list order. The copy test compares whole pools,
 * free records included, and the file tests check the restored state and the exact length. Tests
 * with region models set up stub services first, whose live count shows whether models were
 * released.
 */
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"
#include "tests/partition/StubModel.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tessel::testing::BuildGrid;
using tessel::testing::StubModelServices;

namespace {

// Lets one test body drive four pools whose methods have different names. The ids run from
// first_id to first_id + available - 1, so regions go from 1 to 699.
struct PoolCase {
    const char* name;
    std::function<int(mcmcLayerRegion&)> take;
    std::function<void(mcmcLayerRegion&, int)> give_back;
    std::function<int(const mcmcLayerRegion&)> count;
    int first_id;
    int available;
    const char* exhausted;
};

std::vector<PoolCase> PoolCases()
{
    // DeleteSegment gets false because these segments were taken bare and have no inner nodes to
    // return.
    return {
        {"nodes", [](mcmcLayerRegion& p) { return p.NewNode(); },
         [](mcmcLayerRegion& p, int id) { p.DeleteNode(id); },
         [](const mcmcLayerRegion& p) { return p.num_nodes; }, 0, 20000, "Out of nodes"},
        {"vertices", [](mcmcLayerRegion& p) { return p.NewVertex(); },
         [](mcmcLayerRegion& p, int id) { p.DeleteVertex(id); },
         [](const mcmcLayerRegion& p) { return p.num_vertices; }, 0, 2000, "Out of vertices"},
        {"segments", [](mcmcLayerRegion& p) { return p.NewSegment(); },
         [](mcmcLayerRegion& p, int id) { p.DeleteSegment(id, false); },
         [](const mcmcLayerRegion& p) { return p.num_segments; }, 0, 2000,
         "Out of contour segments"},
        {"regions", [](mcmcLayerRegion& p) { return p.NewRegion(); },
         [](mcmcLayerRegion& p, int id) { p.DeleteRegion(id); },
         [](const mcmcLayerRegion& p) { return p.num_regions; }, 1, 699, "Out of regions"},
    };
}

// The active list of one kind, walked through the partition's cursor.
std::vector<int> ActiveRegions(mcmcLayerRegion& p)
{
    // The walk moves the partition's own region cursor and leaves it at the end, so a test that
    // checks the cursor must not call this in between.
    std::vector<int> ids;
    for (int r = p.FirstRegion(); r != -1; r = p.NextRegion()) {
        ids.push_back(r);
    }
    return ids;
}

std::vector<int> ActiveSegments(mcmcLayerRegion& p)
{
    std::vector<int> ids;
    for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
        ids.push_back(s);
    }
    return ids;
}

std::vector<int> ActiveVertices(mcmcLayerRegion& p)
{
    std::vector<int> ids;
    for (int v = p.FirstVertex(); v != -1; v = p.NextVertex()) {
        ids.push_back(v);
    }
    return ids;
}

}  // namespace

TEST(mcmcLayerRegion, FreshPartitionHasEmptyListsAndTheDocumentedState)
{
    mcmcLayerRegion p;
    EXPECT_EQ(p.num_regions + p.num_vertices + p.num_segments + p.num_nodes, 0);
    EXPECT_EQ(p.FirstRegion(), -1);
    EXPECT_EQ(p.FirstSegment(), -1);
    EXPECT_EQ(p.FirstVertex(), -1);
    // With nothing active, a step gives -1 just as the first call does.
    EXPECT_EQ(p.NextRegion(), -1);
    EXPECT_EQ(p.Scale(), 8.3);
    // Slot 0 of the region pool is not handed out, which leaves 699 usable regions in a pool of
    // 700.
    EXPECT_EQ(p.free_region, 1);
    EXPECT_EQ(p.vertex_capacity, 2000);
    EXPECT_EQ(p.node_capacity, 20000);
    EXPECT_EQ(p.segment_capacity, 2000);
    EXPECT_EQ(p.region_capacity, 700);
    // Fresh free links run i -> i + 1, the last one equal to the capacity.
    EXPECT_EQ(p.Node(19999)->free_link, 20000);
    EXPECT_EQ(p.Region(699)->next, 700);
    EXPECT_EQ(p.Vertex(3)->segment_capacity, 3);
    // Ids below zero or at the capacity give null instead of a record outside the pool. This
    // includes -1, the value that ends a walk.
    EXPECT_EQ(p.Node(-1), nullptr);
    EXPECT_EQ(p.Node(20000), nullptr);
    EXPECT_EQ(p.Region(700), nullptr);
    EXPECT_EQ(p.Segment(2000), nullptr);
    EXPECT_EQ(p.Vertex(-5), nullptr);
}

TEST(mcmcLayerRegion, EachPoolHandsOutItsIdsThenThrowsItsTextUnchanged)
{
    for (const PoolCase& c : PoolCases()) {
        SCOPED_TRACE(c.name);
        mcmcLayerRegion p;
        for (int i = 0; i < c.available; ++i) {
            // The ids rise by one because each fresh free link points to the next slot.
            ASSERT_EQ(c.take(p), c.first_id + i);
        }
        EXPECT_EQ(c.count(p), c.available);
        // The exception is caught by hand because its text is checked as well as its type.
        try {
            c.take(p);
            ADD_FAILURE() << "no exception";
        } catch (const XPT_OutOfBound& e) {
            EXPECT_STREQ(e.Message(), c.exhausted);
        }
        // The failed take must not have raised the count, or it would no longer match the active
        // records.
        EXPECT_EQ(c.count(p), c.available);
        // A returned record is the next one handed out, last returned first.
        c.give_back(p, c.first_id + 5);
        // For regions this returns 6 and then 3, so 3 comes out first and 6 second. After these
        // two takes the pool is empty again.
        c.give_back(p, c.first_id + 2);
        EXPECT_EQ(c.count(p), c.available - 2);
        EXPECT_EQ(c.take(p), c.first_id + 2);
        EXPECT_EQ(c.take(p), c.first_id + 5);
        EXPECT_THROW(c.take(p), XPT_OutOfBound);
    }
}

TEST(mcmcLayerRegion, DeletingHeadMiddleOrTailKeepsEachActiveListInOrder)
{
    struct Kind {
        const char* name;
        int first_id;
        std::function<int(mcmcLayerRegion&)> take;
        std::function<void(mcmcLayerRegion&, int)> give_back;
        std::function<std::vector<int>(mcmcLayerRegion&)> walk;
    };
    const Kind kinds[] = {
        {"regions", 1, [](mcmcLayerRegion& p) { return p.NewRegion(); },
         [](mcmcLayerRegion& p, int id) { p.DeleteRegion(id); }, ActiveRegions},
        {"segments", 0, [](mcmcLayerRegion& p) { return p.NewSegment(); },
         [](mcmcLayerRegion& p, int id) { p.DeleteSegment(id, false); }, ActiveSegments},
        {"vertices", 0, [](mcmcLayerRegion& p) { return p.NewVertex(); },
         [](mcmcLayerRegion& p, int id) { p.DeleteVertex(id); }, ActiveVertices},
    };
    // Offsets from the first id of five records taken in order.
    struct Case {
        const char* name;
        std::vector<int> deleted;
        std::vector<int> remaining;
    };
    // Offset 0 is the head of the list and 4 its tail. The last case empties the list, so the next
    // take must set head and tail anew.
    const Case cases[] = {
        {"head", {0}, {1, 2, 3, 4}},  {"middle", {2}, {0, 1, 3, 4}},
        {"tail", {4}, {0, 1, 2, 3}},  {"all but one", {0, 4, 2, 1}, {3}},
        {"all", {4, 0, 1, 2, 3}, {}},
    };
    for (const Kind& k : kinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + c.name);
            mcmcLayerRegion p;
            for (int i = 0; i < 5; ++i) {
                k.take(p);
            }
            for (int d : c.deleted) {
                k.give_back(p, k.first_id + d);
            }
            std::vector<int> expected;
            for (int r : c.remaining) {
                expected.push_back(k.first_id + r);
            }
            EXPECT_EQ(k.walk(p), expected);
            // A new record goes to the tail, after the survivors.
            const int added = k.take(p);
            // A new record comes from the free list, where the last one returned is on top, so
            // list order is not id order. After the head case the regions read 2, 3, 4, 5, 1;
            // after "all but one" they read 4, 2.
            expected.push_back(added);
            EXPECT_EQ(k.walk(p), expected);
            EXPECT_EQ(k.walk(p).back(), added);
        }
    }
}

TEST(mcmcLayerRegion, WalksStayAtTheEndAndIgnoreIdsOutsideThePools)
{
    mcmcLayerRegion p;
    p.NewRegion();
    EXPECT_EQ(p.FirstRegion(), 1);
    // Steps past the end must keep giving -1. A cursor that went back to the head would let a
    // caller that steps once too often start the list over.
    EXPECT_EQ(p.NextRegion(), -1);
    EXPECT_EQ(p.NextRegion(), -1);
    EXPECT_EQ(p.NextRegion(), -1);
    // Deletes of ids outside a pool change nothing.
    p.DeleteRegion(700);
    p.DeleteRegion(-1);
    p.DeleteNode(20000);
    p.DeleteVertex(-1);
    p.DeleteSegment(2000, true);
    // The count would drop to 0 if an id outside the pool were still counted as a deletion.
    EXPECT_EQ(p.num_regions, 1);
    EXPECT_EQ(p.num_nodes, 0);
}

TEST(mcmcLayerRegion, RecordsOffTheActiveListAreNotReturnedTwice)
{
    mcmcLayerRegion p;
    const int v = p.NewVertex();
    const int s = p.NewSegment();
    const int r = p.NewRegion();
    p.DeleteVertex(v);
    p.DeleteSegment(s, false);
    p.DeleteRegion(r);
    // The second round hits records that are already free. Linking one into the free list twice
    // would push its count below zero and later give the same id to two owners, hence the check
    // that the next two ids differ.
    p.DeleteVertex(v);
    p.DeleteSegment(s, false);
    p.DeleteRegion(r);
    EXPECT_EQ(p.num_vertices, 0);
    EXPECT_EQ(p.num_segments, 0);
    EXPECT_EQ(p.num_regions, 0);
    EXPECT_EQ(p.NewVertex(), v);
    EXPECT_EQ(p.NewVertex(), v + 1);
    EXPECT_EQ(p.NewSegment(), s);
    EXPECT_EQ(p.NewSegment(), s + 1);
    EXPECT_EQ(p.NewRegion(), r);
    EXPECT_EQ(p.NewRegion(), r + 1);
}

TEST(mcmcLayerRegion, DeletingASegmentReturnsOnlyItsInnerNodes)
{
    mcmcLayerRegion p;
    // One cell, 3 rows high and 4 columns wide. Its top side of 4 pixels has 5 nodes: the 2 vertex
    // nodes at its ends and 3 inner ones.
    BuildGrid(p, 1, 1, 3, 4);
    const int nodes = p.num_nodes;
    // The top side: four vertex nodes were taken first, then 3 inner nodes per top side.
    const int top = p.Region(1)->start_segment;
    const mcmcContourSegment& seg = *p.Segment(top);
    const int first = seg.first_node;
    const int last = seg.last_node;
    // With true the inner nodes are returned as well. The end nodes belong to the vertices, where
    // other sides meet, so returning them would leave those sides pointing at free records.
    p.DeleteSegment(top, true);
    EXPECT_EQ(p.num_nodes, nodes - 3);
    // The reference still names the slot in the pool, so the fields can be read after the
    // deletion, which resets them to -1.
    EXPECT_EQ(seg.first_node, -1);
    EXPECT_EQ(seg.left, -1);
    EXPECT_EQ(seg.enclosing_region, -1);
    // The vertex nodes stay taken: the next nodes handed out are the inner ones.
    for (int i = 0; i < 3; ++i) {
        // Three takes are enough, since the three freed nodes are on top of the free list. An end
        // node returned by mistake would be among the first ones out.
        const int n = p.NewNode();
        EXPECT_NE(n, first);
        EXPECT_NE(n, last);
    }
}

TEST(mcmcLayerRegion, DeleteRegionLeavesSiblingAndHoleListsAndKeepsTheRegionCursor)
{
    // Order of declaration matters: locals are destroyed in reverse, so the partition goes first
    // and the services, which the guard points to, go last.
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion p;
    for (int i = 0; i < 4; ++i) {
        p.NewRegion();
    }
    mcmcRegion& a = *p.Region(1);
    mcmcRegion& b = *p.Region(2);
    mcmcRegion& c = *p.Region(3);
    // Region 3 is listed by region 1 as a sibling and by region 2 as a hole. Deleting it must take
    // it out of both lists, and hole 4 then moves up to index 0.
    a.AddSibling(3);
    c.AddSibling(1);
    b.AddHole(3);
    b.AddHole(4);
    c.model = services.CreateModel(7);
    EXPECT_EQ(p.FirstRegion(), 1);
    // The cursor now stands on 2, just before the region to be deleted. The deletion must not move
    // it, and the next step goes straight to 4.
    EXPECT_EQ(p.NextRegion(), 2);
    p.DeleteRegion(3);
    EXPECT_EQ(p.region_cursor, 2);
    EXPECT_EQ(p.NextRegion(), 4);
    EXPECT_EQ(a.num_siblings, 0);
    EXPECT_EQ(b.num_holes, 1);
    EXPECT_EQ(b.holes[0], 4);
    // The slot of region 3 is read after its deletion: the model is released, the lists are empty
    // and the sibling capacity has its starting value of 3.
    EXPECT_EQ(c.model, nullptr);
    EXPECT_EQ(services.live, 0);
    EXPECT_EQ(c.num_siblings, 0);
    EXPECT_EQ(c.siblings_capacity, 3);
    EXPECT_EQ(c.start_segment, -1);
}

TEST(mcmcLayerRegion, ActiveSegmentIdsListsInOrderAndKeepsTheCursor)
{
    mcmcLayerRegion p;
    for (int i = 0; i < 5; ++i) {
        p.NewSegment();
    }
    // Ids 0, 2, 3 and 4 remain. The two calls below put the cursor on 0 and then, over the gap, on
    // 2. Listing the ids must leave it there, so that a caller can list segments in the middle of
    // a walk.
    p.DeleteSegment(1, false);
    p.FirstSegment();
    p.NextSegment();
    Matrix<int> ids;
    p.ActiveSegmentIds(ids);
    ASSERT_EQ(ids.rows, 4);
    ASSERT_EQ(ids.cols, 1);
    EXPECT_EQ(ids[0][0], 0);
    EXPECT_EQ(ids[1][0], 2);
    EXPECT_EQ(ids[2][0], 3);
    EXPECT_EQ(ids[3][0], 4);
    EXPECT_EQ(p.segment_cursor, 2);
}

TEST(mcmcLayerRegion, ResetPoolsFreesEverythingButKeepsSizeAndScale)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion p;
    BuildGrid(p, 2, 3, 4, 4);
    p.SetScale(12.5);
    p.total_energy = 3;
    p.Region(2)->model = services.CreateModel(3);
    // Two by three cells of 4 x 4 pixels make the 8 x 12 image that must outlast the reset, along
    // with the scale. Records, models and the energy do not.
    p.ResetPools();
    EXPECT_EQ(p.Rows(), 8);
    EXPECT_EQ(p.Cols(), 12);
    EXPECT_EQ(p.Scale(), 12.5);
    EXPECT_EQ(p.TotalEnergy(), 0);
    EXPECT_EQ(p.num_regions + p.num_vertices + p.num_segments + p.num_nodes, 0);
    EXPECT_EQ(p.FirstRegion(), -1);
    EXPECT_EQ(services.live, 0);
    // The free lists start again at their first slots, so ids come out as in a fresh partition.
    EXPECT_EQ(p.NewRegion(), 1);
    EXPECT_EQ(p.NewNode(), 0);
    EXPECT_EQ(p.Vertex(0)->segment_count, 0);
    EXPECT_EQ(p.Vertex(0)->segment_capacity, 3);
}

TEST(mcmcLayerRegion, SizeAddsTheActiveRecords)
{
    mcmcLayerRegion p;
    BuildGrid(p, 1, 2, 2, 2);
    // Regions: 4 x 1 neighbour + 21 each. Segments: 7 sides of 3 nodes (0.75 each, 2.25 -> 2)
    // + 9. Vertices: 6, of which 4 list 2 segments and 2 list 3: 2 x count + 7.
    const int regions = 2 * (4 + 21);
    const int segments = 7 * (2 + 9);
    const int vertices = 4 * (4 + 7) + 2 * (6 + 7);
    // The sum is 16 + 50 + 77 + 70 = 213. The node share is cut to a whole number per segment:
    // adding up first would give 7 * 2.25 = 15.75, cut to 15, instead of 7 * 2 = 14.
    EXPECT_EQ(p.Size(), 16 + regions + segments + vertices);
}

TEST(mcmcLayerRegion, CopyIsExactAndIndependentFieldByField)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion source;
    BuildGrid(source, 3, 3, 4, 5);
    source.DeleteRegion(5);  // a free region inside the id range, and a reused free list
    source.SetScale(4.25);
    source.total_energy = 12.5;
    source.total_likelihood = 7.25;
    mcmcRegion& r1 = *source.Region(1);
    for (int s = 2; s <= 9; ++s) {
        r1.AddSibling(s);  // grows the list 3 -> 6 -> 12
    }
    // Seven siblings are left with room for twelve, so a copy that sized its list by the count
    // instead of the capacity would be noticed.
    r1.RemoveSibling(4);
    r1.AddHole(8);
    r1.model = services.CreateModel(4);
    r1.model->energy = 99;
    r1.reserved = 1;
    r1.orientation = 0;
    // A distinct value shows whether the copy carries this field over too.
    source.Segment(3)->reserved = 17;
    source.Segment(3)->enclosing_region = 2;
    // A vertex of high degree, beyond what a built partition reaches.
    for (int s = 0; s < 250; ++s) {
        source.Vertex(0)->AddSegment(1000 + s);
    }
    // Puts the region cursor on region 2, because cursors belong to the state that is copied.
    source.FirstRegion();
    source.NextRegion();

    mcmcLayerRegion copy;
    // Stale state in the target that the copy must overwrite, model included.
    BuildGrid(copy, 1, 2, 2, 2);
    // Region 2 has no model in the source, so the assignment must release this one and leave null
    // in its place.
    copy.Region(2)->model = services.CreateModel(9);
    copy.Region(2)->AddSibling(1);
    copy = source;

    // The first argument is the reference and the second the candidate, whose ids are checked
    // against the slot index. The loops run to the capacity because the links of free records
    // decide which ids later takes give. A fatal failure ends the lambda, not the test.
    auto expect_same = [](mcmcLayerRegion& a, mcmcLayerRegion& b) {
        EXPECT_EQ(a.rows, b.rows);
        EXPECT_EQ(a.cols, b.cols);
        EXPECT_EQ(a.scale, b.scale);
        EXPECT_EQ(a.total_energy, b.total_energy);
        EXPECT_EQ(a.total_likelihood, b.total_likelihood);
        EXPECT_EQ(a.num_regions, b.num_regions);
        EXPECT_EQ(a.num_vertices, b.num_vertices);
        EXPECT_EQ(a.num_segments, b.num_segments);
        EXPECT_EQ(a.num_nodes, b.num_nodes);
        EXPECT_EQ(a.free_region, b.free_region);
        EXPECT_EQ(a.free_node, b.free_node);
        EXPECT_EQ(a.free_vertex, b.free_vertex);
        EXPECT_EQ(a.free_segment, b.free_segment);
        EXPECT_EQ(a.region_head, b.region_head);
        EXPECT_EQ(a.region_tail, b.region_tail);
        EXPECT_EQ(a.region_cursor, b.region_cursor);
        EXPECT_EQ(a.segment_head, b.segment_head);
        EXPECT_EQ(a.segment_tail, b.segment_tail);
        EXPECT_EQ(a.vertex_head, b.vertex_head);
        EXPECT_EQ(a.vertex_tail, b.vertex_tail);
        for (int i = 0; i < a.node_capacity; ++i) {
            const mcmcNode& x = a.node_pool[i];
            const mcmcNode& y = b.node_pool[i];
            // One combined condition per record stops at the first bad one, where separate checks
            // on 20000 nodes could flood the output. The index in the message tells which record
            // differs.
            ASSERT_TRUE(x.next == y.next && x.prev == y.prev && x.free_link == y.free_link &&
                        x.row == y.row && x.col == y.col)
                << "node " << i;
        }
        for (int i = 0; i < a.vertex_capacity; ++i) {
            const mcmcVertex& x = a.vertex_pool[i];
            const mcmcVertex& y = b.vertex_pool[i];
            ASSERT_TRUE(x.next == y.next && x.prev == y.prev && x.row == y.row && x.col == y.col &&
                        x.segment_cursor == y.segment_cursor &&
                        x.segment_count == y.segment_count &&
                        x.segment_capacity == y.segment_capacity &&
                        x.contour_segment == y.contour_segment && y.id == i)
                << "vertex " << i;
        }
        for (int i = 0; i < a.segment_capacity; ++i) {
            const mcmcContourSegment& x = a.segment_pool[i];
            const mcmcContourSegment& y = b.segment_pool[i];
            ASSERT_TRUE(x.left == y.left && x.right == y.right && x.start == y.start &&
                        x.end == y.end && x.first_node == y.first_node &&
                        x.last_node == y.last_node && x.second_node == y.second_node &&
                        x.second_last_node == y.second_last_node && x.next == y.next &&
                        x.prev == y.prev && x.reserved == y.reserved &&
                        x.node_cursor == y.node_cursor &&
                        x.enclosing_region == y.enclosing_region && y.id == i)
                << "segment " << i;
        }
        for (int i = 0; i < a.region_capacity; ++i) {
            const mcmcRegion& x = a.region_pool[i];
            const mcmcRegion& y = b.region_pool[i];
            // Models are compared here for presence only, since their addresses have to differ;
            // the contents are checked below.
            ASSERT_TRUE(
                x.next == y.next && x.prev == y.prev && x.holes == y.holes &&
                x.neighbours == y.neighbours && x.siblings == y.siblings &&
                x.num_holes == y.num_holes && x.num_neighbours == y.num_neighbours &&
                x.num_siblings == y.num_siblings && x.holes_capacity == y.holes_capacity &&
                x.neighbours_capacity == y.neighbours_capacity &&
                x.siblings_capacity == y.siblings_capacity && x.start_segment == y.start_segment &&
                x.walk_forward == y.walk_forward && x.orientation == y.orientation &&
                x.walk_node == y.walk_node && x.walk_first_node == y.walk_first_node &&
                x.walk_segment == y.walk_segment && x.reserved == y.reserved &&
                x.neighbours_cursor == y.neighbours_cursor && x.holes_cursor == y.holes_cursor &&
                x.walk_vertex == y.walk_vertex && x.siblings_cursor == y.siblings_cursor &&
                y.id == i && (x.model == nullptr) == (y.model == nullptr))
                << "region " << i;
            if (x.model != nullptr) {
                // If both partitions pointed at one model, an edit through one would show in the
                // other.
                ASSERT_NE(x.model, y.model);
                EXPECT_EQ(x.model->type, y.model->type);
                EXPECT_EQ(x.model->energy, y.model->energy);
            }
        }
    };
    expect_same(source, copy);
    EXPECT_EQ(copy.Region(1)->siblings_capacity, 12);
    EXPECT_EQ(copy.Vertex(0)->segment_count, source.Vertex(0)->segment_count);
    // A pointer taken over as it is would tie the copy's vertex to the source partition.
    EXPECT_EQ(copy.Vertex(0)->layer, &copy);
    EXPECT_EQ(copy.Region(2)->model, nullptr);
    // The two live models are the source's and its duplicate in the copy. The one of type 9 that
    // the target held before must be gone.
    EXPECT_EQ(services.live, 2);

    // Edits of the copy reach none of the source's records.
    mcmcLayerRegion saved;
    // This snapshot is taken before the edits, so comparing the source with it at the end shows
    // whether a change to the copy came through.
    saved = source;
    // The edits below reach a model, region lists, a segment, a node, a vertex list and the free
    // lists, because each could be shared by mistake on its own.
    copy.Region(1)->model->energy = -1;
    copy.Region(1)->AddSibling(30);
    copy.Region(2)->AddHole(7);
    copy.Segment(copy.Region(2)->start_segment)->Reverse();
    copy.Node(3)->row = 77;
    copy.Vertex(0)->RemoveSegment(1000);
    copy.DeleteRegion(4);
    copy.NewNode();
    copy.Region(6)->BoundaryNodeCount();
    expect_same(source, saved);
}

TEST(mcmcLayerRegion, WriteThenReadRestoresThePoolsAndTheTrailer)
{
    StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    mcmcLayerRegion source;
    BuildGrid(source, 2, 2, 3, 3);
    source.SetScale(2.5);
    source.total_energy = -4;
    source.total_likelihood = 8;
    source.Region(3)->AddSibling(1);
    source.Region(3)->AddSibling(2);
    source.Region(3)->AddSibling(4);
    source.Region(2)->model = services.CreateModel(10);
    source.Region(2)->model->energy = 5.5;
    source.Region(2)->model->size = 3;
    // Taking a node and returning it leaves the count unchanged and puts the same node back on top
    // of the free list.
    source.DeleteNode(source.NewNode());

    tessel::test::ScratchFolder folder;
    // The block destroys the file object before the length and the contents are read through a
    // second one.
    const std::string path = folder.Path("partition_roundtrip.layer");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(path, tessel::File::Mode::Create));
        ASSERT_TRUE(source.Write(f));
    }
    int listed = 0;
    // The sum covers the whole pool because free vertices are stored too, and each listed segment
    // adds 4 bytes to the file.
    for (int i = 0; i < source.vertex_capacity; ++i) {
        listed += source.vertex_pool[i].segment_count;
    }
    std::int64_t regions = 0;
    for (int i = 0; i < source.region_capacity; ++i) {
        const mcmcRegion& r = source.region_pool[i];
        // A region without a model stores 4 bytes in its place, one with a model 4 + 8 + 8 + 4 =
        // 24. Then come 81 fixed bytes and 4 per list entry, so a region with no model and empty
        // lists takes 85.
        regions += (r.model != nullptr ? 4 + 8 + 8 + 4 : 4) + 81 +
                   4 * (r.num_holes + r.num_neighbours + r.num_siblings);
    }
    mcmcLayerRegion back;
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(path, tessel::File::Mode::Read));
        // Nodes, vertices and segments without their lists, plus the last 100 bytes, come to
        // 560000 + 72000 + 104000 + 100 = 736100, however few records are active. Vertex lists and
        // regions add the rest, so a change of record layout shows here.
        EXPECT_EQ(f.Length(), 20000 * 28 + 2000 * 36 + 4 * listed + 2000 * 52 + regions + 100);
        ASSERT_TRUE(back.Read(f));
    }
    std::remove(path.c_str());
    EXPECT_EQ(back.Scale(), 2.5);
    EXPECT_EQ(back.TotalEnergy(), -4);
    EXPECT_EQ(back.TotalLikelihood(), 8);
    EXPECT_EQ(back.free_node, source.free_node);
    EXPECT_EQ(back.num_nodes, source.num_nodes);
    EXPECT_EQ(ActiveRegions(back), ActiveRegions(source));
    EXPECT_EQ(ActiveSegments(back), ActiveSegments(source));
    EXPECT_EQ(ActiveVertices(back), ActiveVertices(source));
    EXPECT_EQ(back.Region(3)->num_siblings, 3);
    EXPECT_EQ(back.Region(3)->siblings[2], 4);
    ASSERT_NE(back.Region(2)->model, nullptr);
    EXPECT_EQ(back.Region(2)->model->type, 10);
    EXPECT_EQ(back.Region(2)->model->energy, 5.5);
    EXPECT_EQ(back.Region(1)->model, nullptr);
    for (int i = 0; i < back.node_capacity; ++i) {
        // Equal free links, together with the equal list head, mean that the restored partition
        // hands out the same node ids next as the source would.
        ASSERT_EQ(back.Node(i)->free_link, source.Node(i)->free_link);
        ASSERT_EQ(back.Node(i)->row, source.Node(i)->row);
    }
    EXPECT_EQ(back.Size(), source.Size());
}

TEST(mcmcLayerRegion, ATruncatedFileLeavesAFreshPartition)
{
    mcmcLayerRegion source;
    BuildGrid(source, 1, 2, 2, 2);
    tessel::test::ScratchFolder folder;
    const std::string path = folder.Path("partition_truncated.layer");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(path, tessel::File::Mode::Create));
        ASSERT_TRUE(source.Write(f));
    }
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(tessel::ReadWholeFile(path, bytes));
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(path, tessel::File::Mode::Create));
        // The round trip above counts 100 bytes of trailer, so a cut of 10 falls inside it. The
        // pools have been read by then, and the failure comes at the very end.
        ASSERT_TRUE(f.Write(bytes.data(), bytes.size() - 10));
    }
    mcmcLayerRegion back;
    // The target starts with a grid of its own, so a failed read has old contents to clear as well
    // as the records it has already taken in.
    BuildGrid(back, 1, 1, 2, 2);
    tessel::File f;
    ASSERT_TRUE(f.Open(path, tessel::File::Mode::Read));
    EXPECT_FALSE(back.Read(f));
    std::remove(path.c_str());
    // Neither the old grid nor the half-read partition may remain: no region is active and the
    // first id is 1 again.
    EXPECT_EQ(back.num_regions, 0);
    EXPECT_EQ(back.NewRegion(), 1);
}
