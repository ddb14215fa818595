/*
 * Checks the grey-intensity region model: fitting, scoring, incremental updates, random proposals,
 * synthesis, text output and file round trip. Most tests build a small synthetic image with a
 * label map, run the fit through one helper and compare the results with values worked out by hand
 * or by a plain loop. Means must come before covariances and covariances before energies, since
 * each step uses what the last one left in the model. Later tests rescore with the fitted table
 * alone, so they call only the energy step. Components cloned out of a batch are owned by the test
 * and freed with DeleteModel.
 */
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensity.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"
#include "tests/models/ModelFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using tessel::test::MakeLabelMap;
using tessel::test::SetGrey;

/// Features of one row holding the given grey values, all labelled 1.
struct Row {
    // Column c of row 0 takes greys[c], so the scan order of the pixels is the order of the
    // vector.
    explicit Row(const std::vector<double>& greys)
    {
        const int n = static_cast<int>(greys.size());
        SetGrey(features, 1, n, [&](int, int c) { return greys[c]; });
        labels = MakeLabelMap(1, n, [](int, int) { return 1; });
    }
    mcmcImageFeatures features;
    Matrix<int> labels;
};

// Joins the runs in the order given: {{380, 100.0}, {20, 120.0}} gives 400 values, the first 380
// of them 100. Counts must not be negative, as the cast to size_t would turn them into huge
// lengths.
std::vector<double> Greys(std::initializer_list<std::pair<int, double>> runs)
{
    std::vector<double> g;
    for (const auto& [count, value] : runs) {
        g.insert(g.end(), static_cast<std::size_t>(count), value);
    }
    return g;
}

// Fits b consecutive labels starting at label a, over the whole map. The window bounds are
// inclusive, hence the minus ones, and go columns first, then rows. The result of EstimateMeans is
// dropped, so an empty component still goes on to the covariance and energy steps.
void Fit(mcmcModelIntensity& m, mcmcImageFeatures& f, Matrix<int>& labels, int a, int b,
         mcmcClusterSpace* space = nullptr, Matrix<int>* mask = nullptr)
{
    m.SetImage(&f);
    m.SetInputs(&labels, 0, labels.cols - 1, 0, labels.rows - 1, space, mask);
    m.EstimateMeans(a, b);
    m.EstimateCovariances(a, b);
    m.ComputeEnergies(a, b);
}

TEST(mcmcModelIntensity, TableOfAConstantRegion)
{
    Row row(Greys({{30, 100.0}}));
    mcmcModelIntensity m;
    Fit(m, row.features, row.labels, 1, 1);
    EXPECT_EQ(m.mean, 100.0);
    // Equal pixels have no spread, so the variance is the floor of 5 and not 0.
    EXPECT_EQ(m.variance, 5.0);
    // Stops the test here if the size differs, because the checks below index the bins up to 36.
    ASSERT_EQ(m.likelihood_table.count, 37);
    EXPECT_NEAR(m.likelihood_table.bins[10], 0.5402, 1e-4);
    EXPECT_NEAR(m.likelihood_table.bins[11], 0.8938, 1e-4);
    EXPECT_NEAR(m.likelihood_table.bins[9], 5.0263, 1e-4);
    EXPECT_NEAR(m.likelihood_table.bins[12], 6.384, 1e-3);
    EXPECT_NEAR(m.likelihood_table.bins[0], 29.9319, 1e-4);
    EXPECT_NEAR(m.likelihood_table.bins[36], 29.9319, 1e-4);
    // A grey outside the bins costs nothing; the test of pixels outside the table relies on this.
    EXPECT_EQ(m.likelihood_table.below, 0.0);
    EXPECT_EQ(m.likelihood_table.above, 0.0);
    // 30 pixels at bin 10: no penalty, the size prior, no per-pixel cost.
    EXPECT_NEAR(m.data_energy, 30 * m.likelihood_table.bins[10], 1e-9);
    // The prior grows more slowly than the size: for 30 pixels the factor on g_scale is 30^0.9,
    // about 21.35.
    EXPECT_NEAR(m.energy, m.data_energy + g_scale * std::pow(30.0, 0.9), 1e-9);
    EXPECT_NEAR(m.split_weight, std::pow(30.0, 0.6), 1e-9);  // every split term clamped to 1
}

