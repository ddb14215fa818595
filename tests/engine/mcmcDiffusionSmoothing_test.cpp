// The diffusion's smoothing of every segment, worked out on the pool's threads and applied in
// list order, leaves every record as smoothing each segment in place on one thread does: node
// ids, links and positions by their bits, the free list, counts, chain ends and cursors.
#include "engine/mcmcDiffusion.h"
#include "models/mcmcLayerSeg.h"
#include "numeric/LinkList.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcNode.h"
#include "platform/TextSink.h"
#include "tests/engine/DiffusionFixtures.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/PoolThreads.h"
#include "tests/support/SamplePhotographs.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kThreadCounts[] = {2, 4, 8};

/// Moves some inner nodes of every k-th segment a little, inside the image, so that a later
/// smoothing finds those chains changed.
void NudgeSegments(mcmcLayerRegion& p, int k, double by)
{
    int n = 0;
    for (int id = p.FirstSegment(); id != -1; id = p.NextSegment(), ++n) {
        mcmcContourSegment& s = *p.Segment(id);
        if (n % k != 0 || s.first_node == -1) {
            continue;
        }
        const int node = s.second_node;
        if (node == s.last_node || node == s.first_node || node < 0) {
            continue;
        }
        mcmcNode& w = *p.Node(node);
        if (w.row > 1 && w.row < p.rows - 1) {
            w.row += by;
        }
    }
}

/// What the three smoothings left, record by record, and how many they passed over.
struct Smoothed {
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<int> passed_over;
};

/// A new run's smoothing, then two more after nudges, as the passes repeat it, on `threads`.
Smoothed SmoothThrice(mcmcLayerSeg& layer, mcmcDiffusion& worker, int threads,
                      const tessel::test::ScratchFolder& folder)
{
    Smoothed out;
    const tessel::test::PoolThreads pool(threads);
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            NudgeSegments(*layer.partition, 3 + round, 0.37 * round);
        }
        worker.SmoothBoundPartition(round == 0);
        out.bytes.push_back(tessel::test::PartitionBytes(*layer.partition, folder));
        out.passed_over.push_back(worker.SmoothingsPassedOver());
    }
    return out;
}

/// Each of three smoothings on every thread count leaves the partition's bytes and the count
/// of chains passed over as on one thread.
void ExpectSmoothingsAsOnOne(const Smoothed& one, const Smoothed& many, const std::string& what)
{
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(many.bytes[round] == one.bytes[round]) << what << ", smoothing " << round;
        EXPECT_EQ(many.passed_over[round], one.passed_over[round])
            << what << ", smoothing " << round;
    }
}

/// Three smoothings of `start`, nudged between them, on every thread count as on one.
void ExpectThreeSmoothingsAsOnOne(const mcmcLayerRegion& start, const std::string& name,
                                  const tessel::test::ScratchFolder& folder)
{
    mcmcLayerSeg layer;
    *layer.partition = start;
    mcmcDiffusion one_worker;
    one_worker.Bind(&layer, nullptr, nullptr);
    const Smoothed one = SmoothThrice(layer, one_worker, 1, folder);
    for (int threads : kThreadCounts) {
        *layer.partition = start;
        mcmcDiffusion worker;
        worker.Bind(&layer, nullptr, nullptr);
        const Smoothed many = SmoothThrice(layer, worker, threads, folder);
        ExpectSmoothingsAsOnOne(one, many, name + ", " + std::to_string(threads) + " threads");
    }
}

/// The cells of random seeds (nearest wins) with small rectangles inside: with many seeds,
/// short segments and junctions of three almost everywhere, and runs along the image border.
Matrix<int> RandomCells(int rows, int cols, int seeds, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<std::pair<int, int>> at;
    for (int k = 0; k < seeds; ++k) {
        at.emplace_back(static_cast<int>(gen() % static_cast<unsigned>(rows)),
                        static_cast<int>(gen() % static_cast<unsigned>(cols)));
    }
    Matrix<int> map = tessel::testing::NearestSeedCells(at, rows, cols);
    for (int k = 0; k < 3; ++k) {
        const int r0 = static_cast<int>(gen() % static_cast<unsigned>(rows - 4));
        const int c0 = static_cast<int>(gen() % static_cast<unsigned>(cols - 4));
        for (int r = r0; r < r0 + 3; ++r) {
            for (int c = c0; c < c0 + 3; ++c) {
                map.Data(r, c) = seeds + 1 + k;
            }
        }
    }
    return map;
}

