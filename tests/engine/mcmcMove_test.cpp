/*
 * Checks the machinery the moves share: the temperature schedule, the acceptance test with its
 * status lines, and the distributions from which regions and partners are drawn. The tests use a
 * plain move on a small grid whose means and weights are chosen so that the expected probabilities
 * can be worked out by hand. Random numbers are counted as closely as results, because building a
 * distribution takes two values itself and a changed count would shift everything drawn later from
 * the shared generator.
 */
#include "engine/mcmcMove.h"
#include "engine/mcmcMoveSplit.h"
#include "tests/engine/EngineFixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

using tessel::test::DrawsTaken;
using tessel::test::GridLayer;
using tessel::test::PlainMove;

// The temperature is a start value, 3500 for grey or 7000 for colour, divided by e^(115 * step /
// (0.68 * rows * cols)), plus 0.05. With an area of zero the exponent would divide by zero, and at
// step 0 it would be 0 / 0, so those cases must give the start temperature.
TEST(mcmcMoveTemperature, FollowsTheScheduleAndNeverGivesNaN)
{
    struct Case {
        int step, rows, cols;
        bool colour;
        double expected;
    };
    const Case cases[] = {
        {0, 12, 12, false, 3500.05}, {0, 12, 12, true, 7000.05},    {0, 0, 0, false, 3500.05},
        {500, 0, 0, true, 7000.05},  {1000, 0, 12, false, 3500.05},
    };
    for (const Case& c : cases) {
        const double t = tessel::AnnealingTemperature(c.step, c.rows, c.cols, c.colour);
        EXPECT_FALSE(std::isnan(t));
        EXPECT_DOUBLE_EQ(t, c.expected) << c.step << " " << c.rows;
    }
    // A larger image cools more slowly. At step 1 the 12 x 12 image has an exponent of 115 / 97.92
    // = 1.17 and is down to about 1082, while the 321 x 481 image is still at about 453 after 2500
    // steps.
    for (const int step : {1, 100, 2500}) {
        EXPECT_NEAR(tessel::AnnealingTemperature(step, 12, 12, false),
                    3500.0 / std::exp(115.0 * step / (0.68 * 12 * 12)) + 0.05, 1e-9);
        EXPECT_NEAR(tessel::AnnealingTemperature(step, 321, 481, true),
                    7000.0 / std::exp(115.0 * step / (0.68 * 321 * 481)) + 0.05, 1e-9);
    }
    // Late steps settle at 0.05.
    EXPECT_NEAR(tessel::AnnealingTemperature(100000, 12, 12, true), 0.05, 1e-9);
}

// An empty layer and a null layer both give the grey start temperature. The move must not keep a
// copy, since the iteration advances during its lifetime.
TEST(mcmcMoveTemperature, IsReadFromTheLayerAtEveryUse)
{
    GridLayer g(3, 3);
    mcmcLayerSeg empty;
    EXPECT_DOUBLE_EQ(tessel::LayerTemperature(&empty), 3500.05);
    EXPECT_DOUBLE_EQ(tessel::LayerTemperature(nullptr), 3500.05);
    PlainMove move(&g.layer);
    g.layer.iteration = 0;
    EXPECT_DOUBLE_EQ(move.Temperature(), 3500.05);
    g.layer.iteration = 10;
    EXPECT_DOUBLE_EQ(move.Temperature(), tessel::AnnealingTemperature(10, 12, 12, false));
}

