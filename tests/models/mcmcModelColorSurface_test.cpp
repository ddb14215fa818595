/*
 * Checks the shading-surface colour model of type 12, fitted to label regions of small synthetic
 * Luv images. Most tests go through FittedBatch, which runs the mean, covariance and energy passes
 * in that order over a Scene, then take single labels out with CloneComponent and compare
 * energies, surfaces, draws or record bytes. Other tests fill a model's public fields by hand, so
 * that an expected energy can be worked out on paper. Where two code paths must agree, values are
 * compared exactly, so even a change in the order of additions can fail a test. Two tests also
 * cover the gaussian or the grey surface model, which share the same passes.
 */
#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelColorSurface.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensitySurface.h"
#include "tests/models/ColorModelFixtures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tessel::test::Elements;
using tessel::test::FixedColorSpace;
using tessel::test::FlatPatch;
using tessel::test::Luv;
using tessel::test::MakeLabelMap;
using tessel::test::MakeRunLabelMap;
using tessel::test::ModelPtr;
using tessel::test::Noise;
using tessel::test::RecordFile;
using tessel::test::SetColors;

// Normalising constant of a three-channel gaussian, 3 * ln(sqrt(2 * pi)), about 2.757. The
// expected energies below add it once per pixel.
const double kLogNormal = 3 * std::log(std::sqrt(2 * std::numbers::pi));

// The cast is unchecked, so the pointer must hold a model made with type 12. Ownership stays with
// the ModelPtr.
mcmcModelColorSurface* Surface(const ModelPtr& m)
{
    return static_cast<mcmcModelColorSurface*>(m.get());
}

/// A 26 x 32 colour image shaded along rows and columns with noise; labels 1..5 in stripes
/// of unequal width and a few unlabelled pixels.
struct Scene {
    static constexpr int kRows = 26;
    static constexpr int kCols = 32;
    mcmcImageFeatures features;
    Matrix<int> labels;

    // The stripes are 6, 10, 1, 10 and 5 columns wide; label 3 is column 16 alone, which gives the
    // fit a region with no width to shade across. The jump of 40 in v falls on the border between
    // labels 2 and 3, so no region straddles it.
    Scene()
    {
        SetColors(features, kRows, kCols, [](int r, int c) {
            return Luv{30 + 2 * r + Noise(r, c, 1, 3), -20 + c + Noise(r, c, 2, 5),
                       (c > 15 ? 40 : 0) - r + Noise(r, c, 3, 4)};
        });
        labels = MakeLabelMap(kRows, kCols, [](int r, int c) {
            // Leaves scattered pixels at label 0, which no batch starting at 1 counts; (0, 0) is
            // one of them, since 0 % 37 is 0.
            if ((r * 11 + c * 5) % 37 == 0) {
                return 0;
            }
            return c < 6 ? 1 : (c < 16 ? 2 : (c < 17 ? 3 : (c < 27 ? 4 : 5)));
        });
    }
};

// Fits labels a to a + b - 1 in one batch, so entry i of the batch arrays belongs to label a + i.
// The model is given addresses inside the Scene, and each caller declares the Scene first so that
// it outlives the model.
ModelPtr FittedBatch(Scene& s, int a, int b)
{
    ModelPtr m(CreateModel(12));
    m->SetImage(&s.features);
    auto* g = Surface(m);
    g->SetInputs(&s.labels, 0, Scene::kCols - 1, 0, Scene::kRows - 1, nullptr, nullptr);
    // The order matters: the covariances are spreads about what the first pass estimated, and the
    // energies need both.
    g->EstimateMeans(a, b);
    g->EstimateCovariances(a, b);
    g->ComputeEnergies(a, b);
    return m;
}

