#include "numeric/PlaneGeometry.h"
#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using tessel::testing::AddIslandBoundary;
using tessel::testing::AddSegment;
using tessel::testing::AddVertex;
using tessel::testing::BuildGrid;
using tessel::testing::Corner;
using tessel::testing::FixtureVertex;

namespace {

// Node positions along the closing walk (a loop's vertex node again at the end).
std::vector<Corner> Chain(mcmcLayerRegion& p, int segment)
{
    mcmcContourSegment& s = *p.Segment(segment);
    std::vector<Corner> nodes;
    for (int n = s.FirstNode(); n != -1 && nodes.size() < 1000; n = s.NextNodeLoop()) {
        nodes.emplace_back(p.Node(n)->row, p.Node(n)->col);
    }
    return nodes;
}

// Forward walk ids; the walk must agree with the chain ends the geometry keeps up.
std::vector<int> ForwardIds(mcmcContourSegment& s)
{
    std::vector<int> ids;
    for (int n = s.FirstNode(); n != -1 && ids.size() < 1000; n = s.NextNode()) {
        ids.push_back(n);
    }
    return ids;
}

void ExpectConsistentEnds(mcmcLayerRegion& p, int segment)
{
    mcmcContourSegment& s = *p.Segment(segment);
    const std::vector<int> ids = ForwardIds(s);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], s.first_node);
    EXPECT_EQ(ids[1], s.second_node);
    if (s.IsClosed()) {
        EXPECT_EQ(ids.back(), s.second_last_node);
    } else {
        EXPECT_EQ(ids.back(), s.last_node);
        EXPECT_EQ(ids[ids.size() - 2], s.second_last_node);
    }
    // Inner nodes link both ways.
    for (std::size_t i = 1; i + 2 < ids.size(); ++i) {
        EXPECT_EQ(p.Node(ids[i])->next, ids[i + 1]);
        EXPECT_EQ(p.Node(ids[i + 1])->prev, ids[i]);
    }
}

// A horizontal segment on row 20 of a 40 x 80 image, one node per unit of column.
int StraightSegment(mcmcLayerRegion& p, int c0, int c1)
{
    p.rows = 40;
    p.cols = 80;
    const FixtureVertex a = AddVertex(p, 20, c0);
    const FixtureVertex b = AddVertex(p, 20, c1);
    std::vector<Corner> inner;
    for (int c = c0 + 1; c < c1; ++c) {
        inner.emplace_back(20, c);
    }
    return AddSegment(p, a, b, inner, -1, -1);
}

double Spacing(const Corner& a, const Corner& b)
{
    return Distance(a.first, a.second, b.first, b.second);
}

}  // namespace

