/*
 * Checks the colour Gaussian model three ways: against a fit written out pixel by pixel, against
 * values worked out by hand, and against other models that should hold the same numbers. A typical
 * test paints a small image, gives it and a label map to a model, then runs the means, the
 * covariances and one of two energy passes, each step using what the one before left behind. A
 * pass over a run of labels leaves its results in batch arrays, from which single-component clones
 * are taken and compared. Many comparisons are exact rather than within a tolerance, so even a
 * change in the order of additions can make a test fail. The remaining tests cover copies, records
 * on file, random draws and the text summary.
 */
#include "models/BranchFreeClamp.h"
#include "models/ColorModelSupport.h"
#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelFactory.h"
#include "tests/models/ColorModelFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tessel::test::FixedColorSpace;
using tessel::test::Luv;
using tessel::test::MakeLabelMap;
using tessel::test::MakeRunLabelMap;
using tessel::test::ModelPtr;
using tessel::test::Noise;
using tessel::test::RecordFile;
using tessel::test::SetColors;

// Normalising term of a three-channel normal density, about 2.7568. The energies count it once per
// pixel.
const double kLogNormal = 3 * std::log(std::sqrt(2 * std::numbers::pi));

// The cast is unchecked, so the pointer must hold a model made with CreateModel(1), as it does
// throughout these tests.
mcmcModelColorGaussian* Gaussian(const ModelPtr& m)
{
    return static_cast<mcmcModelColorGaussian*>(m.get());
}

/// The fit and energy of one component written out from the rules, pixel by pixel.
struct Reference {
    double mean[3] = {0, 0, 0};
    // Held after regularisation, so this is the matrix the energy is scored with, not the raw
    // scatter over its count.
    Matrix<double> covariance;
    // Includes the 500 added for small regions, but not the g_scale term, which only goes into
    // energy.
    double data_energy = 0;
    double energy = 0;
    // Sum of per-pixel values clamped to 1..3, raised to the power 0.6. It is 0 for no pixels and
    // 1 for a single pixel lying on its mean.
    double split_weight = 0;
};

// Computes in separate passes what the model should reach: means, then scatter, then energy, since
// each pass needs the finished result of the one before. With variant set it follows the rules
// expected of ComputeEnergy, otherwise those of ComputeEnergies. An empty pixel list is allowed
// and ends with an energy of 500 and a split weight of 0.
Reference ReferenceFit(const std::vector<Luv>& pixels, bool variant)
{
    Reference ref;
    const int n = static_cast<int>(pixels.size());
    for (const Luv& x : pixels) {
        for (int k = 0; k < 3; ++k) {
            ref.mean[k] += x[k];
        }
    }
    // The test on n keeps the mean at zero for an empty list instead of dividing by zero.
    for (int k = 0; k < 3 && n > 0; ++k) {
        ref.mean[k] /= n;
    }
    Matrix<double> c(3, 3);
    c.Zero();
    for (const Luv& x : pixels) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                c.Data(j, k) += (x[j] - ref.mean[j]) * (x[k] - ref.mean[k]);
            }
        }
    }
    // Divides by n - 1, as for a sample covariance. One pixel would mean dividing by zero, so its
    // scatter, already all zeros, stays as it is.
    if (n > 1) {
        c = c / static_cast<double>(n - 1);
    }
    // Regularisation is borrowed from the model itself, so comparing with this reference does not
    // test that step independently. The one-pixel test pins its result for a zero matrix with a
    // literal value.
    mcmcModelColorGaussian helper;
    helper.RegularizeCovariance(c);
    ref.covariance = c;
    const Matrix<double> inv = c.Inverse();
    double e = 0;
    double s = 0;
    for (const Luv& x : pixels) {
        double d[3];
        for (int k = 0; k < 3; ++k) {
            d[k] = x[k] - ref.mean[k];
        }
        double q = 0;
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                q += d[j] * inv.Data(j, k) * d[k];
            }
        }
        q /= 2;
        // The two passes differ in two ways. The variant sums the half quadratic form unclamped
        // and takes its split term from the plain colour distance; the other caps the form at 15
        // and takes the split term from that capped value. For a form of 46.4 at distance 14.1
        // they add 46.4 and 15 to the energy, yet both add 3 to the split sum.
        if (variant) {
            e += q;
            s += std::clamp(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 1.0, 3.0);
        } else {
            e += std::min(q, 15.0);
            s += std::clamp(std::min(q, 15.0), 1.0, 3.0);
        }
    }
    // The determinant is floored at 1, so its logarithm cannot go negative and reward a very tight
    // cluster.
    e += n * kLogNormal + 0.5 * n * std::log(std::max(c.Determinant(), 1.0));
    // The bound is inclusive: 11 pixels still pay the 500, 12 do not, and an empty component pays
    // it too.
    if (n <= 11) {
        e += 500;
    }
    ref.data_energy = e;
    // The size term grows more slowly than the pixel count. For one pixel it is exactly g_scale
    // and for none it is 0.
    ref.energy = e + g_scale * std::pow(n, 0.9);
    ref.split_weight = std::pow(s, 0.6);
    return ref;
}

/// A 24 x 30 image of three colour areas with noise; labels 1..6 in vertical stripes, with a
/// few unlabelled pixels.
struct Scene {
    static constexpr int kRows = 24;
    static constexpr int kCols = 30;
    mcmcImageFeatures features;
    FixedColorSpace space;
    Matrix<int> labels;

    Scene()
    {
        SetColors(features, kRows, kCols, [](int r, int c) {
            const int area = c < 10 ? 0 : (c < 20 ? 1 : 2);
            const Luv base[3] = {{40, 10, -20}, {70, -30, 15}, {55, 40, 40}};
            return Luv{base[area][0] + Noise(r, c, 1, 6), base[area][1] + Noise(r, c, 2, 4),
                       base[area][2] + Noise(r, c, 3, 9) + r / 3};
        });
        // The three cluster colours are the base colours of the three areas, so histograms over
        // this space have three entries. The record test relies on that count for its sizes.
        space.Setup(&features, {{40, 10, -20}, {70, -30, 15}, {55, 40, 40}});
        // Columns 5 to 9 carry label 2, and so on up to label 6. Pixels where r * 7 + c is a
        // multiple of 31 get label 0, for example (0, 0) and (1, 24), so a label's area is not
        // always a full stripe.
        labels = MakeLabelMap(kRows, kCols,
                              [](int r, int c) { return (r * 7 + c) % 31 == 0 ? 0 : 1 + c / 5; });
    }

