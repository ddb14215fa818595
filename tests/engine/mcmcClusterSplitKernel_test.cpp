/*
 * These tests run a kernel that proposes to split one region along its pixel clusters, on small
 * grids of blocks where a lambda names each pixel's cluster. Most of them prepare a region, seed
 * the shared random generator, sample the split, and then read the probability, the piece count
 * and the two label maps the kernel leaves behind. Seeding comes straight before sampling, because
 * expected values are found by replaying the same draws from the same seed. The last two tests
 * compare a kernel reused over many applied splits with a new one, and one test covers the merge
 * kernel.
 */
#include "engine/PartitionSave.h"
#include "engine/mcmcClusterSplitKernel.h"
#include "tests/engine/ClusterFixtures.h"
#include "tests/engine/EngineFixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using tessel::test::ClusterGrid;
using tessel::test::CoincidentSpace;
using tessel::test::DrawsTaken;

namespace {

/// The pair a region with these cluster shares draws after the seed, and the side each other
/// cluster draws: the kernel's draws written out with the distributions themselves.
struct Draws {
    // Minus one marks a cluster not drawn yet; both are indexes into the shares.
    int c1 = -1;
    int c2 = -1;
    // Indexed by cluster, with 1 for the side of c1 and 2 for the side of c2. Clusters with a zero
    // share get an entry too.
    std::vector<int> side;
};

// Replays the draws in the kernel's order: first the pair, then one coin per remaining cluster in
// index order. At least two shares must be above zero, or the search for a second cluster would
// not end. The generator is reseeded here, so a caller must seed again before sampling the kernel.
Draws ExpectedDraws(unsigned seed, const std::vector<double>& shares,
                    const std::vector<double>& centres, bool coincident)
{
    SeedRandom(seed);
    const int k = static_cast<int>(shares.size());
    DiscretePdf h;
    h.Set(0, k - 1, 1);
    // The callers' shares already sum to one, so this table is used without the normalising the
    // coin below needs.
    for (int j = 0; j < k; ++j) {
        h.SetValue(j, shares[static_cast<std::size_t>(j)]);
    }
    Draws d;
    d.c1 = static_cast<int>(h.Sample());
    // Repeats of the first cluster are thrown away, which gives the second cluster the chance p2 /
    // (1 - p1). Every repeat still uses up a draw, so the number of draws depends on the seed.
    do {
        d.c2 = static_cast<int>(h.Sample());
    } while (d.c2 == d.c1);
    d.side.assign(static_cast<std::size_t>(k), 0);
    d.side[static_cast<std::size_t>(d.c1)] = 1;
    d.side[static_cast<std::size_t>(d.c2)] = 2;
    for (int j = 0; j < k; ++j) {
        // The pair has its sides already and must not toss a coin, or every later draw would
        // shift.
        if (j == d.c1 || j == d.c2) {
            continue;
        }
        // A nearer centre weighs more. With the pair 0 and 3, cluster 1 lies 50 and 100 grey
        // levels away, so the weights are 0.02 and 0.01 and it joins side 1 two times in three.
        // Distances near zero get the fixed weight 1000 instead of a division by zero, which makes
        // the coin even when both centres coincide.
        auto weight = [&](int c) {
            const double dist = coincident ? 0.0
                                           : std::abs(centres[static_cast<std::size_t>(j)] -
                                                      centres[static_cast<std::size_t>(c)]);
            return dist < 1e-10 ? 1000.0 : 1.0 / dist;
        };
        DiscretePdf coin;
        coin.Set(1, 2, 1);
        coin.SetValue(1, weight(d.c1));
        coin.SetValue(2, weight(d.c2));
        coin.Normalize();
        d.side[static_cast<std::size_t>(j)] = static_cast<int>(coin.Sample());
    }
    return d;
}

// The chance of drawing two clusters in either order, with repeats redrawn. With only two clusters
// it is 1: shares 0.8 and 0.2 give 0.16 / 0.2 + 0.16 / 0.8 = 0.8 + 0.2. A share of 1 would divide
// by zero.
double PairProbability(double p1, double p2)
{
    return p1 * p2 / (1 - p1) + p1 * p2 / (1 - p2);
}

// These must match the cluster centres of the default grid's space, since the expected coins are
// weighted with them.
const std::vector<double> kCentres = {30, 80, 130, 180};

}  // namespace

