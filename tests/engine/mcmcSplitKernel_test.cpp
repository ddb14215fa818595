/*
 * Checks how split proposals over small synthetic images are prepared, weighted, applied and
 * undone, against values worked out by hand or recounted pixel by pixel. A SplitWorld supplies the
 * partition and one split kernel per scale; a preparation call cuts the chosen area into numbered
 * atoms, and SplitProposal then turns seed atoms into a probability. Preparation has to come
 * first, because the proposal reads the atom graph, seed table and candidate models left in the
 * kernel. With its last argument true the proposal also reports an energy and, for a forward split
 * of one region, builds the new regions. Tests that propose repeatedly save the partition before
 * each round and restore it afterwards, while the kernels keep their state from round to round.
 */
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcModelFactory.h"
#include "numeric/ColorRaster.h"
#include "numeric/XPT_OutOfBound.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/SplitMergeFixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tessel::test::DrawsTaken;
using tessel::test::LabelFn;
using tessel::test::SplitWorld;

namespace {

// Factors of the expected probabilities: kP0 goes with splits by seed atoms and kP2 with splits of
// a sibling group. kP8 and kP9 are the mode table's entries for one seed and for a pair, and they
// enter only from four atoms up.
constexpr double kP0 = 0.204;
constexpr double kP2 = 0.036;
constexpr double kP8 = 0.9;
constexpr double kP9 = 0.1;

// The integer division raises the level by 30 every 4 columns, and the remainder adds a texture of
// 0 to 2. Pixel (0, 3) gives 20 + 0 + 0 = 20 and pixel (0, 4) gives 20 + 30 + 1 = 51, so stripes
// differ far more than pixels within one do.
double Grey(int r, int c)
{
    return 20.0 + 30.0 * (c / 4) + ((r + c) % 3);
}

/// Two 8 x 20 regions side by side; scale 0 cuts each into five stripes of 4 columns, scale 1
/// into two halves, scale 2 not at all.
SplitWorld Stripes()
{
    // The edge labels are functions of whole-image columns: c / 4 runs from 0 to 9 over the 40
    // columns, of which region 1 sees 0 to 4 and region 2 sees 5 to 9.
    return SplitWorld(1, 2, 8, 20, Grey,
                      {[](int, int c) { return c / 4; }, [](int, int c) { return c / 10; },
                       [](int, int) { return 0; }});
}

/// Atom state set by hand: n atoms, the listed adjacent pairs, the seed weights (normalised).
void SetAtoms(mcmcSplitKernel& k, int n, const std::vector<std::pair<int, int>>& pairs,
              const std::vector<double>& weights)
{
    // Atoms are numbered from 1, so the matrices get n + 1 rows and index 0 stays unused.
    k.n = n;
    k.adjacency.SetDimension(n + 1, n + 1);
    k.adjacency.Zero();
    k.degree.SetDimension(n + 1, 1);
    k.degree.Zero();
    // Each pair must be listed once and in one direction only: the adjacency entries would survive
    // a repeat unchanged, but the degrees would count it twice and shrink the share of each
    // neighbour in the pair probabilities.
    for (const auto& [a, b] : pairs) {
        k.adjacency.Data(a, b) = 1;
        k.adjacency.Data(b, a) = 1;
        ++k.degree.data[a];
        ++k.degree.data[b];
    }
    k.seed_table.Set(1, n, 1);
    for (int i = 1; i <= n; ++i) {
        // The table counts from 1 and the vector from 0, hence the shift by one.
        k.seed_table.SetValue(i, weights[static_cast<std::size_t>(i - 1)]);
    }
    k.seed_table.BuildSamplingTable(true);
}

}  // namespace

TEST(mcmcSplitKernel, ConstructionTakesTwoDrawsPerTableAndTheMergeKernelNone)
{
    // Six draws at two per table make three tables. The count matters because a draw more or less
    // in a constructor would shift the random sequence for whatever follows it under the same
    // seed.
    EXPECT_EQ(DrawsTaken(7, [] { mcmcSplitKernel k; }), 6);
    EXPECT_EQ(DrawsTaken(7, [] { mcmcMergeKernel k; }), 0);
    mcmcSplitKernel k;
    EXPECT_DOUBLE_EQ(k.mode_table.Value(1), kP8);
    EXPECT_DOUBLE_EQ(k.mode_table.Value(2), kP9);
}