    // Collects a label's colours in scan order from rows r0 to r1, both inclusive. With r1 = -1
    // the loop does not run and the result is empty, which is how a component without pixels is
    // obtained.
    std::vector<Luv> PixelsOf(int label, int r0 = 0, int r1 = kRows - 1) const
    {
        std::vector<Luv> out;
        for (int r = r0; r <= r1; ++r) {
            for (int c = 0; c < kCols; ++c) {
                if (labels.Data(r, c) == label) {
                    const auto& raster = features.color_raster;
                    out.push_back({raster.L.Data(r, c), raster.u.Data(r, c), raster.v.Data(r, c)});
                }
            }
        }
        return out;
    }
};

// Fits b consecutive labels starting at label a: b is a count, not a last label. The window covers
// all columns and rows r0 to r1. The model is handed addresses inside the scene, so the scene has
// to outlive it; the tests declare the scene first for that reason.
ModelPtr FittedBatch(Scene& s, int a, int b, bool variant = false, int r0 = 0,
                     int r1 = Scene::kRows - 1)
{
    ModelPtr m(CreateModel(1));
    m->SetImage(&s.features);
    auto* g = Gaussian(m);
    g->SetInputs(&s.labels, 0, Scene::kCols - 1, r0, r1, &s.space, nullptr);
    // The scatter is taken around the means and the energies are scored with both, so these three
    // passes cannot change places.
    g->EstimateMeans(a, b);
    g->EstimateCovariances(a, b);
    if (variant) {
        g->ComputeEnergy(a, b);
    } else {
        g->ComputeEnergies(a, b);
    }
    return m;
}

// A single pixel lies on its own mean, so its quadratic term is 0 and what remains are the
// constants, which can be written as literals.
TEST(mcmcModelColorGaussian, OnePixelLabelScoresOnlyTheFixedTerms)
{
    Scene s;
    s.labels =
        MakeLabelMap(Scene::kRows, Scene::kCols, [](int r, int c) { return r == 3 && c == 4; });
    ModelPtr m = FittedBatch(s, 1, 1);
    auto* g = Gaussian(m);
    const auto& raster = s.features.color_raster;
    EXPECT_EQ(g->mean.data[0], raster.L.Data(3, 4));
    EXPECT_EQ(g->mean.data[1], raster.u.Data(3, 4));
    EXPECT_EQ(g->mean.data[2], raster.v.Data(3, 4));
    for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
            // 2.1544 is the cube root of 10: a zero covariance is regularised to a multiple of the
            // identity with determinant 10.
            EXPECT_NEAR(g->covariance.Data(j, k), j == k ? 2.154434690031884 : 0.0, 1e-12);
        }
    }
    // 500 for the small region, 2.756816 for the normalising term and 0.5 * log(10) = 1.151293 for
    // the determinant add up to 503.908108.
    EXPECT_NEAR(g->data_energy, 503.908108146111, 1e-9);
    EXPECT_NEAR(g->energy, 503.908108146111 + g_scale, 1e-9);
    // The zero quadratic term is lifted to the lower clamp of 1, and 1 to the power 0.6 is still
    // 1.
    EXPECT_DOUBLE_EQ(g->split_weight, 1.0);
    EXPECT_EQ(g->num_pixels, 1);
}

// Compares both energy passes with the reference on growing windows of one stripe. Tolerances are
// relative for the energies because the sums grow with the pixel count.
TEST(mcmcModelColorGaussian, EnergyPassesFollowTheRulesForEveryComponentSize)
{
    // Rows 0..r1 of stripe 2 give components of every size around the penalty's bound.
    struct Case {
        int last_row;
        bool variant;
    };
    // Stripe 2 has five labelled pixels in each of the first rows, so these windows hold 0, 5, 10,
    // 15 and 20 pixels, on both sides of the bound at 11. Row 23 takes the whole stripe, 116
    // pixels once the four unlabelled ones are left out.
    const Case cases[] = {{-1, false}, {0, false}, {1, false}, {2, false}, {3, false},
                          {23, false}, {1, true},  {3, true},  {23, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows 0.." << c.last_row << " variant " << c.variant);
        Scene s;
        ModelPtr m = FittedBatch(s, 2, 1, c.variant, 0, c.last_row);
        const Reference ref = ReferenceFit(s.PixelsOf(2, 0, c.last_row), c.variant);
        const auto* g = Gaussian(m);
        EXPECT_EQ(g->num_pixels, static_cast<int>(s.PixelsOf(2, 0, c.last_row).size()));
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(g->mean.data[k], ref.mean[k], 1e-12);
        }
        for (int k = 0; k < 9; ++k) {
            EXPECT_NEAR(g->covariance.data[k], ref.covariance.data[k], 1e-9);
        }
        EXPECT_NEAR(g->data_energy, ref.data_energy, 1e-9 * std::fabs(ref.data_energy));
        EXPECT_NEAR(g->energy, ref.energy, 1e-9 * std::fabs(ref.energy));
        EXPECT_NEAR(g->split_weight, ref.split_weight, 1e-9 * std::max(1.0, ref.split_weight));
    }
}