/// Every node of every chain moved by up to `by` in each coordinate, vertex nodes included,
/// staying on the image.
void Jitter(mcmcLayerRegion& p, double by, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> step(-by, by);
    std::vector<bool> moved(static_cast<std::size_t>(p.node_capacity));
    for (int id = p.FirstSegment(); id != -1; id = p.NextSegment()) {
        mcmcContourSegment& s = *p.Segment(id);
        for (int n = s.FirstNode(); n != -1; n = s.NextNode()) {
            mcmcNode& w = *p.Node(n);
            if (moved[static_cast<std::size_t>(n)] || w.row <= 0 || w.row >= p.rows || w.col <= 0 ||
                w.col >= p.cols) {
                continue;
            }
            moved[static_cast<std::size_t>(n)] = true;
            w.row = std::min<double>(p.rows, std::max(0.0, w.row + step(gen)));
            w.col = std::min<double>(p.cols, std::max(0.0, w.col + step(gen)));
        }
    }
}

}  // namespace

TEST(mcmcDiffusionSmoothing, TheCoffeeBlocksSmoothOnAnyThreadCountAsOnOne)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(tessel::test::LoadSamplePhotograph("coffee.bmp", full));
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    tessel::test::ScratchFolder folder("diffusion_smoothing_coffee");
    tessel::test::CoffeeBlocks blocks(full, full.rows, full.cols, 15, 20);
    blocks.layer.partition->ComputeEnergy(true);
    {
        // Fractional nodes, and segments the run found smooth.
        const tessel::test::PoolThreads pool(1);
        mcmcDiffusion first;
        first.Bind(&blocks.layer, &blocks.features.color_raster, &blocks.space);
        LinkList<int> drawn = tessel::test::RegionList({21, 22, 42, 150});
        first.Run(drawn);
    }
    mcmcLayerRegion diffused;
    diffused = *blocks.layer.partition;
    mcmcDiffusion one_worker;
    one_worker.Bind(&blocks.layer, &blocks.features.color_raster, &blocks.space);
    const Smoothed one = SmoothThrice(blocks.layer, one_worker, 1, folder);
    // The later smoothings pass over segments, and the nudges make others smooth again.
    EXPECT_GT(one.passed_over[1], 100);
    EXPECT_GT(one.bytes[1].size(), 0U);
    EXPECT_FALSE(one.bytes[1] == one.bytes[2]);
    for (int threads : kThreadCounts) {
        *blocks.layer.partition = diffused;
        mcmcDiffusion worker;
        worker.Bind(&blocks.layer, &blocks.features.color_raster, &blocks.space);
        const Smoothed many = SmoothThrice(blocks.layer, worker, threads, folder);
        for (int round = 0; round < 3; ++round) {
            EXPECT_TRUE(many.bytes[round] == one.bytes[round])
                << threads << " threads, smoothing " << round;
            EXPECT_EQ(many.passed_over[round], one.passed_over[round])
                << threads << " threads, smoothing " << round;
        }
    }
}

TEST(mcmcDiffusionSmoothing, RandomCellsSmoothOnAnyThreadCountAsOnOne)
{
    struct Case {
        const char* name;
        int rows, cols, seeds;
        double jitter;
        unsigned seed;
    };
    // Dense seeds make cells a few pixels across; nodes moved far make chains that split and
    // lose nodes, unmoved ones chains smooth at once.
    const Case cases[] = {
        {"dense cells", 30, 36, 40, 0.45, 1},       {"dense cells moved far", 28, 40, 45, 1.6, 2},
        {"cells moved little", 44, 50, 25, 0.2, 3}, {"large cells moved far", 60, 48, 12, 2.5, 4},
        {"cells unmoved", 40, 40, 30, 0.0, 5},
    };
    tessel::test::ScratchFolder folder("diffusion_smoothing_cells");
    for (const Case& c : cases) {
        mcmcLayerSeg base;
        base.partition->ResetPools();
        base.partition->BuildFromLabelMap(RandomCells(c.rows, c.cols, c.seeds, c.seed), -1, -1,
                                          nullptr, true, true);
        Jitter(*base.partition, c.jitter, c.seed);
        ASSERT_GE(base.partition->num_segments, 20) << c.name;
        ExpectThreeSmoothingsAsOnOne(*base.partition, c.name, folder);
    }
}

