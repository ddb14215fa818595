/*
 * Checks the node chain of a contour segment, the segment list of a vertex and the store of kept
 * segment lengths against small hand-made layers and seeded random ones. A walk starts at either
 * end of a chain and moves the segment's own `node_cursor`, so the tests check where a walk or
 * query leaves the cursor as well as what it returns. The random tests rebuild Length and Reverse
 * from the public walk and demand the same bits, links, cursor and exception from both. Some
 * chains are corrupted on purpose, since a walk must end or throw on them too.
 */
#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcSegmentLengths.h"
#include "tests/support/PartitionFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using tessel::testing::AddIslandBoundary;
using tessel::testing::AddSegment;
using tessel::testing::AddVertex;
using tessel::testing::BuildGrid;
using tessel::testing::FixtureVertex;

namespace {

// Lists the node ids from the first node on and leaves the cursor where the walk ended, which
// callers read afterwards. With `closing` a loop is followed back to its vertex; without it the
// walk stops at the last inner node.
std::vector<int> Forward(mcmcContourSegment& s, bool closing)
{
    std::vector<int> nodes;
    for (int n = s.FirstNode(); n != -1; n = closing ? s.NextNodeLoop() : s.NextNode()) {
        nodes.push_back(n);
        // Stops at 101 nodes, far more than these fixtures build, so a chain that runs in a circle
        // fails a comparison instead of hanging the test.
        if (nodes.size() > 100) {
            break;
        }
    }
    return nodes;
}

// The mirror of Forward, from the last node along PrevNode. It has no closing form, so on a loop
// it lists the vertex once, at the front.
std::vector<int> Backward(mcmcContourSegment& s)
{
    std::vector<int> nodes;
    for (int n = s.LastNode(); n != -1; n = s.PrevNode()) {
        nodes.push_back(n);
        if (nodes.size() > 100) {
            break;
        }
    }
    return nodes;
}

}  // namespace

// A chain of two nodes has no inner nodes, so both walks must step straight from one end to the
// other; the second chain has three inner nodes between its ends.
TEST(mcmcContourSegment, ChainsOfTwoAndMoreNodesWalkBothWays)
{
    mcmcLayerRegion p;
    const FixtureVertex a = AddVertex(p, 0, 0);
    const FixtureVertex b = AddVertex(p, 3, 4);
    const int two = AddSegment(p, a, b, {}, 1, 2);
    mcmcContourSegment& s2 = *p.Segment(two);
    EXPECT_EQ(Forward(s2, false), (std::vector<int>{a.node, b.node}));
    // An open chain's walk runs off its end, so the cursor is left at -1, unlike a loop's.
    EXPECT_EQ(s2.node_cursor, -1);
    EXPECT_EQ(Backward(s2), (std::vector<int>{b.node, a.node}));
    EXPECT_EQ(Forward(s2, true), (std::vector<int>{a.node, b.node}));
    EXPECT_EQ(s2.NodeCount(), 2);
    // The ends are 3 rows and 4 columns apart, so the single span measures sqrt(9 + 16) = 5.
    EXPECT_DOUBLE_EQ(s2.Length(), 5.0);

    const FixtureVertex c = AddVertex(p, 0, 10);
    const int long_one = AddSegment(p, a, c, {{0, 1}, {0, 2}, {1, 2}}, 1, 2);
    mcmcContourSegment& s = *p.Segment(long_one);
    const std::vector<int> forward = Forward(s, false);
    ASSERT_EQ(forward.size(), 5u);
    EXPECT_EQ(forward.front(), a.node);
    EXPECT_EQ(forward.back(), c.node);
    std::vector<int> backward = Backward(s);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
    // The inner corner given to the fixture as {1, 2} is found by HasNodeAt(2, 1): the query takes
    // the two coordinates in the opposite order.
    EXPECT_TRUE(s.HasNodeAt(2, 1));
    EXPECT_FALSE(s.HasNodeAt(1, 2));
    // Three unit steps through (0, 1), (0, 2) and (1, 2), then the span from (1, 2) to (0, 10),
    // which is 1 by 8.
    EXPECT_DOUBLE_EQ(s.Length(), 1 + 1 + 1 + std::sqrt(1 + 64.0));
    // Walking after the end stays at the end.
    EXPECT_EQ(s.NextNode(), -1);
    EXPECT_EQ(s.NextNode(), -1);
}