// A region without any spread has a zero covariance, which cannot be inverted or have its
// logarithm taken. The fit must therefore put a floor under it, while the surfaces still return
// the exact colour.
TEST(mcmcModelColorSurface, RegionOfOneColourIsReproducedByItsSurfaces)
{
    // The sizes sit on both sides of the small-region limit: 5 and 11 pixels take the penalty, 12
    // and 40 do not. With 32 columns, 40 pixels also run on into a second row.
    for (int n : {5, 11, 12, 40}) {
        SCOPED_TRACE(n);
        Scene s;
        SetColors(s.features, Scene::kRows, Scene::kCols, [n](int r, int c) {
            return r * Scene::kCols + c < n ? Luv{62, -14, 23} : Luv{20 + r, c, r - c};
        });
        s.labels = MakeLabelMap(Scene::kRows, Scene::kCols,
                                [n](int r, int c) { return r * Scene::kCols + c < n ? 1 : 2; });
        ModelPtr m = FittedBatch(s, 1, 1);
        const auto* g = Surface(m);
        for (int k = 0; k < 3; ++k) {
            // The expected diagonal is the cube root of 10, so the floored covariance has
            // determinant 10.
            EXPECT_NEAR(g->covariance.Data(k, k), 2.154434690031884, 1e-12);
        }
        // With no residual, each pixel costs the constant plus half the log determinant, and
        // regions of up to 11 pixels pay 500 more. For n = 12 that is 33.08 + 13.82 = 46.90; for n
        // = 5 it is 13.78 + 5.76 + 500 = 519.54.
        const double expected = n * kLogNormal + 0.5 * n * std::log(10.0) + (n <= 11 ? 500 : 0);
        EXPECT_NEAR(g->data_energy, expected, 1e-6);
        // The total energy adds two terms that grow with region size to the data energy: one
        // scaled by g_scale, one linear.
        EXPECT_NEAR(g->energy, expected + g_scale * std::pow(n, 0.9) + 0.25 * n, 1e-6);
        EXPECT_NEAR(g->split_weight, std::pow(n, 0.6), 1e-12);
        EXPECT_EQ(g->num_pixels, n);
        Matrix<double> out;
        // Pixel (0, 1) lies inside the region for every n tried.
        EXPECT_FALSE(m->MeanAt(out, 0, 1));
        EXPECT_NEAR(out.data[0], 62, 1e-9);
        EXPECT_NEAR(out.data[1], -14, 1e-9);
        EXPECT_NEAR(out.data[2], 23, 1e-9);
    }
}

// One labelled pixel differs from flat surfaces by (3, -3, 0). The covariance ties the first two
// channels negatively, so dropping the signs changes the quadratic form and tells the two scoring
// paths apart.
TEST(mcmcModelColorSurface, EnergyPassTakesAbsoluteDifferencesAndPixelEnergySignedOnes)
{
    constexpr int kRows = 8;
    constexpr int kCols = 8;
    mcmcImageFeatures f;
    SetColors(f, kRows, kCols, [](int, int) { return Luv{103, -3, 0}; });
    // The comparison converts to 1 at (0, 0) and 0 elsewhere, so the region is exactly one pixel.
    Matrix<int> labels = MakeLabelMap(kRows, kCols, [](int r, int c) { return r == 0 && c == 0; });
    ModelPtr m(CreateModel(12));
    auto* g = Surface(m);
    m->SetImage(&f);
    g->surfaces[0] = FlatPatch(kRows, kCols, 100);
    g->surfaces[1] = FlatPatch(kRows, kCols, 0);
    g->surfaces[2] = FlatPatch(kRows, kCols, 0);
    // The determinant is (20 * 20 - 10 * 10) * 10 = 3000. The upper block of the inverse is {20,
    // 10, 10, 20} / 300.
    const double c[9] = {20, -10, 0, -10, 20, 0, 0, 0, 10};
    g->covariance.SetDimension(3, 3);
    for (int k = 0; k < 9; ++k) {
        g->covariance.data[k] = c[k];
    }
    g->SetInputs(&labels, 0, kCols - 1, 0, kRows - 1, nullptr, nullptr);
    ASSERT_TRUE(g->ComputeEnergies(1, 1));
    // Absolute differences (3, 3, 0) give 9 * 60 / 300 = 1.8, halved to 0.9. The 500 is the
    // small-region penalty, and this pass takes half the log determinant.
    EXPECT_NEAR(g->data_energy, 500 + 0.9 + kLogNormal + 0.5 * std::log(3000.0), 1e-9);
    EXPECT_NEAR(g->split_weight, 1.0, 1e-12);
    ModelPtr copy(CreateModel(12));
    // PixelEnergy scores with the stored inverse, so it has to be in place before the copy is
    // made.
    g->inverse_covariance = g->covariance.Inverse();
    ASSERT_TRUE(CopyModel(copy.get(), m.get()));
    EXPECT_NEAR(Surface(copy)->determinant, 3000, 1e-9);
    // Signed differences (3, -3, 0) give 9 * 20 / 300 = 0.6, halved to 0.3. Unlike the pass above,
    // this path adds the whole log determinant.
    EXPECT_NEAR(copy->PixelEnergy(0, 0, nullptr), 0.3 + std::log(3000.0) + kLogNormal, 1e-9);
}

