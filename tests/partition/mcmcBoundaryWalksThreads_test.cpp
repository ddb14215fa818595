// The count of the boundary costs with its segment lengths measured ahead on the pool's
// threads ends as the count on one thread, which measures each in place as its walk asks.
#include "numeric/Matrix.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcSegmentLengths.h"
#include "tests/partition/EdgePieces.h"
#include "tests/support/LayerFileImage.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/ScratchFolder.h"

#include <bit>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::uint64_t Bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

/// Labels 1..300 in a 15 x 20 grid of blocks over an image of coffee.bmp's size.
Matrix<int> CoffeeGrid(int& labels)
{
    Matrix<int> map(321, 481);
    for (int r = 0; r < map.rows; ++r) {
        for (int c = 0; c < map.cols; ++c) {
            map.Data(r, c) = 1 + 20 * (r * 15 / map.rows) + c * 20 / map.cols;
        }
    }
    labels = 300;
    return map;
}

/// Cells of random seeds with rectangles inside (holes, holes of holes, pieces on cell and
/// image borders) and one-pixel islands.
Matrix<int> RandomCells(unsigned seed, int& labels)
{
    std::mt19937 gen(seed);
    const int rows = 24 + static_cast<int>(gen() % 30);
    const int cols = 24 + static_cast<int>(gen() % 40);
    std::vector<std::pair<int, int>> at(3 + gen() % 10);
    for (auto& a : at) {
        a = {static_cast<int>(gen() % static_cast<unsigned>(rows)),
             static_cast<int>(gen() % static_cast<unsigned>(cols))};
    }
    Matrix<int> map = tessel::testing::NearestSeedCells(at, rows, cols);
    labels = static_cast<int>(at.size());
    for (int k = 0; k < 5; ++k) {
        const int h = 3 + static_cast<int>(gen() % 6);
        const int w = 3 + static_cast<int>(gen() % 6);
        const int r0 = static_cast<int>(gen() % static_cast<unsigned>(rows - h));
        const int c0 = static_cast<int>(gen() % static_cast<unsigned>(cols - w));
        ++labels;
        for (int r = r0; r < r0 + h; ++r) {
            for (int c = c0; c < c0 + w; ++c) {
                map.Data(r, c) = labels;
            }
        }
        // A hole in the rectangle's middle.
        ++labels;
        map.Data(r0 + h / 2, c0 + w / 2) = labels;
    }
    for (int k = 0; k < 3; ++k) {
        ++labels;
        map.Data(static_cast<int>(gen() % static_cast<unsigned>(rows)),
                 static_cast<int>(gen() % static_cast<unsigned>(cols))) = labels;
    }
    return map;
}

/// Some segments turned over and inner nodes moved off their corners, so that the order of a
/// length's steps shows in its bits.
void Disturb(mcmcLayerRegion& p, unsigned seed, bool turn)
{
    std::mt19937 gen(seed);
    for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
        mcmcContourSegment& seg = *p.Segment(s);
        if (turn && gen() % 3 == 0) {
            seg.Reverse();
        }
        // Bounded, as a chain may be made to circle.
        int steps = 0;
        for (int n = seg.FirstNode(); n != -1 && ++steps < 5000; n = seg.NextNode()) {
            if (n != seg.first_node && n != seg.last_node && gen() % 2 == 0) {
                p.Node(n)->row += (static_cast<int>(gen() % 7) - 3) * 0.1;
                p.Node(n)->col += (static_cast<int>(gen() % 7) - 3) * 0.1;
            }
        }
    }
}

/// The third inner node of the longest segments of the list: its link back, or its link on
/// (which then runs back, so walking the chain circles), cut.
void BreakChains(mcmcLayerRegion& p, bool circle)
{
    int broken = 0;
    for (int s = p.FirstSegment(); s != -1 && broken < 3; s = p.NextSegment()) {
        mcmcContourSegment& seg = *p.Segment(s);
        if (seg.NodeCount() < 12) {
            continue;
        }
        const int second = seg.second_node;
        const int third = p.Node(second)->next;
        const int fourth = p.Node(third)->next;
        if (circle) {
            p.Node(fourth)->next = third;
        } else {
            p.Node(fourth)->prev = -1;
        }
        ++broken;
    }
    ASSERT_GT(broken, 0);
}