// Every way a region is refused, and the regions that just pass.
TEST(mcmcClusterSplitKernel, StopRulesAndTheirBoundaries)
{
    // The pixel count is expected from the preparation even when the split is refused; pieces and
    // shares are read only for positive cases.
    struct Case {
        const char* name;
        int cell_h, cell_w;
        int (*cluster)(int, int);
        int pixels;
        bool positive;
        int pieces;
        double p1, p2;  // shares of the two clusters when positive
    };
    // The sizes sit on either side of each limit. Seven pixels of 36 in the second cluster leave
    // 29 / 36, about 80.6 %, in the first. Halves of a 4 by 4 block hold 8 pixels each, below the
    // 11 a piece needs. A stripe is 4 by 3, so its 12 pixels stand alone, and 597 columns make 199
    // stripes, 100 of one cluster and 99 of the other.
    const Case cases[] = {
        {"under 11 pixels", 3, 3, [](int, int c) { return c < 1 ? 0 : 1; }, 9, false, 1, 0, 0},
        {"one cluster above 80 %", 6, 6,
         [](int r, int c) { return r == 5 && c < 6 ? 1 : (r == 4 && c == 0 ? 1 : 0); }, 36, false,
         1, 0, 0},
        {"exactly 80 % still splits", 10, 10, [](int r, int) { return r >= 8 ? 1 : 0; }, 100, true,
         2, 0.8, 0.2},
        {"two halves", 8, 8, [](int, int c) { return c < 4 ? 0 : 2; }, 64, true, 2, 0.5, 0.5},
        {"halves too small to stand alone", 4, 4, [](int, int c) { return c < 2 ? 0 : 1; }, 16,
         false, 1, 0, 0},
        {"199 stripes", 4, 597, [](int, int c) { return (c / 3) % 2; }, 4 * 597, true, 199,
         100.0 / 199, 99.0 / 199},
        {"200 stripes are too many", 4, 600, [](int, int c) { return (c / 3) % 2; }, 2400, false, 1,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClusterGrid<> g(1, 1, c.cell_h, c.cell_w, c.cluster);
        const int region = g.ids[0];
        EXPECT_EQ(g.split.PrepareClusterSplit(region, g.work, 0), c.pixels);
        EXPECT_EQ(g.split.mask, &g.work);
        // Both seeds sample from one preparation, so sampling must not use up what the preparation
        // set.
        for (const unsigned seed : {1u, 2000u}) {
            SeedRandom(seed);
            g.split.SampleClusterSplit();
            if (!c.positive) {
                EXPECT_EQ(g.split.probability, 0.0);
                continue;
            }
            // Two clusters leave no third one to halve the result, so all the positive cases come
            // to 0.25.
            EXPECT_DOUBLE_EQ(g.split.probability, 0.25 * PairProbability(c.p1, c.p2));
            EXPECT_EQ(g.split.piece_count, c.pieces);
            // The pieces cover the region and nothing else.
            std::set<int> seen;
            // The grid is a single block, so the region is the whole image and every cell must
            // carry a label.
            for (int r = 0; r < g.rows; ++r) {
                for (int col = 0; col < g.cols; ++col) {
                    const int v = g.split.labels.Data(r, col);
                    ASSERT_GE(v, 1);
                    ASSERT_LE(v, c.pieces);
                    seen.insert(v);
                    const int side = g.split.group_map.Data(r, col);
                    ASSERT_TRUE(side == 1 || side == 2);
                }
            }
            // Together with the range check above, this proves that the labels run from 1 to the
            // piece count without a gap.
            EXPECT_EQ(static_cast<int>(seen.size()), c.pieces);
        }
    }
}

TEST(mcmcClusterSplitKernel, ASmallRegionOrADominantClusterDrawsNoPair)
{
    // Under 11 pixels nothing is built; a dominant cluster costs only its histogram's draws.
    ClusterGrid<> small(1, 2, 3, 3, [](int, int c) { return c % 2; });
    small.split.PrepareClusterSplit(small.ids[0], small.work, 0);
    EXPECT_EQ(small.split.piece_count, 1);
    EXPECT_EQ(DrawsTaken(7, [&] { small.split.SampleClusterSplit(); }), 0);

    // Cluster 0 holds 33 of 36 pixels, about 92 %, which is over the 80 % limit.
    ClusterGrid<> one(1, 1, 6, 6, [](int r, int c) { return r == 0 && c < 3 ? 1 : 0; });
    one.split.PrepareClusterSplit(one.ids[0], one.work, 0);
    EXPECT_EQ(DrawsTaken(7, [&] { one.split.SampleClusterSplit(); }), 2);
    EXPECT_EQ(one.split.probability, 0.0);
}

// Three clusters in the region and one absent: the pair and every other cluster's side are drawn
// in cluster order; only the present third halves the probability.
TEST(mcmcClusterSplitKernel, OtherClustersDrawTheirSideAndThePresentOnesHalveTheProbability)
{
    auto cluster = [](int, int c) { return c < 3 ? 0 : (c < 6 ? 3 : 1); };
    // Three columns of cluster 0, three of cluster 3 and two of cluster 1, each 8 pixels high,
    // give 24, 24 and 16 of 64. Cluster 2 has no pixel but still tosses its coin.
    const std::vector<double> shares = {24.0 / 64, 16.0 / 64, 0, 24.0 / 64};
    for (const bool coincident : {false, true}) {
        SCOPED_TRACE(coincident ? "colour-like distances" : "grey distances");
        // The lambda is generic because the two grids have different types. A failed ASSERT inside
        // it leaves only the lambda.
        auto check = [&](auto& g) {
            const int region = g.ids[0];
            g.split.PrepareClusterSplit(region, g.work, 0);
            for (const unsigned seed : {1u, 5u, 99u, 2000u}) {
                const Draws d = ExpectedDraws(seed, shares, kCentres, coincident);
                const int pair_draws =
                    DrawsTaken(seed, [&] { ExpectedDraws(seed, shares, kCentres, coincident); });
                SeedRandom(seed);
                const int taken = DrawsTaken(seed, [&] { g.split.SampleClusterSplit(); });
                EXPECT_EQ(taken, pair_draws);
                const double p1 = shares[static_cast<std::size_t>(d.c1)];
                const double p2 = shares[static_cast<std::size_t>(d.c2)];
                // The factor for the third cluster is a flat 0.5, even where its coin is uneven.
                // The pair 0 and 3 gives 0.25 * 0.45 * 0.5 = 0.05625, and a pair with cluster 1
                // gives 0.25 * 0.275 * 0.5 = 0.034375.
                EXPECT_DOUBLE_EQ(g.split.probability, 0.25 * PairProbability(p1, p2) * 0.5);
                for (int r = 0; r < g.rows; ++r) {
                    for (int c = 0; c < g.cols; ++c) {
                        const int k = g.space.cluster_labels.Data(r, c);
                        ASSERT_EQ(g.split.group_map.Data(r, c),
                                  d.side[static_cast<std::size_t>(k)]);
                    }
                }
            }
        };
        if (coincident) {
            ClusterGrid<CoincidentSpace> g(1, 1, 8, 8, cluster);
            check(g);
        } else {
            ClusterGrid<> g(1, 1, 8, 8, cluster);
            check(g);
        }
    }
}

// A piece of one side cut off from the rest of its side stands alone with 11 pixels or more and
// is absorbed by the first adjacent piece (of the other side) below that.
TEST(mcmcClusterSplitKernel, CutOffPiecesStandAloneOrJoinTheirFirstNeighbour)
{
    struct Case {
        int island_rows;  // rows 4 .. 4 + island_rows - 1, columns 7..9
        int pieces;
    };
    // Four rows of three columns make an island of 12 pixels, which stays a piece; three rows make
    // 9, which do not.
    for (const Case c : {Case{4, 3}, Case{3, 2}}) {
        SCOPED_TRACE(c.island_rows);
        ClusterGrid<> g(1, 1, 10, 10, [&](int r, int col) {
            const bool island = r >= 4 && r < 4 + c.island_rows && col >= 7;
            return col < 4 || island ? 0 : 1;
        });
        g.split.PrepareClusterSplit(g.ids[0], g.work, 0);
        SeedRandom(3);
        g.split.SampleClusterSplit();
        // The shares count pixels by cluster, 52 to 48 or 49 to 51, so absorbing the island does
        // not change the probability.
        EXPECT_DOUBLE_EQ(g.split.probability,
                         0.25 * PairProbability((40.0 + 3 * c.island_rows) / 100,
                                                (60.0 - 3 * c.island_rows) / 100));
        ASSERT_EQ(g.split.piece_count, c.pieces);
        // The pieces are told apart by sample pixels, not by fixed label numbers. Cell (4, 8) lies
        // in the island in both cases.
        const int left = g.split.labels.Data(0, 0);
        const int middle = g.split.labels.Data(0, 5);
        const int island = g.split.labels.Data(4, 8);
        EXPECT_NE(left, middle);
        if (c.pieces == 3) {
            EXPECT_NE(island, left);
            EXPECT_NE(island, middle);
        } else {
            // The island touches only the middle piece and the image edge, so no other neighbour
            // could take it.
            EXPECT_EQ(island, middle);
        }
    }
}

TEST(mcmcClusterSplitKernel, PreparationKeepsTheRegionAndResetsTheCandidates)
{
    ClusterGrid<> g(3, 3, 4, 4);
    // A stale value is planted here to show that preparing clears it.
    g.split.candidates[5].value = 3;
    // Index 4 is the centre of the 3 by 3 blocks, covering rows and columns 4 to 7.
    const int region = g.ids[4];
    EXPECT_EQ(g.split.PrepareClusterSplit(region, g.work, 0), 16);
    EXPECT_EQ(g.split.mode, 0);
    ASSERT_EQ(g.split.region_ids.rows, 1);
    EXPECT_EQ(g.split.region_ids.data[0], region);
    EXPECT_EQ(g.split.candidates[5].value, 0.0);
    // The first candidate stands for the region left unsplit, so it carries the region's own model
    // energy and boundary cost.
    ASSERT_NE(g.split.cand0.model, nullptr);
    EXPECT_DOUBLE_EQ(g.split.cand0.model->energy, g.Region(region).model->energy);
    EXPECT_DOUBLE_EQ(g.split.cand0.value, g.Region(region).boundary_cost);
    for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 12; ++c) {
            const bool inside = r >= 4 && r < 8 && c >= 4 && c < 8;
            ASSERT_EQ(g.work.Data(r, c), inside ? 1 : 0);
        }
    }
    // The grid has nine regions and none with this id, so the preparation reports zero pixels.
    EXPECT_EQ(g.split.PrepareClusterSplit(9999, g.work, 0), 0);
}