TEST(mcmcContourSegment, SubdivideStepsByThreeOrHalvesTheRest)
{
    struct Case {
        double length;
        bool fine;
        std::vector<double> inserted;  // columns of the new nodes, from a
    };
    const Case cases[] = {
        {4.4, false, {}},
        {4.4, true, {}},
        {4.5, true, {2.25}},
        {9.0, true, {4.5}},
        {4.5, false, {2.25}},
        {6.0, false, {3.0}},
        // The rest of 4.5 is not above 5.699999999999999: the second node goes to the middle.
        {7.5, false, {3.0, 5.25}},
        {9.0, false, {3.0, 6.0}},
        {12.0, false, {3.0, 6.0, 9.0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.length << (k.fine ? " fine" : ""));
        mcmcLayerRegion p;
        p.rows = 40;
        p.cols = 80;
        const FixtureVertex a = AddVertex(p, 10, 10);
        const FixtureVertex b = AddVertex(p, 10, 10 + k.length);
        const int s = AddSegment(p, a, b, {}, 1, 2);
        p.Segment(s)->Subdivide(a.node, b.node, k.fine);
        const std::vector<Corner> chain = Chain(p, s);
        ASSERT_EQ(chain.size(), k.inserted.size() + 2);
        for (std::size_t i = 0; i < k.inserted.size(); ++i) {
            EXPECT_DOUBLE_EQ(chain[i + 1].first, 10);
            EXPECT_DOUBLE_EQ(chain[i + 1].second, 10 + k.inserted[i]);
        }
        ExpectConsistentEnds(p, s);
        EXPECT_EQ(p.num_nodes, static_cast<int>(chain.size()));
    }
}

TEST(mcmcContourSegment, SubdivideOfAnInnerSpanLinksBetweenItsNodes)
{
    mcmcLayerRegion p;
    p.rows = p.cols = 40;
    const FixtureVertex a = AddVertex(p, 0, 0);
    const FixtureVertex b = AddVertex(p, 0, 20);
    const int s = AddSegment(p, a, b, {{0, 1}, {0, 10}, {0, 11}}, 1, 2);
    mcmcContourSegment& seg = *p.Segment(s);
    const std::vector<int> before = ForwardIds(seg);
    seg.Subdivide(before[1], before[2], false);
    const std::vector<Corner> chain = Chain(p, s);
    const std::vector<Corner> expected = {{0, 0},  {0, 1},  {0, 4}, {0, 7},
                                          {0, 10}, {0, 11}, {0, 20}};
    EXPECT_EQ(chain, expected);
    ExpectConsistentEnds(p, s);
    // Missing or equal nodes change nothing.
    seg.Subdivide(before[1], before[1], false);
    seg.Subdivide(-1, before[2], true);
    seg.Subdivide(before[1], 20000, true);
    EXPECT_EQ(Chain(p, s), expected);
}

TEST(mcmcContourSegment, RemoveNodesBetweenFreesThemAndKeepsTheChainEnds)
{
    mcmcLayerRegion p;
    const int s = StraightSegment(p, 0, 6);
    mcmcContourSegment& seg = *p.Segment(s);
    const std::vector<int> ids = ForwardIds(seg);
    ASSERT_EQ(ids.size(), 7u);
    const int nodes = p.num_nodes;

    // b before a: nothing happens.
    seg.RemoveNodesBetween(ids[4], ids[2]);
    EXPECT_EQ(ForwardIds(seg), ids);

    seg.RemoveNodesBetween(ids[0], ids[3]);
    EXPECT_EQ(seg.second_node, ids[3]);
    seg.RemoveNodesBetween(ids[3], ids[6]);
    EXPECT_EQ(seg.second_last_node, ids[3]);
    EXPECT_EQ(ForwardIds(seg), (std::vector<int>{ids[0], ids[3], ids[6]}));
    EXPECT_EQ(p.num_nodes, nodes - 4);
    ExpectConsistentEnds(p, s);
    // The freed nodes are handed out again.
    const int reused = p.NewNode();
    EXPECT_TRUE(reused == ids[1] || reused == ids[2] || reused == ids[4] || reused == ids[5]);
}

namespace {

// Resampling built on the public, checking RemoveNodesBetween: Simplify must leave the chain,
// the node ids and the pool exactly as this does.
int PlainSimplify(mcmcLayerRegion& p, mcmcContourSegment& s, int a, int b)
{
    if (a == b) {
        return a;
    }
    auto following = [&](int n) {
        s.node_cursor = n;
        return s.NextNodeLoop();
    };
    auto span = [&](int m, int n) {
        return Distance(p.Node(m)->row, p.Node(m)->col, p.Node(n)->row, p.Node(n)->col);
    };
    for (int from = a;;) {
        double arc = 0;
        int within = from;
        int n = following(from);
        bool exceeded = false;
        while (n != -1) {
            arc += span(within, n);
            if (arc > 3.0) {
                exceeded = true;
                break;
            }
            within = n;
            if (n == b || n == s.last_node) {
                break;
            }
            n = following(n);
        }
        if (!exceeded) {
            s.RemoveNodesBetween(from, within);
            break;
        }
        if (within == from) {
            within = n;
        } else {
            s.RemoveNodesBetween(from, within);
        }
        if (within == b || within == s.last_node) {
            break;
        }
        from = within;
    }
    int reached = a;
    for (int m = a; m != b && m != -1;) {
        const int q = following(m);
        if (q == -1) {
            break;
        }
        if (span(m, q) > 4.5) {
            const int g = p.NewNode();
            p.Node(g)->row = 0.5 * (p.Node(m)->row + p.Node(q)->row);
            p.Node(g)->col = 0.5 * (p.Node(m)->col + p.Node(q)->col);
            p.Node(g)->prev = m;
            p.Node(g)->next = q;
            p.Node(m)->next = g;
            p.Node(q)->prev = g;
            if (m == s.first_node) {
                s.second_node = g;
            }
            if (q == s.last_node) {
                s.second_last_node = g;
            }
        }
        reached = q;
        if (q == s.last_node) {
            break;
        }
        m = q;
    }
    return reached;
}

// A chain of random spans, tiny, short and long, from (20, 10), closed back on its vertex or not.
int RandomChain(mcmcLayerRegion& p, std::mt19937& rng, bool closed)
{
    p.rows = 60;
    p.cols = 80;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double spans[] = {1e-7, 0.4, 1.0, 1.5, 2.9, 3.0, 4.5, 6.0};
    const FixtureVertex a = AddVertex(p, 20, 10);
    std::vector<Corner> inner;
    double row = 20;
    double col = 10;
    const int count = 2 + static_cast<int>(rng() % 40);
    for (int k = 0; k < count; ++k) {
        const double step = unit(rng) < 0.6 ? spans[rng() % std::size(spans)] : 5 * unit(rng);
        const double angle = 6.283185307179586 * unit(rng);
        row += step * std::sin(angle);
        col += step * std::cos(angle);
        inner.emplace_back(row, col);
    }
    const FixtureVertex b = closed ? a : AddVertex(p, row + 1, col + 2);
    return AddSegment(p, a, b, inner, -1, -1);
}

}  // namespace

TEST(mcmcContourSegment, SimplifyLeavesTheChainAsRemovingWithChecksWould)
{
    std::mt19937 rng(20261227);
    for (int trial = 0; trial < 400; ++trial) {
        const bool closed = trial % 3 == 0;
        const unsigned seed = static_cast<unsigned>(rng());
        mcmcLayerRegion fast;
        mcmcLayerRegion plain;
        std::mt19937 rng_fast(seed);
        std::mt19937 rng_plain(seed);
        const int sf = RandomChain(fast, rng_fast, closed);
        const int sp = RandomChain(plain, rng_plain, closed);
        mcmcContourSegment& f = *fast.Segment(sf);
        mcmcContourSegment& q = *plain.Segment(sp);
        // The whole chain, a stretch of it, or ends in either order (from the last node, say).
        const std::vector<int> ids = ForwardIds(f);
        int a = f.first_node;
        int b = f.last_node;
        if (trial % 4 == 1 || trial % 4 == 2) {
            const std::size_t i = rng() % ids.size();
            const std::size_t j = i + rng() % (ids.size() - i);
            a = ids[i];
            b = ids[j];
        } else if (trial % 4 == 3) {
            a = rng() % 2 == 0 ? f.last_node : ids[rng() % ids.size()];
            b = ids[rng() % ids.size()];
        }
        const int reached_fast = f.Simplify(a, b);
        const int reached_plain = PlainSimplify(plain, q, a, b);
        SCOPED_TRACE(trial);
        EXPECT_EQ(reached_fast, reached_plain);
        EXPECT_EQ(ForwardIds(f), ForwardIds(q));
        EXPECT_EQ(Chain(fast, sf), Chain(plain, sp));
        EXPECT_EQ(f.second_node, q.second_node);
        EXPECT_EQ(f.second_last_node, q.second_last_node);
        EXPECT_EQ(fast.num_nodes, plain.num_nodes);
        EXPECT_EQ(fast.NewNode(), plain.NewNode());
        ExpectConsistentEnds(fast, sf);
    }
}

TEST(mcmcContourSegment, SmoothingAStraightRunSpacesItsNodesThreeApart)
{
    mcmcLayerRegion p;
    const int s = StraightSegment(p, 0, 30);
    p.Segment(s)->Smooth();
    const std::vector<Corner> chain = Chain(p, s);
    std::vector<Corner> expected;
    for (int c = 0; c <= 30; c += 3) {
        expected.emplace_back(20, c);
    }
    EXPECT_EQ(chain, expected);
    ExpectConsistentEnds(p, s);
    EXPECT_EQ(p.num_nodes, static_cast<int>(expected.size()));

    // Lengths that do not divide by three still keep every spacing between 2.1 and 4.5.
    for (int length : {7, 10, 19, 31, 44}) {
        SCOPED_TRACE(length);
        mcmcLayerRegion q;
        const int t = StraightSegment(q, 2, 2 + length);
        q.Segment(t)->Smooth();
        const std::vector<Corner> nodes = Chain(q, t);
        EXPECT_EQ(nodes.front(), Corner(20, 2));
        EXPECT_EQ(nodes.back(), Corner(20, 2 + length));
        for (std::size_t i = 1; i < nodes.size(); ++i) {
            EXPECT_GE(Spacing(nodes[i - 1], nodes[i]), 2.1);
            EXPECT_LT(Spacing(nodes[i - 1], nodes[i]), 4.5);
            EXPECT_DOUBLE_EQ(nodes[i].first, 20);
        }
    }
}

TEST(mcmcContourSegment, SmoothingKeepsCornersOfTheChordAndOfTheImage)
{
    // An L along the top and left of a 10 x 10 image through its corner (0, 0), and the same
    // L inside the image, where only the bend stands far from the chord.
    for (double offset : {0.0, 4.0}) {
        SCOPED_TRACE(offset);
        mcmcLayerRegion p;
        p.rows = p.cols = offset == 0 ? 10 : 40;
        const FixtureVertex a = AddVertex(p, offset, offset + 7);
        const FixtureVertex b = AddVertex(p, offset + 7, offset);
        std::vector<Corner> inner;
        for (int c = 6; c >= 0; --c) {
            inner.emplace_back(offset, offset + c);
        }
        for (int r = 1; r < 7; ++r) {
            inner.emplace_back(offset + r, offset);
        }
        const int s = AddSegment(p, a, b, inner, 1, -1);
        p.Segment(s)->Smooth();
        const std::vector<Corner> chain = Chain(p, s);
        EXPECT_EQ(chain.front(), Corner(offset, offset + 7));
        EXPECT_EQ(chain.back(), Corner(offset + 7, offset));
        bool bend = false;
        for (const Corner& c : chain) {
            bend = bend || c == Corner(offset, offset);
            // Every node stays on one of the two arms.
            EXPECT_TRUE(c.first == offset || c.second == offset);
        }
        EXPECT_TRUE(bend);
        for (std::size_t i = 1; i < chain.size(); ++i) {
            EXPECT_GE(Spacing(chain[i - 1], chain[i]), 2.1);
        }
        ExpectConsistentEnds(p, s);
    }

    // A node next to an image corner is not dropped however close it lies.
    mcmcLayerRegion p;
    p.rows = p.cols = 10;
    const FixtureVertex a = AddVertex(p, 0, 1);
    const FixtureVertex b = AddVertex(p, 1, 0);
    const int s = AddSegment(p, a, b, {{0, 0}}, 1, -1);
    p.Segment(s)->Smooth();
    EXPECT_EQ(Chain(p, s), (std::vector<Corner>{{0, 1}, {0, 0}, {1, 0}}));
}

TEST(mcmcContourSegment, SmoothingAStaircaseFollowsItsDiagonal)
{
    // A staircase of unit steps: every corner stands 0.707 off the chord, the split goes node
    // by node, and what remains lies within a pixel of the diagonal, spaced 2.1 or more.
    mcmcLayerRegion p;
    p.rows = p.cols = 100;
    const FixtureVertex a = AddVertex(p, 10, 10);
    const FixtureVertex b = AddVertex(p, 70, 70);
    std::vector<Corner> inner;
    for (int k = 10; k < 70; ++k) {
        inner.emplace_back(k, k + 1);
        if (k + 1 < 70) {
            inner.emplace_back(k + 1, k + 1);
        }
    }
    const int s = AddSegment(p, a, b, inner, 1, 2);
    p.Segment(s)->Smooth();
    const std::vector<Corner> chain = Chain(p, s);
    EXPECT_LT(chain.size(), inner.size() / 2);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        EXPECT_LE(std::fabs(chain[i].first - chain[i].second), 1.0);
        if (i > 0) {
            EXPECT_GE(Spacing(chain[i - 1], chain[i]), 2.1);
            EXPECT_LT(Spacing(chain[i - 1], chain[i]), 4.5);
        }
    }
    ExpectConsistentEnds(p, s);
}