TEST(mcmcModelIntensity, RobustMeanAndVariance)
{
    struct Case {
        const char* name;
        std::vector<double> greys;
        double mean;
        double variance;
    };
    // Both of the first two rows have 95 percent of their pixels at 100. With 400 pixels the 20
    // outliers are left out, giving mean 100 instead of 101. With 300 the plain formulas hold:
    // mean (28500 + 1800) / 300 = 101, squares 285 * 1 + 15 * 19^2 = 5700, variance 5700 / 299,
    // about 19.06. A single pixel has no n - 1 to divide by and takes the floor of 5.
    const Case cases[] = {
        {"95 percent close, 400 pixels", Greys({{380, 100.0}, {20, 120.0}}), 100.0, 5.0},
        {"300 pixels are not more than 300", Greys({{285, 100.0}, {15, 120.0}}), 101.0,
         (285 + 15 * 361.0) / 299},
        {"single pixel", Greys({{1, 77.0}}), 77.0, 5.0},
        {"wide spread", Greys({{200, 50.0}, {200, 150.0}}), 100.0, 400 * 2500.0 / 399},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Row row(c.greys);
        mcmcModelIntensity m;
        Fit(m, row.features, row.labels, 1, 1);
        EXPECT_DOUBLE_EQ(m.mean, c.mean);
        EXPECT_NEAR(m.variance, c.variance, 1e-9);
        // The count covers the whole region, including the outliers that the robust mean leaves
        // out: 400 in the first case, not 380.
        EXPECT_EQ(m.num_pixels, static_cast<int>(c.greys.size()));
    }
}

TEST(mcmcModelIntensity, PixelsOutsideTheTableAndThePenalty)
{
    // A fitted table of mean 100; pixels of grey 20 and 257 read no bin.
    Row fitted(Greys({{30, 100.0}}));
    mcmcModelIntensity m;
    Fit(m, fitted.features, fitted.labels, 1, 1);
    for (double grey : {20.0, 257.0, 300.0}) {
        // Twelve pixels are just enough to escape the small-region penalty, so a data energy of 0
        // shows the table lookup alone.
        Row outside(Greys({{12, grey}}));
        m.SetImage(&outside.features);
        m.SetInputs(&outside.labels, 0, 11, 0, 0, nullptr, nullptr);
        // Only the energies are computed: estimating again would move the table onto the new grey
        // and the pixels would no longer lie outside it.
        m.ComputeEnergies(1, 1);
        EXPECT_EQ(m.data_energy, 0.0) << grey;
    }
    // 11 pixels pay the small-region penalty, 12 do not; an empty component is the penalty
    // alone with split weight 0.
    for (int n : {0, 11, 12}) {
        Row grey(Greys({{20, 100.0}}));
        // The first n columns belong to label 1 and the rest to label 2, so n = 0 leaves label 1
        // without a pixel while the image stays the same.
        Matrix<int> labels = MakeLabelMap(1, 20, [n](int, int c) { return c < n ? 1 : 2; });
        mcmcModelIntensity fit;
        Fit(fit, grey.features, labels, 1, 1);
        const double pixels = n * fit.likelihood_table.bins[10];
        // With bin 10 at about 0.5402, 11 pixels give 5.94 + 500 = 505.94 and 12 pixels give 6.48.
        EXPECT_NEAR(fit.data_energy, pixels + (n <= 11 ? 500.0 : 0.0), 1e-9) << n;
        if (n == 0) {
            EXPECT_EQ(fit.energy, 500.0);
            EXPECT_EQ(fit.split_weight, 0.0);
            EXPECT_TRUE(std::isfinite(fit.energy));
        }
    }
}

