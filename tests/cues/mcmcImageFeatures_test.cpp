/*
 * Checks the features derived from an image: the planes that Build fills, the kernel sets put on
 * the filter banks, and the statistics read from them. Build comes first, and its colour flag
 * decides whether the six colour banks or the single grey bank are used. BuildColorFilters or
 * BuildGrayFilters then installs the kernels and computes responses and histograms. The response
 * walk, region histograms, padding and replacing the grey image work on the banks these calls
 * leave behind. Expected values come from synthetic images, hand calculation or an independent
 * route such as a full convolution.
 */
#include "cues/mcmcEdgeOp.h"
#include "cues/mcmcImageFeatures.h"
#include "tests/support/TestImages.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace {

using tessel::test::FillColorImage;
using tessel::test::MakeMatrix;
using tessel::test::Rgb;

/// Grey ramp across the columns, 20 + 15 c (up to 16 columns).
Rgb GreyRamp(int, int c)
{
    const int v = 20 + 15 * c;
    return {v, v, v};
}

/// Colour pattern with texture in every channel.
Rgb Colourful(int r, int c)
{
    // The third channel stays non-negative only while 17 c <= 200 + 5 r, as % keeps the sign of a
    // negative operand. In row 0 that allows columns up to 11; column 12 would give -4.
    return {(37 * r + 11 * c) % 256, (13 * r * c + 50) % 256, (200 - 17 * c + 5 * r) % 256};
}

// Takes rasters as well as matrices. Contents are compared exactly, but the shape is not.
std::vector<double> Elements(const Matrix<double>& m)
{
    return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

// Integer division sets the split, so with an odd width the extra column goes to label 2.
Matrix<int> HalfLabels(int rows, int cols)
{
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            labels.Data(r, c) = c < cols / 2 ? 1 : 2;
        }
    }
    return labels;
}

}  // namespace

TEST(mcmcImageFeatures, BuildFillsEveryPlaneOnAGreyRamp)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 5, 9, GreyRamp);
    mcmcImageFeatures f;
    f.Build(image, false);
    EXPECT_FALSE(f.is_color);
    ASSERT_EQ(f.color_raster.rows, 5);
    ASSERT_EQ(f.color_raster.cols, 9);
    EXPECT_EQ(f.Rows(), 5);
    EXPECT_EQ(f.Cols(), 9);

    // Even with the colour flag off, the colour planes are filled at full size, so code that reads
    // them need not ask for the kind of image.
    for (const Raster<double>* plane :
         {&f.intensity, &f.L_plane, &f.u_plane, &f.v_plane, &f.Lu_plane, &f.Lv_plane, &f.uv_plane,
          &f.edge_strength, &f.smoothed, &f.detail, &f.gray_plane, &f.reconstruction,
          &f.last_reconstruction}) {
        ASSERT_EQ(plane->rows, 5);
        ASSERT_EQ(plane->cols, 9);
    }
    // The extremes are gathered by hand as a check on the stored ones; the start values lie far
    // outside the planes' ranges, so the first pixel replaces them.
    double L_lo = 1e10;
    double L_hi = -1e10;
    double u_lo = 1e10;
    double u_hi = -1e10;
    double v_lo = 1e10;
    double v_hi = -1e10;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 9; ++c) {
            const int k = r * 9 + c;
            EXPECT_EQ(f.intensity.Data(r, c), f.color_raster.Luminance(k));
            // With equal channels the luminance should be that grey level; one level of slack
            // covers rounding.
            EXPECT_NEAR(f.intensity.Data(r, c), 20 + 15 * c, 1.0);
            const double L = f.L_plane.Data(r, c);
            const double u = f.u_plane.Data(r, c);
            const double v = f.v_plane.Data(r, c);
            EXPECT_EQ(L, f.color_raster.L.Data(r, c));
            EXPECT_EQ(u, f.color_raster.u.Data(r, c));
            EXPECT_EQ(v, f.color_raster.v.Data(r, c));
            // Grey has almost no chroma; lightness rises along the ramp.
            EXPECT_LE(std::fabs(u), 2.0);
            EXPECT_LE(std::fabs(v), 2.0);
            if (c > 0) {
                EXPECT_GT(L, f.L_plane.Data(r, c - 1));
            }
            // Adding the same two doubles gives the same bits, so these sums can be compared
            // exactly.
            EXPECT_EQ(f.Lu_plane.Data(r, c), L + u);
            EXPECT_EQ(f.Lv_plane.Data(r, c), L + v);
            EXPECT_EQ(f.uv_plane.Data(r, c), u + v);
            EXPECT_DOUBLE_EQ(f.detail.Data(r, c), f.intensity.Data(r, c) - f.smoothed.Data(r, c));
            EXPECT_EQ(f.gray_plane.Data(r, c), f.intensity.Data(r, c));
            // Both reconstruction planes have to start at zero rather than with unset values.
            EXPECT_EQ(f.reconstruction.Data(r, c), 0.0);
            EXPECT_EQ(f.last_reconstruction.Data(r, c), 0.0);
            L_lo = std::min(L_lo, L);
            L_hi = std::max(L_hi, L);
            u_lo = std::min(u_lo, u);
            u_hi = std::max(u_hi, u);
            v_lo = std::min(v_lo, v);
            v_hi = std::max(v_hi, v);
        }
    }
    EXPECT_EQ(f.L_min, L_lo);
    EXPECT_EQ(f.L_max, L_hi);
    EXPECT_EQ(f.u_min, u_lo);
    EXPECT_EQ(f.u_max, u_hi);
    EXPECT_EQ(f.v_min, v_lo);
    EXPECT_EQ(f.v_max, v_hi);
    // The ramp runs from 20 to 140, neither black nor white, so its lightness stays strictly
    // inside 0..100.
    EXPECT_GT(f.L_min, 0.0);
    EXPECT_LT(f.L_max, 100.0);
}