namespace {

// The split with every node's distance from the chord taken by PointLineDistanceFloored.
void PlainSplitAtFarthest(mcmcLayerRegion& p, mcmcContourSegment& s, int a, int b)
{
    auto following = [&](int n) {
        s.node_cursor = n;
        return s.NextNodeLoop();
    };
    std::vector<std::pair<int, int>> pending{{a, b}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        const mcmcNode& na = *p.Node(from);
        const mcmcNode& nb = *p.Node(to);
        const Point2D pa(na.row, na.col);
        const Point2D pb(nb.row, nb.col);
        int chosen = -1;
        double farthest = 0.6;
        for (int n = following(from); n != -1 && n != to; n = following(n)) {
            const mcmcNode& w = *p.Node(n);
            const double d = from == to ? DistanceFloored(w.row, w.col, na.row, na.col)
                                        : PointLineDistanceFloored(Point2D(w.row, w.col), pa, pb);
            if (p.IsImageCorner(w.row, w.col)) {
                chosen = n;
                break;
            }
            if (d > farthest) {
                farthest = d;
                chosen = n;
            }
            if (n == s.last_node) {
                break;
            }
        }
        if (chosen != -1) {
            pending.emplace_back(chosen, to);
            pending.emplace_back(from, chosen);
        } else {
            s.Simplify(from, to);
        }
    }
}

// A chain from a to b whose nodes stand off the chord by amounts around the split distance,
// some equal, some a hair apart, some a hair from either end.
std::vector<Corner> NearTieChain(std::mt19937& rng, Corner a, Corner b)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double offsets[] = {0.6,  0.6 + 1e-9, 0.6 - 1e-9, 0.60000001, 0.59999999,
                              1.25, 1.25,       0.0,        2e-8,       3.0};
    const double dr = b.first - a.first;
    const double dc = b.second - a.second;
    const double length = std::hypot(dr, dc);
    std::vector<Corner> inner;
    for (double t = 0.3 * unit(rng) / length; t < 1;) {
        double off = unit(rng) < 0.7 ? offsets[rng() % std::size(offsets)] : 4 * unit(rng) - 2;
        off = rng() % 2 == 0 ? off : -off;
        inner.emplace_back(a.first + t * dr - off * dc / length,
                           a.second + t * dc + off * dr / length);
        t += (unit(rng) < 0.05 ? 1e-7 : 0.2 + 1.3 * unit(rng)) / length;
    }
    if (rng() % 4 == 0) {
        inner.emplace(inner.begin(), a.first + 1e-5, a.second);
        inner.emplace_back(b.first, b.second - 1e-5);
    }
    return inner;
}

/// Splits a chord a..b through its inner nodes both ways, on twin partitions, and holds the
/// fast split to the exact rule: same nodes kept, same chain.
void ExpectSplitAsTheExactRule(const Corner& a, const Corner& b, const std::vector<Corner>& inner)
{
    mcmcLayerRegion fast;
    mcmcLayerRegion plain;
    int segment = -1;
    for (mcmcLayerRegion* p : {&fast, &plain}) {
        p->rows = p->cols = 100;
        segment = AddSegment(*p, AddVertex(*p, a.first, a.second), AddVertex(*p, b.first, b.second),
                             inner, 1, 2);
    }
    mcmcContourSegment& s = *fast.Segment(segment);
    std::vector<double> scratch;
    s.SplitAtFarthest(s.first_node, s.last_node, scratch);
    mcmcContourSegment& t = *plain.Segment(segment);
    PlainSplitAtFarthest(plain, t, t.first_node, t.last_node);
    EXPECT_EQ(ForwardIds(s), ForwardIds(t));
    EXPECT_EQ(Chain(fast, segment), Chain(plain, segment));
}

}  // namespace

TEST(mcmcContourSegment, SplitAtFarthestChoosesAsExactDistancesWould)
{
    std::mt19937 rng(61);
    std::uniform_real_distribution<double> at(2.0, 98.0);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const Corner a(at(rng), at(rng));
        const Corner b =
            trial % 10 == 0 ? Corner(a.first, a.second + 0.5) : Corner(at(rng), at(rng));
        const std::vector<Corner> inner = NearTieChain(rng, a, b);
        ExpectSplitAsTheExactRule(a, b, inner);
    }
}