// A determinant below 50 is scored as if the covariance had been scaled up until its determinant
// were 50. This changes both the log term and the quadratic form; from 50 upwards nothing is
// adjusted.
TEST(mcmcModelColorSurface, PixelEnergyScoresSmallDeterminantsAtFifty)
{
    struct Case {
        double determinant;
        double inverse_divisor;
        double log_d;
    };
    // For determinant 10 the divisor is the cube root of 50 / 10, about 1.710, and the log is ln
    // 50. The case at exactly 50 pins the boundary, where both rules agree.
    const Case cases[] = {{10, 1.7099759466766968, 3.912023005428146},
                          {50, 1.0, std::log(50.0)},
                          {400, 1.0, std::log(400.0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.determinant);
        constexpr int kRows = 4;
        mcmcImageFeatures f;
        SetColors(f, kRows, kRows, [](int, int) { return Luv{4, 2, -2}; });
        mcmcModelColorSurface m;
        m.SetImage(&f);
        for (mcmcSurfacePatch& p : m.surfaces) {
            p = FlatPatch(kRows, kRows, 0);
        }
        // A multiple of the identity with this diagonal has the wanted determinant. The
        // determinant field is set by hand below because no pass runs here to fill it.
        const double diagonal = std::cbrt(c.determinant);
        m.covariance.SetDimension(3, 3);
        m.covariance.SetIdentity();
        m.covariance = m.covariance * diagonal;
        m.inverse_covariance = m.covariance.Inverse();
        m.determinant = c.determinant;
        // 24 is 4² + 2² + (-2)², the squared distance from the zero surfaces. For determinant 10,
        // q is 24 / 2.154 / 1.710 / 2, about 3.257, the same as dividing by the cube root of 50.
        const double q = 24 / diagonal / c.inverse_divisor / 2;
        EXPECT_NEAR(m.PixelEnergy(0, 0, nullptr), q + c.log_d + kLogNormal, 1e-9);
    }
}

// Fitting five labels together must give the same bits as fitting each alone, so the labels of a
// batch may not influence one another. Equality is exact, and regrouping the sums in only one of
// the two routes can break it.
TEST(mcmcModelColorSurface, BatchOfLabelsEqualsSingleFitsValueForValue)
{
    Scene s;
    constexpr int kLabels = 5;
    ModelPtr batch = FittedBatch(s, 1, kLabels);
    for (int i = 0; i < kLabels; ++i) {
        SCOPED_TRACE(testing::Message() << "label " << i + 1);
        // CloneComponent counts from 0 while labels count from 1, hence i + 1. The single fit
        // needs no clone, because its result is read straight from the model's own fields.
        ModelPtr single = FittedBatch(s, i + 1, 1);
        ModelPtr clone(batch->CloneComponent(i));
        const auto* a = Surface(clone);
        const auto* b = Surface(single);
        EXPECT_EQ(a->energy, b->energy);
        EXPECT_EQ(a->data_energy, b->data_energy);
        EXPECT_EQ(a->split_weight, b->split_weight);
        EXPECT_EQ(a->num_pixels, b->num_pixels);
        EXPECT_EQ(Elements(a->mean), Elements(b->mean));
        EXPECT_EQ(Elements(a->covariance), Elements(b->covariance));
        EXPECT_EQ(Elements(a->inverse_covariance), Elements(b->inverse_covariance));
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(Elements(a->surfaces[c].control), Elements(b->surfaces[c].control));
        }
        // The fit holds the determinant at 10 or more; the small slack allows for rounding when
        // the covariance is scaled to that floor.
        EXPECT_GE(a->determinant, 10.0 - 1e-9);
        // A clone describes one component and must not carry the batch arrays along.
        EXPECT_TRUE(a->batch_covariances.empty());
    }
}

// A clone must hold all that the energy pass needs from the fit. Scoring its label again has to
// give the batch's stored numbers exactly, including for label 3 with its single column.
TEST(mcmcModelColorSurface, CloneRescoresItsLabelWithItsOwnSurfaces)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 5);
    for (int i : {0, 2, 4}) {
        ModelPtr clone(batch->CloneComponent(i));
        // The label map and window are supplied before scoring the clone; the image is not set
        // again, so the clone has to bring that with it.
        clone->SetLabelMap(&s.labels);
        clone->SetWindow(0, Scene::kCols - 1, 0, Scene::kRows - 1);
        ASSERT_TRUE(clone->ComputeEnergies(i + 1, 1));
        EXPECT_EQ(clone->energy, batch->batch_energies[i]);
        EXPECT_EQ(clone->data_energy, batch->batch_data_energies[i]);
        EXPECT_EQ(clone->split_weight, batch->batch_split_weights[i]);
        EXPECT_EQ(clone->num_pixels, batch->batch_pixel_counts[i]);
    }
}