// A loop starts and ends on one vertex node. This one-pixel island has four corners: the vertex
// and three inner nodes, so the open walk gives 4 ids and the closing walk 5.
TEST(mcmcContourSegment, ALoopVisitsItsVertexOnceForwardAndAgainWhenClosing)
{
    mcmcLayerRegion p;
    p.NewRegion();
    const int loop = AddIslandBoundary(p, 1, -1, 0, 0, 1, 1);
    mcmcContourSegment& s = *p.Segment(loop);
    ASSERT_TRUE(s.IsClosed());
    const std::vector<int> open = Forward(s, false);
    ASSERT_EQ(open.size(), 4u);
    EXPECT_EQ(open.front(), s.first_node);
    EXPECT_EQ(open.back(), s.second_last_node);
    // NextNode keeps the cursor on the last inner node; NextNodeLoop closes the ring.
    EXPECT_EQ(s.node_cursor, s.second_last_node);
    std::vector<int> closed = Forward(s, true);
    ASSERT_EQ(closed.size(), 5u);
    EXPECT_EQ(closed.back(), s.first_node);
    EXPECT_EQ(s.node_cursor, -1);
    EXPECT_EQ(s.NodeCount(), 4);
    // The closing span counts: a one-pixel island measures 4.
    EXPECT_DOUBLE_EQ(s.Length(), 4.0);
    // The loop is the vertex's one segment, but it counts once for each of its two ends.
    EXPECT_EQ(p.Vertex(s.start)->Degree(), 2);
    // PrevNode of a loop stops at the second node, its cursor kept there.
    const std::vector<int> back = Backward(s);
    EXPECT_EQ(back.size(), 4u);
    EXPECT_EQ(s.node_cursor, s.second_node);
}

TEST(mcmcContourSegment, QueriesLeaveTheCursorWhereTheirForwardWalkEnds)
{
    // The cursor is stored with the record, so a query's walk shows in a written layer.
    mcmcLayerRegion p;
    p.NewRegion();
    const FixtureVertex a = AddVertex(p, 0, 0);
    const FixtureVertex c = AddVertex(p, 0, 10);
    const int open_id = AddSegment(p, a, c, {{0, 1}, {0, 2}, {1, 2}}, 1, 2);
    const int loop_id = AddIslandBoundary(p, 1, -1, 4, 4, 5, 5);
    mcmcContourSegment& open = *p.Segment(open_id);
    mcmcContourSegment& loop = *p.Segment(loop_id);
    // The first inner node, at corner {0, 1}, is the one HasNodeAt(1, 0) finds; a search that
    // succeeds must leave the cursor on the node found.
    const int found = open.second_node;
    struct Case {
        const char* name;
        mcmcContourSegment& s;
        std::function<void(mcmcContourSegment&)> query;
        // The cursor expected after the query: -1 when an open chain was walked to its end, the
        // last inner node for a loop, since the plain forward walk stops there.
        int cursor;
    };
    const Case cases[] = {
        {"open NodeCount", open, [](mcmcContourSegment& s) { s.NodeCount(); }, -1},
        {"open Length", open, [](mcmcContourSegment& s) { s.Length(); }, -1},
        {"open Size", open, [](mcmcContourSegment& s) { s.Size(); }, -1},
        {"open HasNodeAt missing", open, [](mcmcContourSegment& s) { s.HasNodeAt(9, 9); }, -1},
        {"open HasNodeAt found", open, [](mcmcContourSegment& s) { s.HasNodeAt(1, 0); }, found},
        {"loop NodeCount", loop, [](mcmcContourSegment& s) { s.NodeCount(); },
         loop.second_last_node},
        {"loop Length", loop, [](mcmcContourSegment& s) { s.Length(); }, loop.second_last_node},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each query starts from a known inner node, so a walk that runs to the end must show by
        // moving the cursor away from it. It also keeps one case from inheriting the cursor of the
        // one before.
        k.s.node_cursor = k.s.second_node;
        k.query(k.s);
        EXPECT_EQ(k.s.node_cursor, k.cursor);
    }
    // Measured once more after the other queries: the result does not depend on where they left
    // the cursor.
    EXPECT_DOUBLE_EQ(loop.Length(), 4.0);
}