TEST(mcmcImageFeatures, SmoothingIsThreeUnnormalisedGaussianPasses)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 7, 11, Colourful);
    mcmcImageFeatures f;
    f.Build(image, true);
    // Oracle: three full 2-D convolutions with the outer product of the 19 taps.
    Matrix<double> g2(19, 19);
    // The taps follow a Gaussian of sigma 3, cut off nine steps from the centre; the 18 below is 2
    // * 3 * 3. They are not rescaled to sum to 1 after the cut, and rescaling on one side alone
    // would break the match.
    const double norm = 3.0 * std::sqrt(2.0 * std::numbers::pi);
    for (int i = 0; i < 19; ++i) {
        for (int j = 0; j < 19; ++j) {
            g2.Data(i, j) = std::exp(-((i - 9.0) * (i - 9.0)) / 18.0) / norm *
                            std::exp(-((j - 9.0) * (j - 9.0)) / 18.0) / norm;
        }
    }
    Matrix<double> expected = f.intensity;
    // The 2-D kernel is the product of a row factor and a column factor, so one pass here equals a
    // horizontal plus a vertical 1-D pass, and three passes equal six.
    for (int pass = 0; pass < 3; ++pass) {
        expected = expected.Convolve(g2);
    }
    for (int k = 0; k < 7 * 11; ++k) {
        EXPECT_NEAR(f.smoothed.data[k], expected.data[k], 1e-9);
    }

    // One pixel sees nothing but the centre tap in each of the six passes.
    ColorRaster<unsigned char> dot;
    FillColorImage(dot, 1, 1, [](int, int) { return Rgb{90, 90, 90}; });
    mcmcImageFeatures one;
    one.Build(dot, false);
    // Pixels beyond the image count as zero, so each 1-D pass multiplies by 1 / norm, about 0.133.
    // Six passes take 90 down to about 0.0005, which is why the tolerance is so tight.
    EXPECT_NEAR(one.smoothed.Data(0, 0), one.intensity.Data(0, 0) * std::pow(1.0 / norm, 6), 1e-15);
    EXPECT_EQ(one.edge_strength.Data(0, 0), 0.0);
}