TEST(mcmcSplitKernel, AtomsAreTheRegionsPiecesOfTheEdgeRegionsWeightedByModelMisfit)
{
    SplitWorld w = Stripes();
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> work(w.rows, w.cols);
    // The return value is the number of pixels in the region, 8 x 20 = 160, and it doubles as the
    // success flag, since 0 means that nothing was prepared.
    ASSERT_EQ(k.PrepareSplit(1, work, 0, 0), 160);
    ASSERT_EQ(k.n, 5);
    // Five stripes in a row form a chain, so the two end atoms have one neighbour and the inner
    // three have two. The leading 0 fills the unused index.
    const int degrees[] = {0, 1, 2, 2, 2, 1};
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(k.Degree(i), degrees[i]) << i;
        EXPECT_EQ(k.pixel_counts.data[i], 32) << i;
        for (int j = 1; j <= 5; ++j) {
            EXPECT_EQ(k.IsAdjacent(i, j), std::abs(i - j) == 1) << i << "," << j;
        }
    }
    // Oracle: each stripe's mean grey level, its distance to the region's model, ^0.6 x share.
    ASSERT_NE(k.cand0.model, nullptr);
    // The weights are rebuilt from the pixels alone: mean of 32 pixels, distance to the model,
    // power 0.6, times the atom's share of 32 / 160 = 0.2. The share is equal here, so differences
    // between the weights come from the distances only.
    std::vector<double> expected(6, 0);
    double sum = 0;
    for (int i = 1; i <= 5; ++i) {
        double grey = 0;
        for (int r = 0; r < 8; ++r) {
            for (int c = 4 * (i - 1); c < 4 * i; ++c) {
                grey += Grey(r, c);
            }
        }
        // The grey mean goes into the first of three feature channels, and the other two must be 0
        // for the distance to compare like with like.
        Matrix<double> mean(3, 1);
        mean.Zero();
        mean.data[0] = grey / 32;
        expected[static_cast<std::size_t>(i)] =
            std::pow(k.cand0.model->FeatureDistance(mean), 0.6) * 32 / 160;
        sum += expected[static_cast<std::size_t>(i)];
    }
    for (int i = 1; i <= 5; ++i) {
        // Dividing by the sum mirrors the normalised seed table, whose entries add up to 1 over
        // the atoms.
        EXPECT_NEAR(k.AtomWeight(i), expected[static_cast<std::size_t>(i)] / sum, 1e-12) << i;
    }
    // The atoms stay in the kernel's labels inside the region only.
    EXPECT_EQ(k.labels.Data(3, 0), 1);
    // Column 19 has edge label 19 / 4 = 4 and becomes atom 5, as atoms start at 1 where the edge
    // labels start at 0. Column 20 is the first one of region 2 and so keeps 0.
    EXPECT_EQ(k.labels.Data(3, 19), 5);
    EXPECT_EQ(k.labels.Data(3, 20), 0);

    // Later scales reuse the work map's count.
    EXPECT_EQ(w.split[1]->PrepareSplit(1, work, 1, 160), 160);
    EXPECT_EQ(w.split[1]->n, 2);
    EXPECT_EQ(w.split[2]->PrepareSplit(1, work, 2, 160), 160);
    EXPECT_EQ(w.split[2]->n, 1);
    // No region: nothing prepared.
    EXPECT_EQ(k.PrepareSplit(40, work, 0, 0), 0);
}

TEST(mcmcSplitKernel, ARegionOfTenPixelsHasOneAtom)
{
    SplitWorld w(
        1, 2, 2, 5, Grey,
        {[](int, int c) { return c; }, [](int, int) { return 0; }, [](int, int) { return 0; }});
    Raster<int> work(w.rows, w.cols);
    // The edge labels alone would give five atoms, one per column. The 4 planted here shows that
    // preparing so small a region overwrites the count with 1 instead of leaving an old one
    // behind.
    w.split[0]->n = 4;
    EXPECT_EQ(w.split[0]->PrepareSplit(1, work, 0, 0), 10);
    EXPECT_EQ(w.split[0]->n, 1);
    double e = 0;
    // With a single atom there are no two groups to form, so the proposal has probability 0.
    EXPECT_EQ(w.split[0]->SplitProposal(&e, work, false), 0);
}

TEST(mcmcSplitKernel, SeedProbabilitiesForTwoToFiveAtoms)
{
    // The number of seeds selects the function under test. The last field is the first seed after
    // the call, which changes when the kernel describes the same two groups by another seed.
    struct Case {
        std::string name;
        int n;
        std::vector<std::pair<int, int>> pairs;
        std::vector<double> weights;
        std::vector<int> seeds;
        double expected;
        int seed_after;
    };
    // Both weight sets add up to 1, so normalising leaves them as written and the expected values
    // can use them directly.
    const std::vector<double> w4 = {0.1, 0.2, 0.3, 0.4};
    const std::vector<double> w5 = {0.1, 0.15, 0.2, 0.25, 0.3};
    const std::vector<std::pair<int, int>> chain4 = {{1, 2}, {2, 3}, {3, 4}};
    const std::vector<std::pair<int, int>> chain5 = {{1, 2}, {2, 3}, {3, 4}, {4, 5}};
    // A pair can arise in two orders: draw one atom by weight, then one of its neighbours evenly,
    // which gives weight / degree for each. For seeds {1, 2} of four chained atoms the remaining
    // pair {3, 4} is adjacent and makes the same cut, so all four terms count: 0.1 + 0.1 + 0.15 +
    // 0.4 = 0.75, times 0.1 x 0.204 = 0.0153. For {2, 3} the rest, 1 and 4, do not touch, which
    // leaves 0.25 and 0.0051.
    const std::vector<Case> cases = {
        {"two atoms: one against the other", 2, {{1, 2}}, {0.3, 0.7}, {1}, kP0, 1},
        {"two atoms: no pair of seeds", 2, {{1, 2}}, {0.3, 0.7}, {1, 2}, 0, 1},
        {"three atoms: one seed", 3, {{1, 2}, {2, 3}}, {0.2, 0.3, 0.5}, {2}, 0.3 * kP0, 2},
        {"three atoms: a pair is the third atom alone",
         3,
         {{1, 2}, {2, 3}},
         {0.2, 0.3, 0.5},
         {1, 2},
         0.5 * kP0,
         3},
        {"four atoms: one seed", 4, chain4, w4, {1}, 0.1 * kP8 * kP0, 1},
        {"four atoms: the other pair makes the same groups",
         4,
         chain4,
         w4,
         {1, 2},
         (0.1 / 1 + 0.2 / 2 + 0.3 / 2 + 0.4 / 1) * kP9 * kP0,
         1},
        {"four atoms: the other pair is not adjacent",
         4,
         chain4,
         w4,
         {2, 3},
         (0.2 / 2 + 0.3 / 2) * kP9 * kP0,
         2},
        {"five atoms: one seed", 5, chain5, w5, {4}, 0.25 * kP8 * kP0, 4},
        {"five atoms: a pair", 5, chain5, w5, {2, 3}, (0.15 / 2 + 0.2 / 2) * kP9 * kP0, 2},
    };
    for (const Case& c : cases) {
        mcmcSplitKernel k;
        SetAtoms(k, c.n, c.pairs, c.weights);
        const double p = c.seeds.size() == 1 ? k.OneSeedProbability(c.seeds[0])
                                             : k.TwoSeedProbability(c.seeds[0], c.seeds[1]);
        EXPECT_NEAR(p, c.expected, 1e-15) << c.name;
        // For three atoms with seeds {1, 2} the seed becomes 3, because two atoms against one is
        // the same cut as the third atom alone: 0.5 x 0.204 = 0.102.
        EXPECT_EQ(k.seeds[0], c.seed_after) << c.name;
    }
}