// Reverse swaps the sides, the ends and the links of the nodes between, but keeps the cursor. It
// is tried on an open segment of a grid and on a loop, and a second Reverse must restore the
// record and the links.
TEST(mcmcContourSegment, ReverseSwapsEverythingAndTwiceIsTheIdentity)
{
    mcmcLayerRegion p;
    p.NewRegion();
    p.NewRegion();
    BuildGrid(p, 2, 2, 3, 4);
    const int open_id = p.Region(3)->start_segment;
    const int loop_id = AddIslandBoundary(p, 1, 2, 1, 1, 3, 3);
    for (int id : {open_id, loop_id}) {
        SCOPED_TRACE(id);
        mcmcContourSegment& s = *p.Segment(id);
        s.node_cursor = s.second_node;
        // Copies the whole node pool, not just this chain, so that the check at the end also
        // notices a link changed in another segment.
        std::vector<mcmcNode> nodes(p.node_pool.get(), p.node_pool.get() + p.node_capacity);
        const std::vector<int> forward = Forward(s, false);
        // Forward has just moved the cursor, so it is set again before the record is copied;
        // `before` must hold the cursor that Reverse is expected to keep.
        s.node_cursor = s.second_node;
        mcmcContourSegment before;
        before = s;

        s.Reverse();
        EXPECT_EQ(s.left, before.right);
        EXPECT_EQ(s.right, before.left);
        EXPECT_EQ(s.start, before.end);
        EXPECT_EQ(s.first_node, before.last_node);
        EXPECT_EQ(s.second_node, before.second_last_node);
        EXPECT_EQ(s.second_last_node, before.second_node);
        EXPECT_EQ(s.node_cursor, before.node_cursor);
        // Only an open chain's walk turns exactly around. A loop starts at its vertex in both
        // directions: v, a, b, c becomes v, c, b, a, whose reversed list a, b, c, v differs from
        // the first walk.
        if (!s.IsClosed()) {
            std::vector<int> reversed = Forward(s, false);
            std::reverse(reversed.begin(), reversed.end());
            EXPECT_EQ(reversed, forward);
            // The check above walked the chain and moved the cursor, which would otherwise spoil
            // the comparison after the second Reverse.
            s.node_cursor = before.node_cursor;
        }

        s.Reverse();
        EXPECT_EQ(s.left, before.left);
        EXPECT_EQ(s.right, before.right);
        EXPECT_EQ(s.start, before.start);
        EXPECT_EQ(s.end, before.end);
        EXPECT_EQ(s.first_node, before.first_node);
        EXPECT_EQ(s.last_node, before.last_node);
        EXPECT_EQ(s.second_node, before.second_node);
        EXPECT_EQ(s.second_last_node, before.second_last_node);
        EXPECT_EQ(s.node_cursor, before.node_cursor);
        for (int i = 0; i < p.node_capacity; ++i) {
            ASSERT_EQ(p.Node(i)->next, nodes[static_cast<std::size_t>(i)].next) << i;
            ASSERT_EQ(p.Node(i)->prev, nodes[static_cast<std::size_t>(i)].prev) << i;
        }
    }
}

