/*
 * Checks the grey-level histogram model on small synthetic images whose energies can be worked out
 * by hand. A fit takes the image, the inputs, then means, covariances and energies in that order,
 * and the fitted table of 37 bins afterwards serves pixel scoring, incremental energy changes and
 * synthesis. Labels are fitted in runs given by a first label and a count, so a batch has to give
 * each component the values that a fit of its label alone gives.
 */
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelFactory.h"
#include "tests/models/ModelFixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using tessel::test::MakeLabelMap;
using tessel::test::SetGrey;

struct Greys {
    explicit Greys(const std::vector<double>& values)
    {
        const int n = static_cast<int>(values.size());
        SetGrey(features, 1, n, [&](int, int c) { return values[c]; });
        labels = MakeLabelMap(1, n, [](int, int) { return 1; });
    }
    mcmcImageFeatures features;
    Matrix<int> labels;
};

// Runs the passes in order over a window that covers the whole map. a is the first label and b the
// number of consecutive labels, so (1, 6) fits labels 1 to 6. The model reaches f and labels
// through pointers, so both must outlive its use.
void Fit(mcmcModelDelta& m, mcmcImageFeatures& f, Matrix<int>& labels, int a, int b,
         Matrix<int>* mask = nullptr)
{
    m.SetImage(&f);
    m.SetInputs(&labels, 0, labels.cols - 1, 0, labels.rows - 1, nullptr, mask);
    m.EstimateMeans(a, b);
    m.EstimateCovariances(a, b);
    m.ComputeEnergies(a, b);
}

TEST(mcmcModelDelta, OneBinRegion)
{
    for (int n : {5, 40}) {
        Greys g(std::vector<double>(static_cast<std::size_t>(n), 97.0));
        mcmcModelDelta m;
        Fit(m, g.features, g.labels, 1, 1);
        ASSERT_EQ(m.likelihood_table.count, 37);
        // Bins are 6 wide and start at 35, so 97 lies in bin (97 - 35) / 6 = 10. That bin holds
        // the whole region and costs -log(1) = 0, while an empty bin costs 20.
        for (int j = 0; j < 37; ++j) {
            EXPECT_EQ(m.likelihood_table.bins[j], j == 10 ? 0.0 : 20.0) << j;
        }
        EXPECT_EQ(m.mean, 97.0);
        EXPECT_EQ(m.num_pixels, n);
        // The two sizes fall on either side of the small-region penalty: 5 pixels add 500, 40
        // pixels add nothing.
        const double penalty = n <= 11 ? 500.0 : 0.0;
        EXPECT_EQ(m.data_energy, penalty);
        EXPECT_NEAR(m.energy, penalty + g_scale * std::pow(n, 0.9) + 0.25 * n, 1e-9);
        EXPECT_NEAR(m.split_weight, std::pow(n, 0.6), 1e-9);
        EXPECT_EQ(m.Size(), 82);
        for (int c : {0, 1}) {
            EXPECT_TRUE(std::isfinite(m.PixelEnergy(0, c, nullptr)));
        }
        EXPECT_EQ(m.PixelEnergy(0, 1, nullptr), 0.25);
    }
    mcmcModelDelta fresh;
    EXPECT_EQ(fresh.Size(), 8);
}

TEST(mcmcModelDelta, FractionsOutsideTheBinsScoreAsThemselves)
{
    std::vector<double> values(20, 10.0);
    values.insert(values.end(), 20, 100.0);
    Greys g(values);
    mcmcModelDelta m;
    Fit(m, g.features, g.labels, 1, 1);
    // The 20 pixels at 10 lie under the first bin start. Their share, 20 / 40, is stored as it is,
    // whereas bin 10, which holds the value 100, stores -log(0.5) = 0.693.
    EXPECT_DOUBLE_EQ(m.likelihood_table.below, 0.5);
    EXPECT_EQ(m.likelihood_table.above, 0.0);
    EXPECT_DOUBLE_EQ(m.likelihood_table.bins[10], -std::log(0.5));
    EXPECT_NEAR(m.data_energy, 20 * 0.5 + 20 * -std::log(0.5), 1e-12);
    // Split terms: 0.5 and 0.693 both clamp to 1.
    EXPECT_NEAR(m.split_weight, std::pow(40.0, 0.6), 1e-9);
    EXPECT_EQ(m.mean, 55.0);
    EXPECT_EQ(m.ClusterProbability(), 1.0);
    EXPECT_EQ(m.cluster_histogram.rows * m.cluster_histogram.cols, 0);
}

TEST(mcmcModelDelta, EmptyFirstComponent)
{
    Greys g(std::vector<double>(4, 100.0));
    mcmcModelDelta m;
    m.SetImage(&g.features);
    // The map holds label 1 alone, so labels 3 and 4 have no pixels and the energy is the 500
    // penalty with no size term.
    m.SetInputs(&g.labels, 0, 3, 0, 0, nullptr, nullptr);
    EXPECT_FALSE(m.EstimateMeans(3, 2));
    EXPECT_FALSE(m.ComputeEnergy(3, 2));
    EXPECT_EQ(m.energy, 500.0);
    EXPECT_EQ(m.data_energy, 500.0);
    EXPECT_EQ(m.split_weight, 0.0);
}