// Pins the exact edge of the penalty, which the stripe windows step over because they grow five
// pixels at a time.
TEST(mcmcModelColorGaussian, SmallRegionPenaltyStopsAtTwelvePixels)
{
    for (const auto& [pixels, penalised] : {std::pair{11, true}, std::pair{12, false}}) {
        Scene s;
        // Label 1 covers the first n pixels in scan order, all in row 0, so the region has exactly
        // n pixels.
        s.labels = MakeLabelMap(Scene::kRows, Scene::kCols,
                                [n = pixels](int r, int c) { return r * Scene::kCols + c < n; });
        ModelPtr m = FittedBatch(s, 1, 1);
        const Reference ref = ReferenceFit(s.PixelsOf(1), false);
        EXPECT_EQ(m->num_pixels, pixels);
        EXPECT_NEAR(m->data_energy, ref.data_energy, 1e-9 * ref.data_energy);
        // Twelve unpenalised pixels cost at most 12 * (15 + 2.76), about 213, plus 6 *
        // log(determinant). That stays below 500 unless the logarithm passes about 47, so the
        // comparison with 500 tells whether the penalty was added.
        EXPECT_EQ(ref.data_energy > 500, penalised);
    }
}

// Labels 40 and 41 do not occur in the map. Both components must still get finite results: 500
// exactly, with no trace of a division by the zero count.
TEST(mcmcModelColorGaussian, ComponentWithoutPixelsScoresThePenaltyAlone)
{
    Scene s;
    ModelPtr m = FittedBatch(s, 40, 2);
    const auto* g = Gaussian(m);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g->batch_energies[i], 500.0);
        EXPECT_EQ(g->batch_data_energies[i], 500.0);
        EXPECT_EQ(g->batch_split_weights[i], 0.0);
        EXPECT_EQ(g->batch_pixel_counts[i], 0);
        // The covariance of an empty component is regularised like that of a single pixel, so it
        // can still be inverted.
        EXPECT_NEAR(g->batch_covariances[i].Data(1, 1), 2.154434690031884, 1e-12);
    }
    EXPECT_GE(g->determinant, 1.0);
}

// Fitting six labels in one scan must give the same doubles as fitting each label alone. The exact
// comparisons mean the batch may not add a label's pixels in a different order from the single
// fit.
TEST(mcmcModelColorGaussian, BatchOfLabelsEqualsSingleFitsValueForValue)
{
    for (bool variant : {false, true}) {
        SCOPED_TRACE(variant ? "ComputeEnergy" : "ComputeEnergies");
        Scene s;
        constexpr int kLabels = 6;
        ModelPtr batch = FittedBatch(s, 1, kLabels, variant);
        for (int i = 0; i < kLabels; ++i) {
            SCOPED_TRACE(testing::Message() << "label " << i + 1);
            ModelPtr single = FittedBatch(s, i + 1, 1, variant);
            // Component i of the batch stands for label i + 1, hence the different arguments of
            // the two fits.
            ModelPtr clone(batch->CloneComponent(i));
            const auto* a = Gaussian(clone);
            const auto* b = Gaussian(single);
            EXPECT_EQ(a->energy, b->energy);
            EXPECT_EQ(a->data_energy, b->data_energy);
            EXPECT_EQ(a->split_weight, b->split_weight);
            EXPECT_EQ(a->num_pixels, b->num_pixels);
            EXPECT_EQ(tessel::test::Elements(a->cluster_histogram),
                      tessel::test::Elements(b->cluster_histogram));
            EXPECT_EQ(tessel::test::Elements(a->mean), tessel::test::Elements(b->mean));
            EXPECT_EQ(tessel::test::Elements(a->covariance), tessel::test::Elements(b->covariance));
            EXPECT_EQ(tessel::test::Elements(a->inverse_covariance),
                      tessel::test::Elements(b->inverse_covariance));
            EXPECT_EQ(a->determinant, b->determinant);
            // A clone stands for one component only, so it must not bring the batch arrays along.
            EXPECT_TRUE(a->batch_means.empty());
            EXPECT_TRUE(a->batch_energies.empty());
        }
    }
}

// Uses random images instead of the scene, with labels that change at almost every pixel.
TEST(mcmcModelColorGaussian, BatchMeansAreThePlainScanOrderSumsOverTheirCounts)
{
    // Short runs of four labels over channels of every sign and size the planes may hold.
    std::mt19937 gen(5);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const int rows = pick(1, 20);
        const int cols = pick(1, 40);
        // The channels are whole numbers of at most 2^24 and there are at most 800 pixels, so a
        // sum stays below 2^34 and is exact in a double. Only the division rounds, which makes the
        // exact comparison below reasonable.
        const int range = trial % 2 == 0 ? 255 : 1 << 24;
        mcmcImageFeatures features;
        SetColors(features, rows, cols, [&](int, int) {
            return Luv{pick(0, range), pick(-range, range), pick(-range, range)};
        });
        Matrix<int> labels = MakeLabelMap(rows, cols, [&](int, int) { return pick(0, 4); });
        ModelPtr m(CreateModel(1));
        m->SetImage(&features);
        // No cluster space is given here, so the mean pass has to work without one.
        m->SetInputs(&labels, 0, cols - 1, 0, rows - 1, nullptr, nullptr);
        m->EstimateMeans(1, 4);
        const auto* g = Gaussian(m);
        ASSERT_EQ(g->batch_means.size(), 4u);
        for (int label = 1; label <= 4; ++label) {
            SCOPED_TRACE(label);
            double sums[3] = {0, 0, 0};
            int n = 0;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    if (labels.Data(r, c) == label) {
                        const auto& raster = features.color_raster;
                        sums[0] += raster.L.Data(r, c);
                        sums[1] += raster.u.Data(r, c);
                        sums[2] += raster.v.Data(r, c);
                        ++n;
                    }
                }
            }
            EXPECT_EQ(g->batch_pixel_counts[label - 1], n);
            const ColumnVector<double>& mean = g->batch_means[label - 1];
            for (int k = 0; k < 3; ++k) {
                // In the smallest images some labels may not occur at all; their mean has to be
                // exactly zero.
                EXPECT_EQ(mean.data[k], n > 0 ? sums[k] / n : 0.0);
            }
        }
    }
}