// Works on a bare record that belongs to no layer: these queries need only the record's own
// fields.
TEST(mcmcContourSegment, SideQueriesAndOtherRegion)
{
    mcmcContourSegment s;
    s.left = 4;
    s.right = 9;
    s.start = 2;
    s.end = 5;
    EXPECT_EQ(s.OtherRegion(4), 9);
    EXPECT_EQ(s.OtherRegion(9), 4);
    // Caught by hand rather than with EXPECT_THROW because the message is checked too. A region on
    // neither side is an error here, while OtherEnd answers -1 for a vertex at neither end.
    try {
        s.OtherRegion(3);
        ADD_FAILURE() << "no exception";
    } catch (const XPT_OutOfBound& e) {
        EXPECT_STREQ(e.Message(), "Out of nodes");
    }
    EXPECT_TRUE(s.SeparatesRegions(9, 4));
    // Region 9 is on one side only; both sides must match the pair, in either order.
    EXPECT_FALSE(s.SeparatesRegions(9, 9));
    EXPECT_EQ(s.OtherEnd(2), 5);
    EXPECT_EQ(s.OtherEnd(5), 2);
    EXPECT_EQ(s.OtherEnd(7), -1);
    // Turns the sides 4 and 9 into 4 and 4, which sets up the tie tested next.
    EXPECT_TRUE(s.ReplaceRegion(9, 4));
    EXPECT_EQ(s.right, 4);
    // With both sides equal, the left side is replaced first.
    EXPECT_TRUE(s.ReplaceRegion(4, 1));
    EXPECT_EQ(s.left, 1);
    EXPECT_EQ(s.right, 4);
    EXPECT_FALSE(s.ReplaceRegion(8, 1));
    s.reserved = 6;
    s.next = 3;
    s.Reset();
    // Four fields at -1 add up to -4.
    EXPECT_EQ(s.left + s.right + s.start + s.end, -4);
    EXPECT_EQ(s.first_node, -1);
    EXPECT_EQ(s.enclosing_region, -1);
    // Reset clears what describes the contour but keeps `reserved` and `next`, the link by which
    // the layer's segment list is followed; clearing that link would cut the list.
    EXPECT_EQ(s.reserved, 6);
    EXPECT_EQ(s.next, 3);
}

// Both Length and NodeCount must give up with an exception once a walk takes more steps than a
// chain can have nodes.
TEST(mcmcContourSegment, WalkingACorruptCycleThrowsInsteadOfHanging)
{
    mcmcLayerRegion p;
    const FixtureVertex a = AddVertex(p, 0, 0);
    const FixtureVertex b = AddVertex(p, 0, 5);
    const int id = AddSegment(p, a, b, {{0, 1}, {0, 2}, {0, 3}}, 1, 2);
    mcmcContourSegment& s = *p.Segment(id);
    // The third inner node links back to the second: the chain never reaches b.
    const int second = p.Node(s.second_node)->next;
    p.Node(s.second_last_node)->next = second;
    // The walk recognises the last inner node by this id. Pointing it at a node outside the chain
    // keeps the third inner node from being taken for the end, so its backward link is really
    // followed.
    s.second_last_node = 19999;
    EXPECT_THROW(s.Length(), XPT_OutOfBound);
    EXPECT_THROW(s.NodeCount(), XPT_OutOfBound);
}

// Follows one vertex from an empty list through growth and removals until its last segment goes
// and its id is free again.
TEST(mcmcVertex, SegmentListGrowsByDoublingAndRemovingTheLastDeletesTheVertex)
{
    mcmcLayerRegion p;
    const int v = p.NewVertex();
    mcmcVertex& vertex = *p.Vertex(v);
    EXPECT_EQ(vertex.FirstSegment(), -1);
    EXPECT_FALSE(vertex.AddSegment(-1));
    for (int s = 10; s < 17; ++s) {
        EXPECT_TRUE(vertex.AddSegment(s));
    }
    // Segment 12 is already listed, so it is refused and the count stays at 7.
    EXPECT_FALSE(vertex.AddSegment(12));
    EXPECT_EQ(vertex.segment_count, 7);
    // The capacity doubles from 3 to 6 to 12; the seventh segment no longer fits in 6.
    EXPECT_EQ(vertex.segment_capacity, 12);
    EXPECT_TRUE(vertex.RemoveSegment(12));
    EXPECT_FALSE(vertex.RemoveSegment(12));
    std::vector<int> listed;
    for (int s = vertex.FirstSegment(); s != -1; s = vertex.NextSegment()) {
        listed.push_back(s);
    }
    // Removing 12 closes the gap and keeps the order of the others.
    EXPECT_EQ(listed, (std::vector<int>{10, 11, 13, 14, 15, 16}));
    // Asking for less than the present capacity must not shrink the list.
    vertex.Reserve(4);
    EXPECT_EQ(vertex.segment_capacity, 12);
    // Runs over the copied ids because each removal changes the vertex's own list. The count is
    // checked before each removal, so the vertex must last until the sixth one.
    for (int s : listed) {
        EXPECT_EQ(p.num_vertices, 1);
        vertex.RemoveSegment(s);
    }
    EXPECT_EQ(p.num_vertices, 0);
    EXPECT_EQ(p.FirstVertex(), -1);
    // The reference still names the vertex's slot in the pool, whose list has gone back to its
    // starting capacity.
    EXPECT_EQ(vertex.segment_capacity, 3);
    // The deleted vertex's id is the next one handed out.
    EXPECT_EQ(p.NewVertex(), v);
}

