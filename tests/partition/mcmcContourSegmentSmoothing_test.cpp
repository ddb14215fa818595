// Smoothings worked out on private copies of their chains and applied one by one in list order
// leave every record as smoothing each segment in place does, and a plan that cannot be shown
// to do what the smoothing in place would do now is refused without a change.
#include "numeric/Matrix.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcContourSegmentSmoothing.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcNode.h"
#include "tests/support/LayerFileImage.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

/// The cells of random seeds with a few rectangles inside: junctions, border runs and holes.
Matrix<int> RandomCells(std::mt19937& gen, int rows, int cols, int seeds)
{
    std::vector<std::pair<int, int>> at;
    for (int k = 0; k < seeds; ++k) {
        at.emplace_back(static_cast<int>(gen() % static_cast<unsigned>(rows)),
                        static_cast<int>(gen() % static_cast<unsigned>(cols)));
    }
    Matrix<int> map = tessel::testing::NearestSeedCells(at, rows, cols);
    int label = seeds;
    for (int k = 0; k < 4; ++k) {
        const int r0 = static_cast<int>(gen() % static_cast<unsigned>(rows - 5));
        const int c0 = static_cast<int>(gen() % static_cast<unsigned>(cols - 5));
        ++label;
        for (int r = r0; r < r0 + 2 + static_cast<int>(gen() % 4); ++r) {
            for (int c = c0; c < c0 + 2 + static_cast<int>(gen() % 4); ++c) {
                map.Data(r, c) = label;
            }
        }
    }
    return map;
}

/// Random blocks of a few labels: junctions nearly everywhere.
Matrix<int> RandomBlocks(std::mt19937& gen, int rows, int cols, int block, int labels)
{
    Matrix<int> map(rows, cols);
    const int block_cols = (cols + block - 1) / block;
    std::vector<int> label((rows / block + 1) * block_cols);
    for (int& l : label) {
        l = 1 + static_cast<int>(gen() % static_cast<unsigned>(labels));
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            map.Data(r, c) = label[(r / block) * block_cols + c / block];
        }
    }
    return map;
}

/// Some segments turned over, every inner node moved up to `by`, staying on the image.
void Disturb(mcmcLayerRegion& p, std::mt19937& gen, double by)
{
    std::uniform_real_distribution<double> step(-by, by);
    for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
        mcmcContourSegment& seg = *p.Segment(s);
        if (gen() % 4 == 0) {
            seg.Reverse();
        }
        for (int n = seg.FirstNode(); n != -1; n = seg.NextNode()) {
            if (n != seg.first_node && n != seg.last_node) {
                mcmcNode& w = *p.Node(n);
                w.row = std::clamp(w.row + step(gen), 0.0, static_cast<double>(p.rows));
                w.col = std::clamp(w.col + step(gen), 0.0, static_cast<double>(p.cols));
            }
        }
    }
}

std::vector<int> Segments(mcmcLayerRegion& p)
{
    std::vector<int> ids;
    for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
        ids.push_back(s);
    }
    return ids;
}

/// Plans for every segment made first, then applied in list order; each outcome as the
/// smoothing in place returns it.
void SmoothByPlans(mcmcLayerRegion& p, mcmcSmoothingPlans& plans, std::vector<int>& outcomes)
{
    const std::vector<int> ids = Segments(p);
    plans.Begin(p, static_cast<int>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        plans.Prepare(static_cast<int>(i), *p.Segment(ids[i]));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const mcmcSmoothingPlans::Outcome o = plans.Apply(static_cast<int>(i), *p.Segment(ids[i]));
        outcomes.push_back(o == mcmcSmoothingPlans::Outcome::Refused   ? -1
                           : o == mcmcSmoothingPlans::Outcome::Changed ? 1
                                                                       : 0);
    }
}

/// Readies p as an empty partition of 20 x 40 pixels with its pools, for the runs a test adds.
void ReadyStrip(mcmcLayerRegion& p)
{
    p.AllocatePools();
    p.rows = 20;
    p.cols = 40;
}