TEST(mcmcModelIntensity, EstimateMeansReportsAnEmptyFirstComponent)
{
    Row row(Greys({{5, 100.0}}));
    mcmcModelIntensity m;
    m.SetImage(&row.features);
    m.SetInputs(&row.labels, 0, 4, 0, 0, nullptr, nullptr);
    // Label 2 does not occur in the map, so the first component of this request has no pixels.
    EXPECT_FALSE(m.EstimateMeans(2, 1));
    EXPECT_TRUE(m.EstimateMeans(1, 1));
    // A window that misses the region leaves it without pixels but with a finite energy.
    m.SetInputs(&row.labels, 10, 20, 3, 8, nullptr, nullptr);
    // Columns 10 to 20 and rows 3 to 8 lie wholly outside the 1 x 5 map, so the three steps must
    // cope with a count of zero.
    m.EstimateMeans(1, 1);
    m.EstimateCovariances(1, 1);
    m.ComputeEnergies(1, 1);
    EXPECT_EQ(m.energy, 500.0);
    EXPECT_EQ(m.num_pixels, 0);
}

/// A noisy grey image cut into b labels, with some label 0 and masked pixels.
struct Mosaic {
    // Labels come in tiles of 7 rows by 9 columns. With b = 7, pixel (8, 20) has r / 7 = 1 and c /
    // 9 = 2, so its label is 1 + (1 + 6) % 7 = 1 and its grey floor(40 + 23 + 7.3) = 70. The grey
    // and label formulas must stay the same, or the greys stop following the regions.
    Mosaic(int rows, int cols, int b)
    {
        SetGrey(features, rows, cols, [&](int r, int c) {
            const int label = 1 + (r / 7 + 3 * (c / 9)) % b;
            return std::floor(40.0 + 23 * label + 9 * std::sin(r * 1.7 + c * 0.31));
        });
        labels = MakeLabelMap(rows, cols, [&](int r, int c) {
            return (r * 31 + c * 17) % 41 == 0 ? 0 : 1 + (r / 7 + 3 * (c / 9)) % b;
        });
        mask = MakeLabelMap(rows, cols, [](int r, int c) { return (r + c) % 13 == 0; });
        // Comes after the greys are set, because the space is handed the features.
        space.Setup(&features, {60, 120, 200});
    }
    mcmcImageFeatures features;
    Matrix<int> labels;
    Matrix<int> mask;
    tessel::test::FixedIntensitySpace space;
};

// Compares without tolerance: a batch must reach the very bits of a single fit, not just close
// values. The sizes are asserted before the loops so that neither model is indexed past its end.
void ExpectSameModel(const mcmcModelIntensity& a, const mcmcModelIntensity& b)
{
    EXPECT_EQ(a.energy, b.energy);
    EXPECT_EQ(a.data_energy, b.data_energy);
    EXPECT_EQ(a.num_pixels, b.num_pixels);
    EXPECT_EQ(a.split_weight, b.split_weight);
    EXPECT_EQ(a.mean, b.mean);
    EXPECT_EQ(a.variance, b.variance);
    ASSERT_EQ(a.cluster_histogram.rows, b.cluster_histogram.rows);
    for (int k = 0; k < a.cluster_histogram.rows; ++k) {
        EXPECT_EQ(a.cluster_histogram.data[k], b.cluster_histogram.data[k]);
    }
    ASSERT_EQ(a.likelihood_table.count, b.likelihood_table.count);
    for (int j = 0; j < a.likelihood_table.count; ++j) {
        EXPECT_EQ(a.likelihood_table.bins[j], b.likelihood_table.bins[j]);
    }
}