// The rate is Gw2_dw1 / Gw1_dw2 * e^(E1 - E2), so E1 = 5 and E2 = 2 give e^3, about 20. A rate at
// or below 1e-20 rejects without a random number, and the two cases around that value fix the
// bound as strict.
TEST(mcmcMoveAcceptTest, DrawsOnlyAboveTheLowestRateAndWritesTheThreeLines)
{
    struct Case {
        double gw1_dw2, gw2_dw1, e1, e2;
        int draws;
        bool always;  // accepted whatever the draw
    };
    const Case cases[] = {
        {0, 1, 0, 0, 0, false},      // no forward probability
        {1, 0, 0, 0, 0, false},      // no reverse probability
        {-1, 1, 0, 0, 0, false},     // a negative probability counts as none
        {1, 1e-20, 0, 0, 0, false},  // rate exactly 1e-20
        {1, 1.000001e-20, 0, 0, 1, false},
        {1, 1, 0, 0, 1, true},    // rate 1
        {1, 1, 5, 2, 1, true},    // rate e^3
        {1, 1, 0, 50, 0, false},  // e^-50 < 1e-20
    };
    GridLayer g(3, 3);
    for (const Case& c : cases) {
        PlainMove move(&g.layer);
        // Propose has to come first because it clears the fields that the next lines set by hand.
        // The counted draws include it, so a count of 0 also shows that the plain move's Propose
        // takes none.
        const auto run = [&] {
            move.Propose();
            move.Gw1_dw2 = c.gw1_dw2;
            move.Gw2_dw1 = c.gw2_dw1;
            move.E1 = c.e1;
            move.E2 = c.e2;
            move.AcceptTest();
        };
        for (const unsigned seed : {1u, 2000u, 77u}) {
            EXPECT_EQ(DrawsTaken(seed, run), c.draws) << c.gw2_dw1 << " " << c.e2;
            // The draw decides exactly as u <= rate.
            SeedRandom(seed);
            // Reads the value that the acceptance test will see, then seeds again so that the test
            // really gets it.
            const double u = tessel::UniformDraw();
            SeedRandom(seed);
            run();
            const bool expected = c.draws == 1 && u <= move.rate;
            EXPECT_EQ(move.accepted, expected);
            if (c.always) {
                EXPECT_TRUE(move.accepted);
            }
            if (c.draws == 0) {
                EXPECT_FALSE(move.accepted);
            }
        }
    }
}

TEST(mcmcMoveAcceptTest, LinesShowTheNumbersInTheirTwoForms)
{
    GridLayer g(3, 3);
    PlainMove move(&g.layer);
    move.Propose();
    // Zero and very large numbers are written in exponent form, the others with seven decimals. A
    // forward probability of 0 gives a rate of 0 instead of a division by zero.
    move.Gw1_dw2 = 0;
    move.Gw2_dw1 = 0.25;
    move.E1 = 3;
    move.E2 = 2e11;
    move.AcceptTest();
    EXPECT_STREQ(move.status_lines[1], "Gw1_dw2=0.000e+00, E2=2.000e+11");
    EXPECT_STREQ(move.status_lines[2], "Gw2_dw1=0.2500000, E1=3.0000000");
    EXPECT_STREQ(move.status_lines[3], "rate=0.000e+00, Accept=0");

    SeedRandom(5);
    move.Propose();
    EXPECT_STREQ(move.status_lines[3], "");
    move.Gw1_dw2 = 0.5;
    move.Gw2_dw1 = 0.5;
    move.AcceptTest();
    EXPECT_STREQ(move.status_lines[3], "rate=1.0000000, Accept=1");
    // Propose clears the test fields but keeps the last decision.
    move.Propose();
    EXPECT_EQ(move.rate, 0);
    EXPECT_EQ(move.Gw1_dw2, 0);
    EXPECT_TRUE(move.accepted);
    EXPECT_FALSE(move.proposed);
}

TEST(mcmcMoveAcceptTest, UniformDrawMatchesTheGeneratorsOwnDraw)
{
    // The generator object is built outside the loop, since building it after SeedRandom would use
    // up two values and shift the comparison.
    RandomUniform reference;  // its two construction draws are taken before seeding
    for (const unsigned seed : {0u, 1u, 2000u, 123456u}) {
        SeedRandom(seed);
        const double a = tessel::UniformDraw();
        SeedRandom(seed);
        EXPECT_EQ(a, reference.Draw());
    }
}