TEST(mcmcSplitKernel, DrawnSeedsCarryTheProbabilityOfTheirDrawsInOrder)
{
    SplitWorld w = Stripes();
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> work(w.rows, w.cols);
    Raster<int> map(w.rows, w.cols);
    int singles = 0;
    int pairs = 0;
    for (unsigned i = 1; i <= 60; ++i) {
        // Small seeds all start with a small draw; spread them.
        const unsigned seed = 7919 * i;
        ASSERT_EQ(k.PrepareSplit(1, work, 0, 0), 160);
        double p = -1;
        double e = 0;
        // Mode table, seed table, then for a pair the neighbour table: one draw each.
        const int draws = DrawsTaken(seed, [&] { p = k.SplitProposal(&e, map, false); });
        const int a = k.seeds[0];
        ASSERT_GE(a, 1);
        ASSERT_LE(a, 5);
        if (k.seed_count == 1) {
            ++singles;
            EXPECT_EQ(draws, 2) << seed;
            EXPECT_NEAR(p, k.AtomWeight(a) * kP8 * kP0, 1e-15) << seed;
        } else {
            ++pairs;
            const int b = k.seeds[1];
            EXPECT_EQ(draws, 3) << seed;
            EXPECT_TRUE(k.IsAdjacent(a, b)) << seed;
            // Both orders of drawing the pair are summed whichever one happened. With five atoms
            // the other three can never form a pair, so no second term comes in as it does with
            // four.
            EXPECT_NEAR(p,
                        (k.AtomWeight(a) / k.Degree(a) + k.AtomWeight(b) / k.Degree(b)) * kP9 * kP0,
                        1e-15)
                << seed;
        }
    }
    // Without both kinds among the 60 seeds, one of the branches above would have passed without
    // being run.
    EXPECT_GT(singles, 0);
    EXPECT_GT(pairs, 0);
}

TEST(mcmcSplitKernel, ASeedWithoutWeightEditsNothingButStillReportsTheEnergy)
{
    SplitWorld w = Stripes();
    w.layer.iteration = 25;
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> work(w.rows, w.cols);
    Raster<int> map(w.rows, w.cols);
    ASSERT_EQ(k.PrepareSplit(1, work, 0, 0), 160);
    // Three atoms that the model explains perfectly: every seed has weight 0.
    SetAtoms(k, 3, {{1, 2}, {2, 3}}, {0, 0, 0});
    // The values are picked to be traceable: 40 and 2 from the kernel plus the 8 handed in through
    // e make 50, which is then divided by the temperature. The energy is thus replaced, not merely
    // increased, even though the proposal fails.
    k.energies.data[0] = 40;
    k.energies.data[1] = 2;
    const int regions = w.Partition().num_regions;
    double e = 8;
    EXPECT_EQ(k.SplitProposal(&e, map, true), 0);
    // The energy of the end of a proposal, from what the kernel holds and what came in.
    EXPECT_NEAR(e, (40 + 2 + 8) / w.Temperature(), 1e-12);
    EXPECT_EQ(w.Partition().num_regions, regions);
}

TEST(mcmcSplitKernel, ReverseSplitProbabilityOfAMerge)
{
    // The expected value is a function of the kernel because atom weights exist only after
    // preparation.
    struct Case {
        std::string name;
        LabelFn edges;
        int atoms;
        /// From the prepared kernel.
        std::function<double(mcmcSplitKernel&)> expected;
    };
    // Case one has one atom per region, so two atoms give kP0 alone. Case two cuts across both
    // regions: each atom lies half in either, no atom can stand for a side, and the fixed 0.01
    // takes over.
    const std::vector<Case> cases = {
        {"the edges follow the two sides", [](int, int c) { return c / 8; }, 2,
         [](mcmcSplitKernel&) { return kP0; }},
        {"no atom lies more than 70 % on a side", [](int r, int) { return r / 4; }, 2,
         [](mcmcSplitKernel&) { return 0.01; }},
        {"a's side is a chain of two atoms", [](int r, int c) { return c < 8 ? r / 4 : 2; }, 3,
         // Atoms in raster order: a's top, b, a's bottom; the pair (1, 3) is atom 2 alone.
         [](mcmcSplitKernel& k) { return k.AtomWeight(2) * kP0; }},
    };
    for (const Case& c : cases) {
        SplitWorld w(1, 2, 8, 8, Grey, {c.edges, c.edges, c.edges});
        mcmcSplitKernel& k = *w.split[0];
        Raster<int> work(w.rows, w.cols);
        ASSERT_EQ(k.PrepareReverseSplit(1, 2, work, 0, 0), 128) << c.name;
        ASSERT_EQ(k.n, c.atoms) << c.name;
        EXPECT_FALSE(k.too_small);
        EXPECT_EQ(k.pixels_from_a, 64);
        EXPECT_EQ(k.pixels_from_b, 64);
        // The odd start value shows that a proposal without apply leaves the energy alone.
        double e = -1;
        const double p = k.SplitProposal(&e, work, false);
        EXPECT_NEAR(p, c.expected(k), 1e-15) << c.name;
        EXPECT_EQ(e, -1) << c.name;

        // With apply: the two regions as they are, with their models' type weights.
        const double q = k.SplitProposal(&e, work, true);
        // Apply multiplies the seed probability by the selector's weight for the type of each
        // side's model, here the types the two regions already have.
        EXPECT_NEAR(q,
                    p * w.selector.TypeWeight(k.cand0.model) * w.selector.TypeWeight(k.cand1.model),
                    1e-15)
            << c.name;
        // Undoing a merge restores the present pair, so the energy is that of the two regions now:
        // model energy plus boundary cost for each, over the temperature.
        const double before = w.Region(1).model->energy + w.Region(1).boundary_cost +
                              w.Region(2).model->energy + w.Region(2).boundary_cost;
        EXPECT_NEAR(e, before / w.Temperature(), 1e-12) << c.name;
    }
}