TEST(mcmcDiffusionSmoothing, APoolRunningOutStopsTheSmoothingWhereItStopsOnOneThread)
{
    // The free list empty: the first segment down the list to take a node runs out, so its
    // plan is refused and the smoothing in place throws, leaving the segments before it
    // smoothed and it half done.
    tessel::test::ScratchFolder folder("diffusion_smoothing_out_of_nodes");
    mcmcLayerSeg base;
    base.partition->ResetPools();
    base.partition->BuildFromLabelMap(RandomCells(40, 48, 30, 7), -1, -1, nullptr, true, true);
    // The second half of the segment list spread out six times, so that its subdivisions
    // take nodes from the free list before they give any back; the first half's do not.
    mcmcLayerRegion& spread = *base.partition;
    std::vector<bool> moved(static_cast<std::size_t>(spread.node_capacity));
    const int half = spread.num_segments / 2;
    int listed = 0;
    for (int id = spread.FirstSegment(); id != -1; id = spread.NextSegment(), ++listed) {
        mcmcContourSegment& s = *spread.Segment(id);
        for (int n = s.FirstNode(); n != -1 && listed >= half; n = s.NextNode()) {
            if (!moved[static_cast<std::size_t>(n)]) {
                moved[static_cast<std::size_t>(n)] = true;
                spread.Node(n)->row *= 6;
                spread.Node(n)->col *= 6;
            }
        }
    }
    spread.rows *= 6;
    spread.cols *= 6;
    Jitter(spread, 0.8, 7);
    ASSERT_GE(spread.num_segments, 20);
    // No node left on the free list.
    mcmcLayerRegion cut;
    cut = spread;
    cut.free_node = -1;
    std::vector<std::uint8_t> expected;
    for (int threads : {1, 4}) {
        mcmcLayerSeg layer;
        *layer.partition = cut;
        mcmcDiffusion worker;
        worker.Bind(&layer, nullptr, nullptr);
        const tessel::test::PoolThreads pool(threads);
        EXPECT_THROW(worker.SmoothBoundPartition(true), XPT_OutOfBound) << threads << " threads";
        const std::vector<std::uint8_t> bytes =
            tessel::test::PartitionBytes(*layer.partition, folder);
        if (threads == 1) {
            expected = bytes;
        } else {
            EXPECT_TRUE(bytes == expected) << threads << " threads";
        }
    }
}

// Segments ending at one node each write that node's links, so a chain smoothed as it was
// reads as edited again and again. Passed over once its smoothing left it as it was, each
// smoothing must still leave what smoothing every segment in place leaves, the end links
// as the last segment wrote them included, on one thread and on many.
TEST(mcmcDiffusionSmoothing, ChainsLeftAsTheyWereArePassedOverAsSmoothingInPlaceLeavesThem)
{
    struct Case {
        const char* name;
        int rows, cols, seeds;
        double jitter;
        unsigned seed;
    };
    const Case cases[] = {
        {"dense cells", 30, 36, 40, 0.45, 11},
        {"cells moved far", 44, 50, 25, 1.6, 12},
        {"cells unmoved", 40, 40, 30, 0.0, 13},
    };
    // Nudges only before some smoothings, so that the others meet every chain as the one
    // before left it.
    constexpr bool kNudged[] = {false, false, true, false, false};
    tessel::test::ScratchFolder folder("diffusion_smoothing_as_it_was");
    for (const Case& c : cases) {
        mcmcLayerSeg base;
        base.partition->ResetPools();
        base.partition->BuildFromLabelMap(RandomCells(c.rows, c.cols, c.seeds, c.seed), -1, -1,
                                          nullptr, true, true);
        Jitter(*base.partition, c.jitter, c.seed);
        mcmcLayerRegion plain;
        plain = *base.partition;
        std::vector<std::vector<std::uint8_t>> expected;
        for (int round = 0; round < static_cast<int>(std::size(kNudged)); ++round) {
            if (kNudged[round]) {
                NudgeSegments(plain, 3, 0.41);
            }
            // A node taken off the free list between smoothings: a smoothing that gives back
            // and takes again a node links it to another head each time.
            plain.NewNode();
            plain.SmoothAllSegments();
            expected.push_back(tessel::test::PartitionBytes(plain, folder));
        }
        for (int threads : {1, 2, 4, 8}) {
            const tessel::test::PoolThreads pool(threads);
            mcmcLayerSeg layer;
            *layer.partition = *base.partition;
            mcmcDiffusion worker;
            worker.Bind(&layer, nullptr, nullptr);
            int last_passed_over = 0;
            for (int round = 0; round < static_cast<int>(std::size(kNudged)); ++round) {
                if (kNudged[round]) {
                    NudgeSegments(*layer.partition, 3, 0.41);
                }
                layer.partition->NewNode();
                const int before = round == 0 ? 0 : worker.SmoothingsPassedOver();
                worker.SmoothBoundPartition(round == 0);
                last_passed_over = worker.SmoothingsPassedOver() - before;
                EXPECT_TRUE(tessel::test::PartitionBytes(*layer.partition, folder) ==
                            expected[static_cast<std::size_t>(round)])
                    << c.name << ", " << threads << " threads, smoothing " << round;
            }
            // Most chains are passed over at the last smoothing.
            EXPECT_GT(2 * last_passed_over, layer.partition->num_segments)
                << c.name << ", " << threads << " threads";
        }
    }
}