TEST(mcmcImageFeatures, EdgeStrengthIsTheColourEdgeMapClampedAtFive)
{
    // A sharp colour step gives strengths far above 5.
    ColorRaster<unsigned char> image;
    // The green value on the right grows with the row, so the size of the step differs along the
    // edge.
    FillColorImage(image, 12, 12, [](int r, int c) {
        return c < 6 ? Rgb{10, 200, 30} : Rgb{220, 20 + 3 * r, 180};
    });
    mcmcImageFeatures f;
    f.Build(image, true);
    EXPECT_TRUE(f.is_color);
    mcmcEdgeOp op;
    op.SetImage(f.color_raster);
    // These arguments have to match the ones Build uses, because the comparison below is exact
    // apart from the clamp.
    const Raster<double> raw = op.DetectColorEdges(1.5, 0.05, nullptr, nullptr, 0);
    // Without a value above 5 the clamp would go untested.
    ASSERT_GT(raw.Max(), 5.0);
    for (int k = 0; k < 144; ++k) {
        EXPECT_EQ(f.edge_strength.data[k], std::min(raw.data[k], 5.0)) << k;
    }
}

TEST(mcmcImageFeatures, FilterCountPerKind)
{
    struct Case {
        bool is_color;
        bool texture_set;
        int filters;
        int border;
    };
    // A grey image puts the whole set on one bank. For colour, the count is the sum over six
    // banks: the first gets the full set of 6 or 8 kernels and the others fewer, which gives 15 or
    // 16. Of the two sets, the texture set is the one with a border.
    const Case cases[] = {
        {false, false, 6, 0},
        {false, true, 8, 4},
        {true, false, 6 + 3 + 3 + 1 + 1 + 1, 0},
        {true, true, 8 + 4 + 1 + 1 + 1 + 1, 4},
    };
    ColorRaster<unsigned char> image;
    FillColorImage(image, 9, 10, Colourful);
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message()
                     << "color " << test.is_color << " texture " << test.texture_set);
        mcmcImageFeatures f;
        f.Build(image, test.is_color);
        EXPECT_EQ(f.FilterCount(), 0);
        // Despite their names, both builders work on grey and on colour images: the flag given to
        // Build picks the banks, the builder picks the kernels.
        if (test.texture_set) {
            f.BuildGrayFilters();
        } else {
            f.BuildColorFilters();
        }
        EXPECT_EQ(f.FilterCount(), test.filters);
        EXPECT_EQ(f.border, test.border);
        EXPECT_EQ(f.Rows(), 9);
        EXPECT_EQ(f.Cols(), 10);
        // Only the active banks are built.
        int colour_filters = 0;
        for (const mcmcFilterBank& bank : f.color_banks) {
            colour_filters += bank.num_filters;
        }
        EXPECT_EQ(colour_filters, test.is_color ? test.filters : 0);
        EXPECT_EQ(f.gray_bank.num_filters, test.is_color ? 0 : test.filters);
    }
}

TEST(mcmcImageFeatures, BasicKernelSetOnTheGreyBank)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 6, 6, GreyRamp);
    mcmcImageFeatures f;
    f.Build(image, false);
    f.BuildColorFilters();
    // clang-format off
    const Matrix<double> expected[] = {
        MakeMatrix(1, 1, {1}),
        MakeMatrix(3, 3, {0,  1, 0,
                    1, -4, 1,
                    0,  1, 0}),
        MakeMatrix(5, 5, { 0,  0, -1,  0,  0,
                     0, -1, -2, -1,  0,
                    -1, -2, 16, -2, -1,
                     0, -1, -2, -1,  0,
                     0,  0, -1,  0,  0}),
        MakeMatrix(5, 5, {0, 0,  1, 0, 0,
                    0, 0,  0, 0, 0,
                    1, 0, -4, 0, 1,
                    0, 0,  0, 0, 0,
                    0, 0,  1, 0, 0}),
        MakeMatrix(3, 3, { 1,  1,  1,
                     0,  0,  0,
                    -1, -1, -1}),
        MakeMatrix(3, 3, {-1, 0, 1,
                    -1, 0, 1,
                    -1, 0, 1}),
    };
    // clang-format on
    const int entries[] = {1, 5, 13, 5, 6, 6};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Elements(f.gray_bank.kernels[i]), Elements(expected[i]));
        EXPECT_EQ(f.gray_bank.kernels[i].num_entries, entries[i]);
        // The basic set leaves the ranges free, so its histograms follow the measured responses;
        // the texture set fixes them.
        EXPECT_EQ(f.gray_bank.range_fixed.Data(i, 0), 0.0);
        ASSERT_EQ(f.gray_bank.responses[i].rows, 6);
    }
    // Histograms are computed, in grey mode: filter 0 has width 6.
    ASSERT_NE(f.gray_bank.histograms, nullptr);
    EXPECT_EQ(f.gray_bank.bin_width[0], 6.0);
    // Filter 0 is the identity, so its response has to repeat the intensity plane exactly.
    EXPECT_EQ(Elements(f.gray_bank.responses[0]), Elements(f.intensity));
}