TEST(mcmcSplitKernel, AMergedAreaBelowElevenPixelsKeepsTheAtomCountAndSplitsBackSurely)
{
    SplitWorld w(
        1, 3, 2, 2, Grey,
        {[](int, int c) { return c / 2; }, [](int, int) { return 0; }, [](int, int) { return 0; }});
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> work(w.rows, w.cols);
    // Two regions of 4 pixels merge into 8. A forward split of so small an area sets the count to
    // 1, whereas the reverse preparation leaves it alone, so a caller must look at too_small and
    // not at n.
    k.n = 3;
    ASSERT_EQ(k.PrepareReverseSplit(1, 2, work, 0, 0), 8);
    EXPECT_TRUE(k.too_small);
    EXPECT_EQ(k.n, 3);
    double e = 0;
    // The result is a fixed number far above 1, so it must not be read as a normalised
    // probability.
    EXPECT_EQ(k.SplitProposal(&e, work, false), 100000.0);
    EXPECT_EQ(k.PrepareReverseSplit(1, 40, work, 0, 0), 0);
}

TEST(mcmcSplitKernel, SiblingSplitProbabilityUsesThePowerDivisor)
{
    struct Case {
        int first;
        int second;
        double expected;
    };
    // Up to five members the divisor is the binomial coefficient, such as C(5, 2) = 10 for 2
    // against 3. The totals of six and seven shown here use n^n / (a^a b^b) instead, which for 3
    // against 4 is 823543 / 6912, about 119.1. Groups of equal size carry a factor of 2, so 3
    // against 3 gives 2 / 64 = 1 / 32.
    const Case cases[] = {
        {1, 1, 2 * kP2 / 2},
        {2, 2, 2 * kP2 / 6},
        {1, 3, kP2 / 4},
        {3, 1, kP2 / 4},
        {2, 3, kP2 / 10},
        // Not C(6, 3) = 20: 6^6 / (3^3 3^3) = 64.
        {3, 3, kP2 / 32},
        {3, 4, kP2 / (823543.0 / (27.0 * 256.0))},
    };
    for (const Case& c : cases) {
        mcmcSplitKernel k;
        // Only the row counts are set and no member is filled in: the probability depends on the
        // two sizes, not on which regions they hold.
        k.group_list1.SetDimension(c.first, 1);
        k.group_list2.SetDimension(c.second, 1);
        EXPECT_NEAR(k.SiblingSplitProbability(), c.expected, 1e-15)
            << c.first << " against " << c.second;
    }
}

TEST(mcmcSplitKernel, ASeedInsideTheRegionLeavesTheRestInPiecesThatBecomeSiblings)
{
    SplitWorld w = Stripes();
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> work(w.rows, w.cols);
    Raster<int> map(w.rows, w.cols);
    tessel::PartitionSave save;
    bool found = false;
    // The search is for a single seed in stripe 2, 3 or 4, because only an inner stripe leaves the
    // rest in two separate pieces. Other outcomes are rolled back so that each try starts from the
    // same partition, while the match breaks out before the restore and keeps its edit for the
    // checks below.
    for (unsigned i = 1; i <= 80 && !found; ++i) {
        save.Save(w.Partition(), *w.backup.partition);
        ASSERT_EQ(k.PrepareSplit(1, work, 0, 0), 160);
        SeedRandom(7919 * i);
        double e = 0;
        const double p = k.SplitProposal(&e, map, true);
        const bool inner = k.seed_count == 1 && k.seeds[0] >= 2 && k.seeds[0] <= 4;
        if (p > 0 && inner) {
            found = true;
            break;
        }
        save.Restore(w.Partition(), *w.backup.partition);
    }
    ASSERT_TRUE(found);
    // The pieces are the seed stripe and what lies to its left and right. The partner kernel must
    // know the same three.
    ASSERT_EQ(k.new_region_ids.rows, 3);
    EXPECT_EQ(k.partner->new_region_ids.rows, 3);
    // The seed group's piece comes first; the map shows the seed group as 1.
    const int seed_piece = k.new_region_ids.data[0];
    // This is the first column of the seed's stripe: seed 3 gives column 8. Column 0 belongs to
    // atom 1, which cannot be the seed here, so it shows the other group.
    const int col = 4 * (k.seeds[0] - 1);
    EXPECT_EQ(map.Data(0, col), 1);
    EXPECT_EQ(map.Data(0, 0), 2);
    EXPECT_EQ(k.ApplySplit(), 3);
    const int r1 = k.new_region_ids.data[1];
    const int r2 = k.new_region_ids.data[2];
    EXPECT_TRUE(w.Region(r1).IsSibling(r2));
    EXPECT_TRUE(w.Region(r2).IsSibling(r1));
    EXPECT_FALSE(w.Region(seed_piece).IsSibling(r1));
    // The seed stripe has 8 x 4 = 32 pixels. The two other pieces share one model fitted to both,
    // so each of them reports all 160 - 32 = 128 pixels and not its own part.
    EXPECT_EQ(w.Region(seed_piece).model->num_pixels, 32);
    EXPECT_EQ(w.Region(r1).model->num_pixels, 128);
    EXPECT_DOUBLE_EQ(w.Region(r2).model->energy, k.cand3.model->energy);
    // One of the two regions gives way to three pieces: 2 - 1 + 3 = 4.
    EXPECT_EQ(w.Partition().num_regions, 4);
    // The rest's pieces share their model's energy in the total.
    double total = 0;
    for (int id = w.Partition().FirstRegion(); id >= 0; id = w.Partition().NextRegion()) {
        const mcmcRegion& r = w.Region(id);
        // Siblings hold the same model energy, so each adds only its fraction: with one sibling,
        // two halves make the energy count once. Boundary costs belong to the single region and
        // are added in full.
        total += r.model->energy / (r.num_siblings + 1) + r.boundary_cost;
    }
    EXPECT_NEAR(w.Partition().total_energy, total, 1e-9);
}