TEST(mcmcModelIntensity, BatchEqualsSingleFits)
{
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    const int b = 7;
    Mosaic mosaic(60, 70, b);
    // The cast gives both list entries the type Matrix<int>*, without which the list has no common
    // type to deduce.
    for (Matrix<int>* mask : {static_cast<Matrix<int>*>(nullptr), &mosaic.mask}) {
        mcmcModelIntensity batch;
        Fit(batch, mosaic.features, mosaic.labels, 1, b, &mosaic.space, mask);
        for (int i = 0; i < b; ++i) {
            SCOPED_TRACE(i);
            // Component i of a batch that starts at label 1 is label i + 1, the label the single
            // fit below is given. The clone belongs to the caller, hence the deleter.
            std::unique_ptr<mcmcRegionModel, void (*)(mcmcRegionModel*)> clone(
                batch.CloneComponent(i), DeleteModel);
            ASSERT_NE(clone, nullptr);
            mcmcModelIntensity single;
            Fit(single, mosaic.features, mosaic.labels, i + 1, 1, &mosaic.space, mask);
            ExpectSameModel(*static_cast<mcmcModelIntensity*>(clone.get()), single);
            // Keeps every region above the size that pays the penalty, so the comparison is of
            // ordinary scores.
            EXPECT_GT(single.num_pixels, 11);
        }
        // Valid components are 0 to b - 1; one past the end gives null.
        EXPECT_EQ(batch.CloneComponent(b), nullptr);
    }
}

TEST(mcmcModelIntensity, BatchSumsTakeEachComponentsPixelsInScanOrder)
{
    // Fractional greys, so that the order of the sums shows in the last bits; components under
    // the robust size, so that means and variances are the plain ones; the mask and label 0
    // cut the components' rows into many short runs.
    tessel::ScopedModelServices services(tessel::RegionModelServices());
    const int rows = 30;
    const int cols = 41;
    const int b = 7;
    const auto grey = [](int r, int c) { return 50.0 + 0.37 * ((r * 13 + c * 7) % 29) + 0.1 * c; };
    const auto label = [](int r, int c) {
        return (r * 31 + c * 17) % 11 == 0 ? 0 : 1 + (r / 5 + 3 * (c / 6)) % b;
    };
    mcmcImageFeatures features;
    SetGrey(features, rows, cols, grey);
    Matrix<int> labels = MakeLabelMap(rows, cols, label);
    Matrix<int> mask = MakeLabelMap(rows, cols, [](int r, int c) { return (r + 2 * c) % 9 == 0; });
    tessel::test::FixedIntensitySpace space;
    space.Setup(&features, {60, 55, 70});

    mcmcModelIntensity batch;
    Fit(batch, features, labels, 1, b, &space, &mask);
    for (int i = 0; i < b; ++i) {
        SCOPED_TRACE(i);
        double sum = 0;
        int count = 0;
        // Summed in float on purpose: a double sum would round differently and break the exact
        // comparison below.
        std::vector<float> histogram(3, 0.0f);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (label(r, c) == i + 1 && mask.Data(r, c) == 0) {
                    // Adds the stored intensity and not grey(r, c), so that any rounding done on
                    // storing is on both sides.
                    sum += features.intensity.Data(r, c);
                    ++count;
                    for (int k = 0; k < 3; ++k) {
                        histogram[k] += space.prob_maps[k].Data(r, c);
                    }
                }
            }
        }
        ASSERT_GT(count, 20);
        // Above 300 pixels outliers may be left out, and the plain sums of this loop would no
        // longer be the expected values.
        ASSERT_LE(count, 300);
        const double mean = sum / count;
        // The deviations need the finished mean, so the pixels are walked a second time in the
        // same scan order.
        double squares = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (label(r, c) == i + 1 && mask.Data(r, c) == 0) {
                    const double d = features.intensity.Data(r, c) - mean;
                    squares += d * d;
                }
            }
        }
        std::unique_ptr<mcmcRegionModel, void (*)(mcmcRegionModel*)> clone(batch.CloneComponent(i),
                                                                           DeleteModel);
        const auto& fitted = *static_cast<mcmcModelIntensity*>(clone.get());
        EXPECT_EQ(fitted.num_pixels, count);
        EXPECT_EQ(fitted.mean, mean);
        EXPECT_EQ(fitted.variance, std::max(5.0, squares / (count - 1)));
        ASSERT_EQ(fitted.cluster_histogram.rows, 3);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(fitted.cluster_histogram.data[k], histogram[k]) << "cluster " << k;
        }
    }
}