// Labels 30 and 31 do not occur in the scene. An empty component must score exactly the 500
// penalty, with no size terms and no NaN from dividing by a zero count, and its mean must read as
// 0.
TEST(mcmcModelColorSurface, ComponentWithoutPixelsScoresThePenaltyAlone)
{
    Scene s;
    ModelPtr m = FittedBatch(s, 30, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(m->batch_energies[i], 500.0);
        EXPECT_EQ(m->batch_data_energies[i], 500.0);
        EXPECT_EQ(m->batch_split_weights[i], 0.0);
    }
    Matrix<double> out;
    m->MeanAt(out, 3, 3);
    EXPECT_EQ(out.data[0], 0.0);
}

// Tells a fitted surface from a flat region mean: the predicted colour has to move with the row.
TEST(mcmcModelColorSurface, MeanAtFollowsTheShadingAndSynthesizeGivesLuv)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 5);
    ModelPtr m(batch->CloneComponent(1));  // columns 6..15
    Matrix<double> top;
    Matrix<double> bottom;
    EXPECT_FALSE(m->MeanAt(top, 1, 10));
    EXPECT_FALSE(m->MeanAt(bottom, 24, 10));
    // L rises by 2 a row, v falls by 1.
    EXPECT_NEAR(bottom.data[0] - top.data[0], 46, 4);
    EXPECT_NEAR(bottom.data[2] - top.data[2], -23, 4);
    const auto* g = Surface(m);
    // Near the top edge the surface lies far from the region's average, which a flat model could
    // not show.
    EXPECT_GT(std::fabs(top.data[0] - g->mean.data[0]), 10.0);
    // The sampler has to be prepared from the fitted covariance before anything is drawn.
    m->PrepareSampler();
    Matrix<double> out;
    for (int n = 0; n < 50; ++n) {
        EXPECT_FALSE(m->Synthesize(out, 24, 10));
        for (int k = 0; k < 3; ++k) {
            // Draws are compared with the surface at the same pixel, not with the region mean. The
            // bound adds up the deviations of all three channels, so it is looser than three
            // deviations of any one channel.
            EXPECT_LT(std::fabs(out.data[k] - bottom.data[k]),
                      3 * (std::sqrt(g->covariance.Data(0, 0)) +
                           std::sqrt(g->covariance.Data(1, 1)) +
                           std::sqrt(g->covariance.Data(2, 2))) +
                          3);
        }
    }
}