// A clone of a later component skips the derivation from the batch's own covariance; it must
// still carry the batch's inputs, and copies of it (which take what it derived) must hold the
// inverse and determinant of its own covariance.
TEST(mcmcModelColorGaussian, ClonesCarryTheBatchInputsAndCopyWhatTheyDerived)
{
    Scene s;
    constexpr int kLabels = 6;
    ModelPtr batch = FittedBatch(s, 1, kLabels);
    const auto* b = Gaussian(batch);
    for (int i = 0; i < kLabels; ++i) {
        SCOPED_TRACE(testing::Message() << "component " << i);
        ModelPtr clone(batch->CloneComponent(i));
        const auto* g = Gaussian(clone);
        EXPECT_EQ(g->label_map, b->label_map);
        EXPECT_EQ(g->cluster_space, b->cluster_space);
        EXPECT_EQ(g->image, b->image);
        EXPECT_EQ(std::vector<int>({g->col0, g->col1, g->row0, g->row1}),
                  std::vector<int>({b->col0, b->col1, b->row0, b->row1}));
        EXPECT_EQ(tessel::test::Elements(g->mean), tessel::test::Elements(b->batch_means[i]));
        EXPECT_EQ(tessel::test::Elements(g->covariance),
                  tessel::test::Elements(b->batch_covariances[i]));
        // Expected values come from the batch's stored covariance, made regular and then inverted,
        // which is the derivation the clone has to match bit for bit.
        const Matrix<double> expected =
            tessel::RegularCovariance(*clone, b->batch_covariances[i]).Inverse();
        // The copy starts as an unfitted model, so whatever it holds afterwards came through
        // CopyModel.
        ModelPtr copy(CreateModel(1));
        ASSERT_TRUE(CopyModel(copy.get(), clone.get()));
        const mcmcModelColorGaussian* copied = Gaussian(copy);
        for (const mcmcModelColorGaussian* h : {g, copied}) {
            EXPECT_EQ(tessel::test::Elements(h->inverse_covariance),
                      tessel::test::Elements(expected));
            EXPECT_EQ(h->determinant, b->batch_covariances[i].ClampedDeterminant());
        }
    }
}

// The scatter takes its products four pixels at a time: the covariances must be the plain
// scan-order sums over their counts, bit for bit, over runs of every length.
TEST(mcmcModelColorGaussian, BatchCovariancesAreThePlainScanOrderScattersOverTheirCounts)
{
    std::mt19937 gen(23);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const int rows = pick(1, 12);
        const int cols = pick(1, 37);
        // Deviations from a mean are usually fractions, so unlike the sums of whole channels these
        // sums round, and the order of additions shows in the last bits.
        const int range = trial % 2 == 0 ? 255 : 1 << 22;
        mcmcImageFeatures features;
        SetColors(features, rows, cols, [&](int, int) {
            return Luv{pick(0, range), pick(-range, range), pick(-range, range)};
        });
        Matrix<int> labels = MakeRunLabelMap(
            rows, cols, [&] { return pick(0, 3); }, [&] { return pick(1, 11); });
        ModelPtr m(CreateModel(1));
        m->SetImage(&features);
        m->SetInputs(&labels, 0, cols - 1, 0, rows - 1, nullptr, nullptr);
        m->EstimateMeans(1, 3);
        m->EstimateCovariances(1, 3);
        const auto* g = Gaussian(m);
        const auto& raster = features.color_raster;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // The deviations use the model's own means, so a mismatch here points to the scatter
            // and not to the mean pass.
            const double* mean = g->batch_means[i].data;
            Matrix<double> scatter(3, 3);
            scatter.Zero();
            int n = 0;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    if (labels.Data(r, c) != i + 1) {
                        continue;
                    }
                    const double d[3] = {raster.L.Data(r, c) - mean[0],
                                         raster.u.Data(r, c) - mean[1],
                                         raster.v.Data(r, c) - mean[2]};
                    for (int j = 0; j < 3; ++j) {
                        for (int k = 0; k < 3; ++k) {
                            // Both entries of a mirrored pair take the same product from the upper
                            // triangle, so the expected matrix is exactly symmetric.
                            scatter.Data(j, k) += d[std::min(j, k)] * d[std::max(j, k)];
                        }
                    }
                    ++n;
                }
            }
            for (int k = 0; k < 9; ++k) {
                // A count of 0 or 1 leaves the scatter undivided, which avoids a division by zero.
                // Regularisation then has to make the zero matrix invertible.
                scatter.data[k] = n > 1 ? scatter.data[k] / (n - 1) : scatter.data[k];
            }
            mcmcModelColorGaussian helper;
            helper.RegularizeCovariance(scatter);
            EXPECT_EQ(g->batch_pixel_counts[i], n);
            EXPECT_EQ(tessel::test::Elements(g->batch_covariances[i]),
                      tessel::test::Elements(scatter));
        }
    }
}

// Runs the energy pass on a clone without fitting again. Reaching the batch's exact numbers shows
// that the clone's own mean and covariance are what the pass uses.
TEST(mcmcModelColorGaussian, CloneRescoresItsLabelWithItsOwnParameters)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    for (int i : {0, 3, 5}) {
        ModelPtr clone(batch->CloneComponent(i));
        auto* g = Gaussian(clone);
        g->SetLabelMap(&s.labels);
        g->SetWindow(0, Scene::kCols - 1, 0, Scene::kRows - 1);
        ASSERT_TRUE(g->ComputeEnergies(i + 1, 1));
        EXPECT_EQ(g->energy, batch->batch_energies[i]);
        EXPECT_EQ(g->data_energy, batch->batch_data_energies[i]);
        EXPECT_EQ(g->split_weight, batch->batch_split_weights[i]);
        EXPECT_EQ(tessel::test::Elements(g->cluster_histogram),
                  tessel::test::Elements(batch->batch_histograms[i]));
    }
}