// Mode 0 keeps the segments with the region on their right as seen leaving the vertex, mode 1
// those with it on either side. Other modes and regions without a match give a single row holding
// -1.
TEST(mcmcVertex, SegmentsOfRegionByModeAndTheVertexNode)
{
    mcmcLayerRegion p;
    for (int i = 0; i < 3; ++i) {
        p.NewRegion();
    }
    const FixtureVertex v = AddVertex(p, 0, 0);
    const FixtureVertex w = AddVertex(p, 0, 4);
    // out_right leaves v with 1 on its right; in_left arrives at v with 1 on its left (so it
    // also leaves v with 1 on its right); out_left leaves v with 1 on its left.
    const int out_right = AddSegment(p, v, w, {{0, 1}}, 2, 1);
    const int in_left = AddSegment(p, w, v, {{1, 1}}, 1, 3);
    const int out_left = AddSegment(p, v, w, {{2, 1}}, 1, 3);
    const int hole_side = AddSegment(p, v, w, {{3, 1}}, 3, 1);
    // Its sides alone would match region 1 just as out_right does; being marked as enclosed by
    // region 1 keeps it out of both lists for that region below.
    p.Segment(hole_side)->enclosing_region = 1;
    const int loop = AddSegment(p, v, v, {{0, -1}, {-1, -1}}, 3, 2);
    mcmcVertex& vertex = *p.Vertex(v.vertex);

    auto ids = [](const Matrix<int>& m) {
        std::vector<int> out;
        for (int i = 0; i < m.rows; ++i) {
            out.push_back(m[i][0]);
        }
        return out;
    };
    EXPECT_EQ(ids(vertex.SegmentsOfRegion(1, 0)), (std::vector<int>{out_right, in_left}));
    EXPECT_EQ(ids(vertex.SegmentsOfRegion(1, 1)), (std::vector<int>{out_right, in_left, out_left}));
    // The loop appears once for each end in mode 1. In mode 0 it appears once, because region 2 is
    // on its right when leaving v but on the other side as seen from its arriving end.
    EXPECT_EQ(ids(vertex.SegmentsOfRegion(2, 1)), (std::vector<int>{out_right, loop, loop}));
    EXPECT_EQ(ids(vertex.SegmentsOfRegion(2, 0)), (std::vector<int>{loop}));
    EXPECT_EQ(ids(vertex.SegmentsOfRegion(5, 0)), (std::vector<int>{-1}));
    EXPECT_EQ(ids(vertex.SegmentsOfRegion(1, 2)), (std::vector<int>{-1}));
    // Four segments between v and w, plus the loop counted twice.
    EXPECT_EQ(vertex.Degree(), 6);
    EXPECT_EQ(vertex.VertexNode(), v.node);
    EXPECT_EQ(p.Vertex(w.vertex)->VertexNode(), w.node);
    EXPECT_EQ(p.Vertex(p.NewVertex())->VertexNode(), -1);
}

namespace {

// The length as a walk through the public cursor measures it, step by step.
double LengthByWalk(mcmcContourSegment& s, mcmcLayerRegion& p)
{
    double length = 0;
    const mcmcNode* previous = nullptr;
    int steps = 0;
    for (int n = s.FirstNode(); n != -1; n = s.NextNode()) {
        const mcmcNode* node = p.Node(n);
        // A link out of the pool ends the measure at once with the length so far, and for a loop
        // without the closing span.
        if (node == nullptr) {
            return length;
        }
        if (previous != nullptr) {
            length += Distance(previous->row, previous->col, node->row, node->col);
        }
        previous = node;
        // No chain can hold more nodes than the pool, so passing this limit means the links run in
        // a circle.
        if (++steps > mcmcLayerRegion::kNodeCapacity + 1) {
            throw XPT_OutOfBound("Out of nodes");
        }
    }
    const mcmcNode* vertex = p.Node(s.first_node);
    // The plain walk of a loop stops at its last inner node, so the span back to the vertex is
    // added here. A loop of one node has no such span, hence the comparison with the vertex.
    if (s.IsClosed() && previous != nullptr && vertex != nullptr && previous != vertex) {
        length += Distance(previous->row, previous->col, vertex->row, vertex->col);
    }
    return length;
}

}  // namespace