/// A straight run of `length` spans `spacing` long from (row, 2), as a lone open segment
/// between two vertices.
int AddStraightRun(mcmcLayerRegion& p, double row, int length, double spacing)
{
    const int s = p.NewSegment();
    mcmcContourSegment& seg = *p.Segment(s);
    int prev = -1;
    for (int k = 0; k <= length; ++k) {
        const int n = p.NewNode();
        mcmcNode& w = *p.Node(n);
        w.row = row;
        w.col = 2 + k * spacing;
        w.prev = prev;
        w.next = -1;
        if (prev != -1) {
            p.Node(prev)->next = n;
        }
        if (k == 0) {
            seg.first_node = n;
        }
        if (k == 1) {
            seg.second_node = n;
        }
        if (k == length - 1) {
            seg.second_last_node = n;
        }
        seg.last_node = n;
        prev = n;
    }
    seg.start = p.NewVertex();
    seg.end = p.NewVertex();
    seg.layer = &p;
    return s;
}

/// Puts node n at (row, col), linked to prev and next; its neighbours' links are the caller's.
void PlaceNode(mcmcLayerRegion& p, int n, double row, double col, int prev, int next)
{
    mcmcNode& w = *p.Node(n);
    w.row = row;
    w.col = col;
    w.prev = prev;
    w.next = next;
}

/// Makes segment `s` the chain first, middle, last between two vertices of its own; the
/// nodes' positions and links are the caller's.
void MakeThreeNodeSegment(mcmcLayerRegion& p, int s, int first, int middle, int last)
{
    mcmcContourSegment& seg = *p.Segment(s);
    seg.first_node = first;
    seg.second_node = middle;
    seg.second_last_node = middle;
    seg.last_node = last;
    seg.start = p.NewVertex();
    seg.end = p.NewVertex();
    seg.layer = &p;
}

}  // namespace

TEST(mcmcSmoothingPlans, PlansAppliedInListOrderLeaveEveryRecordAsSmoothingInPlace)
{
    struct Case {
        const char* name;
        unsigned seed;
        bool blocks;
        int rows, cols, size;
        double by;
    };
    const Case cases[] = {
        {"cells with holes", 1, false, 40, 52, 9, 0.8},
        {"cells, nodes far off", 2, false, 33, 61, 14, 2.5},
        {"single pixels", 3, true, 13, 17, 1, 0.4},
        {"pairs of pixels", 4, true, 22, 26, 2, 1.0},
        {"blocks of four, unmoved", 5, true, 36, 44, 4, 0.0},
    };
    tessel::test::ScratchFolder folder("smoothing_plans");
    for (const Case& c : cases) {
        std::mt19937 gen(c.seed);
        mcmcLayerRegion base;
        base.AllocatePools();
        const Matrix<int> map = c.blocks ? RandomBlocks(gen, c.rows, c.cols, c.size, 3)
                                         : RandomCells(gen, c.rows, c.cols, c.size);
        base.BuildFromLabelMap(map, -1, -1, nullptr, true, true);
        Disturb(base, gen, c.by);
        // Smoothed twice: the second smoothing finds many chains smooth already.
        mcmcLayerRegion in_place;
        in_place = base;
        mcmcLayerRegion planned;
        planned = base;
        mcmcSmoothingPlans plans;
        for (int round = 0; round < 2; ++round) {
            std::vector<int> expected;
            for (int s : Segments(in_place)) {
                expected.push_back(in_place.Segment(s)->Smooth() ? 1 : 0);
            }
            std::vector<int> outcomes;
            SmoothByPlans(planned, plans, outcomes);
            EXPECT_EQ(outcomes, expected) << c.name << ", round " << round;
            ASSERT_EQ(tessel::test::LayerFileImage(planned, folder),
                      tessel::test::LayerFileImage(in_place, folder))
                << c.name << ", round " << round;
            for (int s = 0; s < planned.segment_capacity; ++s) {
                ASSERT_EQ(planned.Segment(s)->node_cursor, in_place.Segment(s)->node_cursor)
                    << c.name << ", segment " << s;
            }
            EXPECT_TRUE(planned.CheckConsistency()) << c.name;
        }
    }
}