// A zero covariance has no inverse, so both deriving one during a copy and scoring with one have
// to go through regularisation first.
TEST(mcmcModelColorGaussian, SingularCovarianceIsMadeRegularBeforeInversion)
{
    Scene s;
    ModelPtr m(CreateModel(1));
    auto* g = Gaussian(m);
    m->SetImage(&s.features);
    g->mean.SetDimension(3, 1);
    g->mean.Zero();
    g->covariance.SetDimension(3, 3);
    g->covariance.Zero();
    ModelPtr copy(CreateModel(1));
    ASSERT_TRUE(CopyModel(copy.get(), m.get()));
    for (int k = 0; k < 9; ++k) {
        EXPECT_TRUE(std::isfinite(Gaussian(copy)->inverse_covariance.data[k]));
    }
    // No estimate pass runs, so the energy pass scores label 2 with the zero mean and zero
    // covariance set above.
    g->SetInputs(&s.labels, 0, Scene::kCols - 1, 0, Scene::kRows - 1, &s.space, nullptr);
    g->ComputeEnergies(2, 1);
    EXPECT_TRUE(std::isfinite(g->energy));
    // Label 2 has 116 pixels and pays no small-region penalty, so this amount has to come from the
    // pixels and the size term.
    EXPECT_GT(g->energy, 500.0);
    EXPECT_TRUE(std::isfinite(g->PixelEnergy(3, 3, nullptr)));
}

// The four scales give determinants of 10, 50, 100 and 512, which puts cases below, at and above
// the limit of 100.
TEST(mcmcModelColorGaussian, PixelEnergyScoresSmallDeterminantsAtOneHundred)
{
    struct Case {
        double scale;  // covariance = scale * identity
    };
    for (double scale : {std::cbrt(10.0), std::cbrt(50.0), std::cbrt(100.0), 8.0}) {
        SCOPED_TRACE(scale);
        Scene s;
        ModelPtr m(CreateModel(1));
        auto* g = Gaussian(m);
        m->SetImage(&s.features);
        g->mean.SetDimension(3, 1);
        g->mean.data[0] = 50;
        g->mean.data[1] = 0;
        g->mean.data[2] = -10;
        Matrix<double> c(3, 3);
        c.SetIdentity();
        g->covariance = c * scale;
        // PixelEnergy is called without an energy pass before it, so the test sets the inverse and
        // the determinant itself, with the determinant floored at 1.
        g->inverse_covariance = g->covariance.Inverse();
        g->determinant = std::max(scale * scale * scale, 1.0);
        const auto& raster = s.features.color_raster;
        const double d2 = std::pow(raster.L.Data(2, 2) - 50.0, 2) +
                          std::pow(raster.u.Data(2, 2), 2) +
                          std::pow(raster.v.Data(2, 2) + 10.0, 2);
        // Below 100 the covariance is scaled up to determinant 100.
        const double det = scale * scale * scale;
        // Raising a multiple of the identity to determinant 100 gives the cube root of 100, about
        // 4.64, on the diagonal. At exactly 100 either branch gives the same number up to
        // rounding. The pixel energy takes the whole logarithm of the determinant, where the
        // component energy takes half.
        const double used_scale = det < 100 ? std::cbrt(100.0) : scale;
        const double expected = d2 / used_scale / 2 + std::log(std::max(det, 100.0)) + kLogNormal;
        EXPECT_NEAR(g->PixelEnergy(2, 2, nullptr), expected, 1e-9 * expected);
        // Off the image the pixel reads as (0, 0, 0).
        const double off = (50.0 * 50.0 + 10.0 * 10.0) / used_scale / 2 +
                           std::log(std::max(det, 100.0)) + kLogNormal;
        // One place beyond each of the four borders. Black lies at squared distance 2500 + 100 =
        // 2600 from the mean (50, 0, -10).
        const int places[][2] = {{-1, 2}, {2, -1}, {Scene::kRows, 0}, {0, Scene::kCols}};
        for (const auto& p : places) {
            EXPECT_NEAR(g->PixelEnergy(p[0], p[1], nullptr), off, 1e-9 * off)
                << p[0] << ", " << p[1];
        }
    }
}

// Separates three treatments of one outlying pixel: capped in ComputeEnergies, uncapped in
// ComputeEnergy, and uncapped but with a widened covariance in PixelEnergy.
TEST(mcmcModelColorGaussian, QuadraticTermAboveFifteenIsClampedOnlyInTheEnergyPass)
{
    // One pixel at squared distance 200 from the mean, covariance 10^(1/3) I (determinant 10).
    Scene s;
    SetColors(s.features, Scene::kRows, Scene::kCols, [](int, int) { return Luv{10, 10, 0}; });
    s.labels =
        MakeLabelMap(Scene::kRows, Scene::kCols, [](int r, int c) { return r == 1 && c == 1; });
    const double diagonal = std::cbrt(10.0);
    // The pixel (10, 10, 0) is at squared distance 200 from the zero mean, so the half form is 200
    // / (2 * 2.1544), about 46.4, well above the cap of 15.
    const double q = 200 / (2 * diagonal);
    struct Case {
        bool variant;
        double pixel_term;
        double split_sum;
    };
    // Both split sums are 3 for different reasons: the first pass clamps the capped form 15, the
    // other clamps the distance sqrt(200), about 14.1.
    for (const Case& c : {Case{false, 15.0, 3.0}, Case{true, q, 3.0}}) {
        SCOPED_TRACE(c.variant);
        ModelPtr m(CreateModel(1));
        auto* g = Gaussian(m);
        m->SetImage(&s.features);
        g->mean.SetDimension(3, 1);
        g->mean.Zero();
        Matrix<double> identity(3, 3);
        identity.SetIdentity();
        g->covariance = identity * diagonal;
        g->SetInputs(&s.labels, 0, Scene::kCols - 1, 0, Scene::kRows - 1, &s.space, nullptr);
        if (c.variant) {
            g->ComputeEnergy(1, 1);
        } else {
            g->ComputeEnergies(1, 1);
        }
        // The labelled region is a single pixel, so the small-region penalty of 500 is part of the
        // data energy.
        EXPECT_NEAR(g->data_energy, 500 + c.pixel_term + kLogNormal + 0.5 * std::log(10.0), 1e-9);
        EXPECT_NEAR(g->split_weight, std::pow(c.split_sum, 0.6), 1e-12);
        // The determinant and inverse are set by hand so that PixelEnergy starts from the unscaled
        // covariance. Going from determinant 10 to 100 multiplies the covariance by the cube root
        // of 10, which lowers the quadratic term from 46.4 to about 21.5.
        g->determinant = 10;
        g->inverse_covariance = g->covariance.Inverse();
        // The pixel energy keeps the whole term, of the covariance scaled up to determinant 100.
        EXPECT_NEAR(g->PixelEnergy(1, 1, nullptr),
                    q / std::cbrt(10.0) + std::log(100.0) + kLogNormal, 1e-9);
    }
}