TEST(mcmcContourSegment, LengthSumsTheForwardWalkStepByStepOnRandomChains)
{
    // Open chains, loops, one-node chains, chains whose links run either way, ends out of the
    // pool and corrupt cycles: the length's bits, the cursor left and a throw must all agree.
    std::mt19937 rng(4242);
    std::uniform_real_distribution<double> coordinate(0, 40);
    int thrown = 0;
    int loops = 0;
    mcmcLayerRegion p;
    for (int trial = 0; trial < 3000; ++trial) {
        SCOPED_TRACE(trial);
        p.ResetPools();
        p.NewRegion();
        const FixtureVertex a = AddVertex(p, coordinate(rng), coordinate(rng));
        const bool loop = rng() % 3 == 0;
        const FixtureVertex b = loop ? a : AddVertex(p, coordinate(rng), coordinate(rng));
        // From 0 to 6 inner nodes; with none, the cases below that change an inner link leave the
        // chain as built.
        std::vector<tessel::testing::Corner> inner(rng() % 7);
        for (auto& c : inner) {
            c = {coordinate(rng), coordinate(rng)};
        }
        mcmcContourSegment& s = *p.Segment(AddSegment(p, a, b, inner, 1, -1));
        loops += loop ? 1 : 0;
        // Draws 5 to 7 leave the chain intact, so about three trials in eight measure an ordinary
        // one.
        switch (rng() % 8) {
        case 0:
            // One node: every chain end on the vertex node.
            s.last_node = s.second_node = s.second_last_node = s.first_node;
            break;
        case 1:
            // Links of a random inner node turned the other way.
            if (!inner.empty()) {
                // Relies on the fixture giving a segment's inner nodes consecutive ids from
                // `second_node` on.
                mcmcNode& n = *p.Node(s.second_node + static_cast<int>(rng() % inner.size()));
                std::swap(n.next, n.prev);
            }
            break;
        case 2:
            // A link out of the pool, or to none.
            if (!inner.empty()) {
                p.Node(s.second_node + static_cast<int>(rng() % inner.size()))->next =
                    rng() % 2 == 0 ? -1 : 99999;
            }
            break;
        case 3:
            // The last inner node links back into the chain.
            if (inner.size() >= 2) {
                // The same damage as in the corrupt cycle test: the link leads back and the end
                // mark is moved off the chain.
                p.Node(s.second_last_node)->next = s.second_node;
                s.second_last_node = 19999;
            }
            break;
        case 4:
            s.Reverse();
            break;
        default:
            break;
        }
        s.node_cursor = static_cast<int>(rng() % 5) - 1;
        mcmcContourSegment copy;
        // The copy walks the same nodes with a cursor of its own, so the two measures cannot
        // disturb each other; its layer is set so that it can look the nodes up.
        copy = s;
        copy.layer = &p;
        // Both results start at -1, so when both measures throw, the comparison of their bits
        // still holds.
        double plain = -1;
        bool plain_threw = false;
        try {
            plain = LengthByWalk(copy, p);
        } catch (const XPT_OutOfBound&) {
            plain_threw = true;
        }
        double fast = -1;
        bool fast_threw = false;
        try {
            fast = s.Length();
        } catch (const XPT_OutOfBound&) {
            fast_threw = true;
        }
        ASSERT_EQ(fast_threw, plain_threw);
        thrown += fast_threw ? 1 : 0;
        // Compared bit by bit because adding the same spans in another order can change the last
        // digits of the sum.
        EXPECT_EQ(std::memcmp(&fast, &plain, sizeof fast), 0) << fast << " " << plain;
        EXPECT_EQ(s.node_cursor, copy.node_cursor);
    }
    // Makes sure that the draws did reach corrupt cycles and loops; without them the agreement
    // above would prove little.
    EXPECT_GT(thrown, 0);
    EXPECT_GT(loops, 500);
}

