/*
 * Checks the model that describes a region's grey values by a smooth surface plus Gaussian
 * residuals. EstimateMeans gives each label of the batch a surface, EstimateCovariances turns the
 * residuals about it into a variance and a table of binned energies, and ComputeEnergies scores
 * the pixels with both, so the passes must run in that order. CloneComponent takes one label out
 * of a batch as a model that can score, adjust and synthesize by itself. Many checks ask for exact
 * equality, because batch and single fits must agree to the last bit.
 */
#include "models/ColorModelSupport.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelIntensitySurface.h"
#include "tests/models/ColorModelFixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <vector>

namespace {

using tessel::test::Elements;
using tessel::test::FlatPatch;
using tessel::test::MakeLabelMap;
using tessel::test::ModelPtr;
using tessel::test::Noise;
using tessel::test::RecordFile;
using tessel::test::SetGrey;

// Only for models created as type 11, since the cast is not checked. Ownership stays with the
// ModelPtr.
mcmcModelIntensitySurface* Surface(const ModelPtr& m)
{
    return static_cast<mcmcModelIntensitySurface*>(m.get());
}

/// A 30 x 36 shaded grey image with noise, labels 1..6 in stripes of unequal width and a few
/// unlabelled pixels.
struct Scene {
    static constexpr int kRows = 30;
    static constexpr int kCols = 36;
    mcmcImageFeatures features;
    Matrix<int> labels;