namespace {

/// The region an inverse-cumulative draw of u picks from the probabilities, as the
/// distribution's sampler does (a zero bin hit once draws again).
int Pick(const std::vector<int>& ids, const std::vector<double>& p, double u)
{
    // For probabilities 0.2, 0.5 and 0.3 and u = 0.6 the sums are 0.2 and 0.7, so the second id is
    // picked. Should rounding leave the full sum just below u, the min falls back to the last id.
    double s = 0;
    std::size_t j = 0;
    for (; j < p.size(); ++j) {
        s += p[j];
        if (s >= u) {
            break;
        }
    }
    return ids[std::min(j, p.size() - 1)];
}

}  // namespace

// Pairs each sampler with the function that reports its probabilities and checks one against the
// other: the probabilities sum to 1, id 0 has none, and a seeded sample lands where the
// inverse-cumulative draw says.
TEST(mcmcMoveDistributions, SamplersDrawWhatTheirProbabilitiesSay)
{
    // Means differ, so merge weights differ by neighbour; region 5 has no split weight.
    GridLayer g(3, 3, {10, 40, 90, 20, 200, 60, 30, 70, 120}, {1, 2, 3, 4, 0, 6, 7, 8, 9});
    g.Region(3).AddSibling(6);
    g.Region(6).AddSibling(3);
    PlainMove move(&g.layer);
    using Sampler = int (mcmcMove::*)();
    using Probability = double (mcmcMove::*)(int);
    struct Case {
        const char* name;
        Sampler sample;
        Probability probability;
    };
    const Case cases[] = {
        {"split", &mcmcMove::SampleSplitRegion, &mcmcMove::SplitRegionProbability},
        {"cluster split", &mcmcMove::SampleClusterSplitRegion,
         &mcmcMove::ClusterSplitRegionProbability},
        {"sibling split", &mcmcMove::SampleSiblingSplitRegion,
         &mcmcMove::SiblingSplitRegionProbability},
        {"merge", &mcmcMove::SampleMergeRegion, &mcmcMove::MergeRegionProbability},
        {"cluster merge", &mcmcMove::SampleClusterMergeRegion,
         &mcmcMove::ClusterMergeRegionProbability},
        {"sibling merge", &mcmcMove::SampleSiblingMergeRegion,
         &mcmcMove::SiblingMergeRegionProbability},
        {"switch", &mcmcMove::SampleSwitchRegion, &mcmcMove::SwitchRegionProbability},
        {"diffusion", &mcmcMove::SampleDiffusionRegion, &mcmcMove::DiffusionRegionProbability},
    };
    for (const Case& c : cases) {
        std::vector<double> p;
        double sum = 0;
        for (const int id : g.ids) {
            p.push_back((move.*c.probability)(id));
            sum += p.back();
        }
        EXPECT_NEAR(sum, 1.0, 1e-12) << c.name;
        EXPECT_EQ((move.*c.probability)(0), 0) << c.name;
        for (const unsigned seed : {1u, 9u, 2000u, 31337u, 4242u}) {
            // A fresh distribution takes two values, then the sample one (or two).
            SeedRandom(seed);
            (void)RandomInt();
            (void)RandomInt();
            const double u = tessel::UniformDraw();
            SeedRandom(seed);
            const int got = (move.*c.sample)();
            ASSERT_GE(got, 1) << c.name;
            EXPECT_GT((move.*c.probability)(got), 0) << c.name;
            const int expected = Pick(g.ids, p, u);
            // The ids run from 1 in order, so the index into p is the id minus one.
            const double pe = p[static_cast<std::size_t>(expected - 1)];
            // If the pick falls on a bin of probability zero the sampler draws again, and this u
            // no longer predicts its result.
            if (pe > 0) {
                EXPECT_EQ(got, expected) << c.name << " seed " << seed;
            }
        }
        // Asking for a probability builds a distribution too and so costs two random numbers.
        EXPECT_EQ(DrawsTaken(3, [&] { (void)(move.*c.probability)(2); }), 2) << c.name;
    }

    // The weights themselves: split weight over the group size, merge 1 / (dmin + 20).
    EXPECT_NEAR(move.SplitRegionProbability(3) / move.SplitRegionProbability(1), 1.5, 1e-12);
    EXPECT_EQ(move.SplitRegionProbability(5), 0);
    // Sibling links decide the next four: regions 3 and 6 are linked and region 1 stands alone. A
    // linked region is out of the cluster split and the plain merge but can be drawn for the
    // cluster merge, and an unlinked one is out of the sibling split.
    EXPECT_EQ(move.ClusterSplitRegionProbability(3), 0);
    EXPECT_EQ(move.SiblingSplitRegionProbability(1), 0);
    EXPECT_EQ(move.MergeRegionProbability(3), 0);
    EXPECT_GT(move.ClusterMergeRegionProbability(6), 0);
    // Region 1 (mean 10): nearest neighbour region 4 (mean 20) -> 1 / 30; region 9 (120):
    // neighbours 6 (60) and 8 (70) -> 1 / 70.
    EXPECT_NEAR(move.MergeRegionProbability(1) / move.MergeRegionProbability(9), 70.0 / 30.0,
                1e-12);
}