TEST(mcmcImageFeatures, TextureKernelSetAndGreyResponseRanges)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 12, 12, GreyRamp);
    mcmcImageFeatures f;
    f.Build(image, false);
    f.BuildGrayFilters();
    mcmcFilterBank& bank = f.gray_bank;
    ASSERT_EQ(bank.num_filters, 8);
    EXPECT_EQ(f.border, 4);
    // Fixed ranges: D, then the response range of an 8-bit image through each kernel.
    const double ends[8] = {35, 127.5, 127.5, 127.5, 165.3, 165.3, 152.9, 152.9};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bank.range_fixed.Data(i, 0), 1.0);
        EXPECT_NEAR(bank.range_min.Data(i, 0), i == 0 ? 35.0 : -ends[i], 1e-9);
        EXPECT_NEAR(bank.range_max.Data(i, 0), i == 0 ? 255.0 : ends[i], 1e-9);
        // The fixed range goes into the histograms unchanged, whatever the image spans; for filter
        // 0 this ramp runs from 20 to 185.
        EXPECT_EQ(bank.hist_min[i], bank.range_min.Data(i, 0));
        EXPECT_EQ(bank.hist_max[i], bank.range_max.Data(i, 0));
    }
    EXPECT_EQ(bank.kernels[3].Data(1, 1), -0.5);
    EXPECT_NEAR(bank.kernels[1].Data(0, 0), 1.0 / 6, 1e-15);
    // The oriented kernels are 5 x 5, sum to 0, and 90 degrees is 0 degrees transposed.
    for (int i = 4; i < 8; ++i) {
        ASSERT_EQ(bank.kernels[i].rows, 5);
        ASSERT_EQ(bank.kernels[i].cols, 5);
        EXPECT_NEAR(bank.kernels[i].Sum(), 0.0, 1e-12);
    }
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            // The oriented kernels are stored in the order 0, 90, 45, 135 degrees, so 4 and 5 are
            // transposes of each other, and 6 and 7 are mirror images left to right. The tolerance
            // allows for inexact sines and cosines.
            EXPECT_NEAR(bank.kernels[5].Data(r, c), bank.kernels[4].Data(c, r), 1e-12);
            EXPECT_NEAR(bank.kernels[6].Data(r, c), bank.kernels[7].Data(r, 4 - c), 1e-12);
        }
    }
    // Histograms leave out the 4-pixel frame: inner 4 x 4 pixels in all.
    const mcmcHistogram& h = bank.histograms[0];
    // The values outside the bins are part of the normalised total. The inner columns 4 to 7 hold
    // about 80 to 125, above the lower end of 35, so nothing lies below; (255 - 35) / 6 = 36.67
    // gives the 37 bins.
    double total = h.below + h.above;
    for (int b = 0; b < h.count; ++b) {
        total += h.bins[b];
    }
    EXPECT_DOUBLE_EQ(total, 1.0);
    EXPECT_DOUBLE_EQ(h.below, 0.0);
    EXPECT_EQ(h.count, 37);
}