    Scene()
    {
        // The shading rises by 2.5 a row and bends with the column; the jump of 50 after column 20
        // falls on the border between stripes 4 and 5, so no stripe has to follow it.
        SetGrey(features, kRows, kCols, [](int r, int c) {
            return 60.0 + 2.5 * r + 0.04 * c * c + Noise(r, c, 5, 7) + (c > 20 ? 50 : 0);
        });
        labels = MakeLabelMap(kRows, kCols, [](int r, int c) {
            if ((r * 5 + c * 3) % 29 == 0) {
                return 0;
            }
            // The stripes are 4, 8, 1, 8, 9 and 6 columns wide. The single column of label 3 tests
            // a surface fitted to a region with hardly any extent across.
            return c < 4 ? 1 : (c < 12 ? 2 : (c < 13 ? 3 : (c < 21 ? 4 : (c < 30 ? 5 : 6))));
        });
    }
};

// Fits b consecutive labels from a on. The model keeps pointers into the scene, so the scene must
// outlive it.
ModelPtr FittedBatch(Scene& s, int a, int b)
{
    ModelPtr m(CreateModel(11));
    m->SetImage(&s.features);
    auto* g = Surface(m);
    g->SetInputs(&s.labels, 0, Scene::kCols - 1, 0, Scene::kRows - 1, nullptr, nullptr);
    g->EstimateMeans(a, b);
    g->EstimateCovariances(a, b);
    g->ComputeEnergies(a, b);
    return m;
}

TEST(mcmcModelIntensitySurface, ResidualTablesHoldTheBinnedGaussianEnergies)
{
    struct Case {
        double variance;
        std::vector<double> first_bins;
        // The second case passes -1 here, and its last bin is then left out of the comparison.
        double last_bin;  // < 0: not checked
    };
    const Case cases[] = {
        {5, {0.5401807087638663, 5.0262856068020705, 16.039390534248987}, 29.93189802019367},
        {100, {1.4746182480709287, 1.7951181590348846, 2.4653750940648713}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variance);
        mcmcModelIntensitySurface m;
        mcmcHistogram table;
        m.BuildResidualTable(table, c.variance);
        // 43 bins of width 6 starting at 0 cover residuals from 0 up to, but not including, 258.
        ASSERT_EQ(table.count, 43);
        EXPECT_EQ(table.x_min, 0.0);
        EXPECT_EQ(table.d, 6.0);
        EXPECT_EQ(table.below, 0.0);
        EXPECT_EQ(table.above, 0.0);
        for (std::size_t j = 0; j < c.first_bins.size(); ++j) {
            EXPECT_NEAR(table.bins[j], c.first_bins[j], 1e-12);
        }
        if (c.last_bin >= 0) {
            EXPECT_NEAR(table.bins[42], c.last_bin, 1e-12);
        }
        // Residuals of 258 and more fall beyond the bins.
        EXPECT_EQ(table.ValueAt(258), 0.0);
        // 257.9 / 6 = 42.98, so this residual still reads bin 42, whereas 258 starts past the last
        // bin and gets the value above, which is 0.
        EXPECT_EQ(table.ValueAt(257.9), table.bins[42]);
    }
}

TEST(mcmcModelIntensitySurface, VarianceTakesTheInnerResidualsOnlyForLargeCleanRegions)
{
    // Residuals about a surface that is 0 everywhere: the pixel values themselves.
    struct Group {
        int count;
        double residual;
    };
    struct Case {
        const char* name;
        std::vector<Group> groups;
        double expected;
    };
    // Near means below 5 in size, inner means up to and including 35. In the first case 951 of
    // 1001 pixels are near and 30 are far, so the 971 inner ones decide: 8000 / 971 = 8.24. When
    // all squares count, the divisor is n - 1 instead, so the divisor in each expected value tells
    // which way was taken. With 41 of 1001 pixels far, about 4.1%, the variance falls back to all
    // squares.
    const Case cases[] = {
        {"1001 pixels, 95% near, 3% far: inner mean square",
         {{951, 0}, {30, 40}, {20, 20}},
         20 * 400.0 / 971},
        {"1000 pixels: all squares over n - 1",
         {{950, 0}, {30, 40}, {20, 20}},
         (30 * 1600.0 + 20 * 400.0) / 999},
        {"a residual of 5 is not near",
         {{900, 0}, {71, 5}, {30, 30}},
         (71 * 25.0 + 30 * 900.0) / 1000},
        {"a residual of 4.99 is near",
         {{900, 0}, {71, -4.99}, {30, 30}},
         (71 * 4.99 * 4.99 + 30 * 900.0) / 1001},
        {"a residual of 35 is inner", {{960, 0}, {41, 35}}, 41 * 1225.0 / 1001},
        {"a residual of 35.01 is far", {{960, 0}, {41, -35.01}}, 41 * 35.01 * 35.01 / 1000},
        {"one pixel: 1, raised to 5", {{1, 80}}, 5},
        {"no pixel: raised to 5", {}, 5},
        {"small spread raised to 5", {{20, 1}, {20, -1}}, 5},
    };
    constexpr int kRows = 40;
    constexpr int kCols = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values;
        for (const Group& g : c.groups) {
            values.insert(values.end(), g.count, g.residual);
        }
        const int n = static_cast<int>(values.size());
        mcmcImageFeatures f;
        SetGrey(f, kRows, kCols, [&](int r, int k) {
            const int i = r * kCols + k;
            // Pixels behind the n listed ones get 200 and label 0. If they were counted by
            // mistake, their large residuals would upset the expected variance at once.
            return i < n ? values[i] : 200.0;
        });
        Matrix<int> labels =
            MakeLabelMap(kRows, kCols, [&](int r, int k) { return r * kCols + k < n; });
        mcmcModelIntensitySurface m;
        m.SetImage(&f);
        m.SetInputs(&labels, 0, kCols - 1, 0, kRows - 1, nullptr, nullptr);
        m.EstimateMeans(1, 1);
        // Replaces the surface just fitted. This works only between the two passes, because
        // EstimateCovariances takes its residuals from batch_surfaces; with a level of 0 the
        // residual is the grey value itself.
        m.batch_surfaces[0] = FlatPatch(kRows, kCols, 0);
        m.EstimateCovariances(1, 1);
        EXPECT_NEAR(m.variance, c.expected, 1e-9 * c.expected);
        EXPECT_EQ(m.num_pixels, n);
        mcmcHistogram table;
        m.BuildResidualTable(table, c.expected);
        // Shows that the covariance pass also rebuilt the table, and did so for the final
        // variance, after it was raised to at least 5.
        EXPECT_NEAR(m.residual_table.bins[0], table.bins[0], 1e-9);
    }
}