TEST(mcmcModelIntensity, AClonedComponentRescoresToItsBatchEnergy)
{
    const int b = 4;
    Mosaic mosaic(40, 40, b);
    mcmcModelIntensity batch;
    Fit(batch, mosaic.features, mosaic.labels, 1, b, &mosaic.space);
    std::unique_ptr<mcmcRegionModel, void (*)(mcmcRegionModel*)> clone(batch.CloneComponent(2),
                                                                       DeleteModel);
    // Saved first, as ComputeEnergies below overwrites the field.
    const double fitted = clone->energy;
    clone->SetLabelMap(&mosaic.labels);
    clone->SetWindow(0, 39, 0, 39);
    // Component 2 is label 3. Nothing is estimated again, so the score comes from the table the
    // clone brought along.
    clone->ComputeEnergies(3, 1);
    EXPECT_DOUBLE_EQ(clone->energy, fitted);
}

TEST(mcmcModelIntensity, AdjustEnergyFollowsPixelsThatChangeHands)
{
    const int b = 3;
    Mosaic mosaic(30, 30, b);
    mcmcModelIntensity batch;
    Fit(batch, mosaic.features, mosaic.labels, 1, b, &mosaic.space);
    std::unique_ptr<mcmcRegionModel, void (*)(mcmcRegionModel*)> owned(batch.CloneComponent(0),
                                                                       DeleteModel);
    auto& m = *static_cast<mcmcModelIntensity*>(owned.get());
    m.SetLabelMap(&mosaic.labels);
    const double energy0 = m.energy;
    const double data0 = m.data_energy;
    const int n0 = m.num_pixels;

    // Three pixels of other labels move into label 1: the map shows the new owner first.
    PixelList moved;
    std::vector<int> old_labels;
    // The count is tested in both loops, so the search ends at the third pixel. Labels above 1
    // leave out both label 0 and pixels the region already owns.
    for (int r = 0, taken = 0; r < 30 && taken < 3; ++r) {
        for (int c = 0; c < 30 && taken < 3; ++c) {
            if (mosaic.labels.Data(r, c) > 1) {
                old_labels.push_back(mosaic.labels.Data(r, c));
                mosaic.labels.Data(r, c) = 1;
                moved.Append(r, c);
                ++taken;
            }
        }
    }
    PixelList none;
    // The second argument lists the pixels gained, the third those lost.
    m.AdjustEnergy(1, moved, none);
    EXPECT_EQ(m.num_pixels, n0 + 3);

    // The same as rescoring the region afresh with its own table (the size stays above 11).
    mcmcModelIntensity fresh;
    fresh = m;
    fresh.SetWindow(0, 29, 0, 29);
    fresh.ComputeEnergies(1, 1);
    // A tolerance is needed because adding to a running sum rounds differently from summing the
    // region afresh.
    EXPECT_NEAR(m.energy, fresh.energy, 1e-9);
    EXPECT_NEAR(m.data_energy, fresh.data_energy, 1e-9);

    // They move back: the map shows their old labels, and the removal restores the energy.
    int k = 0;
    // The k-th pixel visited gets the k-th saved label, which relies on ForEach visiting pixels in
    // the order they were appended.
    moved.ForEach([&](int r, int c) { mosaic.labels.Data(r, c) = old_labels[k++]; });
    m.AdjustEnergy(1, none, moved);
    EXPECT_EQ(m.num_pixels, n0);
    EXPECT_NEAR(m.energy, energy0, 1e-9);
    EXPECT_NEAR(m.data_energy, data0, 1e-9);

    // Pixels the map does not give to the label are not counted; empty lists change nothing.
    m.AdjustEnergy(1, moved, none);
    m.AdjustEnergy(1, none, none);
    EXPECT_EQ(m.num_pixels, n0);
    EXPECT_NEAR(m.energy, energy0, 1e-9);
}