// Chords the estimate serves worst: shorter than it takes, just long enough, long and thin with
// nodes a hair from the split distance or past the chord's ends, and nodes by an end.
TEST(mcmcContourSegment, SplitAtFarthestOfDegenerateChordsChoosesAsExactDistancesWould)
{
    struct Case {
        const char* name;
        Corner a;
        Corner b;
        std::vector<Corner> inner;
    };
    const double kHair = 1e-9;
    const std::vector<Case> cases = {
        {"zero-length chord", {50, 50}, {50, 50}, {{50.4, 50.1}, {50.7, 50.2}, {50.1, 50.6}}},
        {"chord below the shortest", {50, 50}, {50, 50 + 5e-7}, {{50.61, 50}, {50.2, 50.7}}},
        {"chord of 1e-12", {50, 50}, {50 + 1e-12, 50}, {{50, 50.61}, {49.3, 50}}},
        {"chord at the shortest", {50, 50}, {50, 50 + 1e-6}, {{50.61, 50}, {50.6, 50.3}}},
        {"chord just above the shortest", {50, 50}, {50, 50 + 2e-6}, {{50.5, 50}, {50.7, 50}}},
        {"long thin, a hair over",
         {1, 1},
         {1, 99},
         {{1.6 + kHair, 30}, {1.6, 60}, {1.6 - kHair, 80}}},
        {"long thin, a hair under", {1, 1}, {1, 99}, {{1.6 - kHair, 30}, {1.6 - 2 * kHair, 60}}},
        {"long thin, ties", {1, 1}, {1, 99}, {{1.9, 30}, {1.9, 60}, {1.9, 70}}},
        {"past the ends", {40, 40}, {40, 41}, {{40.3, 90}, {40.3, 2}, {40.2, 95}, {40.31, 60}}},
        {"by an end", {30, 30}, {60, 70}, {{30 + 5e-4, 30}, {30, 30 + 2e-3}, {45.4, 50}}},
        {"diagonal near tie", {2, 3}, {97, 96}, {{50.0, 49.0 + 0.6 * std::sqrt(2.0)}, {60, 58.3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSplitAsTheExactRule(c.a, c.b, c.inner);
    }
}

namespace {

/// The corners around the rectangle from (r0, c0) to (r1, c1), walked from its top-left
/// corner along the top row first; the walk ends next to that corner, so a loop closes on it.
std::vector<Corner> AroundRectangle(int r0, int c0, int r1, int c1)
{
    std::vector<Corner> around;
    for (int c = c0 + 1; c <= c1; ++c) {
        around.emplace_back(r0, c);
    }
    for (int r = r0 + 1; r <= r1; ++r) {
        around.emplace_back(r, c1);
    }
    for (int c = c1 - 1; c >= c0; --c) {
        around.emplace_back(r1, c);
    }
    for (int r = r1 - 1; r > r0; --r) {
        around.emplace_back(r, c0);
    }
    return around;
}

/// Moves about six corners in ten by up to `shake` on each axis, kept inside the image of
/// `size` rows and columns: some leave the border, the others stay on it.
void Shake(std::vector<Corner>& corners, double shake, int size, std::mt19937& rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (Corner& c : corners) {
        if (unit(rng) < 0.6) {
            c.first = std::clamp(c.first + shake * (2 * unit(rng) - 1), 0.0, 1.0 * size);
            c.second = std::clamp(c.second + shake * (2 * unit(rng) - 1), 0.0, 1.0 * size);
        }
    }
}

}  // namespace

// Loops and open chains that run along the image border through its corners, their nodes
// shaken off the border or left on it: corner splits, loop closings and resampled pieces
// followed by further ranges.
TEST(mcmcContourSegment, SplitAtFarthestOfLoopsAndBorderRunsChoosesAsExactDistancesWould)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        constexpr int kSize = 40;
        // A rectangle, at times on the image border, walked from its top-left corner.
        const int r0 = rng() % 3 == 0 ? 0 : 1 + static_cast<int>(rng() % 10);
        const int c0 = rng() % 3 == 0 ? 0 : 1 + static_cast<int>(rng() % 10);
        const int r1 = rng() % 3 == 0 ? kSize : r0 + 4 + static_cast<int>(rng() % 20);
        const int c1 = rng() % 3 == 0 ? kSize : c0 + 4 + static_cast<int>(rng() % 20);
        std::vector<Corner> around = AroundRectangle(r0, c0, r1, c1);
        const double shake = trial % 4 == 0 ? 0.0 : 1.5 * unit(rng);
        Shake(around, shake, kSize, rng);
        const bool loop = trial % 2 == 0;
        // An open chain ends part way round, at a node of its own.
        const std::size_t cut = loop ? around.size() : around.size() / 2 + rng() % 5;
        const std::vector<Corner> inner(around.begin(), around.begin() + cut - (loop ? 0 : 1));
        const Corner end = loop ? Corner(r0, c0) : around[cut - 1];
        mcmcLayerRegion fast;
        mcmcLayerRegion plain;
        int segment = -1;
        for (mcmcLayerRegion* p : {&fast, &plain}) {
            p->rows = p->cols = kSize;
            const FixtureVertex a = AddVertex(*p, r0, c0);
            const FixtureVertex b = loop ? a : AddVertex(*p, end.first, end.second);
            segment = AddSegment(*p, a, b, inner, 1, 2);
        }
        mcmcContourSegment& s = *fast.Segment(segment);
        std::vector<double> scratch;
        s.SplitAtFarthest(s.first_node, s.last_node, scratch);
        mcmcContourSegment& t = *plain.Segment(segment);
        PlainSplitAtFarthest(plain, t, t.first_node, t.last_node);
        EXPECT_EQ(ForwardIds(s), ForwardIds(t));
        EXPECT_EQ(Chain(fast, segment), Chain(plain, segment));
        EXPECT_EQ(s.second_node, t.second_node);
        EXPECT_EQ(s.second_last_node, t.second_last_node);
    }
}

TEST(mcmcContourSegment, ALoopSmoothsAndDrawsItsClosingSpan)
{
    mcmcLayerRegion p;
    p.rows = p.cols = 30;
    p.NewRegion();
    const int s = AddIslandBoundary(p, 1, -1, 5, 5, 17, 14);

    // Unsmoothed, every corner of the loop is drawn once: the closing span draws the last one.
    Matrix<int> map(30, 30);
    map.Zero();
    p.Segment(s)->Rasterize(map, 7);
    std::set<Corner> drawn;
    for (int r = 0; r < 30; ++r) {
        for (int c = 0; c < 30; ++c) {
            if (map.Data(r, c) == 7) {
                drawn.emplace(r, c);
            }
        }
    }
    const std::vector<Corner> corners = Chain(p, s);
    EXPECT_EQ(drawn, std::set<Corner>(corners.begin(), corners.end()));
    EXPECT_TRUE(drawn.count({6, 5}));  // the corner before the vertex
    // Drawing and smoothing walk the whole chain through the segment's stored cursor.
    EXPECT_EQ(p.Segment(s)->node_cursor, -1);
    p.Segment(s)->node_cursor = p.Segment(s)->second_node;

    p.Segment(s)->Smooth();
    EXPECT_EQ(p.Segment(s)->node_cursor, -1);
    const std::vector<Corner> chain = Chain(p, s);
    ASSERT_GE(chain.size(), 5u);
    EXPECT_EQ(chain.front(), Corner(5, 5));
    EXPECT_EQ(chain.back(), Corner(5, 5));
    for (std::size_t i = 1; i < chain.size(); ++i) {
        EXPECT_GE(Spacing(chain[i - 1], chain[i]), 2.1);
        // The closing span is subdivided like any other.
        EXPECT_LT(Spacing(chain[i - 1], chain[i]), 4.5);
    }
    for (const Corner& c : chain) {
        EXPECT_TRUE(c.first == 5 || c.first == 17 || c.second == 5 || c.second == 14);
    }
    ExpectConsistentEnds(p, s);

    // The drawn loop closes: every drawn cell touches two others (8-neighbourhood).
    map.Zero();
    p.Segment(s)->Rasterize(map, 1);
    int cells = 0;
    for (int r = 1; r < 29; ++r) {
        for (int c = 1; c < 29; ++c) {
            if (map.Data(r, c) != 1) {
                continue;
            }
            ++cells;
            int around = 0;
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) {
                    around += (dr != 0 || dc != 0) && map.Data(r + dr, c + dc) == 1;
                }
            }
            EXPECT_GE(around, 2) << r << "," << c;
        }
    }
    EXPECT_GE(cells, 2 * (12 + 9) - 4);
}