TEST(mcmcModelIntensitySurface, BatchOfLabelsEqualsSingleFitsValueForValue)
{
    Scene s;
    constexpr int kLabels = 6;
    ModelPtr batch = FittedBatch(s, 1, kLabels);
    for (int i = 0; i < kLabels; ++i) {
        SCOPED_TRACE(testing::Message() << "label " << i + 1);
        // Index i of the batch belongs to label i + 1, since the batch starts at label 1.
        ModelPtr single = FittedBatch(s, i + 1, 1);
        ModelPtr clone(batch->CloneComponent(i));
        const auto* a = Surface(clone);
        const auto* b = Surface(single);
        EXPECT_EQ(a->energy, b->energy);
        EXPECT_EQ(a->data_energy, b->data_energy);
        EXPECT_EQ(a->split_weight, b->split_weight);
        EXPECT_EQ(a->num_pixels, b->num_pixels);
        EXPECT_EQ(a->mean, b->mean);
        EXPECT_EQ(a->variance, b->variance);
        EXPECT_EQ(Elements(a->surface.control), Elements(b->surface.control));
        ASSERT_EQ(a->residual_table.count, b->residual_table.count);
        for (int j = 0; j < a->residual_table.count; ++j) {
            EXPECT_EQ(a->residual_table.bins[j], b->residual_table.bins[j]);
        }
        // A clone holds one component in its plain fields and does not carry the surfaces of the
        // rest of the batch.
        EXPECT_TRUE(a->batch_surfaces.empty());
        EXPECT_GT(a->variance, 4.99);
    }
    // The surfaces follow the shading: the second stripe's surface rises with the row.
    ModelPtr second(batch->CloneComponent(1));
    Matrix<double> top;
    Matrix<double> bottom;
    EXPECT_TRUE(second->MeanAt(top, 2, 8));
    EXPECT_TRUE(second->MeanAt(bottom, 27, 8));
    // From row 2 to row 27 the shading adds 25 * 2.5 = 62.5; the limit of 40 leaves room for noise
    // and smoothing.
    EXPECT_GT(bottom.data[0] - top.data[0], 40.0);
    // The model knows only grey, so the three colour channels carry the same value.
    EXPECT_EQ(top.data[0], top.data[1]);
    EXPECT_EQ(top.data[0], top.data[2]);
}

TEST(mcmcModelIntensitySurface, CloneRescoresItsLabelWithItsOwnSurfaceAndTable)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    for (int i : {0, 2, 4}) {
        ModelPtr clone(batch->CloneComponent(i));
        // The clone is given the map and the window again before it scores. The means and
        // covariances are not estimated again, so the match with the batch depends on the surface
        // and table it took along.
        clone->SetLabelMap(&s.labels);
        clone->SetWindow(0, Scene::kCols - 1, 0, Scene::kRows - 1);
        ASSERT_TRUE(clone->ComputeEnergies(i + 1, 1));
        EXPECT_EQ(clone->energy, batch->batch_energies[i]);
        EXPECT_EQ(clone->data_energy, batch->batch_data_energies[i]);
        EXPECT_EQ(clone->split_weight, batch->batch_split_weights[i]);
        EXPECT_EQ(clone->num_pixels, batch->batch_pixel_counts[i]);
    }
}