TEST(mcmcSplitKernel, AWarmKernelsSplitsFindTheWholeMapsWorkArea)
{
    // Proposals on either region in turn, each undone: the area of the seed-group map must be
    // the one a search of the whole map finds, whichever region the kernel's labels held last.
    SplitWorld w = Stripes();
    Raster<int> work(w.rows, w.cols);
    Raster<int> map(w.rows, w.cols);
    tessel::PartitionSave save;
    int edited = 0;
    for (unsigned i = 1; i <= 40; ++i) {
        // Region and scale run through all four combinations every four rounds: i = 1 to 4 gives
        // region 2 at scale 0, region 1 at scale 1, region 2 at scale 1 and region 1 at scale 0.
        const int region = 1 + static_cast<int>(i % 2);
        const int scale = static_cast<int>(i / 2 % 2);
        mcmcSplitKernel& k = *w.split[scale];
        save.Save(w.Partition(), *w.backup.partition);
        int count = 0;
        // The scales are prepared from 0 upwards because each call takes the count of the one
        // before. Scale 0 starts with 0 and thereby fills the work map anew for this region.
        for (int s = 0; s <= scale; ++s) {
            count = w.split[s]->PrepareSplit(region, work, s, count);
        }
        ASSERT_EQ(count, 160);
        SeedRandom(104729 * i);
        double e = 0;
        // The areas are compared only after a proposal with positive probability.
        if (k.SplitProposal(&e, map, true) > 0) {
            ++edited;
            // A fresh object carries nothing over from earlier proposals, so its search of the map
            // serves as the reference.
            mcmcSplitMerge plain;
            plain.ComputeWorkArea(map);
            const std::string at = "proposal " + std::to_string(i);
            EXPECT_EQ(k.work_col0, plain.work_col0) << at;
            EXPECT_EQ(k.work_col1, plain.work_col1) << at;
            EXPECT_EQ(k.work_row0, plain.work_row0) << at;
            EXPECT_EQ(k.work_row1, plain.work_row1) << at;
        }
        save.Restore(w.Partition(), *w.backup.partition);
    }
    // Guards against a run in which nearly all proposals fail and the comparisons are skipped.
    EXPECT_GT(edited, 4);
}

TEST(mcmcSplitKernel, ASeedGroupMapSharedByTheScalesHoldsOnlyTheLastProposal)
{
    // The kernels of two scales write one seed-group map in turn, on either region, through
    // one shared record: after each proposal the map must hold the seed groups (1 and 2) on
    // the drawn region's pixels and 0 everywhere else, as a map copied whole would.
    SplitWorld w = Stripes();
    Raster<int> work(w.rows, w.cols);
    Raster<int> map(w.rows, w.cols);
    mcmcSplitMerge::MapRecord record;
    // Both kernels must be given the same map and the same record, since either has to clear cells
    // that the other wrote last.
    w.split[0]->ShareMapRecord(map, &record);
    w.split[1]->ShareMapRecord(map, &record);
    tessel::PartitionSave save;
    int edited = 0;
    for (unsigned i = 1; i <= 40; ++i) {
        const int region = 1 + static_cast<int>(i % 2);
        // The scale changes in runs while the region alternates: i = 1 to 8 gives scales 0, 0, 1,
        // 1, 1, 0, 0, 0. A kernel therefore follows itself on the other region as well as the
        // other kernel.
        const int scale = static_cast<int>((i * 7 / 3) % 2);
        mcmcSplitKernel& k = *w.split[scale];
        save.Save(w.Partition(), *w.backup.partition);
        int count = 0;
        for (int s = 0; s <= scale; ++s) {
            count = w.split[s]->PrepareSplit(region, work, s, count);
        }
        ASSERT_EQ(count, 160);
        Matrix<int> area(w.rows, w.cols);
        area.Zero();
        // An independent picture of the region, filled without the split kernel, tells which cells
        // may hold a seed group.
        w.Region(region).FillLabelMap(area, 1);
        SeedRandom(7919 * i);
        double e = 0;
        if (k.SplitProposal(&e, map, true) > 0) {
            ++edited;
            for (int r = 0; r < w.rows; ++r) {
                for (int c = 0; c < w.cols; ++c) {
                    const int v = map.Data(r, c);
                    const bool ok = area.Data(r, c) > 0 ? v == 1 || v == 2 : v == 0;
                    ASSERT_TRUE(ok) << "proposal " << i << " at " << r << "," << c << ": " << v;
                }
            }
        }
        save.Restore(w.Partition(), *w.backup.partition);
    }
    EXPECT_GT(edited, 4);
    // The record and the map are declared after the world and so are destroyed before it.
    // Unsharing keeps the kernels from holding on to a record that is gone.
    w.split[0]->UnshareMapRecord(&record);
    w.split[1]->UnshareMapRecord(&record);
}

TEST(mcmcSplitKernel, WorkMapsHandedInAgainHoldOnlyTheLastPreparation)
{
    // One kernel preparing splits and merges back into two maps in turn and a third now and
    // then (more than it keeps records of), over blocks all across the image: each map must
    // come out as a map cleared whole and filled with the prepared area.
    const LabelFn edges = [](int r, int c) { return (r / 4) * 9 + c / 4; };
    SplitWorld w(3, 3, 10, 10, Grey, {edges, edges, edges});
    mcmcSplitKernel& k = *w.split[0];
    std::vector<Raster<int>> maps(3, Raster<int>(w.rows, w.cols));
    // The maps are cleared here only. From then on it is up to the kernel to remove what an
    // earlier preparation left in them.
    for (Raster<int>& m : maps) {
        m.Zero();
    }
    // Left blocks of horizontal neighbour pairs, row-major ids.
    const int lefts[] = {1, 5, 8, 2, 4, 7, 5, 1, 8};
    for (unsigned i = 0; i < 27; ++i) {
        // Rounds 4, 9, 14, 19 and 24 use the third map; otherwise even rounds take the first and
        // odd ones the second. Block 5 is prepared in the second map in round 1 and in the first
        // in round 10, so the same area meets different leftovers.
        Raster<int>& work = maps[i % 5 == 4 ? 2 : i % 2];
        const int a = lefts[i % 9];
        const int b = a + 1;
        Matrix<int> expected(w.rows, w.cols);
        expected.Zero();
        w.Region(a).FillLabelMap(expected, 1);
        // Every third round is a plain split over one block of 100 pixels, between merges back
        // over two blocks, so both a shrinking and a growing area are covered.
        if (i % 3 == 1) {
            ASSERT_EQ(k.PrepareSplit(a, work, 0, 0), 100);
        } else {
            w.Region(b).FillLabelMap(expected, 2);
            ASSERT_EQ(k.PrepareReverseSplit(a, b, work, 0, 0), 200);
        }
        for (int r = 0; r < w.rows; ++r) {
            for (int c = 0; c < w.cols; ++c) {
                ASSERT_EQ(work.Data(r, c), expected.Data(r, c))
                    << "preparation " << i << " at " << r << "," << c;
            }
        }
    }
}