TEST(mcmcImageFeatures, OrientedKernelsAreZeroMeanGaborKernels)
{
    // The oriented kernels are the Gabor kernels of frequency 1 and bandwidth 1.5, made
    // zero-mean, element for element: a rewritten envelope (dividing by s^2 rather than
    // multiplying by f^2 / b^2) moves the last bits of the responses and their histograms.
    ColorRaster<unsigned char> image;
    FillColorImage(image, 10, 10, Colourful);
    // Listed in bank order, with 90 before 45: kernel 4 + a belongs to angles[a].
    const double angles[4] = {0, 90, 45, 135};
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        mcmcImageFeatures f;
        f.Build(image, colour);
        f.BuildGrayFilters();
        // In colour mode the first bank carries the same eight kernels as the grey bank.
        const mcmcFilterBank& bank = colour ? f.color_banks[0] : f.gray_bank;
        ASSERT_EQ(bank.num_filters, 8);
        for (int a = 0; a < 4; ++a) {
            SCOPED_TRACE(angles[a]);
            Matrix<double> gabor;
            gabor.MakeGabor(1.0, 1.5, angles[a]);
            const Matrix<double> expected = gabor - gabor.Mean();
            // Equality is exact, so the bank has to reach its kernels by the same floating-point
            // steps as the two lines above.
            EXPECT_EQ(Elements(bank.kernels[4 + a]), Elements(expected));
        }
    }

    // One element by hand: G(0) at (2, 1) is e[2] e[1] cos(0) over the sum of the envelope
    // times carrier, less 1/25.
    double sum = 0;
    // The envelope along one axis, where 4.5 is 2 * 1.5 * 1.5. The divisor 2.25 cancels out in the
    // end, since each element is divided by a sum with the same factor.
    const auto e = [](int i) { return std::exp(-(i - 2.0) * (i - 2.0) / 4.5) / 2.25; };
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            // At 0 degrees the carrier changes from row to row, so i enters the cosine and j does
            // not.
            sum += e(i) * e(j) * std::cos(i - 2.0);
        }
    }
    mcmcImageFeatures f;
    f.Build(image, false);
    f.BuildGrayFilters();
    // Dividing by sum makes the 25 elements add up to 1, so their mean is 1/25 = 0.04. Element (2,
    // 1) lies in the centre row, where the carrier is 1; (1, 2) lies one row up and takes cos(-1).
    // Without that factor the two would be equal, so the pair tells the kernel from its transpose.
    EXPECT_NEAR(f.gray_bank.kernels[4].Data(2, 1), e(2) * e(1) / sum - 0.04, 1e-15);
    EXPECT_NEAR(f.gray_bank.kernels[4].Data(1, 2), e(1) * e(2) * std::cos(-1.0) / sum - 0.04,
                1e-15);
}

TEST(mcmcImageFeatures, ResponseWalkFollowsBankOrder)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 8, 8, Colourful);
    mcmcImageFeatures f;
    f.Build(image, true);
    double width = -1;
    // The -1 marks the width as untouched: a walk with nothing to return must not write through
    // the pointer.
    EXPECT_EQ(f.FirstResponse(&width), nullptr);  // no banks yet
    EXPECT_EQ(width, -1);

    f.BuildColorFilters();
    std::vector<std::pair<Raster<double>*, double>> expected;
    for (mcmcFilterBank& bank : f.color_banks) {
        for (int i = 0; i < bank.num_filters; ++i) {
            // Addresses are stored, not contents, so the walk has to hand out the banks' own
            // planes, each with the bin width of the same filter.
            expected.emplace_back(&bank.responses[i], bank.bin_width[i]);
        }
    }
    ASSERT_EQ(static_cast<int>(expected.size()), f.FilterCount());
    for (int pass = 0; pass < 2; ++pass) {  // FirstResponse starts again
        std::vector<std::pair<Raster<double>*, double>> walked;
        for (Raster<double>* r = f.FirstResponse(&width); r != nullptr;
             r = f.NextResponse(&width)) {
            walked.emplace_back(r, width);
        }
        EXPECT_EQ(walked, expected);
        // The walk stays at its end: another call after the null returns null again and leaves the
        // width alone.
        width = -1;
        EXPECT_EQ(f.NextResponse(&width), nullptr);
        EXPECT_EQ(width, -1);
    }
    // A cursor far below the start has to end the walk instead of being used as an index.
    f.response_cursor = -5;
    EXPECT_EQ(f.NextResponse(&width), nullptr);
    EXPECT_EQ(width, -1);

    // A bank refilled with more filters but no histograms yet has no widths past the old count.
    mcmcFilterBank& last = f.color_banks[5];
    // Raises the bank to two filters, while its histogram arrays keep the single entry made by
    // BuildColorFilters. bin_width[1] would lie past their end, so the walk has to stop before it.
    last.Init(f.uv_plane, 2);
    last.ComputeResponses();
    ASSERT_EQ(f.FilterCount(), 16);
    // The cursor holds the index of the response returned last. The banks before the last one have
    // 6 + 3 + 3 + 1 + 1 = 14 filters, so from 13 the next call returns index 14.
    f.response_cursor = 13;
    EXPECT_NE(f.NextResponse(&width), nullptr);  // filter 0 of the last bank
    EXPECT_EQ(f.NextResponse(&width), nullptr);
}