TEST(mcmcClusterMergeKernel, TheWayBackIsTheRegionAsItWas)
{
    ClusterGrid<> g(3, 3, 4, 4);
    // The proposal divides by a temperature that depends on the iteration, so this must be set
    // first and match the 40 used below.
    g.layer.iteration = 40;
    const int region = g.ids[2];
    g.merge.SetRegion(region);
    double energy = 0;
    const double p = g.merge.ClusterMergeProposal(&energy);
    ASSERT_NE(g.merge.cand0.model, nullptr);
    EXPECT_DOUBLE_EQ(p, 0.1 * g.selector.TypeWeight(g.merge.cand0.model));
    EXPECT_GT(p, 0);
    const double t = tessel::AnnealingTemperature(40, 12, 12, false);
    EXPECT_DOUBLE_EQ(energy, (g.Region(region).model->energy + g.Region(region).boundary_cost) / t);
}

TEST(mcmcClusterSplitKernel, AWarmKernelProposesAsAFreshOne)
{
    // A kernel whose splits are kept, so later regions are pieces of earlier ones, against a
    // fresh kernel proposing the same on a copy of the same partition: nothing an earlier
    // proposal left in the kernel may reach the later fits.
    auto cluster = [](int r, int c) { return (c / 3 + r / 5 + (r * c) % 5 / 4) % 4; };
    // The last term of the lambda is 1 only where r * c leaves 4 on division by 5, as at row 2,
    // column 2. It scatters odd pixels through the bands, so small pieces arise.
    ClusterGrid<> warm(2, 2, 12, 14, cluster);
    int built = 0;
    for (unsigned i = 0; i < 24; ++i) {
        const unsigned seed = 31 + 17 * i;
        // The ids are gathered afresh each round, because applied splits add regions.
        std::vector<int> ids;
        for (int id = warm.Partition().FirstRegion(); id >= 0; id = warm.Partition().NextRegion()) {
            ids.push_back(id);
        }
        const int region = ids[i % ids.size()];
        ClusterGrid<> fresh(2, 2, 12, 14, cluster);
        tessel::PartitionSave copy;
        copy.Save(warm.Partition(), fresh.Partition());

        warm.split.PrepareClusterSplit(region, warm.work, 0);
        // Each side is seeded after its preparation, so draws made while building the fresh grid
        // cannot reach the proposals.
        SeedRandom(seed);
        double e_warm = 0;
        const double p_warm = warm.split.ClusterSplitProposal(&e_warm, nullptr);
        fresh.split.PrepareClusterSplit(region, fresh.work, 0);
        SeedRandom(seed);
        double e_fresh = 0;
        const double p_fresh = fresh.split.ClusterSplitProposal(&e_fresh, nullptr);
        const std::string where = "proposal " + std::to_string(i);
        ASSERT_DOUBLE_EQ(p_warm, p_fresh) << where;
        if (p_fresh > 0) {
            ++built;
            EXPECT_NEAR(e_warm, e_fresh, 1e-9 * std::abs(e_fresh)) << where;
            // Only the warm partition moves on; the next round copies it into another fresh grid.
            warm.split.ApplyClusterSplit();
        }
    }
    // Refused proposals check little, so at least four must have built a split for the comparison
    // to count.
    EXPECT_GT(built, 3);
}