TEST(mcmcModelIntensity, PixelEnergyAveragesBlocks)
{
    mcmcImageFeatures f;
    SetGrey(f, 4, 4, [](int r, int c) { return 90.0 + 4 * r + 2 * c; });
    mcmcModelIntensity m;
    m.SetImage(&f);
    m.mean = 100;
    m.variance = 5;
    // The table is built straight from a mean and a variance, so no label map or fit is needed
    // here.
    m.BuildLikelihoodTable(m.likelihood_table, 100, 5);
    auto t = [&](int r, int c) { return m.likelihood_table.ValueAt(f.gray_plane.Data(r, c)); };

    // The corner without a mask: only (0, 0) lies inside the 2 x 2 block.
    EXPECT_DOUBLE_EQ(m.PixelEnergy(0, 0, nullptr), t(0, 0));
    // The block for (2, 2) takes rows 1 to 2 and columns 1 to 2, with greys 96, 98, 100 and 102.
    EXPECT_DOUBLE_EQ(m.PixelEnergy(2, 2, nullptr), (t(1, 1) + t(1, 2) + t(2, 1) + t(2, 2)) / 4);
    // With a mask the lone corner pixel widens the block to 3 x 3.
    Matrix<int> mask = MakeLabelMap(4, 4, [](int, int) { return 0; });
    EXPECT_DOUBLE_EQ(m.PixelEnergy(0, 0, &mask), (t(0, 0) + t(0, 1) + t(1, 0) + t(1, 1)) / 4);
    // Masked pixels are skipped; everything masked scores the per-pixel cost alone (0).
    mask.Data(1, 1) = 1;
    // The divisor is the number of pixels read, 3 here, and not the size of the block.
    EXPECT_DOUBLE_EQ(m.PixelEnergy(2, 2, &mask), (t(1, 2) + t(2, 1) + t(2, 2)) / 3);
    mask = MakeLabelMap(4, 4, [](int, int) { return 1; });
    EXPECT_EQ(m.PixelEnergy(2, 2, &mask), 0.0);
}

TEST(mcmcModelIntensity, RandomDrawsOfConstructionLabelProposalAndSynthesis)
{
    Mosaic mosaic(30, 30, 3);
    EXPECT_EQ(tessel::test::DrawsConsumed(11, [] { DeleteModel(CreateModel(7)); }), 2);

    mcmcModelIntensity m;
    Fit(m, mosaic.features, mosaic.labels, 2, 1, &mosaic.space);
    // One draw picks the cluster, none more for the pull.
    EXPECT_EQ(tessel::test::DrawsConsumed(11, [&] { m.EstimateLabel(2); }), 1);
    // Cloning takes the same 2 draws as creating a model, so replacing one by the other keeps the
    // random sequence in step.
    EXPECT_EQ(tessel::test::DrawsConsumed(11, [&] { DeleteModel(m.CloneComponent(0)); }), 2);
    EXPECT_EQ(tessel::test::DrawsConsumed(11, [&] { m.PrepareSampler(); }), 0);
    Matrix<double> out;
    EXPECT_EQ(tessel::test::DrawsConsumed(11, [&] { m.Synthesize(out, 0, 0); }), 1);

    // The sequence from seed 2000: the proposals of label 2 land in the clusters the draws pick.
    std::vector<int> clusters;
    // Seeded once before the loop, so the eight proposals continue one sequence; seeding inside
    // would repeat the first.
    SeedRandom(2000);
    for (int i = 0; i < 8; ++i) {
        // EstimateLabel moves the mean, so each proposal starts again from the fitted one.
        Fit(m, mosaic.features, mosaic.labels, 2, 1, &mosaic.space);
        m.EstimateLabel(2);
        Matrix<double> v(1, 1);
        v.data[0] = m.mean;
        clusters.push_back(mosaic.space.NearestCluster(v));
        EXPECT_EQ(m.means[0], m.mean);
    }
    // Pins the draws themselves: one more or one fewer random number taken per round would shift
    // the later picks.
    EXPECT_EQ(clusters, (std::vector<int>{0, 0, 2, 1, 1, 0, 0, 0}));
}