TEST(mcmcModelColorSurface, RunsDrawWhatPixelByPixelSynthesisDraws)
{
    // Seeded cases: five fitted models whose surfaces take patch widths from a list of more
    // widths than a thread keeps bases for (0, 1, a plane one pixel wide, widths the runs
    // pass beyond), three widths or one within a model, unfitted channels now and then;
    // runs of the models in turn, on rows and columns inside and outside the patches. Each
    // run gives the values and the generator state of its pixels drawn one by one.
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 5);
    std::vector<ModelPtr> models;
    for (int i = 0; i < 5; ++i) {
        models.emplace_back(batch->CloneComponent(i));
    }
    const int widths[] = {0, 1, 2, 7, 16, 31, 32, 45};
    std::uint32_t state = 12345;
    const auto next = [&state](int n) {
        // A small generator of its own picks the cases, leaving the model's random stream alone.
        // Unsigned arithmetic wraps, so the sequence is the same on every run.
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(n));
    };
    Matrix<double> work;
    Matrix<double> out;
    int by_component = 0;
    for (int round = 0; round < 40; ++round) {
        for (ModelPtr& m : models) {
            auto* g = Surface(m);
            const bool one_width = next(2) == 0;
            const int shared = widths[next(8)];
            for (mcmcSurfacePatch& patch : g->surfaces) {
                patch.patch_cols = one_width ? shared : widths[next(8)];
                patch.patch_rows = 1 + next(30);
                // Zero points marks a channel as unfitted, which happens about one time in six.
                patch.num_points = next(6) == 0 ? 0 : 1 + next(50);
                for (int k = 0; k < 16; ++k) {
                    // Gives control values from -100 to 100 in steps of 0.1.
                    patch.control.data[k] = next(2001) / 10.0 - 100.0;
                }
            }
            // The patches have just been overwritten, so each model's sampler is prepared again
            // before the runs of this round.
            m->PrepareSampler();
        }
        for (int run = 0; run < 12; ++run) {
            ModelPtr& m = models[static_cast<std::size_t>(next(5))];
            const int row = next(40);
            const int first = next(48);
            // The end column is exclusive and a run holds 1 to 20 pixels. Columns may go past the
            // image's 32 and rows past its 26, so the surfaces are also evaluated outside the
            // image.
            const int last = first + 1 + next(20);
            SCOPED_TRACE(testing::Message() << "round " << round << ", run " << run << ": row "
                                            << row << ", columns " << first << ".." << last);
            // The seed is different for every run, from 1000 up to 1479, and is set again before
            // each way of drawing so that all start from the same state.
            const unsigned seed = 1000u + static_cast<unsigned>(round * 12 + run);
            SeedRandom(seed);
            std::vector<double> expected;
            for (int c = first; c < last; ++c) {
                EXPECT_FALSE(m->Synthesize(out, row, c));
                expected.insert(expected.end(), out.data, out.data + 3);
            }
            // The next number out of the generator stands for its state: if a run took one draw
            // more or fewer, this number would almost surely differ.
            const int expected_next = RandomInt();
            SeedRandom(seed);
            std::vector<double> got(expected.size());
            // SynthesizeRun fills a plain bool array, which std::vector<bool> cannot provide
            // because it packs its elements into bits.
            std::unique_ptr<bool[]> final_values(new bool[static_cast<std::size_t>(last - first)]);
            m->SynthesizeRun(row, first, last, work, got.data(), final_values.get());
            EXPECT_EQ(RandomInt(), expected_next);
            for (std::size_t i = 0; i < got.size(); ++i) {
                // Comparing the bit patterns also tells 0.0 from -0.0, which == would treat as
                // equal.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]),
                          std::bit_cast<std::uint64_t>(expected[i]))
                    << i;
            }
            for (int j = 0; j < last - first; ++j) {
                // The flags must match the false that Synthesize returned for each of these
                // pixels.
                EXPECT_FALSE(final_values[static_cast<std::size_t>(j)]);
            }
            // The run by component, where the model draws it so, holds the same bits.
            std::vector<double> planes(got.size(), -7.0);
            const std::size_t n = static_cast<std::size_t>(last - first);
            // This layout is planar, n values per component one after another, while the expected
            // values are interleaved; pixel j of component k is therefore compared with entry 3 *
            // j + k.
            double* const luv[3] = {planes.data(), planes.data() + n, planes.data() + 2 * n};
            SeedRandom(seed);
            if (!m->SynthesizeLuvRun(row, first, last, luv)) {
                EXPECT_EQ(planes, std::vector<double>(planes.size(), -7.0));
                continue;
            }
            ++by_component;
            EXPECT_EQ(RandomInt(), expected_next);
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t k = 0; k < 3; ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(luv[k][j]),
                              std::bit_cast<std::uint64_t>(expected[3 * j + k]))
                        << "pixel " << j << ", component " << k;
                }
            }
        }
    }
    // Without this the comparison by component could pass by never having run.
    EXPECT_GT(by_component, 0);
}