TEST(mcmcImageFeatures, RegionHistogramsOfTheActiveBanks)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 6, 8, Colourful);
    const Matrix<int> labels = HalfLabels(6, 8);
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        mcmcImageFeatures f;
        f.Build(image, colour);
        f.BuildColorFilters();
        f.ComputeRegionHistograms(labels, 2);
        // Same order as color_banks, so planes[b] is the input of bank b.
        const Raster<double>* planes[6] = {&f.L_plane,  &f.u_plane,  &f.v_plane,
                                           &f.Lu_plane, &f.Lv_plane, &f.uv_plane};
        const int banks = colour ? 6 : 1;
        for (int b = 0; b < banks; ++b) {
            const mcmcFilterBank& bank = colour ? f.color_banks[b] : f.gray_bank;
            const Raster<double>& plane = colour ? *planes[b] : f.intensity;
            double lo = 1e10;
            double hi = -1e10;
            for (int r = 0; r < 6; ++r) {
                // Label 2 covers columns 4 to 7. Filter 0 repeats its input and the basic set has
                // no border, so its range has to be the plane's own minimum and maximum over these
                // columns.
                for (int c = 4; c < 8; ++c) {
                    lo = std::min(lo, plane.Data(r, c));
                    hi = std::max(hi, plane.Data(r, c));
                }
            }
            EXPECT_EQ(bank.hist_min[0], lo) << b;
            EXPECT_EQ(bank.hist_max[0], hi) << b;
        }
        // Goes back to the whole plane and replaces the ranges of the region.
        f.ComputeHistograms();
        EXPECT_EQ(colour ? f.color_banks[0].hist_min[0] : f.gray_bank.hist_min[0],
                  colour ? f.L_plane.Min() : f.intensity.Min());
    }
}

TEST(mcmcImageFeatures, AddRegionIntensitiesAndColors)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 2, 4, GreyRamp);
    mcmcImageFeatures f;
    f.Build(image, false);
    const Matrix<int> labels = HalfLabels(2, 4);

    DiscretePdf pdf;
    pdf.Set(0, 255, 1);
    f.AddRegionIntensities(pdf, labels, 1);
    double total = 0;
    for (int i = 0; i < pdf.count; ++i) {
        total += pdf.bins.Data(i, 0);
    }
    // The bins keep plain counts instead of shares: label 1 covers two columns in two rows, and a
    // column has one grey level, hence 2 + 2 = 4.
    EXPECT_EQ(total, 4.0);
    EXPECT_EQ(pdf.Value(f.intensity.Data(0, 0)), 2.0);
    EXPECT_EQ(pdf.Value(f.intensity.Data(0, 1)), 2.0);

    // Cells of width 2 from 0 on each axis, 4 x 4 x 4: L 3 lies halfway between cells 1 and 2
    // and takes cell 1; -1 ties toward cell -1 and is skipped; 8 is cell 4, past the grid; a
    // u or v outside the grid skips the pixel too.
    const int luv[8][3] = {{3, 0, 0},  {-1, 0, 0}, {8, 0, 0}, {2, 5, 0},
                           {0, 0, -2}, {0, 9, 0},  {6, 6, 6}, {1, 1, 1}};
    // Written straight into color_raster, which is where AddRegionColors has to read its colours;
    // L_plane, u_plane and v_plane keep the values from Build.
    for (int k = 0; k < 8; ++k) {
        f.color_raster.L.data[k] = luv[k][0];
        f.color_raster.u.data[k] = luv[k][1];
        f.color_raster.v.data[k] = luv[k][2];
    }
    Matrix<int> all(2, 4);
    for (int k = 0; k < 8; ++k) {
        all.data[k] = 3;
    }
    DiscretePdf3D grid;
    grid.Set(0, 6, 2, 0, 6, 2, 0, 6, 2);
    f.AddRegionColors(grid, all, 3);
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) {
                sum += grid.grid.At(i, j, k);
            }
        }
    }
    // Halves go to the lower cell, not to the even one: L 3 is 1.5 cells and gives 1, where
    // rounding half to even would give 2.
    EXPECT_EQ(grid.grid.At(1, 0, 0), 1.0);
    EXPECT_EQ(grid.grid.At(1, 2, 0), 1.0);  // u 5 halfway: cell 2
    EXPECT_EQ(grid.grid.At(3, 3, 3), 1.0);
    EXPECT_EQ(grid.grid.At(0, 0, 0), 1.0);  // 1 halfway between 0 and 1: cell 0
    // Four of the eight pixels land on the grid; the others are dropped, not clamped into an edge
    // cell.
    EXPECT_EQ(sum, 4.0);
    f.AddRegionColors(grid, all, 4);  // no pixel of label 4
    EXPECT_EQ(grid.grid.At(1, 0, 0), 1.0);
}