/// The count's sums, each region's cost, the file image (segments with their cursors, nodes
/// with their links) and the regions' walk states, bit for bit.
void ExpectSameCounts(mcmcLayerRegion& a, mcmcLayerRegion& b,
                      const tessel::test::ScratchFolder& folder)
{
    ASSERT_EQ(Bits(a.total_energy), Bits(b.total_energy));
    ASSERT_EQ(Bits(a.total_likelihood), Bits(b.total_likelihood));
    ASSERT_EQ(tessel::test::LayerFileImage(a, folder), tessel::test::LayerFileImage(b, folder));
    for (int s = 0; s < a.segment_capacity; ++s) {
        ASSERT_EQ(a.Segment(s)->node_cursor, b.Segment(s)->node_cursor) << "segment " << s;
    }
    for (int id = 0; id < a.region_capacity; ++id) {
        mcmcRegion& x = *a.Region(id);
        mcmcRegion& y = *b.Region(id);
        ASSERT_TRUE(Bits(x.boundary_cost) == Bits(y.boundary_cost) &&
                    x.walk_vertex == y.walk_vertex && x.walk_segment == y.walk_segment &&
                    x.walk_node == y.walk_node && x.walk_first_node == y.walk_first_node &&
                    x.walk_forward == y.walk_forward && x.holes_cursor == y.holes_cursor &&
                    x.NodeWalkSegment() == y.NodeWalkSegment())
            << "region " << id;
    }
}

/// Whether the count threw, run on the pool at `threads`.
bool Count(mcmcLayerRegion& p, int threads)
{
    tessel::test::PoolThreads pool(threads);
    try {
        p.ComputeEnergy(true);
    } catch (const XPT_OutOfBound&) {
        return true;
    }
    return false;
}

struct CountCase {
    std::string name;
    std::function<void(mcmcLayerRegion&)> make;
};

}  // namespace