TEST(mcmcContourSegment, RasterizeDrawsEachSpanWithoutItsEndCell)
{
    struct Case {
        const char* name;
        Corner from;
        Corner to;
        std::vector<std::pair<int, int>> cells;
    };
    const Case cases[] = {
        {"east", {1, 1}, {1, 5}, {{1, 1}, {1, 2}, {1, 3}, {1, 4}}},
        {"west", {1, 5}, {1, 1}, {{1, 5}, {1, 4}, {1, 3}, {1, 2}}},
        {"south", {0, 2}, {3, 2}, {{0, 2}, {1, 2}, {2, 2}}},
        // tan(atan2(4, 2)) lands just below 2, so the offsets 0.5 and 1.5 come out just above.
        {"steep", {0, 0}, {4, 2}, {{0, 0}, {1, 1}, {2, 1}, {3, 2}}},
        {"flat", {0, 0}, {2, 4}, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
        {"diagonal back", {4, 4}, {0, 0}, {{4, 4}, {3, 3}, {2, 2}, {1, 1}}},
        {"north-east", {4, 0}, {0, 2}, {{4, 0}, {3, 1}, {2, 1}, {1, 2}}},
        {"fractional ends round, halves down", {0.5, 1.5}, {2.5, 1.6}, {{0, 1}, {1, 2}}},
        {"one cell", {2, 2}, {2, 2}, {}},
        {"leaves the image", {3, 5}, {3, 9}, {{3, 5}}},
        {"leaves the partition's rows", {4, 1}, {7, 1}, {{4, 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        mcmcLayerRegion p;
        p.rows = 5;  // the map has 6 rows: row 5 is outside the partition
        p.cols = 8;
        const FixtureVertex a = AddVertex(p, k.from.first, k.from.second);
        const FixtureVertex b = AddVertex(p, k.to.first, k.to.second);
        const int s = AddSegment(p, a, b, {}, 1, 2);
        Matrix<int> map(6, 6);
        map.Zero();
        p.Segment(s)->Rasterize(map, 3);
        std::vector<std::pair<int, int>> cells;
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 6; ++c) {
                if (map.Data(r, c) == 3) {
                    cells.emplace_back(r, c);
                } else {
                    EXPECT_EQ(map.Data(r, c), 0);
                }
            }
        }
        std::vector<std::pair<int, int>> expected = k.cells;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cells, expected);
    }
}

TEST(mcmcLayerRegion, DrawSegmentsMarksEverySegmentAndTheLastRowAndColumn)
{
    // An empty partition still marks the last row and column.
    mcmcLayerRegion empty;
    Matrix<int> map(4, 5);
    map.Zero();
    empty.DrawSegments(map);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            EXPECT_EQ(map.Data(r, c), r == 3 || c == 4 ? 1 : 0);
        }
    }

    // A 2 x 2 grid of 3 x 3 cells: the cell sides on rows 0 and 3 and columns 0 and 3 carry
    // the id + 1 of a segment through that corner; nothing else is drawn.
    mcmcLayerRegion p;
    BuildGrid(p, 2, 2, 3, 3);
    Matrix<int> drawn(6, 6);
    drawn.Zero();
    p.DrawSegments(drawn);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) {
            const int v = drawn.Data(r, c);
            if (r == 5 || c == 5) {
                EXPECT_EQ(v, 1);
            } else if (r == 0 || r == 3 || c == 0 || c == 3) {
                ASSERT_GE(v, 1);
                ASSERT_LE(v, p.num_segments);
                EXPECT_TRUE(p.Segment(v - 1)->HasNodeAt(c, r)) << r << "," << c;
            } else {
                EXPECT_EQ(v, 0) << r << "," << c;
            }
        }
    }
}

TEST(mcmcLayerRegion, FillLabelMapWritesRegionIdsAndKeepsTheRest)
{
    mcmcLayerRegion p;
    p.rows = 8;
    p.cols = 9;
    const int a = p.NewRegion();
    const int b = p.NewRegion();
    AddIslandBoundary(p, a, -1, 1, 1, 4, 3);
    AddIslandBoundary(p, b, -1, 5, 4, 7, 8);
    Matrix<int> map(8, 9);
    std::fill(map.data, map.data + 72, -7);
    p.FillLabelMap(map);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 9; ++c) {
            const int expected = r >= 1 && r < 4 && c >= 1 && c < 3   ? a
                                 : r >= 5 && r < 7 && c >= 4 && c < 8 ? b
                                                                      : -7;
            EXPECT_EQ(map.Data(r, c), expected) << r << "," << c;
        }
    }
}

TEST(mcmcLayerRegion, SmoothAllSegmentsSmoothsEachAndLeavesTheVertices)
{
    mcmcLayerRegion p;
    BuildGrid(p, 2, 3, 10, 12);
    std::vector<Corner> vertices;
    for (int v = p.FirstVertex(); v != -1; v = p.NextVertex()) {
        vertices.emplace_back(p.Vertex(v)->row, p.Vertex(v)->col);
    }
    p.SmoothAllSegments();
    std::vector<Corner> after;
    for (int v = p.FirstVertex(); v != -1; v = p.NextVertex()) {
        after.emplace_back(p.Vertex(v)->row, p.Vertex(v)->col);
    }
    EXPECT_EQ(after, vertices);
    for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
        const std::vector<Corner> chain = Chain(p, s);
        for (std::size_t i = 1; i < chain.size(); ++i) {
            EXPECT_GE(Spacing(chain[i - 1], chain[i]), 2.1);
            EXPECT_LT(Spacing(chain[i - 1], chain[i]), 4.5);
        }
    }
    // The regions still fill their cells.
    Matrix<int> map(20, 36);
    map.Zero();
    p.FillLabelMap(map);
    EXPECT_EQ(map.Data(5, 6), 1);
    EXPECT_EQ(map.Data(15, 30), 6);
}

TEST(mcmcLayerRegion, ImageCornersAndRoundNearest)
{
    mcmcLayerRegion p;
    p.rows = 10;
    p.cols = 20;
    struct Corner4 {
        double row, col;
        bool corner;
    };
    const Corner4 corners[] = {{0, 0, true},   {0, 20, true},  {10, 0, true},  {10, 20, true},
                               {-1, 25, true}, {0, 10, false}, {5, 0, false},  {10, 0.5, false},
                               {5, 10, false}, {11, -3, true}, {0.1, 0, false}};
    for (const Corner4& k : corners) {
        EXPECT_EQ(p.IsImageCorner(k.row, k.col), k.corner) << k.row << "," << k.col;
    }

    const std::pair<double, int> rounds[] = {
        {2.5, 2},         {-2.5, -3},
        {2.6, 3},         {-0.4, 0},
        {0.5, 0},         {-0.5, -1},
        {7.0, 7},         {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, 1 << 30}, {-1e300, -(1 << 30)},
    };
    for (const auto& [x, expected] : rounds) {
        EXPECT_EQ(RoundNearest(x), expected) << x;
    }
}