TEST(mcmcModelIntensitySurface, AdjustEnergyAddThenRemoveRestoresTheEnergy)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    ModelPtr m(batch->CloneComponent(1));  // label 2, columns 4..11
    auto* g = Surface(m);
    g->SetLabelMap(&s.labels);
    const double energy = g->energy;
    const double data = g->data_energy;
    const double split = g->split_weight;
    const int n = g->num_pixels;
    // Two pixels of label 4 at column 12... the one-column stripe of label 3 lies between.
    const int pixels[2][2] = {{5, 12}, {9, 12}};
    PixelList moved;
    double terms = 0;
    for (const auto& p : pixels) {
        ASSERT_EQ(s.labels.Data(p[0], p[1]), 3);
        moved.Append(p[0], p[1]);
        // Evaluates a copy, so that working out the expected terms cannot touch the patch of the
        // model under test.
        mcmcSurfacePatch surface = g->surface;
        const double res =
            std::fabs(s.features.gray_plane.Data(p[0], p[1]) - surface.Evaluate(p[0], p[1]));
        terms += g->residual_table.ValueAt(res);
    }
    // While the map still shows the old owner, nothing counts.
    g->AdjustEnergy(2, moved, PixelList());
    EXPECT_NEAR(g->energy, energy, 1e-9 * energy);
    EXPECT_EQ(g->num_pixels, n);
    for (const auto& p : pixels) {
        s.labels.Data(p[0], p[1]) = 2;
    }
    g->AdjustEnergy(2, moved, PixelList());
    EXPECT_EQ(g->num_pixels, n + 2);
    // Two pixels add their table terms, 0.07 each as pixel cost, and the growth of the size term
    // from n to n + 2. The data energy below takes the table terms only.
    EXPECT_NEAR(g->energy,
                energy + terms + 2 * 0.07 + g_scale * (std::pow(n + 2.0, 0.9) - std::pow(n, 0.9)),
                1e-9 * energy);
    EXPECT_NEAR(g->data_energy, data + terms, 1e-9 * data);
    // An adjustment does not update the split weight; it keeps the value from the last full
    // scoring.
    EXPECT_EQ(g->split_weight, split);
    // The pixels go back: the map shows their new owner when the removal is reported.
    for (const auto& p : pixels) {
        s.labels.Data(p[0], p[1]) = 3;
    }
    // The removal uses the same surface and table as the addition, so the terms cancel up to
    // rounding, which is why the checks allow a small tolerance.
    g->AdjustEnergy(2, PixelList(), moved);
    EXPECT_EQ(g->num_pixels, n);
    EXPECT_NEAR(g->energy, energy, 1e-9 * energy);
    EXPECT_NEAR(g->data_energy, data, 1e-9 * data);
}