// The values sit on and directly beside the bounds 1, 3 and 15, and add zeros of both signs,
// infinities and NaNs, where two ways of writing a clamp are most likely to differ.
TEST(mcmcModelColorGaussian, TheBranchFreeClampsAnswerBitForBitAsThePlainOnes)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {-inf,
                             -1e300,
                             -3,
                             -1,
                             -0.0,
                             0.0,
                             1e-300,
                             0.5,
                             std::nextafter(1.0, 0.0),
                             1,
                             std::nextafter(1.0, 2.0),
                             2,
                             std::nextafter(3.0, 0.0),
                             3,
                             std::nextafter(3.0, 4.0),
                             14.999999,
                             15,
                             std::nextafter(15.0, 16.0),
                             16,
                             1e300,
                             inf,
                             nan,
                             -nan};
    // Compares bit patterns because == treats -0.0 and 0.0 as equal and a NaN as different from
    // itself, so it would miss one difference and report a false one.
    auto bits = [](double x) {
        std::uint64_t b = 0;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    for (double x : values) {
        SCOPED_TRACE(x);
        EXPECT_EQ(bits(tessel::ClampBetween(x, 1, 3)), bits(tessel::ClampTo(x, 1, 3)));
        // Comparisons with a NaN are false, so which operand comes back depends on the order of
        // the two arguments; keep the limit first.
        EXPECT_EQ(bits(tessel::SelectLess(tessel::kColorEnergyClamp, x)),
                  bits(tessel::ClampColorEnergy(x)));
    }
}

// The energy pass scores a run's pixels four at a time: its sums must be the pixel by pixel
// ones in scan order, bit for bit, over runs of every length the lanes leave over, channels
// of every size and covariances of any shape.
TEST(mcmcModelColorGaussian, EnergyPassSumsThePlainPixelTermsInScanOrder)
{
    std::mt19937 gen(11);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        const int rows = pick(1, 12);
        const int cols = pick(1, 37);
        // Cycles through three channel sizes. The smallest gives narrow clusters, and the largest
        // makes the terms big enough for rounding to depend on the order of operations.
        const int range = trial % 3 == 0 ? 255 : (trial % 3 == 1 ? 40 : 1 << 20);
        mcmcImageFeatures features;
        SetColors(features, rows, cols, [&](int, int) {
            return Luv{pick(0, range), pick(-range, range), pick(-range, range)};
        });
        // Runs of 1..9 pixels of labels 0..4.
        Matrix<int> labels = MakeRunLabelMap(
            rows, cols, [&] { return pick(0, 4); }, [&] { return pick(1, 9); });
        ModelPtr m(CreateModel(1));
        m->SetImage(&features);
        m->SetInputs(&labels, 0, cols - 1, 0, rows - 1, nullptr, nullptr);
        m->EstimateMeans(1, 4);
        m->EstimateCovariances(1, 4);
        auto* g = Gaussian(m);
        // Every fourth trial edits the fitted parameters between the fit and the energy pass, so
        // the pass has to read the stored batch values and cannot rely on properties of a fresh
        // fit.
        if (trial % 4 == 3) {
            // Means off the pixels and a covariance the fit would not make.
            g->batch_means[1].data[0] += 0.3;
            // Entries 1 and 3 mirror each other across the diagonal, so setting both keeps the
            // matrix symmetric.
            g->batch_covariances[2].data[1] = g->batch_covariances[2].data[3] = -0.7;
        }
        std::vector<tessel::Gaussian3> expected(4);
        for (int i = 0; i < 4; ++i) {
            // Built after the edits above, so the expected terms and the pass under test start
            // from the same parameters.
            expected[i] = tessel::MakeGaussian3(*g, g->batch_means[i], g->batch_covariances[i]);
        }
        ASSERT_TRUE(m->ComputeEnergies(1, 4));
        double sums[4] = {};
        double splits[4] = {};
        int counts[4] = {};
        const auto& raster = features.color_raster;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // Turns label 1..4 into component 0..3; unlabelled pixels become -1 and are
                // skipped.
                const int i = labels.Data(r, c) - 1;
                if (i < 0) {
                    continue;
                }
                const tessel::Gaussian3& e = expected[i];
                const double d[3] = {raster.L.Data(r, c) - e.mean[0],
                                     raster.u.Data(r, c) - e.mean[1],
                                     raster.v.Data(r, c) - e.mean[2]};
                // The capped value feeds both sums, so a pixel with a form of 40 adds 15 to the
                // energy and 3 to the split sum.
                const double q = std::min(e.HalfQuadratic(d), tessel::kColorEnergyClamp);
                sums[i] += q;
                splits[i] += std::clamp(q, 1.0, 3.0);
                ++counts[i];
            }
        }
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            // The penalty is added last, after the component energy is complete. Adding it earlier
            // could round differently and break the exact comparison.
            const double data =
                tessel::GaussianComponentEnergy(sums[i], counts[i], expected[i].determinant) +
                (counts[i] <= tessel::kSmallRegionPixels ? tessel::kSmallRegionPenalty : 0.0);
            EXPECT_EQ(g->batch_pixel_counts[i], counts[i]);
            EXPECT_EQ(g->batch_data_energies[i], data);
            EXPECT_EQ(g->batch_split_weights[i], std::pow(splits[i], 0.6));
        }
    }
}

// The fields are set by hand, so the test needs no image and no fit.
TEST(mcmcModelColorGaussian, DescribeFormatsTheSummaryLine)
{
    ModelPtr m(CreateModel(1));
    auto* g = Gaussian(m);
    g->energy = 600;
    g->data_energy = 500;
    g->num_pixels = 100;
    g->mean.SetDimension(3, 1);
    g->mean.data[0] = 50;
    g->mean.data[1] = 10;
    g->mean.data[2] = -5;
    g->determinant = 123.4;
    char line[128];
    g->Describe(line, sizeof line);
    // The number in parentheses matches the data energy per pixel, 500 / 100. The mean's channels
    // and the determinant are shown with one decimal.
    EXPECT_STREQ(line, "600.00(5.00000) gaussian 50.0:10.0:-5.0--123.4");
    // A null buffer of size 0 has to be accepted without a write.
    g->Describe(nullptr, 0);
}