TEST(mcmcClusterSplitKernel, AWarmKernelLabelsThePiecesAsAFreshOne)
{
    // The last small-piece merge reads the pieces copied from the labels over the work area
    // only; a kernel whose earlier proposals wrote elsewhere must still leave the labels, cell
    // for cell, and the new regions a fresh kernel leaves.
    auto cluster = [](int r, int c) { return (c / 2 + r / 3 + (r * c) % 7 / 5) % 3; };
    // Here the odd pixels lie where r * c leaves 5 or 6 on division by 7: row 1, column 5 falls in
    // cluster 0 instead of 2.
    ClusterGrid<> warm(3, 2, 10, 12, cluster);
    int built = 0;
    for (unsigned i = 0; i < 30; ++i) {
        const unsigned seed = 7 + 13 * i;
        std::vector<int> ids;
        for (int id = warm.Partition().FirstRegion(); id >= 0; id = warm.Partition().NextRegion()) {
            ids.push_back(id);
        }
        // Steps of five jump about the list: with six regions the first picks are 0, 5 and 4.
        const int region = ids[(5 * i) % ids.size()];
        ClusterGrid<> fresh(3, 2, 10, 12, cluster);
        tessel::PartitionSave copy;
        copy.Save(warm.Partition(), fresh.Partition());

        warm.split.PrepareClusterSplit(region, warm.work, 0);
        SeedRandom(seed);
        double e_warm = 0;
        const double p_warm = warm.split.ClusterSplitProposal(&e_warm, nullptr);
        fresh.split.PrepareClusterSplit(region, fresh.work, 0);
        SeedRandom(seed);
        double e_fresh = 0;
        const double p_fresh = fresh.split.ClusterSplitProposal(&e_fresh, nullptr);
        const std::string where = "proposal " + std::to_string(i);
        ASSERT_DOUBLE_EQ(p_warm, p_fresh) << where;
        if (p_fresh > 0) {
            // The labels and the new regions are renewed only by a proposal that builds.
            ASSERT_EQ(warm.split.labels.rows, fresh.split.labels.rows) << where;
            ASSERT_EQ(warm.split.labels.cols, fresh.split.labels.cols) << where;
            for (int k = 0; k < fresh.split.labels.rows * fresh.split.labels.cols; ++k) {
                ASSERT_EQ(warm.split.labels.data[k], fresh.split.labels.data[k])
                    << where << " cell " << k;
            }
            // The ids of the new regions must agree as well, which needs both partitions to hand
            // out ids alike.
            ASSERT_EQ(warm.split.new_region_ids.rows, fresh.split.new_region_ids.rows) << where;
            for (int k = 0; k < fresh.split.new_region_ids.rows; ++k) {
                ASSERT_EQ(warm.split.new_region_ids.data[k], fresh.split.new_region_ids.data[k])
                    << where;
            }
            ++built;
            // Applied only after the comparisons, since it changes the warm partition.
            warm.split.ApplyClusterSplit();
        }
    }
    EXPECT_GT(built, 5);
}