TEST(mcmcModelIntensitySurface, PixelEnergyAveragesTheBlockWithTheSurfaceAtThePixel)
{
    constexpr int kRows = 6;
    constexpr int kCols = 6;
    mcmcImageFeatures f;
    // With a surface of 0 the residual is the grey value. The steps of 7 and 13 put the four
    // pixels of the block at (3, 4) into different bins: 53, 66, 60 and 73 fall into bins 8, 11,
    // 10 and 12, so a wrong block shows in the average.
    SetGrey(f, kRows, kCols, [](int r, int c) { return 7.0 * r + 13.0 * c; });
    mcmcModelIntensitySurface m;
    m.SetImage(&f);
    m.surface = FlatPatch(kRows, kCols, 0);
    m.BuildResidualTable(m.residual_table, 30);
    auto t = [&](int r, int c) { return m.residual_table.ValueAt(f.gray_plane.Data(r, c)); };
    Matrix<int> mask(kRows, kCols);
    mask.Zero();
    struct Case {
        const char* name;
        int row;
        int col;
        const Matrix<int>* mask;
        double expected_average;
    };
    // The block reaches one pixel up and one to the left, so at the corner only the pixel itself
    // is left. Without a mask that single value is used; with a mask the search widens to the 3 x
    // 3 block, of which four positions lie inside the image.
    const Case cases[] = {
        {"corner without mask: the pixel alone", 0, 0, nullptr, t(0, 0)},
        {"corner with a clear mask: the 3 x 3 block inside", 0, 0, &mask,
         (t(0, 0) + t(0, 1) + t(1, 0) + t(1, 1)) / 4},
        {"inside: the 2 x 2 block up and left", 3, 4, nullptr,
         (t(2, 3) + t(2, 4) + t(3, 3) + t(3, 4)) / 4},
        {"inside with a clear mask: still the 2 x 2 block", 3, 4, &mask,
         (t(2, 3) + t(2, 4) + t(3, 3) + t(3, 4)) / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(m.PixelEnergy(c.row, c.col, c.mask), 0.07 + c.expected_average, 1e-12);
    }
    // Masked positions are skipped: with three of the four masked the 3 x 3 block decides.
    mask.Data(2, 3) = 1;
    mask.Data(2, 4) = 1;
    mask.Data(3, 3) = 1;
    // The 3 x 3 block around (3, 4) has nine positions, three of them masked, so the average
    // divides by 6.
    const double rest = (t(3, 4) + t(2, 5) + t(3, 5) + t(4, 3) + t(4, 4) + t(4, 5)) / 6;
    EXPECT_NEAR(m.PixelEnergy(3, 4, &mask), 0.07 + rest, 1e-12);
}

TEST(mcmcModelIntensitySurface, SynthesizeClampsTheGreyValueAndReturnsFinalValues)
{
    // The levels are 1000 and -1000 while the standard deviation is 5, so the random part cannot
    // bring the value back into 0 to 255 and the result is the limit itself.
    for (const auto& [level, expected] : {std::pair{1000.0, 255.0}, std::pair{-1000.0, 0.0}}) {
        mcmcModelIntensitySurface m;
        m.surface = FlatPatch(10, 10, level);
        m.variance = 25;
        m.PrepareSampler();
        Matrix<double> out;
        ASSERT_TRUE(m.Synthesize(out, 0, 0));
        EXPECT_EQ(out.data[0], expected);
        EXPECT_EQ(out.data[1], expected);
        EXPECT_EQ(out.data[2], expected);
        ASSERT_TRUE(m.MeanAt(out, 0, 0));
        // The mean is reported without the clamp that synthesis applies.
        EXPECT_EQ(out.data[0], level);
    }
}

TEST(mcmcModelIntensitySurface, RecordRoundTripIsByteExactAndDropsTheSurface)
{
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    ModelPtr clone(batch->CloneComponent(3));
    // 32 is the size with a fitted surface and table; after a read it is 0, which the checks below
    // use to tell whether the surface is still there.
    EXPECT_EQ(clone->Size(), 32);
    RecordFile file("intensity_surface");
    const std::vector<std::uint8_t> bytes = file.Write(*clone);
    // No cluster space: the head carries an empty histogram.
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(40 + 24));
    // The last 8 bytes of the tail are written as zeros, behind the mean at offset 40 and the
    // variance at offset 48.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()),
              std::vector<std::uint8_t>(8, 0));
    ModelPtr back(CreateModel(11));
    ASSERT_TRUE(file.Read(bytes, *back));
    const auto* a = Surface(clone);
    const auto* b = Surface(back);
    EXPECT_EQ(a->mean, b->mean);
    EXPECT_EQ(a->variance, b->variance);
    EXPECT_EQ(a->energy, b->energy);
    EXPECT_EQ(a->num_pixels, b->num_pixels);
    EXPECT_EQ(file.Write(*back), bytes);
    // Reading over a fitted model leaves it without surface or table.
    ASSERT_TRUE(file.Read(bytes, *clone));
    EXPECT_EQ(clone->Size(), 0);
    EXPECT_EQ(Surface(clone)->residual_table.count, 0);
    Matrix<double> out;
    clone->MeanAt(out, 4, 4);
    // With no surface left the mean image has nothing to evaluate and gives 0, although the record
    // restored the region's mean.
    EXPECT_EQ(out.data[0], 0.0);

    struct Fault {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> edit;
    };
    // Each fault damages a copy of the 64-byte record: the cuts leave 30 bytes, inside the head,
    // or 61, inside the tail.
    const Fault faults[] = {
        {"truncated head", [](auto& b) { b.resize(30); }},
        {"truncated tail", [](auto& b) { b.resize(b.size() - 3); }},
        {"huge histogram",
         [](auto& b) {
             tessel::test::PutI32(b, 4, 1 << 30);
             // The good record has an empty histogram with column count 0, so the count is set to
             // 1 to make the huge row count describe a real size.
             tessel::test::PutI32(b, 8, 1);
         }},
        {"variance not a number",
         [](auto& b) { tessel::test::PutF64(b, 48, std::numeric_limits<double>::quiet_NaN()); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::vector<std::uint8_t> bad = bytes;
        fault.edit(bad);
        ModelPtr target(batch->CloneComponent(1));
        const auto before = file.Write(*target);
        EXPECT_FALSE(file.Read(bad, *target));
        // The record does not hold the surface, so equal bytes alone would not show its loss; the
        // size check below covers that part.
        EXPECT_EQ(file.Write(*target), before);
        EXPECT_EQ(target->Size(), 32);
    }
}

TEST(mcmcModelIntensitySurface, DescribeAndParameterVector)
{
    mcmcModelIntensitySurface m;
    m.energy = 812.5;
    m.data_energy = 300;
    m.num_pixels = 400;
    m.mean = 131.25;
    m.variance = 7.75;
    char line[96];
    m.Describe(line, sizeof line);
    // The bracket is 300 / 400, the data energy per pixel. 131.25 and 7.75 are exact ties and
    // round to the even digit, one down to 131.2 and the other up to 7.8.
    EXPECT_STREQ(line, "812.50(0.75000) surface 131.2:7.8");
    // Lies above the grey range on purpose: the parameter vector must pass the mean on without a
    // clamp.
    m.mean = 300;
    Matrix<double> p;
    m.ParameterVector(p);
    ASSERT_EQ(p.rows * p.cols, 1);
    EXPECT_EQ(p.data[0], 300.0);
    EXPECT_EQ(m.ClusterProbability(), 1.0);
}

}  // namespace