// Writes a clone, reads it into an unfitted model and writes that again; equal bytes show that
// nothing stored is lost or changed on the way.
TEST(mcmcModelColorGaussian, RecordRoundTripIsByteExact)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    ModelPtr clone(batch->CloneComponent(2));
    RecordFile file("gaussian_round_trip");
    const std::vector<std::uint8_t> bytes = file.Write(*clone);
    // The head takes 40 bytes plus 4 for each of the three histogram entries. The tail takes 200:
    // every matrix has two 4-byte sizes before its doubles, so the mean needs 32 bytes and the
    // covariance and inverse 80 each, and 8 more hold the determinant.
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(40 + 4 * 3 + 200));
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(clone->HeadBytes() + 200));
    ModelPtr back(CreateModel(1));
    ASSERT_TRUE(file.Read(bytes, *back));
    const auto* a = Gaussian(clone);
    const auto* b = Gaussian(back);
    EXPECT_EQ(tessel::test::Elements(a->mean), tessel::test::Elements(b->mean));
    EXPECT_EQ(tessel::test::Elements(a->covariance), tessel::test::Elements(b->covariance));
    EXPECT_EQ(tessel::test::Elements(a->inverse_covariance),
              tessel::test::Elements(b->inverse_covariance));
    EXPECT_EQ(a->determinant, b->determinant);
    EXPECT_EQ(a->energy, b->energy);
    EXPECT_EQ(a->data_energy, b->data_energy);
    EXPECT_EQ(a->num_pixels, b->num_pixels);
    EXPECT_EQ(a->split_weight, static_cast<double>(b->split_weight));
    EXPECT_EQ(file.Write(*back), bytes);

    // An unfitted model writes empty matrices with the sizes 0, 0.
    ModelPtr empty(CreateModel(1));
    const auto empty_bytes = file.Write(*empty);
    // With nothing fitted the histogram adds no bytes, and the three matrices shrink to their 8
    // bytes of sizes, giving 40 + 24 + 8 = 72.
    EXPECT_EQ(empty_bytes.size(), static_cast<std::size_t>(40 + 3 * 8 + 8));
    ModelPtr empty_back(CreateModel(1));
    ASSERT_TRUE(file.Read(empty_bytes, *empty_back));
    EXPECT_EQ(file.Write(*empty_back), empty_bytes);
}

// A read that fails must have no partial effect: the target has to write the same bytes after the
// attempt as before it.
TEST(mcmcModelColorGaussian, MalformedRecordsAreRejectedAndLeaveTheModel)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    ModelPtr source(batch->CloneComponent(1));
    RecordFile file("gaussian_malformed");
    const std::vector<std::uint8_t> good = file.Write(*source);
    // Offsets from here on: the mean's sizes at 0, the covariance's at 32 with its values from 40,
    // the inverse's sizes at 112 and the determinant at 192. The edits below depend on this layout
    // and have to move with it.
    const std::size_t tail = good.size() - 200;  // first byte after the head
    struct Fault {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> edit;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Fault faults[] = {
        {"truncated head", [](auto& b) { b.resize(20); }},
        {"truncated mean", [&](auto& b) { b.resize(tail + 12); }},
        {"truncated determinant", [](auto& b) { b.resize(b.size() - 1); }},
        {"mean of 4 rows", [&](auto& b) { tessel::test::PutI32(b, tail, 4); }},
        {"mean of 1 row", [&](auto& b) { tessel::test::PutI32(b, tail, 1); }},
        {"huge covariance",
         [&](auto& b) {
             // Each size is 2^30, so their product, 2^60, does not fit in 32 bits. The record has
             // to be refused without trusting such a product or allocating for it.
             tessel::test::PutI32(b, tail + 32, 1 << 30);
             tessel::test::PutI32(b, tail + 36, 1 << 30);
         }},
        {"covariance 3 x 1", [&](auto& b) { tessel::test::PutI32(b, tail + 36, 1); }},
        {"inverse 2 x 3", [&](auto& b) { tessel::test::PutI32(b, tail + 112, 2); }},
        {"huge histogram", [](auto& b) { tessel::test::PutI32(b, 4, 1 << 28); }},
        {"histogram of two columns", [](auto& b) { tessel::test::PutI32(b, 8, 2); }},
        {"covariance not a number", [&](auto& b) { tessel::test::PutF64(b, tail + 40, nan); }},
        {"determinant not a number", [&](auto& b) { tessel::test::PutF64(b, tail + 192, nan); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::vector<std::uint8_t> bytes = good;
        fault.edit(bytes);
        // The target is a different component from the source, so fields taken over from the bad
        // record would show up in the comparison.
        ModelPtr target(batch->CloneComponent(4));
        const std::vector<std::uint8_t> before = file.Write(*target);
        EXPECT_FALSE(file.Read(bytes, *target));
        EXPECT_EQ(file.Write(*target), before);
    }
}

// Repeats the draw outside the model with the same seed and histogram, which tells the test which
// cluster EstimateLabel should choose.
TEST(mcmcModelColorGaussian, EstimateLabelPullsTheMeanIntoTheDrawnCluster)
{
    Scene s;
    ModelPtr m(CreateModel(1));
    auto* g = Gaussian(m);
    m->SetImage(&s.features);
    for (unsigned seed : {2000u, 7u, 123456u}) {
        SCOPED_TRACE(seed);
        // The inputs and the mean are set again for each seed because EstimateLabel moves the
        // mean, and the next round must start from the fitted one.
        g->SetInputs(&s.labels, 0, Scene::kCols - 1, 0, Scene::kRows - 1, &s.space, nullptr);
        g->EstimateMeans(3, 1);
        Matrix<float> histogram;
        g->ClusterHistogram(histogram, 3);
        SeedRandom(seed);
        const int drawn = s.space.SampleCluster(histogram);
        // The next random number marks how far the generator has advanced. EstimateLabel must
        // leave it at the same point, so an additional draw inside it would be noticed.
        const int after = RandomInt();
        ASSERT_GE(drawn, 0);
        SeedRandom(seed);
        g->EstimateLabel(3);
        // One draw, the cluster space's.
        EXPECT_EQ(RandomInt(), after);
        EXPECT_EQ(s.space.NearestCluster(g->mean), drawn);
        // The mean is held twice, as a field and as the first batch entry, and both have to move
        // together.
        EXPECT_EQ(tessel::test::Elements(g->batch_means[0]), tessel::test::Elements(g->mean));
    }
}

// Both calls are expected to return false while still filling the output matrix.
TEST(mcmcModelColorGaussian, SynthesizeAndMeanAtGiveLuvColours)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    ModelPtr m(batch->CloneComponent(2));
    // Comes before the Synthesize calls and before the eigenvectors are read below.
    m->PrepareSampler();
    Matrix<double> out;
    EXPECT_FALSE(m->MeanAt(out, 0, 0));
    EXPECT_EQ(tessel::test::Elements(out), tessel::test::Elements(Gaussian(m)->mean));
    // Eigenvectors times eigenvalues give the covariance back.
    const auto* g = Gaussian(m);
    // Takes the dot product of columns i and k, which must be 1 on the diagonal and 0 elsewhere:
    // the eigenvectors have unit length and are at right angles.
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            double dot = 0;
            for (int j = 0; j < 3; ++j) {
                dot += g->eigenvectors.Data(j, i) * g->eigenvectors.Data(j, k);
            }
            EXPECT_NEAR(dot, i == k ? 1.0 : 0.0, 1e-9);
        }
    }
    double spread = 0;
    for (int n = 0; n < 200; ++n) {
        EXPECT_FALSE(m->Synthesize(out, n, n));
        for (int k = 0; k < 3; ++k) {
            spread = std::max(spread, std::fabs(out.data[k] - g->mean.data[k]));
        }
    }
    // Three deviations along each axis at most.
    double limit = 0;
    // Adds three standard deviations plus 1 for each channel. With variances of 4 that is 3 * (6 +
    // 1) = 21.
    for (int k = 0; k < 3; ++k) {
        limit += 3 * std::sqrt(g->covariance.Data(k, k)) + 1;
    }
    // At least one of the 200 draws must differ from the mean; a sampler that only returned the
    // mean would fail here.
    EXPECT_GT(spread, 0.0);
    // The factor of 3 makes this a loose upper bound, so it catches runaway samples but does not
    // verify the exact spread.
    EXPECT_LT(spread, 3 * limit);
}

}  // namespace