// The smoothing's own step from a node must be the closing walk's: on random chain ends and
// links, sound or corrupt, over open chains, loops and single nodes, for nodes on and off the
// chain, in and out of the pool.
TEST(mcmcContourSegment, FollowingStepsAsTheClosingWalkFromTheNode)
{
    mcmcLayerRegion p;
    const FixtureVertex a = AddVertex(p, 0, 0);
    const FixtureVertex b = AddVertex(p, 0, 9);
    const int id = AddSegment(p, a, b, {{0, 1}, {0, 3}, {0, 5}, {0, 7}}, 1, 2);
    std::vector<int> nodes;
    for (int n = p.Segment(id)->FirstNode(); n != -1; n = p.Segment(id)->NextNode()) {
        nodes.push_back(n);
    }
    ASSERT_EQ(nodes.size(), 6U);
    // Ids to draw from: the chain's nodes, none, the loop's parking mark and one past the pool.
    std::vector<int> ids = nodes;
    ids.push_back(-1);
    ids.push_back(mcmcContourSegment::kClosingMark);
    ids.push_back(p.node_capacity + 3);
    std::mt19937 gen(31);
    const auto pick = [&](const std::vector<int>& from) {
        return from[gen() % static_cast<unsigned>(from.size())];
    };
    int inner_steps = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        mcmcContourSegment& s = *p.Segment(id);
        // Mostly the sound chain, now and then relinked at random.
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            mcmcNode& n = *p.Node(nodes[k]);
            const bool sound = trial % 3 != 0;
            n.prev = sound ? (k == 0 ? -1 : nodes[k - 1]) : pick(ids);
            n.next = sound ? (k + 1 == nodes.size() ? -1 : nodes[k + 1]) : pick(ids);
        }
        switch (trial % 4) {
        case 0:  // open chain as built
            s.first_node = nodes.front();
            s.second_node = nodes[1];
            s.second_last_node = nodes[4];
            s.last_node = nodes.back();
            s.start = a.vertex;
            s.end = b.vertex;
            break;
        case 1:  // a loop through its first node
            s.first_node = s.last_node = nodes.front();
            s.second_node = nodes[1];
            s.second_last_node = pick(nodes);
            s.start = s.end = a.vertex;
            break;
        case 2:  // a single node, open or closed
            s.first_node = s.last_node = s.second_node = s.second_last_node = pick(nodes);
            s.start = a.vertex;
            s.end = trial % 8 == 2 ? a.vertex : b.vertex;
            break;
        default:  // ends anywhere
            s.first_node = pick(ids);
            s.second_node = pick(ids);
            s.second_last_node = pick(ids);
            s.last_node = pick(ids);
            s.start = a.vertex;
            s.end = gen() % 2 == 0 ? a.vertex : b.vertex;
            break;
        }
        for (const int from : ids) {
            mcmcContourSegment walked;
            walked = s;
            walked.layer = s.layer;
            walked.node_cursor = from;
            const int expected = walked.NextNodeLoop();
            const int got = s.Following(from);
            ASSERT_EQ(got, expected) << "trial " << trial << " from " << from;
            ASSERT_EQ(s.node_cursor, walked.node_cursor) << "trial " << trial << " from " << from;
            inner_steps += from != s.first_node && from != s.last_node && got >= 0 ? 1 : 0;
        }
    }
    EXPECT_GT(inner_steps, 10000);
    // Without a layer there is no node to step from.
    mcmcContourSegment alone;
    alone.first_node = 0;
    alone.last_node = 5;
    alone.second_node = 1;
    alone.second_last_node = 4;
    alone.start = 0;
    alone.end = 1;
    EXPECT_EQ(alone.Following(2), -1);
    EXPECT_EQ(alone.node_cursor, -1);
}

namespace {

std::vector<std::uint8_t> RecordBytes(const mcmcLayerRegion& p,
                                      const tessel::test::ScratchFolder& f)
{
    const std::string path = f.Path("records.bin");
    {
        tessel::File file;
        file.Open(path, tessel::File::Mode::Create);
        p.Write(file);
    }
    std::vector<std::uint8_t> bytes;
    tessel::ReadWholeFile(path, bytes);
    return bytes;
}

}  // namespace

// A smoothing may be passed over only where it would change nothing: one that reports no
// change must leave every record of the partition as it was, the node pool's free list and
// high-water marks included. Random wandering chains, open and closed, smoothed again and
// again with some nodes nudged between the rounds as the diffusion nudges them.
TEST(mcmcContourSegment, ASmoothingThatReportsNoChangeLeavesEveryRecordAsItWas)
{
    tessel::test::ScratchFolder folder("smoothing_records");
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> step(-2.5, 2.5);
    std::uniform_real_distribution<double> nudge(-0.2, 0.2);
    int unchanged = 0;
    int changed = 0;
    for (int trial = 0; trial < 10; ++trial) {
        mcmcLayerRegion p;
        p.rows = p.cols = 100;
        std::vector<int> segments;
        if (trial % 4 == 3) {
            segments.push_back(AddIslandBoundary(p, 1, 2, 20, 20, 20 + trial, 30 + trial));
        }
        for (int k = 0; k < 3; ++k) {
            // Wanders from near the top left, now and then along the image border.
            double row = trial % 5 == 0 ? 0 : 10 + 20 * k;
            double col = 5;
            const FixtureVertex a = AddVertex(p, row, col);
            std::vector<Corner> inner;
            for (int n = 0; n < 30; ++n) {
                row = std::clamp(row + step(gen), trial % 5 == 0 && n < 10 ? 0.0 : 1.0, 99.0);
                col = std::clamp(col + 1.5 + step(gen) * 0.5, 1.0, 99.0);
                if (trial % 5 == 0 && n < 10) {
                    row = 0;
                }
                inner.emplace_back(row, col);
            }
            const FixtureVertex b = AddVertex(p, row, std::min(col + 2, 99.0));
            segments.push_back(AddSegment(p, a, b, inner, 1, 2));
        }
        for (int round = 0; round < 5; ++round) {
            for (const int s : segments) {
                mcmcContourSegment& segment = *p.Segment(s);
                if (round % 2 == 1 && s == segments.back()) {
                    // Nudge an inner node: the next smoothing may find work again.
                    const int n = segment.second_node;
                    if (n != segment.last_node) {
                        p.Node(n)->row = std::clamp(p.Node(n)->row + nudge(gen), 1.0, 99.0);
                    }
                }
                segment.node_cursor = -1;
                const std::vector<std::uint8_t> before = RecordBytes(p, folder);
                if (segment.Smooth()) {
                    ++changed;
                    continue;
                }
                ++unchanged;
                ASSERT_TRUE(RecordBytes(p, folder) == before)
                    << "trial " << trial << " round " << round << " segment " << s;
            }
        }
    }
    EXPECT_GT(unchanged, 40);
    EXPECT_GT(changed, 30);
}