TEST(mcmcModelIntensity, SynthesisMeanParametersAndDescription)
{
    mcmcModelIntensity m;
    m.mean = 300;
    m.variance = 25;
    m.energy = 600;
    m.data_energy = 500;
    m.num_pixels = 100;
    m.PrepareSampler();
    Matrix<double> out;
    SeedRandom(5);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(m.Synthesize(out, 0, 0));
        // The standard deviation is 5, so 255 lies 9 deviations below the mean of 300 and the
        // draws end at the upper limit.
        EXPECT_EQ(out.data[0], 255.0);  // clamped
        EXPECT_EQ(out.data[2], 255.0);
    }
    EXPECT_TRUE(m.MeanAt(out, 3, 4));
    // The mean is given unclamped here, while ParameterVector below limits the same 300 to 255.
    EXPECT_EQ(out.data[1], 300.0);
    m.ParameterVector(out);
    EXPECT_EQ(out.rows * out.cols, 1);
    EXPECT_EQ(out.data[0], 255.0);
    char text[64];
    m.Describe(text, sizeof text);
    // The value in brackets is the data energy per pixel, 500 / 100.
    EXPECT_STREQ(text, "600.00(5.00000) intensity 300.0:25.0");
    char small[8];
    m.Describe(small, sizeof small);
    // Eight bytes hold seven characters and the terminator, so the text is cut there and still
    // ends properly.
    EXPECT_STREQ(small, "600.00(");
    m.Describe(nullptr, 10);
    EXPECT_EQ(m.Size(), 5);
    Matrix<double> feature(1, 1);
    feature.data[0] = 297;
    // The squared difference (300 - 297)^2, not divided by the variance of 25.
    EXPECT_EQ(m.FeatureDistance(feature), 9.0);
}

}  // namespace

TEST(mcmcModelIntensity, AModelWithoutATableReplacesAFittedOneByCopyAndRead)
{
    // The histogram's own assignment keeps its old bins when the source has none; a model
    // taking over an unfitted one must not score with the table of its previous fit.
    Row row(Greys({{20, 100.0}, {20, 140.0}}));
    mcmcModelIntensity unfitted;
    unfitted.mean = 60;
    unfitted.variance = 9;
    tessel::test::ScratchFile file("unfitted_intensity");
    {
        // The inner scope ends the writer's life before the read case opens the same file.
        tessel::File f;
        ASSERT_TRUE(f.Open(file.Path(), tessel::File::Mode::Create));
        ASSERT_TRUE(unfitted.Write(f));
    }
    const struct {
        const char* name;
        std::function<void(mcmcModelIntensity&)> take;
    } cases[] = {
        {"assigned", [&](mcmcModelIntensity& m) { m = unfitted; }},
        {"read",
         [&](mcmcModelIntensity& m) {
             tessel::File in;
             ASSERT_TRUE(in.Open(file.Path(), tessel::File::Mode::Read));
             // The record starts with a code that Read does not take itself, so it has to be
             // consumed first.
             std::int32_t code = 0;
             ASSERT_TRUE(in.ReadI32(code));
             ASSERT_TRUE(m.Read(in));
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        mcmcModelIntensity model;
        Fit(model, row.features, row.labels, 1, 1);
        // Makes sure there is a fitted table to lose; otherwise the check for an empty one would
        // prove nothing.
        ASSERT_GT(model.likelihood_table.count, 0);
        test.take(model);
        EXPECT_EQ(model.mean, 60);
        EXPECT_EQ(model.likelihood_table.count, 0);
        // Rescored, every pixel reads 0 from the empty table.
        model.SetImage(&row.features);
        model.SetInputs(&row.labels, 0, row.labels.cols - 1, 0, 0, nullptr, nullptr);
        model.ComputeEnergies(1, 1);
        EXPECT_EQ(model.data_energy, 0);
        // All 40 pixels are still counted, so the zero energy comes from the empty table and not
        // from an empty region.
        EXPECT_EQ(model.num_pixels, 40);
    }
}