TEST(mcmcSmoothingPlans, APlanThatCannotBeShownToHoldIsRefusedWithoutAChange)
{
    tessel::test::ScratchFolder folder("smoothing_refused");
    struct Case {
        const char* name;
        // Two plans for the one segment (the second read what the first writes), or one on
        // a free list cut short (-2: headed by an inner node of the chain, -3: by its first).
        bool twice;
        int free_nodes_left;
        int spans;
        double spacing;
    };
    // A run of short spans loses nodes; one long span gains them from the free list.
    const Case cases[] = {
        {"its chain written by a plan before", true, -1, 24, 1.0},
        {"its chain written and lengthened before", true, -1, 1, 24.0},
        {"the free list runs out", false, 0, 1, 24.0},
        {"the free list runs out half way", false, 2, 1, 24.0},
        {"a node of the chain heads the free list too", false, -2, 2, 12.0},
        {"the chain's end node heads the free list too", false, -3, 2, 12.0},
    };
    for (const Case& c : cases) {
        mcmcLayerRegion p;
        ReadyStrip(p);
        const int s = AddStraightRun(p, 10, c.spans, c.spacing);
        if (c.free_nodes_left <= -2) {
            const mcmcContourSegment& chain = *p.Segment(s);
            const int node = c.free_nodes_left == -2 ? chain.second_node : chain.first_node;
            p.Node(node)->free_link = p.free_node;
            p.free_node = node;
        }
        if (c.free_nodes_left >= 0) {
            // The free list ends after this many nodes, as a full pool's does.
            int id = p.free_node;
            for (int k = 0; k + 1 < c.free_nodes_left; ++k) {
                id = p.Node(id)->free_link;
            }
            if (c.free_nodes_left == 0) {
                p.free_node = -1;
            } else {
                p.Node(id)->free_link = -1;
            }
        }
        mcmcSmoothingPlans plans;
        plans.Begin(p, 2);
        plans.Prepare(0, *p.Segment(s));
        plans.Prepare(1, *p.Segment(s));
        int next = 0;
        if (c.twice) {
            ASSERT_EQ(plans.Apply(0, *p.Segment(s)), mcmcSmoothingPlans::Outcome::Changed);
            next = 1;
        }
        const std::vector<std::uint8_t> before = tessel::test::LayerFileImage(p, folder);
        EXPECT_EQ(plans.Apply(next, *p.Segment(s)), mcmcSmoothingPlans::Outcome::Refused) << c.name;
        EXPECT_EQ(tessel::test::LayerFileImage(p, folder), before) << c.name;
        if (!c.twice && c.free_nodes_left >= 0) {
            // Smoothing in place runs out of nodes on the same chain.
            EXPECT_THROW(p.Segment(s)->Smooth(), XPT_OutOfBound) << c.name;
        }
    }
}

TEST(mcmcSmoothingPlans, AFreeListThatHandsOutOneNodeTwiceIsNotTakenForDistinctNodes)
{
    // A node given back twice heads a free list that leads back to it: smoothing in place
    // takes it twice, tangling the chain.
    tessel::test::ScratchFolder folder("smoothing_free_cycle");
    mcmcLayerRegion p;
    ReadyStrip(p);
    const int s = AddStraightRun(p, 10, 1, 24.0);
    const int twice = p.free_node;
    p.DeleteNode(twice);
    ASSERT_EQ(p.Node(twice)->free_link, twice);
    mcmcLayerRegion in_place;
    in_place = p;
    const bool in_place_changed = in_place.Segment(s)->Smooth();
    mcmcSmoothingPlans plans;
    plans.Begin(p, 1);
    plans.Prepare(0, *p.Segment(s));
    const std::vector<std::uint8_t> before = tessel::test::LayerFileImage(p, folder);
    const mcmcSmoothingPlans::Outcome outcome = plans.Apply(0, *p.Segment(s));
    if (outcome == mcmcSmoothingPlans::Outcome::Refused) {
        EXPECT_EQ(tessel::test::LayerFileImage(p, folder), before);
        EXPECT_EQ(p.Segment(s)->Smooth(), in_place_changed);
    }
    EXPECT_EQ(tessel::test::LayerFileImage(p, folder),
              tessel::test::LayerFileImage(in_place, folder));
    EXPECT_EQ(p.Segment(s)->node_cursor, in_place.Segment(s)->node_cursor);
}