TEST(mcmcModelIntensitySurface, SurfaceRowGivesSurfaceValueBitForBit)
{
    // Fitted surfaces of the scene, a one-row and one-column patch, a patch never fitted and
    // one whose control values are short; at every pixel and beyond the patch.
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    std::vector<mcmcSurfacePatch> patches;
    for (int i = 0; i < 6; ++i) {
        ModelPtr clone(batch->CloneComponent(i));
        patches.push_back(Surface(clone)->surface);
    }
    // A fitted surface cut down to one row and one column, where a scale derived from the extent
    // of the patch has no length to work with.
    mcmcSurfacePatch thin = patches[1];
    thin.patch_rows = 1;
    thin.patch_cols = 1;
    patches.push_back(thin);
    patches.push_back(mcmcSurfacePatch());
    mcmcSurfacePatch short_control = FlatPatch(5, 5, 3.0);
    short_control.control.SetDimension(15, 1);
    patches.push_back(short_control);
    for (std::size_t p = 0; p < patches.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "patch " << p);
        // Runs two rows before the image to two rows behind it, and the columns likewise, so
        // positions outside the patch are compared too.
        for (int r = -2; r < Scene::kRows + 3; ++r) {
            // Built once for a row and then asked for each column, whereas SurfaceValue starts
            // afresh at each pixel. The two must agree exactly, so that one can stand in for the
            // other without changing an energy.
            const tessel::SurfaceRow row(patches[p], r);
            for (int c = -2; c < Scene::kCols + 3; ++c) {
                ASSERT_EQ(row.Value(c), tessel::SurfaceValue(patches[p], r, c)) << r << ", " << c;
            }
        }
    }
}

TEST(mcmcModelIntensitySurface, BatchPassesKeepTheirValues)
{
    // The energy, data energy, split weight and variance of each label as the batch passes give
    // them, bit for bit.
    const double expected[6][4] = {
        {0x1.5a425754a1a28p+10, 0x1.f33be16ab4de4p+6, 0x1.3d0c5f95b27d4p+4, 0x1.216993254a658p+4},
        {0x1.479c00e0c863dp+11, 0x1.f36b2517d13fap+7, 0x1.e0f5045fef6cbp+4, 0x1.22830b5ee52bep+4},
        {0x1.a50b211a151c7p+8, 0x1.c4da9fb18f2dbp+5, 0x1.702c48687045ap+3, 0x1.c5ad309b263ddp+6},
        {0x1.4c48d08892158p+11, 0x1.1f1c0fca362dbp+8, 0x1.ede719fb1855fp+4, 0x1.a01874c9f9fcfp+4},
        {0x1.6c0a4816beacdp+11, 0x1.1ce18f6b18ea7p+8, 0x1.0312f7448a8dfp+5, 0x1.287b02ce0233p+4},
        {0x1.f9afb125889e7p+10, 0x1.81a5315f62835p+7, 0x1.97c2ac5267becp+4, 0x1.330eda4dea7d3p+4},
    };
    Scene s;
    ModelPtr batch = FittedBatch(s, 1, 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(testing::Message() << "label " << i + 1);
        ModelPtr clone(batch->CloneComponent(i));
        const auto* m = Surface(clone);
        // Exact comparison against the hexadecimal constants, which hold each double without
        // rounding. Even summing the same terms in another order can change the last bit and fail
        // here, so a failure may come from a change that looks harmless.
        EXPECT_EQ(m->energy, expected[i][0]);
        EXPECT_EQ(m->data_energy, expected[i][1]);
        EXPECT_EQ(m->split_weight, expected[i][2]);
        EXPECT_EQ(m->variance, expected[i][3]);
    }
}