TEST(mcmcMoveDistributions, PreconditionsLeaveSamplersWithoutACandidate)
{
    GridLayer three(1, 3);
    PlainMove a(&three.layer);
    EXPECT_EQ(a.SampleMergeRegion(), -1);
    EXPECT_EQ(a.SampleClusterMergeRegion(), -1);
    EXPECT_EQ(a.SampleSiblingMergeRegion(), -1);
    EXPECT_EQ(a.MergeRegionProbability(1), 0);
    EXPECT_GE(a.SampleDiffusionRegion(), 1);
    // Building an empty distribution still takes its two values.
    EXPECT_EQ(DrawsTaken(8, [&] { (void)a.SampleMergeRegion(); }), 2);
    EXPECT_EQ(DrawsTaken(8, [&] { (void)a.SampleSiblingSplitRegion(); }), 2);

    // With two regions the diffusion sampler gives up before it builds a distribution, hence no
    // draws. The probability function has no such early exit and still answers above zero.
    GridLayer two(1, 2);
    PlainMove b(&two.layer);
    EXPECT_EQ(b.SampleDiffusionRegion(), -1);
    EXPECT_EQ(DrawsTaken(8, [&] { (void)b.SampleDiffusionRegion(); }), 0);
    EXPECT_GT(b.DiffusionRegionProbability(1), 0);
}

TEST(mcmcMoveDistributions, PartnersWeighModelDistances)
{
    GridLayer g(3, 3, {10, 40, 90, 20, 200, 60, 30, 70, 120});
    PlainMove move(&g.layer);
    // Region 5 (mean 200) has neighbours 2 (40), 4 (20), 6 (60), 8 (70).
    const double w2 = 1 / (160.0 + 20), w4 = 1 / (180.0 + 20), w6 = 1 / (140.0 + 20),
                 w8 = 1 / (130.0 + 20);
    // The weights are 1/180, 1/200, 1/160 and 1/150 and sum to about 0.0235, so region 2 gets
    // about 0.24 and region 8 about 0.28: the closer the model, the likelier the partner.
    const double sum = w2 + w4 + w6 + w8;
    EXPECT_NEAR(move.MergePartnerProbability(5, 2), w2 / sum, 1e-12);
    EXPECT_NEAR(move.MergePartnerProbability(5, 8), w8 / sum, 1e-12);
    // Region 1 touches region 5 only at a corner and is no neighbour; id 0 names no region.
    EXPECT_EQ(move.MergePartnerProbability(5, 1), 0);
    EXPECT_EQ(move.MergePartnerProbability(0, 1), 0);
    EXPECT_EQ(move.SampleMergePartner(0), -1);
    for (const unsigned seed : {1u, 5u, 2000u}) {
        SeedRandom(seed);
        const int partner = move.SampleMergePartner(5);
        EXPECT_TRUE(g.Region(5).IsNeighbour(partner));
    }
    // Clustering partners must have siblings.
    EXPECT_EQ(move.SampleClusterMergePartner(5), -1);
    // Region 6 is now the one neighbour of region 5 with a sibling, so it takes the whole
    // probability.
    g.Region(6).AddSibling(1);
    EXPECT_NEAR(move.ClusterMergePartnerProbability(5, 6), 1.0, 1e-12);

    // A parameter vector of another length counts distance 0.
    g.Region(2).ClearModel();
    g.Region(2).model = CreateModel(1);  // a colour model: three parameters
    // Distance 0 gives the largest weight, 1/20, and lifts region 2's share from about 0.24 to
    // 0.74. Region 6 stays in the sum, so having a sibling does not rule a partner out of the
    // plain merge.
    const double w2b = 1 / 20.0;
    const double sum_b = w2b + w4 + w6 + w8;
    EXPECT_NEAR(move.MergePartnerProbability(5, 2), w2b / sum_b, 1e-12);
}