TEST(mcmcSplitKernel, AFullRegionPoolEndsTheSplitWithoutAProposal)
{
    SplitWorld w = Stripes();
    try {
        // The loop has no other exit than the exception thrown once the pool has no region left to
        // hand out.
        for (;;) {
            w.Partition().NewRegion();
        }
    } catch (const XPT_OutOfBound&) {}
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> work(w.rows, w.cols);
    Raster<int> map(w.rows, w.cols);
    tessel::PartitionSave save;
    int built = 0;
    for (unsigned i = 1; i <= 10; ++i) {
        save.Save(w.Partition(), *w.backup.partition);
        ASSERT_EQ(k.PrepareSplit(1, work, 0, 0), 160);
        SeedRandom(7919 * i);
        double e = 0;
        // The kernel has to turn the pool's exception into probability 0; one that escaped would
        // end the test here.
        EXPECT_EQ(k.SplitProposal(&e, map, true), 0) << i;
        // Candidates fitted and worth it at this temperature: the builder was asked and threw.
        built += k.cand2.model != nullptr && k.cand3.model != nullptr ? 1 : 0;
        // The half-built partition goes, as the move's rejection would see to.
        save.Restore(w.Partition(), *w.backup.partition);
    }
    EXPECT_GT(built, 0);
}

TEST(mcmcSplitKernel, ASiblingGroupSplitsIntoTwoGroupsAndBack)
{
    SplitWorld w(3, 3, 4, 4, Grey,
                 {[](int r, int c) { return (r / 4) * 3 + c / 4; }, [](int, int) { return 0; },
                  [](int, int) { return 0; }});
    // Blocks 1, 3 and 7 are three corners of the 3 x 3 grid and do not touch, so the group is held
    // together by the sibling links alone. The double loop sets the links in both directions.
    for (const int a : {1, 3, 7}) {
        for (const int b : {1, 3, 7}) {
            w.Region(a).AddSibling(b);
        }
    }
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> map(w.rows, w.cols);
    k.PrepareSiblingSplit(1);
    // Mode 2 marks a split of the sibling group, which divides whole regions between two lists and
    // needs no atoms from the edge maps.
    EXPECT_EQ(k.mode, 2);
    EXPECT_EQ(k.n, 2);
    const int type_before = k.cand0.model->type;
    double e = 0;
    SeedRandom(11);
    const double p = k.SplitProposal(&e, map, true);
    ASSERT_EQ(k.group_list1.rows, 1);
    ASSERT_EQ(k.group_list2.rows, 2);
    // One region against two gives the divisor 3, and apply brings in the type weights of both
    // fitted models.
    EXPECT_NEAR(
        p, kP2 / 3 * w.selector.TypeWeight(k.cand2.model) * w.selector.TypeWeight(k.cand3.model),
        1e-15);
    EXPECT_EQ(k.cand2.model->num_pixels, 16);
    EXPECT_EQ(k.cand3.model->num_pixels, 32);
    const int alone = k.group_list1.data[0];
    const int other = k.group_list2.data[0];
    // Each group's model counts once however many regions share it, whereas the boundary cost of
    // all three regions is added, since dividing the group moves no border.
    EXPECT_NEAR(e,
                (k.cand2.model->energy + w.Region(alone).boundary_cost + k.cand3.model->energy +
                 w.Region(k.group_list2.data[0]).boundary_cost +
                 w.Region(k.group_list2.data[1]).boundary_cost) /
                    w.Temperature(),
                1e-12);

    // This step cuts the links between the two lists and gives each region its group's model.
    // Links inside a list must survive.
    k.ApplySiblingSplit();
    EXPECT_FALSE(w.Region(alone).IsSibling(other));
    EXPECT_FALSE(w.Region(other).IsSibling(alone));
    EXPECT_TRUE(w.Region(other).IsSibling(k.group_list2.data[1]));
    EXPECT_DOUBLE_EQ(w.Region(alone).model->energy, k.cand2.model->energy);

    // The undo joins the lists again and puts the former common model back, so the type and energy
    // of cand0 must reappear on members of both lists.
    k.UndoSiblingSplit();
    EXPECT_TRUE(w.Region(alone).IsSibling(other));
    EXPECT_TRUE(w.Region(other).IsSibling(alone));
    EXPECT_EQ(w.Region(other).model->type, type_before);
    EXPECT_DOUBLE_EQ(w.Region(alone).model->energy, k.cand0.model->energy);
}