// CopyModel has to compute the inverse and determinant from the covariance instead of taking the
// source's fields, and must do so again when a copy is itself copied.
TEST(mcmcModelColorGaussian, CopiesDeriveTheInverseFromTheCovarianceWhateverTheSourceHeld)
{
    struct Case {
        const char* name;
        double covariance[9];
    };
    // The determinants are 29522, 0.06 and 0. The first needs no correction, while the other two
    // lie below the floor of 1.
    const Case cases[] = {
        {"well conditioned", {40, 3, -2, 3, 25, 1.5, -2, 1.5, 30}},
        {"below the determinant floor", {0.5, 0, 0, 0, 0.4, 0, 0, 0, 0.3}},
        {"singular", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ModelPtr source(CreateModel(1));
        auto* g = Gaussian(source);
        g->mean.SetDimension(3, 1);
        g->mean.Zero();
        g->covariance.SetDimension(3, 3);
        std::copy(c.covariance, c.covariance + 9, g->covariance.data);
        // What a fit or a file may leave: an inverse the copy must not take over.
        g->inverse_covariance.SetDimension(3, 3);
        g->inverse_covariance.SetIdentity();
        // Neither the identity inverse nor this determinant fits any of the three covariances, so
        // a copy that took them over would be caught.
        g->determinant = 7;
        const Matrix<double> expected = tessel::RegularCovariance(*g, g->covariance).Inverse();
        // Taken from the covariance as it stands, not from the regularised matrix that the
        // expected inverse comes from.
        const double expected_det = g->covariance.ClampedDeterminant();

        ModelPtr first(CreateModel(1));
        ModelPtr second(CreateModel(1));
        ASSERT_TRUE(CopyModel(first.get(), source.get())) << c.name;
        ASSERT_TRUE(CopyModel(second.get(), first.get())) << c.name;
        for (const ModelPtr* copy : {&first, &second}) {
            const mcmcModelColorGaussian* h = Gaussian(*copy);
            // The size is asserted first because the loop below reads nine entries directly.
            ASSERT_EQ(h->inverse_covariance.rows, 3) << c.name;
            for (int k = 0; k < 9; ++k) {
                EXPECT_EQ(
                    std::memcmp(&h->inverse_covariance.data[k], &expected.data[k], sizeof(double)),
                    0)
                    << c.name << " entry " << k;
            }
            EXPECT_EQ(h->determinant, expected_det) << c.name;
        }

        // A covariance changed after its copy was derived is derived afresh by the next copy.
        Gaussian(first)->covariance.data[0] += 5;
        // Only the covariance was edited, so the first copy still holds the inverse derived
        // earlier. The third copy must match the edited matrix, which rules out reusing that older
        // result.
        const Matrix<double> changed =
            tessel::RegularCovariance(*Gaussian(first), Gaussian(first)->covariance).Inverse();
        ModelPtr third(CreateModel(1));
        ASSERT_TRUE(CopyModel(third.get(), first.get())) << c.name;
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(std::memcmp(&Gaussian(third)->inverse_covariance.data[k], &changed.data[k],
                                  sizeof(double)),
                      0)
                << c.name << " changed entry " << k;
        }
        EXPECT_EQ(Gaussian(third)->determinant, Gaussian(first)->covariance.ClampedDeterminant())
            << c.name;
    }
}