TEST(mcmcMoveDistributions, SiblingPartnersAreFarFromTheWholeGroup)
{
    GridLayer g(3, 3);
    PlainMove move(&g.layer);
    // Region 1's neighbours are 2 and 4; its sibling 9 brings in 6 and 8.
    g.Region(1).AddSibling(9);
    g.Region(9).AddSibling(1);
    // Region 9 is already in the group, 2 touches region 1, and 6 touches only the sibling: a
    // neighbour of either member is ruled out.
    EXPECT_EQ(move.SiblingMergePartnerProbability(1, 9), 0);
    EXPECT_EQ(move.SiblingMergePartnerProbability(1, 2), 0);
    EXPECT_EQ(move.SiblingMergePartnerProbability(1, 6), 0);
    EXPECT_EQ(move.SiblingMergePartnerProbability(1, 1), 0);
    EXPECT_EQ(move.SiblingMergePartnerProbability(1, 4), 0);
    EXPECT_EQ(move.SiblingMergePartnerProbability(1, 8), 0);
    // Only 3, 5 and 7 touch neither member (5 touches 2, 4, 6 and 8, not 1 or 9).
    for (const int far : {3, 5, 7}) {
        EXPECT_NEAR(move.SiblingMergePartnerProbability(1, far), 1 / 3.0, 1e-12) << far;
    }
    // A candidate's own sibling near the group rules it out too.
    g.Region(3).AddSibling(4);
    g.Region(4).AddSibling(3);
    // Region 4 touches region 1, so its new sibling 3 drops out. That leaves 5 and 7 with one half
    // each.
    EXPECT_EQ(move.SiblingMergePartnerProbability(1, 3), 0);
    EXPECT_NEAR(move.SiblingMergePartnerProbability(1, 5), 0.5, 1e-12);
}