// A stale link mended with no node added or dropped: an end node's link is the end links'
// business, but a link of an inner node mended changes the chain, and a smoothing passed over
// for a chain reported as it was would leave the next stale one as it is. In place and by plan.
TEST(mcmcSmoothingPlans, AMendedInnerLinkIsReportedAsAChangedChainInPlaceAndByPlan)
{
    using Stale = tessel::testing::StaleLink;
    struct Case {
        const char* name;
        Stale stale;
        bool as_it_was;
    };
    const Case cases[] = {
        {"first node's next", Stale::FirstNext, true},
        {"second node's previous", Stale::SecondPrev, false},
        {"second-last node's next", Stale::SecondLastNext, false},
        {"last node's previous", Stale::LastPrev, true},
    };
    tessel::test::ScratchFolder folder("smoothing_inner_link");
    for (const Case& c : cases) {
        mcmcLayerRegion p;
        ReadyStrip(p);
        // Every span between the spacing the smoothing drops and the one it subdivides.
        const int id = AddStraightRun(p, 10, 4, 2.8);
        mcmcContourSegment& s = *p.Segment(id);
        ASSERT_FALSE(s.Smooth()) << c.name;
        tessel::testing::MakeLinkStale(p, s, c.stale);
        mcmcLayerRegion in_place;
        in_place = p;
        mcmcSmoothingReport reported;
        EXPECT_TRUE(SmoothReporting(*in_place.Segment(id), reported)) << c.name;
        EXPECT_EQ(reported.as_it_was, c.as_it_was) << c.name;
        mcmcSmoothingPlans plans;
        plans.Begin(p, 1);
        plans.Prepare(0, s);
        mcmcSmoothingReport planned;
        ASSERT_EQ(plans.Apply(0, s, &planned), mcmcSmoothingPlans::Outcome::Changed) << c.name;
        EXPECT_EQ(planned.as_it_was, c.as_it_was) << c.name;
        EXPECT_EQ(tessel::test::LayerFileImage(p, folder),
                  tessel::test::LayerFileImage(in_place, folder))
            << c.name;
        if (c.as_it_was) {
            // The end link mended is the one the report hands on.
            ASSERT_EQ(reported.end_links.size(), planned.end_links.size()) << c.name;
            bool mended = false;
            for (std::size_t k = 0; k < reported.end_links.size(); ++k) {
                const mcmcEndLink& a = reported.end_links[k];
                const mcmcEndLink& b = planned.end_links[k];
                EXPECT_TRUE(a.node == b.node && a.next == b.next && a.value == b.value)
                    << c.name << " at " << k;
                mended = mended || (a.node == s.first_node && a.next && a.value == s.second_node) ||
                         (a.node == s.last_node && !a.next && a.value == s.second_last_node);
            }
            EXPECT_TRUE(mended) << c.name;
        }
    }
}