namespace {

// Reverse as a walk through the public cursor does it: each node's links swapped once the
// step off it is taken, the cursor put back, then the ends swapped.
void ReverseByWalk(mcmcContourSegment& s, mcmcLayerRegion& p)
{
    const int saved = s.node_cursor;
    int steps = 0;
    int n = s.FirstNode();
    while (n != -1) {
        // On a throw the cursor is put back and the ends stay unswapped, but the links already
        // swapped stay so. The reversal under test must leave that same half-done state.
        if (++steps > mcmcLayerRegion::kNodeCapacity + 1) {
            s.node_cursor = saved;
            throw XPT_OutOfBound("Out of nodes");
        }
        // The step must be taken before the swap: afterwards this node's `next` is its old `prev`,
        // and the walk would turn back.
        const int following = s.NextNode();
        // An id out of the pool has no node to swap; the walk's next step then decides how it
        // ends.
        if (mcmcNode* node = p.Node(n)) {
            std::swap(node->next, node->prev);
        }
        n = following;
    }
    s.node_cursor = saved;
    std::swap(s.left, s.right);
    std::swap(s.start, s.end);
    std::swap(s.first_node, s.last_node);
    std::swap(s.second_node, s.second_last_node);
}

}  // namespace

TEST(mcmcContourSegment, ReverseTurnsTheForwardWalksLinksOnRandomChains)
{
    // The same random chains as the length's, two partitions built alike: one reversed in
    // place, one by the public walk; every node's links and the whole record must agree.
    std::mt19937 rng(777);
    std::uniform_real_distribution<double> coordinate(0, 40);
    int thrown = 0;
    mcmcLayerRegion pair[2];
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        // Seed, shape and cursor are drawn once per trial and shared by both builds, so the two
        // partitions get the same chain and the same damage.
        const std::uint32_t seed = rng();
        const std::uint32_t shape = rng() % 8;
        const std::uint32_t cursor = rng() % 5;
        int ids[2] = {};
        for (int k = 0; k < 2; ++k) {
            std::mt19937 local(seed);
            mcmcLayerRegion& p = pair[k];
            p.ResetPools();
            p.NewRegion();
            const FixtureVertex a = AddVertex(p, coordinate(local), coordinate(local));
            const bool loop = local() % 3 == 0;
            const FixtureVertex b = loop ? a : AddVertex(p, coordinate(local), coordinate(local));
            std::vector<tessel::testing::Corner> inner(local() % 7);
            for (auto& c : inner) {
                c = {coordinate(local), coordinate(local)};
            }
            ids[k] = AddSegment(p, a, b, inner, 1, 2);
            mcmcContourSegment& s = *p.Segment(ids[k]);
            const int pick = inner.empty() ? 0 : static_cast<int>(local() % inner.size());
            switch (shape) {
            case 0:
                s.last_node = s.second_node = s.second_last_node = s.first_node;
                break;
            case 1:
                if (!inner.empty()) {
                    std::swap(p.Node(s.second_node + pick)->next,
                              p.Node(s.second_node + pick)->prev);
                }
                break;
            case 2:
                if (!inner.empty()) {
                    p.Node(s.second_node + pick)->next = pick % 2 == 0 ? -1 : 99999;
                }
                break;
            case 3:
                if (inner.size() >= 2) {
                    p.Node(s.second_last_node)->next = s.second_node;
                    s.second_last_node = 19999;
                }
                break;
            case 4:
                // A negative id that is not the usual -1 end mark, to see that both reversals
                // treat it alike.
                s.second_node = -2;
                break;
            default:
                break;
            }
            s.node_cursor = static_cast<int>(cursor) - 1;
        }
        mcmcContourSegment& fast = *pair[0].Segment(ids[0]);
        mcmcContourSegment& plain = *pair[1].Segment(ids[1]);
        bool fast_threw = false;
        bool plain_threw = false;
        // The second round starts from whatever the first left, damaged chains included. The flags
        // are not cleared between rounds, so they tell whether either side has thrown so far.
        for (int round = 0; round < 2; ++round) {
            try {
                fast.Reverse();
            } catch (const XPT_OutOfBound&) {
                fast_threw = true;
            }
            try {
                ReverseByWalk(plain, pair[1]);
            } catch (const XPT_OutOfBound&) {
                plain_threw = true;
            }
            ASSERT_EQ(fast_threw, plain_threw);
            // The chains use the first nodes of the pool; 19999 stands in a corrupt end.
            for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 19999}) {
                ASSERT_EQ(pair[0].Node(i)->next, pair[1].Node(i)->next) << i;
                ASSERT_EQ(pair[0].Node(i)->prev, pair[1].Node(i)->prev) << i;
            }
            EXPECT_EQ(fast.left, plain.left);
            EXPECT_EQ(fast.right, plain.right);
            EXPECT_EQ(fast.start, plain.start);
            EXPECT_EQ(fast.end, plain.end);
            EXPECT_EQ(fast.first_node, plain.first_node);
            EXPECT_EQ(fast.last_node, plain.last_node);
            EXPECT_EQ(fast.second_node, plain.second_node);
            EXPECT_EQ(fast.second_last_node, plain.second_last_node);
            EXPECT_EQ(fast.node_cursor, plain.node_cursor);
        }
        thrown += fast_threw ? 1 : 0;
    }
    EXPECT_GT(thrown, 0);
}