// A segment whose record names the chain of a segment listed before it (a broken partition):
// the plan of the later one read nodes the earlier one's turn may write. Where that turn writes
// them over with what they hold the plan still holds; where it changes them the plan is
// refused and the rest is smoothed in place, as on one thread.
TEST(mcmcDiffusionSmoothing, AChainNamedByTwoSegmentsSmoothsOnAnyThreadCountAsOnOne)
{
    struct Case {
        const char* name;
        // Smoothed in place before the chain is named twice, so that its smoothing leaves it.
        bool smooth_first;
        unsigned seed;
    };
    const Case cases[] = {
        {"a chain left as it was", true, 21},
        {"a chain the smoothing changes", false, 22},
    };
    tessel::test::ScratchFolder folder("diffusion_smoothing_named_twice");
    for (const Case& c : cases) {
        mcmcLayerSeg base;
        base.partition->ResetPools();
        base.partition->BuildFromLabelMap(RandomCells(36, 40, 30, c.seed), -1, -1, nullptr, true,
                                          true);
        Jitter(*base.partition, 0.45, c.seed);
        mcmcLayerRegion& p = *base.partition;
        if (c.smooth_first) {
            p.SmoothAllSegments();
        }
        int named = -1;
        for (int id = p.FirstSegment(); id != -1 && named == -1; id = p.NextSegment()) {
            mcmcContourSegment& s = *p.Segment(id);
            if (s.start != s.end && s.NodeCount() >= 6) {
                named = id;
            }
        }
        ASSERT_NE(named, -1) << c.name;
        const int twin = p.NewSegment();
        *p.Segment(twin) = *p.Segment(named);
        p.Segment(twin)->layer = &p;
        ExpectThreeSmoothingsAsOnOne(p, c.name, folder);
    }
}

// A segment whose chain is the tail of the chain of a segment listed before it (a broken
// partition), found smooth at a run's first smoothing. At the next, the earlier segment's turn
// gives back the later one's first node and takes it again elsewhere: the later one must be
// smoothed again, not passed over on what it read before that turn, on any thread count as on
// one.
TEST(mcmcDiffusionSmoothing, AKeptChainWhoseNodeATurnBeforeItMovesIsNotPassedOver)
{
    tessel::test::ScratchFolder folder("diffusion_smoothing_kept_tail");
    mcmcLayerSeg base;
    base.partition->ResetPools();
    base.partition->BuildFromLabelMap(RandomCells(36, 40, 30, 23), -1, -1, nullptr, true, true);
    mcmcLayerRegion& p = *base.partition;
    // Listed before the tail; no chain ends until the second smoothing.
    const int head = p.NewSegment();
    const int tail = p.NewSegment();
    // The head's first three nodes a unit apart, the third the tail's first: the head's
    // smoothing gives back the two after its first, then subdivides the long span left and
    // takes the tail's first again, a little moved. The tail's nodes are spaced as its own
    // smoothing leaves them.
    const double cols[] = {4.0, 5.0, 6.0, 8.8, 11.6, 14.4, 17.2};
    std::vector<int> nodes;
    for (double col : cols) {
        const int n = p.NewNode();
        mcmcNode& w = *p.Node(n);
        w.row = 17.5;
        w.col = col;
        w.next = -1;
        w.prev = nodes.empty() ? -1 : nodes.back();
        if (!nodes.empty()) {
            p.Node(nodes.back())->next = n;
        }
        nodes.push_back(n);
    }
    mcmcContourSegment& t = *p.Segment(tail);
    t.first_node = nodes[2];
    t.second_node = nodes[3];
    t.second_last_node = nodes[5];
    t.last_node = nodes[6];
    t.start = p.NewVertex();
    t.end = p.NewVertex();
    t.layer = &p;
    mcmcContourSegment& h = *p.Segment(head);
    h.start = p.NewVertex();
    h.end = t.end;
    h.layer = &p;
    const auto run = [&](int threads) {
        Smoothed out;
        const tessel::test::PoolThreads pool(threads);
        mcmcLayerSeg layer;
        *layer.partition = p;
        mcmcDiffusion worker;
        worker.Bind(&layer, nullptr, nullptr);
        for (int round = 0; round < 3; ++round) {
            if (round == 1) {
                mcmcContourSegment& s = *layer.partition->Segment(head);
                s.first_node = nodes[0];
                s.second_node = nodes[1];
                s.second_last_node = nodes[5];
                s.last_node = nodes[6];
            }
            worker.SmoothBoundPartition(round == 0);
            if (round == 1) {
                EXPECT_NE(layer.partition->Node(nodes[2])->col, cols[2])
                    << threads << " threads: the head's turn moves the tail's first node";
            }
            out.bytes.push_back(tessel::test::PartitionBytes(*layer.partition, folder));
            out.passed_over.push_back(worker.SmoothingsPassedOver());
        }
        return out;
    };
    const Smoothed one = run(1);
    for (int threads : kThreadCounts) {
        ExpectSmoothingsAsOnOne(one, run(threads), std::to_string(threads) + " threads");
    }
}