TEST(mcmcSplitKernel, AtomGraphsAgreeWithAPlainRecountOverRandomEdges)
{
    for (int seed = 1; seed <= 24; ++seed) {
        const int values = 2 + seed % 5;
        // Tiles of varying size are mixed with scattered single pixels to give ragged atoms. For
        // seed 1 there are 3 values and 2 x 2 tiles: pixel (2, 3) gives 5 + 3 = 8, plus 1 because
        // 2 x 3 + 1 = 7 is divisible by 7, and 9 % 3 = 0, where its tile otherwise has 2.
        const LabelFn edges = [seed, values](int r, int c) {
            return ((r / (1 + seed % 3)) * 5 + (c / (1 + seed % 4)) * 3 +
                    ((r * c + seed) % 7 == 0 ? 1 : 0)) %
                   values;
        };
        SplitWorld w(1, 2, 8, 10, Grey, {edges, edges, edges});
        // The same kernel does the split first and the reverse split next, so counts and sums left
        // from one region must not leak into the graph over two.
        for (const bool reverse : {false, true}) {
            mcmcSplitKernel& k = *w.split[0];
            Raster<int> work(w.rows, w.cols);
            const int count =
                reverse ? k.PrepareReverseSplit(1, 2, work, 0, 0) : k.PrepareSplit(1, work, 0, 0);
            const std::string at = "seed " + std::to_string(seed) + (reverse ? " reverse" : "");
            ASSERT_EQ(count, reverse ? 160 : 80) << at;
            if (reverse) {
                mcmcSplitMerge plain;
                plain.ComputeWorkArea(work);
                EXPECT_EQ(k.work_col0, plain.work_col0) << at;
                EXPECT_EQ(k.work_col1, plain.work_col1) << at;
                EXPECT_EQ(k.work_row0, plain.work_row0) << at;
                EXPECT_EQ(k.work_row1, plain.work_row1) << at;
            }
            // With a single atom there is no graph to compare.
            if (k.n <= 1) {
                continue;
            }
            const int n = k.n;
            std::vector<int> pixels(static_cast<std::size_t>(n) + 1, 0);
            std::vector<std::vector<double>> sums(static_cast<std::size_t>(n) + 1,
                                                  std::vector<double>(3, 0.0));
            std::vector<std::vector<bool>> adjacent(static_cast<std::size_t>(n) + 1,
                                                    std::vector<bool>(n + 1, false));
            int from_a = 0;
            int from_b = 0;
            Matrix<double> feature(3, 1);
            feature.Zero();
            // Positions above or left of the image and labels outside 1 to n all become 0, meaning
            // no atom, so the neighbour lookups below need no checks of their own.
            auto atom = [&](int r, int c) {
                const int a = r >= 0 && c >= 0 ? k.labels.Data(r, c) : 0;
                return a >= 1 && a <= n ? a : 0;
            };
            for (int r = 0; r < w.rows; ++r) {
                for (int c = 0; c < w.cols; ++c) {
                    const int a = work.Data(r, c) > 0 ? atom(r, c) : 0;
                    if (a == 0) {
                        continue;
                    }
                    ++pixels[static_cast<std::size_t>(a)];
                    from_a += work.Data(r, c) == 1 ? 1 : 0;
                    from_b += work.Data(r, c) == 2 ? 1 : 0;
                    k.cand0.model->PixelFeature(feature, r, c);
                    for (int f = 0; f < 3; ++f) {
                        sums[static_cast<std::size_t>(a)][static_cast<std::size_t>(f)] +=
                            feature.data[f];
                    }
                    // Looking only left and up meets each pair of neighbouring pixels once, from
                    // the later one in raster order, and entering it both ways keeps the matrix
                    // symmetric. Diagonal contact does not make atoms adjacent.
                    for (const int b : {atom(r, c - 1), atom(r - 1, c)}) {
                        if (b != 0 && b != a) {
                            adjacent[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] =
                                true;
                            adjacent[static_cast<std::size_t>(b)][static_cast<std::size_t>(a)] =
                                true;
                        }
                    }
                }
            }
            for (int i = 1; i <= n; ++i) {
                const std::size_t si = static_cast<std::size_t>(i);
                EXPECT_EQ(k.pixel_counts.data[i], pixels[si]) << at << " atom " << i;
                int degree = 0;
                for (int j = 1; j <= n; ++j) {
                    EXPECT_EQ(k.IsAdjacent(i, j), adjacent[si][static_cast<std::size_t>(j)])
                        << at << " atoms " << i << "," << j;
                    degree += adjacent[si][static_cast<std::size_t>(j)] ? 1 : 0;
                }
                EXPECT_EQ(k.Degree(i), degree) << at << " atom " << i;
                for (int f = 0; f < 3; ++f) {
                    // Summed in raster order as the kernel does: equal to the last bit.
                    EXPECT_EQ(k.feature_sums.Data(i, f), sums[si][static_cast<std::size_t>(f)])
                        << at << " atom " << i;
                }
            }
            if (reverse) {
                // The work map marks region a's pixels with 1 and region b's with 2, which is how
                // the two sides are told apart in the recount.
                EXPECT_EQ(k.pixels_from_a, from_a) << at;
                EXPECT_EQ(k.pixels_from_b, from_b) << at;
            }
        }
    }
}