// The record holds the scores and the mean but neither covariance nor surfaces. Reading one must
// therefore clear those parts of the target, and a failed read must leave the target as it was.
TEST(mcmcModelColorSurface, RecordRoundTripIsByteExactAndKeepsTheMeanOnly)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 5);
    ModelPtr clone(batch->CloneComponent(3));
    RecordFile file("colour_surface");
    const std::vector<std::uint8_t> bytes = file.Write(*clone);
    // The mean takes 32 bytes after the first 40: two 4-byte dimensions at offsets 40 and 44, then
    // three doubles from offset 48.
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(40 + 32));
    ModelPtr back(CreateModel(12));
    ASSERT_TRUE(file.Read(bytes, *back));
    EXPECT_EQ(Elements(Surface(back)->mean), Elements(Surface(clone)->mean));
    EXPECT_EQ(back->energy, clone->energy);
    EXPECT_EQ(back->data_energy, clone->data_energy);
    EXPECT_EQ(file.Write(*back), bytes);
    // Read over a fitted model: no covariance or surfaces are left, yet it scores finitely.
    ASSERT_TRUE(file.Read(bytes, *clone));
    EXPECT_EQ(Surface(clone)->covariance.rows, 0);
    EXPECT_EQ(Surface(clone)->surfaces[0].num_points, 0);
    EXPECT_TRUE(std::isfinite(clone->PixelEnergy(2, 2, nullptr)));
    clone->SetLabelMap(&s.labels);
    clone->SetWindow(0, Scene::kCols - 1, 0, Scene::kRows - 1);
    // Component 3 of a batch that starts at label 1 is label 4.
    clone->ComputeEnergies(4, 1);
    EXPECT_TRUE(std::isfinite(clone->energy));

    struct Fault {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> edit;
    };
    const Fault faults[] = {
        {"truncated mean", [](auto& b) { b.resize(b.size() - 5); }},
        {"mean of 2 rows", [](auto& b) { tessel::test::PutI32(b, 40, 2); }},
        {"mean of huge size",
         [](auto& b) {
             // 2^30 by 2^30 is 2^60 elements, a product that would wrap to 0 in 32 bits, so the
             // reader has to reject the dimensions without trusting such a product.
             tessel::test::PutI32(b, 40, 1 << 30);
             tessel::test::PutI32(b, 44, 1 << 30);
         }},
        {"huge histogram",
         [](auto& b) {
             tessel::test::PutI32(b, 4, 100000);
             tessel::test::PutI32(b, 8, 1);
         }},
        {"mean not a number",
         [](auto& b) { tessel::test::PutF64(b, 48, std::numeric_limits<double>::infinity()); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::vector<std::uint8_t> bad = bytes;
        fault.edit(bad);
        ModelPtr target(batch->CloneComponent(1));
        const auto before = file.Write(*target);
        EXPECT_FALSE(file.Read(bad, *target));
        EXPECT_EQ(file.Write(*target), before);
        // The records compared above do not contain the surfaces, so they are checked separately
        // to show that the failed read did not clear them.
        EXPECT_EQ(Surface(target)->surfaces[0].num_points > 0, true);
    }
}

TEST(mcmcModelColorSurface, DescribeFormatsTheSummaryLine)
{
    mcmcModelColorSurface m;
    m.energy = 1234.5;
    m.data_energy = 250;
    m.num_pixels = 1000;
    m.mean.SetDimension(3, 1);
    m.mean.data[0] = 61.25;
    m.mean.data[1] = -3;
    m.mean.data[2] = 12.5;
    m.determinant = 77.7;
    char line[128];
    m.Describe(line, sizeof line);
    // The bracketed number is data energy per pixel, 250 / 1000. 61.25 is exact in binary, so the
    // tie rounds to the even digit and prints 61.2. The determinant is positive, so both dashes
    // before it belong to the format.
    EXPECT_STREQ(line, "1234.50(0.25000) surface 61.2:-3.0:12.5--77.7");
    EXPECT_EQ(m.ClusterProbability(), 1.0);
}

// Pins how many random numbers each step consumes. One extra or missing draw would shift every
// later draw in a seeded run, even if each single result still looked right.
TEST(ColourAndSurfaceModels, DrawExactlyTheNumbersTheirSamplersAndProposalsTake)
{
    Scene s;
    mcmcImageFeatures grey;
    tessel::test::SetGrey(grey, Scene::kRows, Scene::kCols,
                          [](int r, int c) { return 50.0 + r + Noise(r, c, 9, 5); });
    FixedColorSpace space;
    space.Setup(&s.features, {{30, -20, 0}, {60, 0, 30}, {45, 10, -10}});
    struct Case {
        int type;
        int construction;  // each sampler takes two draws when built
        int synthesis;     // one per axis
    };
    // Types 1 and 12 have three colour channels, so 3 samplers * 2 draws = 6 at construction and 3
    // per synthesised pixel. Type 11 has one grey channel, giving 2 and 1.
    for (const Case& c : {Case{1, 6, 3}, Case{11, 2, 1}, Case{12, 6, 3}}) {
        SCOPED_TRACE(c.type);
        ModelPtr m;
        EXPECT_EQ(tessel::test::DrawsTaken(2000, [&] { m.reset(CreateModel(c.type)); }),
                  c.construction);
        m->SetImage(c.type == 11 ? &grey : &s.features);
        // The three model types share this base, so the same passes can be called on each of them.
        auto* r = static_cast<mcmcRegionModel*>(m.get());
        // The passes draw nothing; only the gaussian's proposal draws, once, from its space.
        EXPECT_EQ(tessel::test::DrawsTaken(7,
                                           [&] {
                                               r->SetInputs(&s.labels, 0, Scene::kCols - 1, 0,
                                                            Scene::kRows - 1,
                                                            c.type == 1 ? &space : nullptr,
                                                            nullptr);
                                               r->EstimateMeans(1, 5);
                                               r->EstimateCovariances(1, 5);
                                               r->ComputeEnergies(1, 5);
                                           }),
                  0);
        EXPECT_EQ(tessel::test::DrawsTaken(8,
                                           [&] {
                                               r->EstimateMeans(2, 1);
                                               r->EstimateLabel(2);
                                           }),
                  c.type == 1 ? 1 : 0);
        ModelPtr clone;
        // A clone builds its own samplers, so it costs as many draws as creating a model does.
        EXPECT_EQ(tessel::test::DrawsTaken(9, [&] { clone.reset(r->CloneComponent(0)); }),
                  c.construction);
        clone->PrepareSampler();
        Matrix<double> out;
        EXPECT_EQ(tessel::test::DrawsTaken(10, [&] { clone->Synthesize(out, 3, 3); }), c.synthesis);
    }
}

}  // namespace