// A stale link at an end of the chain is mended by the smoothing's relink alone, with no node
// added or dropped: that is an edit, or a smoothing passed over would leave the link stale.
TEST(mcmcContourSegment, ASmoothingThatOnlyMendsALinkReportsAChange)
{
    using Stale = tessel::testing::StaleLink;
    struct Case {
        const char* name;
        Stale stale;
    };
    const Case cases[] = {
        {"first node's next", Stale::FirstNext},
        {"second node's previous", Stale::SecondPrev},
        {"second-last node's next", Stale::SecondLastNext},
        {"last node's previous", Stale::LastPrev},
    };
    for (const Case& c : cases) {
        mcmcLayerRegion p;
        p.rows = p.cols = 40;
        // Straight, every span between the spacing the smoothing drops and the one it
        // subdivides: smooth as it stands but for the link.
        const FixtureVertex a = AddVertex(p, 10, 5);
        const FixtureVertex b = AddVertex(p, 10, 16.2);
        const int id = AddSegment(p, a, b, {{10, 7.5}, {10, 10.4}, {10, 13.3}}, 1, 2);
        mcmcContourSegment& s = *p.Segment(id);
        p.Node(s.first_node)->next = s.second_node;
        p.Node(s.last_node)->prev = s.second_last_node;
        ASSERT_FALSE(s.Smooth()) << c.name;
        const std::vector<int> ids = ForwardIds(s);
        const std::vector<Corner> nodes = Chain(p, id);
        const int in_use = p.num_nodes;
        tessel::testing::MakeLinkStale(p, s, c.stale);
        EXPECT_TRUE(s.Smooth()) << c.name;
        EXPECT_EQ(p.num_nodes, in_use) << c.name;
        EXPECT_EQ(ForwardIds(s), ids) << c.name;
        EXPECT_EQ(Chain(p, id), nodes) << c.name;
        for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
            EXPECT_EQ(p.Node(ids[k])->next, ids[k + 1]) << c.name << " at " << k;
            EXPECT_EQ(p.Node(ids[k + 1])->prev, ids[k]) << c.name << " at " << k;
        }
        EXPECT_FALSE(s.Smooth()) << c.name;
    }
}

namespace {

/// Spacings within a few roundings of `limit`, at random headings from points at whole
/// coordinates, and the limit itself along a row and along a column: their squares lie on
/// both sides of limit², some where the square and the rounded root disagree.
std::vector<std::pair<Corner, Corner>> SpansNearLimit(double limit, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::pair<Corner, Corner>> spans = {
        {{10, 10}, {10, 10 + limit}},
        {{10, 10}, {10 + limit, 10}},
        {{10, 10}, {10, std::nextafter(10 + limit, 0.0)}},
        {{10, 10}, {10, std::nextafter(10 + limit, 100.0)}},
    };
    for (int k = 0; k < 400; ++k) {
        const double heading = std::uniform_real_distribution<double>(0, 1.57)(rng);
        const int ulps = static_cast<int>(rng() % 9) - 4;
        const double length = limit * (1 + ulps * std::ldexp(1.0, -52));
        const double row = 10 + static_cast<double>(rng() % 16);
        const double col = 10 + static_cast<double>(rng() % 16);
        spans.push_back(
            {{row, col}, {row + length * std::cos(heading), col + length * std::sin(heading)}});
    }
    return spans;
}

/// A segment of a 60 x 80 partition from `from` to `to` through `inner`.
struct SpanSegment {
    FixtureVertex from;
    FixtureVertex to;
    int id;
};

SpanSegment AddSpan(mcmcLayerRegion& p, Corner from, Corner to, const std::vector<Corner>& inner)
{
    p.rows = 60;
    p.cols = 80;
    const FixtureVertex va = AddVertex(p, from.first, from.second);
    const FixtureVertex vb = AddVertex(p, to.first, to.second);
    return SpanSegment{va, vb, AddSegment(p, va, vb, inner, 1, 2)};
}

}  // namespace

// The spacing limits are held by the squares of the spans wherever those decide, and by the
// distances only close to the limits: every span a few roundings from a limit must go as its
// distance, taken the plain way, says.
TEST(mcmcContourSegment, SpansWithinARoundingOfTheSpacingLimitsGoAsTheirDistancesSay)
{
    const double min_spacing = 2.1;
    const double long_span = 4.5;
    int dropped = 0;
    int kept = 0;
    for (const auto& [a, m] : SpansNearLimit(min_spacing, 11)) {
        // A node that close to the one before it, or to the one after it, is dropped.
        for (const bool after : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << std::hexfloat << a.first << " " << a.second << " " << m.first << " "
                         << m.second << (after ? " after" : " before"));
            const Corner far = {m.first + (m.first - a.first) * 3,
                                m.second + (m.second - a.second) * 3};
            const Corner first = after ? far : a;
            const Corner last = after ? a : far;
            mcmcLayerRegion p;
            const int s = AddSpan(p, first, last, {m}).id;
            const bool close = Distance(m.first, m.second, a.first, a.second) < min_spacing;
            p.Segment(s)->DropCloseNodes();
            ASSERT_EQ(Chain(p, s).size(), close ? 2u : 3u);
            (close ? dropped : kept) += 1;
            ExpectConsistentEnds(p, s);
        }
    }
    int split = 0;
    int whole = 0;
    for (const auto& [a, b] : SpansNearLimit(long_span, 12)) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << a.first << " " << a.second << " "
                                        << b.first << " " << b.second);
        // A span subdivided from its floored length, and one simplified from its length.
        const bool floored_long =
            !(DistanceFloored(a.first, a.second, b.first, b.second) < long_span);
        const bool long_span_found = Distance(a.first, a.second, b.first, b.second) > long_span;
        for (const bool fine : {false, true}) {
            mcmcLayerRegion p;
            const auto [va, vb, s] = AddSpan(p, a, b, {});
            p.Segment(s)->Subdivide(va.node, vb.node, fine);
            ASSERT_EQ(Chain(p, s).size(), floored_long ? 3u : 2u) << (fine ? "fine" : "");
            ExpectConsistentEnds(p, s);
        }
        mcmcLayerRegion p;
        const auto [va, vb, s] = AddSpan(p, a, b, {});
        EXPECT_EQ(p.Segment(s)->Simplify(va.node, vb.node), vb.node);
        ASSERT_EQ(Chain(p, s).size(), long_span_found ? 3u : 2u);
        ExpectConsistentEnds(p, s);
        (long_span_found ? split : whole) += 1;
    }
    // The spans straddle both limits.
    EXPECT_GT(dropped, 0);
    EXPECT_GT(kept, 0);
    EXPECT_GT(split, 0);
    EXPECT_GT(whole, 0);
}

namespace {

// Smooth's steps one by one through the public operations, with the split by exact distances.
void PlainSmooth(mcmcLayerRegion& p, mcmcContourSegment& s)
{
    auto subdivide_spans = [&](bool closing) {
        for (int a = s.first_node;;) {
            const int b = s.Following(a);
            if (b == -1 || (b == s.last_node && s.IsClosed() && !closing)) {
                break;
            }
            s.Subdivide(a, b, false);
            if (b == s.last_node) {
                break;
            }
            a = b;
        }
    };
    subdivide_spans(false);
    PlainSplitAtFarthest(p, s, s.first_node, s.last_node);
    s.DropCloseNodes();
    subdivide_spans(true);
}

}  // namespace