TEST(mcmcImageFeatures, SetGrayImageRefiltersWithTheGreyKernels)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 5, 5, GreyRamp);
    mcmcImageFeatures f;
    f.Build(image, false);
    f.BuildColorFilters();
    Matrix<unsigned char> other(5, 5);
    for (int k = 0; k < 25; ++k) {
        // The largest value is 7 * 24 = 168, so the cast loses nothing.
        other.data[k] = static_cast<unsigned char>(7 * k);
    }
    // This one call has to carry the new image into the intensity plane, the bank's input and its
    // responses; no ComputeResponses follows.
    f.SetGrayImage(other);
    for (int k = 0; k < 25; ++k) {
        EXPECT_EQ(f.intensity.data[k], 7.0 * k);
        EXPECT_EQ(f.gray_bank.input.data[k], 7.0 * k);
        EXPECT_EQ(f.gray_bank.responses[0].data[k], 7.0 * k);
    }
    EXPECT_EQ(f.gray_bank.num_filters, 6);
    const Matrix<double> laplace = f.gray_bank.input.Convolve(f.gray_bank.kernels[1]);
    // Image and kernel hold whole numbers, so the sums are exact in doubles and the order of
    // addition cannot change them.
    EXPECT_EQ(Elements(f.gray_bank.responses[1]), Elements(laplace));
    EXPECT_EQ(f.gray_plane.Data(4, 4), f.color_raster.Luminance(24));  // kept as built
}

TEST(mcmcImageFeatures, PadAllChangesTheWorkingSizeUntilCropAll)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 4, 6, Colourful);
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        mcmcImageFeatures f;
        f.Build(image, colour);
        f.BuildColorFilters();
        f.PadAll(10, 10);  // wider than the image: mirrored over and over
        EXPECT_EQ(f.Rows(), 24);
        EXPECT_EQ(f.Cols(), 26);
        // Responses take the padded or cropped size when they are computed, so this has to run
        // after PadAll and again after CropAll before they are read.
        f.ComputeResponsesAll();
        // Looking at the last bank shows that the call reached the end of the row of banks.
        const mcmcFilterBank& last = colour ? f.color_banks[5] : f.gray_bank;
        EXPECT_EQ(last.input.rows, 24);
        EXPECT_EQ(last.responses[0].rows, 24);
        f.CropAll(10, 10);
        f.ComputeResponsesAll();
        EXPECT_EQ(f.Rows(), 4);
        EXPECT_EQ(f.Cols(), 6);
        const Raster<double>& plane = colour ? f.uv_plane : f.intensity;
        // Filter 0 repeats its input, so this shows that cropping brought back the original plane
        // element for element.
        EXPECT_EQ(Elements(last.responses[0]), Elements(plane));
    }
}

TEST(mcmcImageFeatures, KernelSumsAndScalarSubtraction)
{
    const Matrix<double> k = MakeMatrix(2, 3, {1.5, -2, 0, 3, -0.25, 0.5});
    // 1.5 + 3 + 0.5 = 5 and -2 - 0.25 = -2.25; the zero adds to neither. These fractions are exact
    // in binary, so plain equality works.
    EXPECT_EQ(SumPositive(k), 5.0);
    EXPECT_EQ(SumNegative(k), -2.25);
    EXPECT_EQ(SumPositive(Matrix<double>()), 0.0);
    const Matrix<double> shifted = k - 0.5;
    // Zeros are shifted like other elements, so a sparse kernel becomes dense: the 0 turns into
    // -0.5, while 0.5 turns into 0.
    EXPECT_EQ(Elements(shifted), (std::vector<double>{1, -2.5, -0.5, 2.5, -0.75, 0}));
    EXPECT_EQ((Matrix<double>() - 1.0).rows, 0);
}