TEST(mcmcSplitKernel, ColourAtomSumsAgreeWithTheModelsFeaturesSummedOneByOne)
{
    // The regions' models read colour features; the atoms' sums must be those of the model's
    // own features added in raster order, also where the colour planes stop short of the
    // regions, the model has no image, or a work map of another size than the edge map makes
    // the kernel read the area cell by cell; a grey model over the same colour planes must
    // still sum its own grey features.
    struct Case {
        // Each case varies one or more conditions: the model type, how many rows the colour planes
        // fall short, whether the model has an image, and how many rows the work map has beyond
        // the edge map.
        const char* name;
        int type;
        int missing_rows;
        bool image;
        int extra_work_rows;
    };
    const Case cases[] = {
        {"colour gaussian", 1, 0, true, 0},
        {"colour surface", 12, 0, true, 0},
        {"planes short of the regions", 1, 3, true, 0},
        {"no image", 12, 0, false, 0},
        {"a work map of another size", 1, 0, true, 2},
        {"planes short of another size's work map", 12, 2, true, 1},
        {"intensity over colour planes", 7, 0, true, 0},
        {"delta over colour planes", 10, 0, true, 0},
        {"intensity surface over colour planes", 11, 0, true, 0},
    };
    for (const Case& t : cases) {
        int graphs = 0;
        for (int seed = 1; seed <= 10; ++seed) {
            const int values = 2 + seed % 4;
            const LabelFn edges = [seed, values](int r, int c) {
                return ((r / (1 + seed % 3)) * 3 + (c / (1 + seed % 5)) * 5 +
                        ((r * c + seed) % 5 == 0 ? 1 : 0)) %
                       values;
            };
            SplitWorld w(1, 2, 8, 10, Grey, {edges, edges, edges});
            ColorRaster<unsigned char>& colours = w.features.color_raster;
            const int planes = w.rows - t.missing_rows;
            colours.SetSize(planes, w.cols);
            SeedRandom(static_cast<unsigned>(seed));
            for (Raster<int>* plane : {&colours.L, &colours.u, &colours.v}) {
                plane->SetDimension(planes, w.cols);
                for (int i = 0; i < planes * w.cols; ++i) {
                    // The values reach up to 299 and may be negative, so the sums are also tested
                    // with mixed signs.
                    plane->data[i] = static_cast<int>(RandomInt() % 500) - 200;
                }
            }
            for (const int id : {1, 2}) {
                mcmcRegion& region = w.Region(id);
                // The region's model is deleted before a new one of the wanted type takes its
                // place. Both regions are changed, since the reverse split reads the two of them.
                DeleteModel(region.model);
                region.model = CreateModel(t.type);
                region.model->image = t.image ? &w.features : nullptr;
            }
            for (const bool reverse : {false, true}) {
                mcmcSplitKernel& k = *w.split[0];
                Raster<int> work(w.rows + t.extra_work_rows, w.cols);
                reverse ? k.PrepareReverseSplit(1, 2, work, 0, 0) : k.PrepareSplit(1, work, 0, 0);
                const std::string at = std::string(t.name) + " seed " + std::to_string(seed) +
                                       (reverse ? " reverse" : "");
                if (k.n <= 1) {
                    continue;
                }
                ++graphs;
                std::vector<int> pixels(static_cast<std::size_t>(k.n) + 1, 0);
                // One flat array holds three channels per atom, at 3 * atom + channel: atom 2,
                // channel 1 is entry 7, and entries 0 to 2 stay unused.
                std::vector<double> sums(3 * (static_cast<std::size_t>(k.n) + 1), 0.0);
                Matrix<double> feature(3, 1);
                feature.Zero();
                for (int r = 0; r < w.rows; ++r) {
                    // The bounds are those of the image and not of the work map, which may have
                    // extra rows for which there are no labels.
                    for (int c = 0; c < w.cols; ++c) {
                        const int a = k.labels.Data(r, c);
                        if (work.Data(r, c) <= 0 || a < 1 || a > k.n) {
                            continue;
                        }
                        ++pixels[static_cast<std::size_t>(a)];
                        k.cand0.model->PixelFeature(feature, r, c);
                        for (int f = 0; f < 3; ++f) {
                            sums[static_cast<std::size_t>(3 * a + f)] += feature.data[f];
                        }
                    }
                }
                for (int i = 1; i <= k.n; ++i) {
                    EXPECT_EQ(k.pixel_counts.data[i], pixels[static_cast<std::size_t>(i)])
                        << at << " atom " << i;
                    for (int f = 0; f < 3; ++f) {
                        // The comparison is exact, so the kernel has to add the same values in the
                        // same raster order; another order could change the last bits of a
                        // floating-point sum.
                        EXPECT_EQ(k.feature_sums.Data(i, f),
                                  sums[static_cast<std::size_t>(3 * i + f)])
                            << at << " atom " << i << " channel " << f;
                    }
                }
            }
        }
        // Ten seeds in two directions allow 20 graphs at most, and more than half of them must
        // have had at least two atoms for the case to count as tested.
        EXPECT_GT(graphs, 10) << t.name;
    }
}

TEST(mcmcSplitKernel, AReverseSplitCutShortByAFillLeavesNoCellInTheWorkMapForTheNext)
{
    // Region 2 names a hole the pool lacks, so its fill throws once region 1's cells are in
    // the work map; the merge move hands the same map in again after a failed step.
    const LabelFn blocks = [](int r, int c) { return (r / 4) * 3 + c / 4; };
    SplitWorld w(3, 3, 4, 4, Grey, {blocks, blocks, blocks});
    mcmcSplitKernel& k = *w.split[0];
    Raster<int> work(w.rows, w.cols);
    work.Zero();
    // An id beyond the pool's capacity cannot belong to an existing region.
    const int missing = w.Partition().region_capacity + 1;
    const int next_pairs[][2] = {{5, 6}, {8, 9}, {4, 7}};
    for (const auto& pair : next_pairs) {
        // A complete preparation comes first, so the call that throws starts on a map which still
        // holds the cells of regions 3 and 6.
        k.PrepareReverseSplit(3, 6, work, 0, 0);
        w.Region(2).AddHole(missing);
        EXPECT_THROW(k.PrepareReverseSplit(1, 2, work, 0, 0), XPT_OutOfBound);
        // The bad hole has to go before the next round, which adds it anew.
        w.Region(2).RemoveHole(missing);
        // None of the next pairs contains region 1 or 2, so a cell left over from the interrupted
        // fill would show up where 0 is expected. The map is not cleared between the calls, which
        // leaves that task to the kernel.
        k.PrepareReverseSplit(pair[0], pair[1], work, 0, 0);
        Matrix<int> expected(w.rows, w.cols);
        expected.Zero();
        w.Region(pair[0]).FillLabelMap(expected, 1);
        w.Region(pair[1]).FillLabelMap(expected, 2);
        for (int r = 0; r < w.rows; ++r) {
            for (int c = 0; c < w.cols; ++c) {
                ASSERT_EQ(work.Data(r, c), expected.Data(r, c))
                    << pair[0] << "+" << pair[1] << " at " << r << "," << c;
            }
        }
    }
}