// The smoothing's split writes no distances and takes a node that surely is the farthest without
// its exact distance: near ties about the split distance, one node a hair past it among nearer
// ones, staircases, where nearly every range has one node far off the chord, and loops and runs
// along the image border, whose corners are taken before any distance. Each chain is smoothed
// against its steps taken one by one with every distance exact.
TEST(mcmcContourSegment, SmoothingSplitsWhereExactDistancesWould)
{
    struct Case {
        const char* name;
        int trials;
        std::vector<Corner> (*chain)(std::mt19937&, Corner&, Corner&);
    };
    const std::vector<Case> cases = {
        {"near ties", 200,
         [](std::mt19937& rng, Corner& a, Corner& b) {
             std::uniform_real_distribution<double> at(2.0, 98.0);
             a = Corner(at(rng), at(rng));
             b = rng() % 8 == 0 ? Corner(a.first, a.second + 0.5) : Corner(at(rng), at(rng));
             return NearTieChain(rng, a, b);
         }},
        {"one far node among near ones", 100,
         [](std::mt19937& rng, Corner& a, Corner& b) {
             std::uniform_real_distribution<double> unit(0.0, 1.0);
             a = Corner(10, 10);
             b = Corner(10 + 60 * unit(rng), 90);
             std::vector<Corner> inner;
             const double dr = b.first - a.first;
             const double dc = b.second - a.second;
             const double length = std::hypot(dr, dc);
             const std::size_t far = rng() % 12;
             for (std::size_t k = 0; k < 12; ++k) {
                 const double t = (k + 1) / 13.0;
                 const double off = k == far ? 0.6 + 1e-7 * unit(rng) : 0.6 * unit(rng);
                 inner.emplace_back(a.first + t * dr + off * dc / length,
                                    a.second + t * dc - off * dr / length);
             }
             return inner;
         }},
        {"staircase", 100,
         [](std::mt19937& rng, Corner& a, Corner& b) {
             std::uniform_real_distribution<double> unit(0.0, 1.0);
             a = Corner(5, 5);
             std::vector<Corner> inner;
             Corner at = a;
             const int steps = 10 + static_cast<int>(rng() % 30);
             for (int k = 0; k < steps; ++k) {
                 at.second += 1 + static_cast<int>(rng() % 2);
                 inner.push_back(at);
                 at.first += 1;
                 inner.push_back(at);
             }
             b = Corner(at.first, at.second + 1);
             if (rng() % 2 == 0) {
                 for (Corner& c : inner) {
                     c.first += 0.4 * (2 * unit(rng) - 1);
                 }
             }
             return inner;
         }},
        {"loops and border runs", 100,
         [](std::mt19937& rng, Corner& a, Corner& b) {
             std::uniform_real_distribution<double> unit(0.0, 1.0);
             // A rectangle, at times on the image border, walked from its top-left corner; a
             // loop closes on that corner, an open run ends part way round.
             const int r0 = rng() % 3 == 0 ? 0 : 1 + static_cast<int>(rng() % 30);
             const int c0 = rng() % 3 == 0 ? 0 : 1 + static_cast<int>(rng() % 30);
             const int r1 = rng() % 3 == 0 ? 100 : r0 + 4 + static_cast<int>(rng() % 60);
             const int c1 = rng() % 3 == 0 ? 100 : c0 + 4 + static_cast<int>(rng() % 60);
             std::vector<Corner> around = AroundRectangle(r0, c0, r1, c1);
             const double shake = rng() % 4 == 0 ? 0.0 : 1.5 * unit(rng);
             Shake(around, shake, 100, rng);
             const bool loop = rng() % 2 == 0;
             const std::size_t cut = loop ? around.size() : around.size() / 2 + rng() % 5;
             a = Corner(r0, c0);
             b = loop ? a : around[cut - 1];
             return std::vector<Corner>(around.begin(), around.begin() + cut - (loop ? 0 : 1));
         }},
    };
    std::mt19937 rng(29);
    for (const Case& c : cases) {
        for (int trial = 0; trial < c.trials; ++trial) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << trial);
            Corner a;
            Corner b;
            const std::vector<Corner> inner = c.chain(rng, a, b);
            mcmcLayerRegion fast;
            mcmcLayerRegion plain;
            int segment = -1;
            for (mcmcLayerRegion* p : {&fast, &plain}) {
                p->rows = p->cols = 100;
                const FixtureVertex va = AddVertex(*p, a.first, a.second);
                const FixtureVertex vb = a == b ? va : AddVertex(*p, b.first, b.second);
                segment = AddSegment(*p, va, vb, inner, 1, 2);
            }
            mcmcContourSegment& s = *fast.Segment(segment);
            mcmcContourSegment& t = *plain.Segment(segment);
            s.Smooth();
            PlainSmooth(plain, t);
            EXPECT_EQ(Chain(fast, segment), Chain(plain, segment));
            EXPECT_EQ(ForwardIds(s), ForwardIds(t));
            EXPECT_EQ(s.second_node, t.second_node);
            EXPECT_EQ(s.second_last_node, t.second_last_node);
            EXPECT_EQ(fast.free_node, plain.free_node);
            EXPECT_EQ(fast.num_nodes, plain.num_nodes);
        }
    }
}

// Subdivision of spans at random headings, placed by Distance and DistanceFloored taken the plain
// way: the steps' lengths must be those very distances, bit for bit, off the grid's axes too.
TEST(mcmcContourSegment, SubdivideOfRandomSpansStepsByTheirDistances)
{
    std::mt19937 rng(19);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 400; ++trial) {
        const Corner a(5 + 10 * unit(rng), 5 + 10 * unit(rng));
        const double length = 4.5 + 40 * unit(rng);
        const double heading = 1.57 * unit(rng);
        const Corner b(a.first + length * std::sin(heading), a.second + length * std::cos(heading));
        SCOPED_TRACE(testing::Message() << std::hexfloat << a.first << " " << a.second << " "
                                        << b.first << " " << b.second);
        std::vector<Corner> expected = {a};
        const double d = DistanceFloored(a.first, a.second, b.first, b.second);
        const int count = d < 4.5 ? 0 : static_cast<int>(std::floor(d / 3.0 + 0.5)) - 1;
        for (int k = 0; k < count; ++k) {
            const Corner e = expected.back();
            Corner next(0.5 * (e.first + b.first), 0.5 * (e.second + b.second));
            if (DistanceFloored(e.first, e.second, b.first, b.second) > 5.699999999999999) {
                const double t = 3.0 / Distance(e.first, e.second, b.first, b.second);
                next =
                    Corner(e.first + t * (b.first - e.first), e.second + t * (b.second - e.second));
            }
            expected.push_back(next);
        }
        expected.push_back(b);
        mcmcLayerRegion p;
        const auto [va, vb, s] = AddSpan(p, a, b, {});
        p.Segment(s)->Subdivide(va.node, vb.node, false);
        EXPECT_EQ(Chain(p, s), expected);
        ExpectConsistentEnds(p, s);
    }
}