TEST(mcmcModelDelta, BatchEqualsSingleFits)
{
    const int b = 6;
    mcmcImageFeatures f;
    SetGrey(f, 50, 44, [](int r, int c) { return std::floor(128 + 120 * std::sin(r * 0.7 + c)); });
    // Blocks of 5 by 11 pixels cycle through 0 to 6; label 0 belongs to no fitted component.
    Matrix<int> labels = MakeLabelMap(50, 44, [](int r, int c) { return (r / 5 + c / 11) % 7; });
    Matrix<int> mask = MakeLabelMap(50, 44, [](int r, int c) { return (r * c) % 9 == 1; });
    for (Matrix<int>* m : {static_cast<Matrix<int>*>(nullptr), &mask}) {
        mcmcModelDelta batch;
        Fit(batch, f, labels, 1, b, m);
        for (int i = 0; i < b; ++i) {
            SCOPED_TRACE(i);
            std::unique_ptr<mcmcRegionModel, void (*)(mcmcRegionModel*)> clone(
                batch.CloneComponent(i), DeleteModel);
            const auto& c = *static_cast<mcmcModelDelta*>(clone.get());
            mcmcModelDelta single;
            Fit(single, f, labels, i + 1, 1, m);
            EXPECT_EQ(c.energy, single.energy);
            EXPECT_EQ(c.data_energy, single.data_energy);
            EXPECT_EQ(c.num_pixels, single.num_pixels);
            EXPECT_EQ(c.split_weight, single.split_weight);
            EXPECT_EQ(c.mean, single.mean);
            ASSERT_EQ(c.likelihood_table.count, single.likelihood_table.count);
            for (int j = 0; j < c.likelihood_table.count; ++j) {
                EXPECT_EQ(c.likelihood_table.bins[j], single.likelihood_table.bins[j]);
            }
            EXPECT_EQ(c.likelihood_table.below, single.likelihood_table.below);
            EXPECT_EQ(c.likelihood_table.above, single.likelihood_table.above);
        }
    }
}

TEST(mcmcModelDelta, AdjustEnergyAddThenRemoveRestores)
{
    mcmcImageFeatures f;
    SetGrey(f, 10, 10, [](int r, int c) { return 60.0 + 7 * r + c; });
    Matrix<int> labels = MakeLabelMap(10, 10, [](int, int c) { return c < 5 ? 1 : 2; });
    mcmcModelDelta m;
    Fit(m, f, labels, 1, 1);
    const double energy0 = m.energy;
    PixelList moved;
    moved.Append(3, 5);
    moved.Append(4, 6);
    labels.Data(3, 5) = 1;
    labels.Data(4, 6) = 1;
    PixelList none;
    m.AdjustEnergy(1, moved, none);
    EXPECT_EQ(m.num_pixels, 52);
    // No refit happens here, so the two pixels are scored with the bins fitted to the original 50.
    // The energy also gains 2 * 0.25 of pixel cost and the growth of the size term from 50 to 52
    // pixels.
    const double t = m.likelihood_table.ValueAt(f.gray_plane.Data(3, 5)) +
                     m.likelihood_table.ValueAt(f.gray_plane.Data(4, 6));
    EXPECT_NEAR(m.energy - energy0, t + 0.5 + g_scale * (std::pow(52.0, 0.9) - std::pow(50.0, 0.9)),
                1e-9);
    labels.Data(3, 5) = 2;
    labels.Data(4, 6) = 2;
    m.AdjustEnergy(1, none, moved);
    EXPECT_EQ(m.num_pixels, 50);
    EXPECT_NEAR(m.energy, energy0, 1e-9);
}

TEST(mcmcModelDelta, SynthesisDrawsOnlyBinStarts)
{
    std::vector<double> values(30, 10.0);
    values.insert(values.end(), 10, 140.0);
    Greys g(values);
    mcmcModelDelta m;
    Fit(m, g.features, g.labels, 1, 1);
    m.PrepareSampler();
    SeedRandom(17);
    Matrix<double> out;
    int at_140_bin = 0;
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(m.Synthesize(out, 0, 0));
        const double v = out.data[0];
        EXPECT_EQ(out.data[1], v);
        // Bin starts are 35 + 6 * k for k from 0 to 36, hence the limits 35 and 251.
        EXPECT_GE(v, 35.0);
        EXPECT_LE(v, 251.0);
        EXPECT_EQ(std::fmod(v - 35, 6), 0.0);
        at_140_bin += v == 35 + 6 * 17;
    }
    // Bin 17 (137..142) holds every in-range pixel; the rest spread over the empty bins.
    EXPECT_GT(at_140_bin, 200);
    EXPECT_TRUE(m.MeanAt(out, 0, 0));
    EXPECT_EQ(out.data[0], m.mean);
    char text[64];
    m.energy = 12.5;
    m.data_energy = 2;
    m.num_pixels = 4;
    m.mean = 99.125;
    m.Describe(text, sizeof text);
    // The bracket is the data energy per pixel, 2 / 4. 99.125 is an exact tie and prints as 99.12
    // because ties round to the even digit.
    EXPECT_STREQ(text, "delta 12.50(0.50000)-99.12");
}

}  // namespace