TEST(mcmcModelColorSurface, BatchPassesKeepTheirValues)
{
    // The energy, data energy, split weight and three covariance entries of each label as the
    // batch passes give them, bit for bit.
    const double expected[4][6] = {
        {0x1.520bf65821921p+11, 0x1.08366e5901f04p+10, 0x1.a6144fcc844e1p+4, 0x1.0d6824805631bp+2,
         0x1.2608c38d21772p+3, 0x1.3f48ed6da2a23p-1},
        {0x1.176b550f375d8p+12, 0x1.d161c9703ed35p+10, 0x1.356dfe6ef86e4p+5, 0x1.225fd77c135eap+2,
         0x1.46daaf7a4dd58p+3, -0x1.25d05b94d00cep+0},
        {0x1.53983a4969818p+9, 0x1.63d9220e7b11fp+8, 0x1.9d4cb6706c899p+3, 0x1.b921162720ff4p+5,
         0x1.1eca6ab28239dp+3, -0x1.47730e819ec27p+1},
        {0x1.1440522c62b25p+12, 0x1.c4b5bde4ec26ap+10, 0x1.2b2961ea6e448p+5, 0x1.1efad27a08897p+2,
         0x1.5deb4903a8116p+3, -0x1.70033e12f9f13p-3},
    };
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "label " << i + 1);
        ModelPtr clone(batch->CloneComponent(i));
        const auto* m = static_cast<mcmcModelColorSurface*>(clone.get());
        EXPECT_EQ(m->energy, expected[i][0]);
        EXPECT_EQ(m->data_energy, expected[i][1]);
        EXPECT_EQ(m->split_weight, expected[i][2]);
        EXPECT_EQ(m->covariance.data[0], expected[i][3]);
        EXPECT_EQ(m->covariance.data[4], expected[i][4]);
        // Entry 5 is the covariance between the second and third channels; entries 0 and 4 are the
        // variances of the first two.
        EXPECT_EQ(m->covariance.data[5], expected[i][5]);
    }
}

// The determinant field can go stale when a covariance is edited in place, so copying has to
// derive it again from the covariance and not carry the field over.
TEST(mcmcModelColorSurface, CopiesTakeTheDeterminantOfTheCovarianceTheyHold)
{
    // Copies of copies, and sources whose covariance changed in place since they were copies:
    // the determinant is always the one the copied covariance has.
    struct Case {
        const char* name;
        std::vector<double> covariance;  // empty: none; 4 entries: 2 x 2
        bool change_source_after_copy;
    };
    const Case cases[] = {
        {"3 x 3", {9, 1, 0, 1, 4, 0.5, 0, 0.5, 2}, false},
        {"3 x 3 changed in place", {9, 1, 0, 1, 4, 0.5, 0, 0.5, 2}, true},
        {"near singular", {1e-3, 0, 0, 0, 2e-3, 0, 0, 0, 4e-3}, true},
        {"2 x 2", {3, 1, 1, 5}, true},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        mcmcModelColorSurface source;
        const int n = c.covariance.size() == 4 ? 2 : (c.covariance.empty() ? 0 : 3);
        if (n > 0) {
            source.covariance.SetDimension(n, n);
            std::copy(c.covariance.begin(), c.covariance.end(), source.covariance.data);
        }
        // A covariance like these cannot have determinant -7, so finding it in a copy shows the
        // field was carried over. With no covariance there is nothing to derive, and -7 is
        // expected to pass through all the copies.
        source.determinant = -7;
        mcmcModelColorSurface first;
        first = source;
        if (c.change_source_after_copy && n > 0) {
            // The first copy keeps the old covariance's determinant; a copy of it after its
            // covariance moved must not.
            for (int i = 0; i < n; ++i) {
                // Tripling the diagonal makes the stored determinant wrong. For the 2 x 2 case the
                // plain determinant goes from 3 * 5 - 1 = 14 to 9 * 15 - 1 = 134.
                first.covariance.Data(i, i) *= 3;
            }
        }
        mcmcModelColorSurface second;
        second = first;
        mcmcModelColorSurface third;
        // AssignAsCreated is a second way to copy and has to follow the same rule as assignment.
        third.AssignAsCreated(second);
        const double expected = n > 0 ? first.covariance.ClampedDeterminant() : -7;
        EXPECT_EQ(second.determinant, expected) << c.name;
        EXPECT_EQ(third.determinant, expected) << c.name;
        EXPECT_EQ(Elements(third.covariance), Elements(first.covariance)) << c.name;
    }
}