// The two helpers keep one region distribution across their sums instead of building it for each
// term. They must still return the same numbers to the last bit and use as many random numbers as
// the plain sums, or seeded runs would change.
TEST(mcmcMoveDistributions, KeptMergeRegionPdfAnswersAndDrawsAsFreshOnes)
{
    // Distinct means, so every region weighs differently; 1 and 9 are siblings.
    GridLayer g(3, 3, {10, 40, 90, 20, 200, 60, 30, 70, 120});
    g.Region(1).AddSibling(9);
    g.Region(9).AddSibling(1);
    PlainMove move(&g.layer);
    struct Case {
        const char* name;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {"a pair", {5, 2}},
        {"a region and three pieces", {4, 1, 7, 8}},
        {"ids that name no merge candidate", {9, 1, 3}},
    };
    for (const Case& c : cases) {
        Matrix<int> ids(static_cast<int>(c.ids.size()), 1);
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            ids.data[i] = c.ids[i];
        }
        // The sums written with a fresh distribution per call.
        double plain_reverse = 0;
        // The first id is paired with each of the others, and a pair counts in both directions
        // because either region can be drawn first. For 4, 1, 7, 8 the pairs are 4-1, 4-7 and 4-8.
        const int plain_reverse_draws = DrawsTaken(11, [&] {
            for (std::size_t i = 1; i < c.ids.size(); ++i) {
                const int f = c.ids[0];
                const int r = c.ids[i];
                plain_reverse +=
                    move.MergePartnerProbability(f, r) * move.MergeRegionProbability(f) +
                    move.MergePartnerProbability(r, f) * move.MergeRegionProbability(r);
            }
        });
        double plain_pair = 0;
        const int a = c.ids[0];
        const int b = c.ids[1];
        const int plain_pair_draws = DrawsTaken(12, [&] {
            // The second id stands for its whole sibling group: region 2 gives one term, while
            // region 1 brings in 9 as well.
            const Matrix<int> group = g.Region(b).GroupIds();
            for (int i = 0; i < group.rows; ++i) {
                const int m = group.data[i];
                plain_pair += move.MergePartnerProbability(m, a) * move.MergeRegionProbability(m) +
                              move.MergePartnerProbability(a, m) * move.MergeRegionProbability(a);
            }
        });
        double reverse = 0;
        double pair = 0;
        EXPECT_EQ(DrawsTaken(11, [&] { reverse = tessel::ReverseMergeProbability(move, ids); }),
                  plain_reverse_draws)
            << c.name;
        EXPECT_EQ(DrawsTaken(12, [&] { pair = tessel::MergePairProbability(move, a, b); }),
                  plain_pair_draws)
            << c.name;
        // Exact equality, so the helpers have to add their terms in the same order as the loops
        // above.
        EXPECT_EQ(reverse, plain_reverse) << c.name;
        EXPECT_EQ(pair, plain_pair) << c.name;
        // Outside the helpers every call builds afresh: an edit is seen at once.
        auto* model = static_cast<mcmcModelIntensity*>(g.Region(5).model);
        const double before = move.MergeRegionProbability(5);
        // Region 5 moves from mean 200 to 700, and its nearest neighbour from distance 130 to 630.
        // A distribution kept beyond the helpers would miss this. The mean is set back because the
        // next case uses the same grid.
        model->mean += 500;
        EXPECT_NE(move.MergeRegionProbability(5), before) << c.name;
        model->mean -= 500;
    }
}

// Counts of 40, 8 and 2 lead to relative weights of 1, 0.25 and 1, which sum to 2.25; a larger
// count does not by itself mean a larger weight. A scale with count 0 gets nothing, so a single
// scale with atoms takes the full probability.
TEST(mcmcMoveSourceWeights, FollowTheCountsAndThePriors)
{
    GridLayer g(1, 3);
    PlainMove move(&g.layer);
    DiscretePdfUniform scales;
    scales.Set(0, 2, 1);
    move.source_counts.data[0] = 40;
    move.source_counts.data[1] = 8;
    move.source_counts.data[2] = 2;
    move.SetSourceWeights(scales);
    EXPECT_NEAR(scales.Value(0), 1 / 2.25, 1e-12);
    EXPECT_NEAR(scales.Value(1), 0.25 / 2.25, 1e-12);
    EXPECT_NEAR(scales.Value(2), 1 / 2.25, 1e-12);

    move.source_counts.data[0] = 0;
    move.source_counts.data[1] = 3;
    move.source_counts.data[2] = 0;
    move.SetSourceWeights(scales);
    EXPECT_EQ(scales.Value(0), 0);
    EXPECT_NEAR(scales.Value(1), 1, 1e-12);

    // All zero: the earlier bins stay.
    move.source_counts.data[1] = 0;
    move.SetSourceWeights(scales);
    EXPECT_NEAR(scales.Value(1), 1, 1e-12);
}