// A node the smoothing writes over with the links it holds is left unwritten by its plan: a plan
// made before and reading it is still applied, as the smoothing in place does the same again.
// One that mends an inner link writes it, and the plan made before is refused.
TEST(mcmcSmoothingPlans, APlanReadingNodesLeftAsTheyWereByThePlanBeforeIsApplied)
{
    struct Case {
        const char* name;
        bool stale;
        tessel::testing::StaleLink link;
        bool second_refused;
    };
    using Stale = tessel::testing::StaleLink;
    const Case cases[] = {
        {"a smooth run", false, Stale::FirstNext, false},
        {"an end node's link mended", true, Stale::FirstNext, false},
        {"an inner node's link mended", true, Stale::SecondPrev, true},
    };
    tessel::test::ScratchFolder folder("smoothing_as_copied");
    for (const Case& c : cases) {
        mcmcLayerRegion p;
        ReadyStrip(p);
        const int id = AddStraightRun(p, 10, 4, 2.8);
        if (c.stale) {
            tessel::testing::MakeLinkStale(p, *p.Segment(id), c.link);
        }
        mcmcLayerRegion in_place;
        in_place = p;
        const bool first_changed = in_place.Segment(id)->Smooth();
        const bool second_changed = in_place.Segment(id)->Smooth();
        // Both plans of the one segment made before either is applied.
        mcmcSmoothingPlans plans;
        plans.Begin(p, 2);
        plans.Prepare(0, *p.Segment(id));
        plans.Prepare(1, *p.Segment(id));
        const auto expected = [](bool changed) {
            return changed ? mcmcSmoothingPlans::Outcome::Changed
                           : mcmcSmoothingPlans::Outcome::Unchanged;
        };
        EXPECT_EQ(plans.Apply(0, *p.Segment(id)), expected(first_changed)) << c.name;
        const mcmcSmoothingPlans::Outcome second = plans.Apply(1, *p.Segment(id));
        if (c.second_refused) {
            EXPECT_EQ(second, mcmcSmoothingPlans::Outcome::Refused) << c.name;
            EXPECT_EQ(p.Segment(id)->Smooth(), second_changed) << c.name;
        } else {
            EXPECT_EQ(second, expected(second_changed)) << c.name;
        }
        EXPECT_EQ(tessel::test::LayerFileImage(p, folder),
                  tessel::test::LayerFileImage(in_place, folder))
            << c.name;
        EXPECT_EQ(p.Segment(id)->node_cursor, in_place.Segment(id)->node_cursor) << c.name;
    }
}

// A round's start drops the plans made before it, also where a partition of another pool size
// starts the rounds over.
TEST(mcmcSmoothingPlans, APlanOfAnEarlierRoundIsRefused)
{
    struct Case {
        const char* name;
        bool other_pool_between;
    };
    const Case cases[] = {
        {"the round before", false},
        {"a round on a partition of a smaller pool between", true},
    };
    tessel::test::ScratchFolder folder("smoothing_earlier_round");
    for (const Case& c : cases) {
        mcmcLayerRegion p;
        ReadyStrip(p);
        const int s = AddStraightRun(p, 10, 24, 1.0);
        mcmcSmoothingPlans plans;
        plans.Begin(p, 1);
        plans.Prepare(0, *p.Segment(s));
        if (c.other_pool_between) {
            // A smaller view of a pool of its own: the rounds start over on it and again on p.
            mcmcLayerRegion small;
            small.node_capacity = 16;
            plans.Begin(small, 0);
        }
        plans.Begin(p, 1);
        EXPECT_FALSE(plans.Prepared(0)) << c.name;
        const std::vector<std::uint8_t> before = tessel::test::LayerFileImage(p, folder);
        EXPECT_EQ(plans.Apply(0, *p.Segment(s)), mcmcSmoothingPlans::Outcome::Refused) << c.name;
        EXPECT_EQ(tessel::test::LayerFileImage(p, folder), before) << c.name;
    }
}