// Over a window that covers the map the surface models take their means from the batch fit's
// own sums; they must stay the plain pass's: the window's unmasked pixels of a positive label
// in the batch, summed in raster order, whatever labels the map holds and wherever the batch
// starts.
TEST(ColourAndSurfaceModels, SurfaceMeansAreThePlainRasterOrderSumsOfTheBatchsPixels)
{
    // The seed is fixed, but std::uniform_int_distribution may map it differently in each standard
    // library. That does no harm, because the expected sums are computed from whatever image
    // results.
    std::mt19937 gen(31);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    for (int trial = 0; trial < 120; ++trial) {
        const int type = trial % 2 == 0 ? 11 : 12;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " type " << type);
        const int rows = pick(1, 10);
        const int cols = pick(1, 25);
        mcmcImageFeatures features;
        SetColors(features, rows, cols, [&](int, int) {
            return Luv{pick(0, 100), pick(-90, 90), pick(-90, 90)};
        });
        // The same features hold colour and grey planes, so either model type can read them. The
        // grey values carry thousandths, so a different order of addition can show in the last
        // bits of a sum.
        tessel::test::SetGrey(features, rows, cols,
                              [&](int, int) { return pick(0, 255) + pick(0, 999) / 1000.0; });
        Matrix<int> labels = MakeRunLabelMap(
            rows, cols, [&] { return pick(-2, 4); }, [&] { return pick(1, 7); });
        Matrix<int> mask = MakeLabelMap(rows, cols, [&](int, int) { return pick(0, 7) == 0; });
        Matrix<int>* m = trial % 3 == 0 ? &mask : nullptr;
        // Trials 0 and 1 of every four use a window that covers the map, possibly overhanging it
        // by a column or two; trials 2 and 3 use a window inside it. As the type alternates with
        // each trial, both types meet both kinds.
        const bool whole = trial % 4 < 2;
        const int c0 = whole ? -pick(0, 2) : pick(0, cols - 1);
        const int c1 = whole ? cols - 1 + pick(0, 2) : pick(c0, cols - 1);
        const int r0 = whole ? -pick(0, 1) : pick(0, rows - 1);
        const int r1 = whole ? rows - 1 + pick(0, 1) : pick(r0, rows - 1);
        // The batch may start at or below 0. With a = -2 and b = 5 it spans -2 to 2, and only
        // labels 1 and 2 may collect pixels, although the map does contain 0 and negative labels.
        const int a = pick(-2, 3);
        const int b = pick(1, 5);
        ModelPtr model(CreateModel(type));
        model->SetImage(&features);
        model->SetInputs(&labels, c0, c1, r0, r1, nullptr, m);
        model->EstimateMeans(a, b);

        for (int i = 0; i < b; ++i) {
            SCOPED_TRACE(testing::Message() << "label " << a + i);
            int n = 0;
            double sums[3] = {0, 0, 0};
            // The reference loop clips the overhanging window to the map and visits the pixels row
            // by row, the order in which the model's sums must be added.
            for (int r = std::max(r0, 0); r <= std::min(r1, rows - 1); ++r) {
                for (int c = std::max(c0, 0); c <= std::min(c1, cols - 1); ++c) {
                    const int v = labels.Data(r, c);
                    if (v <= 0 || v != a + i || (m != nullptr && mask.Data(r, c) != 0)) {
                        continue;
                    }
                    ++n;
                    if (type == 11) {
                        sums[0] += features.intensity.Data(r, c);
                    } else {
                        sums[0] += features.L_plane.Data(r, c);
                        sums[1] += features.u_plane.Data(r, c);
                        sums[2] += features.v_plane.Data(r, c);
                    }
                }
            }
            // Stops the test at a wrong pixel count, since the means below would then differ for
            // that reason alone.
            ASSERT_EQ(model->batch_pixel_counts[static_cast<std::size_t>(i)], n);
            if (type == 11) {
                const double expected = n > 0 ? sums[0] / n : 0.0;
                EXPECT_EQ(static_cast<mcmcModelIntensitySurface*>(model.get())->batch_means[i],
                          expected);
            } else {
                const ColumnVector<double>& mean =
                    Surface(model)->batch_means[static_cast<std::size_t>(i)];
                for (int k = 0; k < 3; ++k) {
                    // Exact equality, with a mean of 0 for a label that has no pixels in the
                    // window.
                    EXPECT_EQ(mean.data[k], n > 0 ? sums[k] / n : 0.0) << "channel " << k;
                }
            }
        }
    }
}