// Each case is counted twice, its inner nodes moved between the counts (the kept lengths of
// the first count must not serve the second); one thread is the count in place.
TEST(mcmcBoundaryWalksThreads, EnergyCountsEndAsOnOneThreadAtEveryThreadCount)
{
    ColorRaster<unsigned char> image;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", image));
    const Matrix<int> photograph = tessel::testing::EdgePieces(image, 4.0);
    const auto from_map = [](const Matrix<int>& map, int labels) {
        return [map, labels](mcmcLayerRegion& p) {
            p.BuildFromLabelMap(map, labels, -1, nullptr, true, true);
        };
    };
    std::vector<CountCase> cases;
    cases.push_back({"photograph", from_map(photograph, 0)});
    int labels = 0;
    const Matrix<int> grid = CoffeeGrid(labels);
    cases.push_back({"grid", from_map(grid, labels)});
    cases.push_back({"grid turned and moved", [&](mcmcLayerRegion& p) {
                         from_map(grid, 300)(p);
                         Disturb(p, 5, true);
                     }});
    cases.push_back({"grid with cut links", [&](mcmcLayerRegion& p) {
                         from_map(grid, 300)(p);
                         BreakChains(p, false);
                     }});
    cases.push_back({"grid with a circling chain", [&](mcmcLayerRegion& p) {
                         from_map(grid, 300)(p);
                         BreakChains(p, true);
                     }});
    const Matrix<int> pinched = tessel::testing::PinchedTiles(labels);
    cases.push_back({"pinched tiles turned", [&, labels](mcmcLayerRegion& p) {
                         from_map(pinched, labels)(p);
                         for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
                             p.Segment(s)->enclosing_region = -1;
                             if (s % 2 == 0) {
                                 p.Segment(s)->Reverse();
                             }
                         }
                     }});
    for (unsigned seed = 1; seed <= 6; ++seed) {
        int cell_labels = 0;
        const Matrix<int> cells = RandomCells(seed, cell_labels);
        cases.push_back({"cells " + std::to_string(seed), [=](mcmcLayerRegion& p) {
                             from_map(cells, cell_labels)(p);
                             Disturb(p, seed, seed % 2 == 0);
                         }});
    }
    tessel::test::ScratchFolder folder("boundary_walks_threads");
    int threw = 0;
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        mcmcLayerRegion one;
        c.make(one);
        ASSERT_FALSE(HasFatalFailure());
        const bool one_threw = Count(one, 1);
        threw += one_threw ? 1 : 0;
        Disturb(one, 11, false);
        const bool one_threw_again = Count(one, 1);
        for (const int threads : {2, 4, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            mcmcLayerRegion many;
            c.make(many);
            ASSERT_EQ(Count(many, threads), one_threw);
            Disturb(many, 11, false);
            ASSERT_EQ(Count(many, threads), one_threw_again);
            ExpectSameCounts(one, many, folder);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(threw, 0);
}

// Lengths measured ahead serve a count whose walks then turn segments over (and back), move
// cursors and measure, as fresh walks do; a chain whose links do not run both ways is turned
// over and back into another chain between the same ends, and must be measured afresh.
TEST(mcmcBoundaryWalksThreads, LengthsMeasuredAheadAreFreshLengthsThroughTurns)
{
    using tessel::testing::AddSegment;
    using tessel::testing::AddVertex;
    using tessel::testing::FixtureVertex;
    std::mt19937 rng(2718);
    std::uniform_real_distribution<double> coordinate(0, 40);
    int turned_back = 0;
    int threw = 0;
    for (const int threads : {1, 2, 4}) {
        tessel::test::PoolThreads pool(threads);
        for (int trial = 0; trial < 100; ++trial) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " trial " + std::to_string(trial));
            const std::uint32_t seed = rng();
            mcmcLayerRegion pair[2];
            std::vector<int> ids;
            for (mcmcLayerRegion& p : pair) {
                std::mt19937 local(seed);
                p.ResetPools();
                p.NewRegion();
                ids.clear();
                for (int s = 0; s < 8; ++s) {
                    const FixtureVertex a = AddVertex(p, coordinate(local), coordinate(local));
                    const FixtureVertex b =
                        local() % 3 == 0 ? a : AddVertex(p, coordinate(local), coordinate(local));
                    std::vector<tessel::testing::Corner> inner(3 + local() % 6);
                    for (auto& c : inner) {
                        c = {coordinate(local), coordinate(local)};
                    }
                    ids.push_back(AddSegment(p, a, b, inner, 1, 2));
                    // Every other chain's third inner node loses its link back. In the last
                    // two the third and the second last inner nodes lose their links on: the
                    // steps stop short of the far end, the chain turned over stops at once,
                    // and turned back it steps through the links left swapped.
                    const int second = p.Segment(ids.back())->second_node;
                    const int third = p.Node(p.Node(second)->next)->next;
                    if (s >= 6) {
                        p.Node(third)->next = -1;
                        p.Node(p.Segment(ids.back())->second_last_node)->next = -1;
                    } else if (s % 2 == 1) {
                        p.Node(third)->prev = -1;
                    }
                }
            }
            mcmcSegmentLengths kept;
            kept.Begin(pair[0].segment_capacity);
            kept.MeasureAhead(pair[0]);
            // The walks' turns and cursor moves before each segment is first measured; once
            // measured in place a length is kept as ever, so each is asked once.
            for (int step = 0; step < 12; ++step) {
                const std::size_t pick = rng() % ids.size();
                const int turns = static_cast<int>(rng() % 3);
                for (mcmcLayerRegion& p : pair) {
                    mcmcContourSegment& seg = *p.Segment(ids[pick]);
                    for (int t = 0; t < turns; ++t) {
                        seg.Reverse();
                    }
                    seg.node_cursor = static_cast<int>(step % 5) - 1;
                }
                turned_back += turns == 2 ? 1 : 0;
            }
            for (const int id : ids) {
                SCOPED_TRACE("segment " + std::to_string(id));
                mcmcContourSegment& fast = *pair[0].Segment(id);
                mcmcContourSegment& plain = *pair[1].Segment(id);
                bool fast_threw = false;
                bool plain_threw = false;
                double a = 0;
                double b = 0;
                try {
                    a = kept.Of(id, fast);
                } catch (const XPT_OutOfBound&) {
                    fast_threw = true;
                }
                try {
                    b = plain.Length();
                } catch (const XPT_OutOfBound&) {
                    plain_threw = true;
                }
                ASSERT_EQ(fast_threw, plain_threw);
                ASSERT_EQ(Bits(a), Bits(b));
                ASSERT_EQ(fast.node_cursor, plain.node_cursor);
                threw += plain_threw ? 1 : 0;
            }
        }
    }
    EXPECT_GT(turned_back, 300);
    EXPECT_GT(threw, 10);
}