// A segment listed first whose chain ends at a node of a straight run listed after it (a broken
// partition where it ends inside the run): its smoothing drops its close inner node and so
// writes the link of its end node. A node the run's plan read as inner, so written, refuses the
// plan, and the run is smoothed in place after; the run's own end written so stays unread by
// its walks, and its plan is applied. Both leave every record as smoothing in place in order.
TEST(mcmcSmoothingPlans, AnEndLinkWrittenOnAnotherChainsInnerNodeRefusesThatChainsPlan)
{
    struct Case {
        const char* name;
        // The run's node the first segment ends at: 0 its first, 2 an inner one.
        int at;
        bool refused;
    };
    const Case cases[] = {
        {"ends at the run's inner node", 2, true},
        {"ends at the run's first node", 0, false},
    };
    tessel::test::ScratchFolder folder("smoothing_end_on_inner");
    for (const Case& c : cases) {
        mcmcLayerRegion p;
        ReadyStrip(p);
        const int head = p.NewSegment();
        const int run = AddStraightRun(p, 10, 4, 2.8);
        std::vector<int> nodes;
        for (int n = p.Segment(run)->first_node; n != -1; n = p.Node(n)->next) {
            nodes.push_back(n);
        }
        const int end = nodes[static_cast<std::size_t>(c.at)];
        const double col = p.Node(end)->col;
        // Three units, then one from the end: the inner node is dropped as too close.
        const int first = p.NewNode();
        const int inner = p.NewNode();
        PlaceNode(p, first, 14, col, -1, inner);
        PlaceNode(p, inner, 11, col, first, end);
        MakeThreeNodeSegment(p, head, first, inner, end);
        ASSERT_EQ(Segments(p), (std::vector<int>{head, run})) << c.name;
        mcmcLayerRegion in_place;
        in_place = p;
        const bool head_changed = in_place.Segment(head)->Smooth();
        const bool run_changed = in_place.Segment(run)->Smooth();
        ASSERT_TRUE(head_changed) << c.name;
        mcmcSmoothingPlans plans;
        plans.Begin(p, 2);
        plans.Prepare(0, *p.Segment(head));
        plans.Prepare(1, *p.Segment(run));
        EXPECT_EQ(plans.Apply(0, *p.Segment(head)), mcmcSmoothingPlans::Outcome::Changed) << c.name;
        const mcmcSmoothingPlans::Outcome second = plans.Apply(1, *p.Segment(run));
        if (c.refused) {
            EXPECT_EQ(second, mcmcSmoothingPlans::Outcome::Refused) << c.name;
            EXPECT_EQ(p.Segment(run)->Smooth(), run_changed) << c.name;
        } else {
            EXPECT_EQ(second, run_changed ? mcmcSmoothingPlans::Outcome::Changed
                                          : mcmcSmoothingPlans::Outcome::Unchanged)
                << c.name;
        }
        EXPECT_EQ(tessel::test::LayerFileImage(p, folder),
                  tessel::test::LayerFileImage(in_place, folder))
            << c.name;
    }
}

// A segment listed first runs through the node a straight run listed after it starts at (a
// broken partition): its smoothing drops that node as too close to its end, then takes it
// back as the middle of the span left, at a new position. The run's plan read the node where
// it was, so it is refused, and smoothing the run in place after leaves every record as
// smoothing both in place in order.
TEST(mcmcSmoothingPlans, AChainWhoseEndNodeAPlanBeforeMovedIsRefused)
{
    tessel::test::ScratchFolder folder("smoothing_end_moved");
    mcmcLayerRegion p;
    ReadyStrip(p);
    const int head = p.NewSegment();
    const int run = AddStraightRun(p, 10, 4, 2.8);
    const int shared = p.Segment(run)->first_node;
    const double col = p.Node(shared)->col;
    // Four units, then one to the end: the shared node is dropped, and the span of five left
    // takes it back as its middle.
    const int first = p.NewNode();
    const int last = p.NewNode();
    PlaceNode(p, first, 14, col, -1, shared);
    PlaceNode(p, last, 9, col, shared, -1);
    MakeThreeNodeSegment(p, head, first, shared, last);
    ASSERT_EQ(Segments(p), (std::vector<int>{head, run}));
    mcmcLayerRegion in_place;
    in_place = p;
    ASSERT_TRUE(in_place.Segment(head)->Smooth());
    ASSERT_EQ(in_place.Segment(head)->second_node, shared);
    ASSERT_NE(in_place.Node(shared)->row, 10.0);
    const bool run_changed = in_place.Segment(run)->Smooth();
    mcmcSmoothingPlans plans;
    plans.Begin(p, 2);
    plans.Prepare(0, *p.Segment(head));
    plans.Prepare(1, *p.Segment(run));
    EXPECT_EQ(plans.Apply(0, *p.Segment(head)), mcmcSmoothingPlans::Outcome::Changed);
    EXPECT_EQ(plans.Apply(1, *p.Segment(run)), mcmcSmoothingPlans::Outcome::Refused);
    EXPECT_EQ(p.Segment(run)->Smooth(), run_changed);
    EXPECT_EQ(tessel::test::LayerFileImage(p, folder),
              tessel::test::LayerFileImage(in_place, folder));
}