// Within one count a segment may be measured, turned over, measured the other way and turned
// back, its cursor moved by other walks between; loops keep both ends when turned. Every
// length taken through the kept lengths, and the cursor it leaves, must be a fresh walk's.
TEST(mcmcSegmentLengths, KeptLengthsAreFreshLengthsThroughTurnsAndWalks)
{
    std::mt19937 rng(1618);
    std::uniform_real_distribution<double> coordinate(0, 40);
    int turned_loops = 0;
    mcmcLayerRegion pair[2];
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const std::uint32_t seed = rng();
        std::vector<int> ids;
        std::vector<bool> loop;
        for (int k = 0; k < 2; ++k) {
            std::mt19937 local(seed);
            mcmcLayerRegion& p = pair[k];
            p.ResetPools();
            p.NewRegion();
            // Cleared for each partition because both builds fill the same lists; the ids kept
            // from the second build serve for both, which relies on equal builds giving equal ids.
            ids.clear();
            loop.clear();
            for (int s = 0; s < 4; ++s) {
                const FixtureVertex a = AddVertex(p, coordinate(local), coordinate(local));
                const bool closed = local() % 2 == 0;
                const FixtureVertex b =
                    closed ? a : AddVertex(p, coordinate(local), coordinate(local));
                // Off the corners, so that the order of a length's steps shows in its bits.
                std::vector<tessel::testing::Corner> inner(2 + local() % 6);
                for (auto& c : inner) {
                    c = {coordinate(local), coordinate(local)};
                }
                ids.push_back(AddSegment(p, a, b, inner, 1, 2));
                loop.push_back(closed);
            }
        }
        mcmcSegmentLengths kept;
        // Called once per trial, so all 60 steps fall within one count and a length kept early can
        // be asked for again after turns.
        kept.Begin(pair[0].segment_capacity);
        for (int step = 0; step < 60; ++step) {
            const std::size_t pick = rng() % ids.size();
            mcmcContourSegment& fast = *pair[0].Segment(ids[pick]);
            mcmcContourSegment& plain = *pair[1].Segment(ids[pick]);
            // One step in four turns the segment, one in four moves the cursor, and the other half
            // measure it.
            switch (rng() % 4) {
            case 0:
                fast.Reverse();
                plain.Reverse();
                // Turning a loop leaves its first and last node the same; only its sides and inner
                // ends show the new direction, so a kept length must not be matched by the outer
                // ends alone.
                turned_loops += loop[pick] ? 1 : 0;
                break;
            case 1: {
                // Another walk leaves the cursor elsewhere.
                const int at = static_cast<int>(rng() % 12) - 1;
                fast.node_cursor = at;
                plain.node_cursor = at;
                break;
            }
            default: {
                // A turned chain adds its spans in the opposite order, so a length kept for one
                // direction may differ in its last bits from a fresh one for the other. The cursor
                // must also end where a real walk leaves it, even when the length was kept.
                const double a = kept.Of(ids[pick], fast);
                const double b = plain.Length();
                ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "step " << step;
                ASSERT_EQ(fast.node_cursor, plain.node_cursor) << "step " << step;
                break;
            }
            }
        }
    }
    // Of 300 x 60 = 18000 steps about 4500 are turns, half of them on loops, so some 2250 are
    // expected.
    EXPECT_GT(turned_loops, 1000);
}
