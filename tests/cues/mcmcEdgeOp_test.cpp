/*
 * Checks a color edge operator stage by stage, from the gradient of one pixel's tensor up to a
 * list of marked junctions. An image goes in through SetImage, which the tests call before
 * ColorGradient, DetectColorEdges or FindJunctions; the first two hand back direction components,
 * magnitudes and thinned strengths. Expected gradients are rebuilt from the matrix's own Gaussian
 * kernels and convolutions and compared exactly, so the order of passes and sums matters in the
 * reference code too. Suppression, peak counting and junction detection are also driven with small
 * hand-made inputs whose results can be worked out on paper. Images and operators are built inside
 * the tests, so no state passes from one test to another.
 */
#include "cues/mcmcEdgeOp.h"
#include "tests/support/TestImages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

using tessel::test::FillColorImage;
using tessel::test::Rgb;

// Walks rows * cols entries as one flat array and stops at the first NaN or infinity. An empty
// matrix has nothing to reject and counts as finite.
bool AllFinite(const Matrix<double>& m)
{
    for (int k = 0; k < m.rows * m.cols; ++k) {
        if (!std::isfinite(m.data[k])) {
            return false;
        }
    }
    return true;
}

constexpr double kPi = 3.14159265358979323846;

/// The gradient through the matrix's own convolutions, plane by plane, and the tensor of each
/// pixel: what the operator's gradient must give to the last bit.
void MatrixGradient(const ColorRaster<unsigned char>& image, double sigma,
                    Matrix<double>& magnitude, Matrix<double>& x, Matrix<double>& y)
{
    // Both kernels are a single row of taps. They serve the row pass as they are and must be
    // transposed into a single column for the column pass.
    Matrix<double> gauss;
    Matrix<double> deriv;
    gauss.MakeGaussian(1, sigma, 0);
    deriv.MakeGaussian(1, sigma, 1);
    const int n = image.rows * image.cols;
    Matrix<double> gx[3];
    Matrix<double> gy[3];
    const Raster<unsigned char>* bytes[3] = {&image.R, &image.G, &image.B};
    for (int p = 0; p < 3; ++p) {
        Matrix<double> plane(image.rows, image.cols);
        for (int k = 0; k < n; ++k) {
            plane.data[k] = bytes[p]->data[k];
        }
        // The x component differentiates along the rows and smooths down the columns; the y
        // component swaps the two kernels. Both run the row pass first. Swapping the passes would
        // give the same result in exact arithmetic but could round differently, and the comparison
        // with the operator is bitwise.
        gx[p] = plane.ConvolveRows(deriv).ConvolveColumns(gauss.Transpose());
        gy[p] = plane.ConvolveRows(gauss).ConvolveColumns(deriv.Transpose());
    }
    magnitude = Matrix<double>(image.rows, image.cols);
    x = Matrix<double>(image.rows, image.cols);
    y = Matrix<double>(image.rows, image.cols);
    for (int k = 0; k < n; ++k) {
        double gxx = 0.0;
        double gyy = 0.0;
        double gxy = 0.0;
        // The tensor sums over the three planes, so color changes in different planes add up
        // instead of cancelling by sign. The sums start at 0.0 and take R, G, B in that order,
        // because floating-point addition in another order may change the last bit.
        for (int p = 0; p < 3; ++p) {
            gxx += gx[p].data[k] * gx[p].data[k];
            gyy += gy[p].data[k] * gy[p].data[k];
            gxy += gx[p].data[k] * gy[p].data[k];
        }
        tessel::ColorGradientAt(gxx, gyy, gxy, magnitude.data[k], x.data[k], y.data[k]);
    }
}

}  // namespace

// The magnitude is the root of the tensor's larger eigenvalue. For (1, 1, 1) the sum is 2 and the
// discriminant 4 - 4 * (1 - 1) = 4, so the eigenvalue is (2 + 2) / 2 = 2 and the magnitude
// sqrt(2). In each row of the table the whole magnitude falls on one axis: on y where gyy is
// larger than gxx, otherwise on x.
TEST(mcmcEdgeOp, GradientOfOnePixelTensor)
{
    struct Case {
        double gxx, gyy, gxy;
        double magnitude, x, y;
    };
    const Case cases[] = {
        {4.0, 0.0, 0.0, 2.0, 2.0, 0.0},  // horizontal gradient
        {0.0, 9.0, 0.0, 3.0, 0.0, 3.0},  // vertical gradient
        {1.0, 1.0, 0.0, 1.0, 1.0, 0.0},  // equal diagonal: x takes it all
        {1.0, 1.0, 1.0, std::sqrt(2.0), std::sqrt(2.0), 0.0},
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        // (gxx + gyy)^2 - 4 (gxx gyy - gxy^2) rounds to -8.9e-16 here: clamped, not NaN.
        {1.0000000040000001, 1.000000005, 0.0, std::sqrt(1.0000000045), 0.0,
         std::sqrt(1.0000000045)},
    };
    for (const Case& c : cases) {
        // No expected value is negative, so an output that the call leaves unwritten still holds
        // -1 and fails the comparison.
        double m = -1, x = -1, y = -1;
        tessel::ColorGradientAt(c.gxx, c.gyy, c.gxy, m, x, y);
        SCOPED_TRACE(testing::Message() << c.gxx << " " << c.gyy << " " << c.gxy);
        ASSERT_TRUE(std::isfinite(m) && std::isfinite(x) && std::isfinite(y));
        EXPECT_NEAR(m, c.magnitude, 1e-12);
        EXPECT_NEAR(x, c.x, 1e-12);
        EXPECT_NEAR(y, c.y, 1e-12);
    }
}

TEST(mcmcEdgeOp, SetImageCopiesPlanes)
{
    ColorRaster<unsigned char> image;
    // Red encodes the position: (2, 3) gives 2 * 10 + 3 = 23, while swapped indices would give 32.
    // Green and blue are constants that differ, so exchanged planes show up as well.
    FillColorImage(image, 3, 4, [](int r, int c) {
        return Rgb{static_cast<unsigned char>(r * 10 + c), 7, 255};
    });
    mcmcEdgeOp op;
    op.SetImage(image);
    EXPECT_EQ(op.rows, 3);
    EXPECT_EQ(op.cols, 4);
    EXPECT_EQ(op.pixel_count, 12);
    EXPECT_EQ(op.num_colors, 3);
    EXPECT_EQ(op.R.Data(2, 3), 23.0);
    EXPECT_EQ(op.G.Data(1, 1), 7.0);
    EXPECT_EQ(op.B.Data(0, 2), 255.0);
}

// The halfway column makes the step symmetric about column 8, so the magnitude has one central
// maximum rather than two equal columns that would tie in the suppression.
TEST(mcmcEdgeOp, StepBetweenTwoHalvesIsThinnedToItsMiddleColumn)
{
    // Red left, blue right, the middle column halfway: the gradient peaks on column 8 only.
    ColorRaster<unsigned char> image;
    FillColorImage(image, 17, 17, [](int, int c) {
        if (c < 8) {
            return Rgb{200, 0, 0};
        }
        if (c > 8) {
            return Rgb{0, 0, 200};
        }
        return Rgb{100, 0, 100};
    });
    mcmcEdgeOp op;
    op.SetImage(image);
    Matrix<double> x;
    Matrix<double> y;
    // The arguments are the scale, the relative threshold, the two component outputs and the
    // suppression mode. The components come back for the full image, while the returned raster
    // holds only the strengths that survive.
    const Raster<double> strength = op.DetectColorEdges(1.0, 0.05, &x, &y, 0);
    ASSERT_EQ(strength.rows, 17);
    ASSERT_EQ(strength.cols, 17);
    ASSERT_EQ(x.rows, 17);
    ASSERT_EQ(y.cols, 17);
    for (int r = 0; r < 17; ++r) {
        for (int c = 0; c < 17; ++c) {
            // Suppression looks two pixels around a candidate, so rows and columns 0, 1, 15 and 16
            // of the 17 stay zero whatever the gradient there.
            if (r < 2 || r > 14 || c < 2 || c > 14) {
                EXPECT_EQ(strength.Data(r, c), 0.0) << r << "," << c;
            }
            if (c != 8 && strength.Data(r, c) > 0) {
                // Off the step only the zero padding outside the image makes edges.
                EXPECT_TRUE(r <= 3 || r >= 13) << r << "," << c;
            }
        }
    }
    // Rows 4 to 12 are exactly those the check above leaves without off-centre edges. Together the
    // two loops demand a line one pixel wide along column 8.
    for (int r = 4; r <= 12; ++r) {
        EXPECT_GT(strength.Data(r, 8), 0.0) << r;
        // Across the step the components point along the columns.
        EXPECT_GT(std::fabs(x.Data(r, 8)), 100 * std::fabs(y.Data(r, 8))) << r;
    }
    // The operator also brings the L*u*v* planes up to date.
    EXPECT_EQ(op.L.rows, 17);
}

TEST(mcmcEdgeOp, ComponentsComeFromTheMatrixGaussianKernels)
{
    // The smoothing and derivative rows are the matrix's own one-row Gaussians of orders 0
    // and 1, rounding included: the planes, the tensor and the suppression are rebuilt here
    // from those kernels and must agree to the last bit.
    ColorRaster<unsigned char> image;
    // The planes differ in kind: a wrapping ramp, a wrapping product and a split at column 13.
    // Blue runs from 40 to 185 on the left and from 181 down to 142 on the right, so its cast
    // loses nothing.
    FillColorImage(image, 30, 27, [](int r, int c) {
        return Rgb{static_cast<unsigned char>((r * 37 + c * 11) % 256),
                   static_cast<unsigned char>((r * c * 7 + 3) % 256),
                   static_cast<unsigned char>(c < 13 ? 40 + 5 * r : 220 - 3 * c)};
    });
    for (const double sigma : {1.0, 2.0, 4.0}) {
        SCOPED_TRACE(sigma);
        Matrix<double> gauss;
        Matrix<double> deriv;
        gauss.MakeGaussian(1, sigma, 0);
        deriv.MakeGaussian(1, sigma, 1);
        Matrix<double> gx[3];
        Matrix<double> gy[3];
        const Raster<unsigned char>* bytes[3] = {&image.R, &image.G, &image.B};
        for (int p = 0; p < 3; ++p) {
            Matrix<double> plane(30, 27);
            for (int k = 0; k < 30 * 27; ++k) {
                plane.data[k] = bytes[p]->data[k];
            }
            gx[p] = plane.ConvolveRows(deriv).ConvolveColumns(gauss.Transpose());
            gy[p] = plane.ConvolveRows(gauss).ConvolveColumns(deriv.Transpose());
        }
        Matrix<double> magnitude(30, 27);
        Matrix<double> want_x(30, 27);
        Matrix<double> want_y(30, 27);
        for (int k = 0; k < 30 * 27; ++k) {
            double gxx = 0.0;
            double gyy = 0.0;
            double gxy = 0.0;
            for (int p = 0; p < 3; ++p) {
                gxx += gx[p].data[k] * gx[p].data[k];
                gyy += gy[p].data[k] * gy[p].data[k];
                gxy += gx[p].data[k] * gy[p].data[k];
            }
            tessel::ColorGradientAt(gxx, gyy, gxy, magnitude.data[k], want_x.data[k],
                                    want_y.data[k]);
        }
        // The threshold 0.05 and mode 0 must match the DetectColorEdges call below, since the
        // strengths are compared exactly.
        const Raster<double> want_strength = NonMaxSuppress(magnitude, want_x, want_y, 0.05, 0);

        mcmcEdgeOp op;
        op.SetImage(image);
        Matrix<double> x;
        Matrix<double> y;
        const Raster<double> strength = op.DetectColorEdges(sigma, 0.05, &x, &y, 0);
        // The gradient alone, as the edge linker takes it, gives the same components.
        mcmcEdgeOp bare;
        // A second operator is used so that ColorGradient is seen to need only SetImage before it,
        // not an earlier edge detection on the same object.
        bare.SetImage(image);
        Matrix<double> bare_x;
        Matrix<double> bare_y;
        Matrix<double> bare_magnitude;
        bare.ColorGradient(sigma, bare_x, bare_y, &bare_magnitude);
        // The sizes are asserted first because the loop below reads 30 * 27 raw entries and would
        // run past a smaller matrix.
        ASSERT_EQ(bare_x.rows, 30);
        ASSERT_EQ(bare_y.cols, 27);
        ASSERT_EQ(bare_magnitude.rows, 30);
        int differing = 0;
        for (int k = 0; k < 30 * 27; ++k) {
            // Compares by value, so +0 equals -0 here, while a NaN on either side counts as a
            // difference. Mismatches are only counted, which gives one failure for each scale
            // instead of one for each pixel.
            differing += x.data[k] != want_x.data[k] || y.data[k] != want_y.data[k] ||
                         strength.data[k] != want_strength.data[k];
            differing += bare_x.data[k] != want_x.data[k] || bare_y.data[k] != want_y.data[k] ||
                         bare_magnitude.data[k] != magnitude.data[k];
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(mcmcEdgeOp, GradientEqualsTheMatrixConvolutionsOnRandomImages)
{
    // Sizes below, at and past the kernel side and the passes' blocks of columns, flat
    // patches whose sums cancel to zero, and scales whose kernels outgrow the image.
    std::mt19937 random(20261227);
    const double sigmas[] = {1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
    for (int trial = 0; trial < 60; ++trial) {
        const int rows = 1 + static_cast<int>(random() % 40);
        const int cols = 1 + static_cast<int>(random() % 45);
        const double sigma = sigmas[random() % 6];
        // The range 0 to cols includes both ends: 0 makes the whole image flat, and cols leaves
        // every column random.
        const int flat_from = static_cast<int>(random() % (cols + 1));
        std::vector<Rgb> pixels(static_cast<std::size_t>(rows) * cols);
        for (Rgb& p : pixels) {
            // The three draws stand in a braced list, which is evaluated from left to right. As
            // plain function arguments their order would be unspecified and the images could
            // differ between compilers. Each cast keeps the low 8 bits of a draw.
            p = Rgb{static_cast<unsigned char>(random()), static_cast<unsigned char>(random()),
                    static_cast<unsigned char>(random())};
        }
        ColorRaster<unsigned char> image;
        // Gray of 70 replaces the random pixels from column flat_from on. The border between the
        // two regions is a vertical edge, and inside the flat region the derivative sums should
        // cancel.
        FillColorImage(image, rows, cols, [&](int r, int c) {
            return c >= flat_from ? Rgb{70, 70, 70}
                                  : pixels[static_cast<std::size_t>(r) * cols + c];
        });
        SCOPED_TRACE(::testing::Message() << rows << " x " << cols << " sigma " << sigma);
        Matrix<double> want_magnitude;
        Matrix<double> want_x;
        Matrix<double> want_y;
        MatrixGradient(image, sigma, want_magnitude, want_x, want_y);

        mcmcEdgeOp op;
        op.SetImage(image);
        Matrix<double> magnitude;
        Matrix<double> x;
        Matrix<double> y;
        op.ColorGradient(sigma, x, y, &magnitude);
        ASSERT_EQ(x.rows, rows);
        ASSERT_EQ(x.cols, cols);
        ASSERT_EQ(y.rows, rows);
        ASSERT_EQ(magnitude.cols, cols);
        int differing = 0;
        for (int k = 0; k < rows * cols; ++k) {
            // Bit for bit: a +0 and a -0 differ here too.
            differing +=
                std::memcmp(&x.data[k], &want_x.data[k], sizeof(double)) != 0 ||
                std::memcmp(&y.data[k], &want_y.data[k], sizeof(double)) != 0 ||
                std::memcmp(&magnitude.data[k], &want_magnitude.data[k], sizeof(double)) != 0;
        }
        EXPECT_EQ(differing, 0);
    }
}

// Runs the fast row and column passes beside the matrix's own on random planes. Both column passes
// start from rows_plain, so a difference in the row pass cannot show up a second time as a column
// failure.
TEST(ConvolveInRegisters, EqualsTheMatrixPassesBitForBit)
{
    // Odd and even sides, kernels longer than the plane, planes narrower and wider than the
    // passes' blocks of columns, and values that cancel to zero or are zero and negative.
    std::mt19937 random(4417);
    // The standard does not fix how this distribution maps draws to values, so the numbers may
    // vary between standard libraries. That does no harm, because both sides of each comparison
    // work on the same plane.
    std::uniform_real_distribution<double> value(-300.0, 300.0);
    int compared = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + static_cast<int>(random() % 24);
        const int cols = 1 + static_cast<int>(random() % 50);
        const int taps = 1 + static_cast<int>(random() % 25);
        Matrix<double> plane(rows, cols);
        for (int k = 0; k < rows * cols; ++k) {
            // About a quarter of the entries are +0, a quarter -0 and the rest random. Signed
            // zeros matter because the result is compared by its bytes: -0 + -0 stays -0, but 0 +
            // -0 is +0, so a sum that starts differently is noticed.
            const unsigned kind = random() % 4;
            plane.data[k] = kind == 0 ? 0.0 : kind == 1 ? -0.0 : value(random);
        }
        Matrix<double> row_kernel(1, taps);
        Matrix<double> column_kernel(taps, 1);
        for (int l = 0; l < taps; ++l) {
            // Roughly one tap in five is zero. The column kernel takes the negated taps, so those
            // zeros become -0 there and bring negative zeros into the kernel as well as the plane.
            const double t = random() % 5 == 0 ? 0.0 : value(random) / 300.0;
            row_kernel.data[l] = t;
            column_kernel.data[l] = -t;
        }
        SCOPED_TRACE(::testing::Message() << rows << " x " << cols << ", " << taps << " taps");
        const Matrix<double> rows_fast = tessel::ConvolveRowsInRegisters(plane, row_kernel);
        const Matrix<double> rows_plain = plane.ConvolveRows(row_kernel);
        const Matrix<double> columns_fast =
            tessel::ConvolveColumnsInRegisters(rows_plain, column_kernel);
        const Matrix<double> columns_plain = rows_plain.ConvolveColumns(column_kernel);
        ASSERT_EQ(rows_fast.rows, rows);
        ASSERT_EQ(rows_fast.cols, cols);
        ASSERT_EQ(columns_fast.rows, rows);
        ASSERT_EQ(columns_fast.cols, cols);
        // The size_t cast comes before the multiplication by cols, so the byte count is computed
        // in size_t. One memcmp can cover a whole plane because its entries lie in a single array.
        const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(rows) * cols;
        EXPECT_EQ(std::memcmp(rows_fast.data, rows_plain.data, bytes), 0);
        EXPECT_EQ(std::memcmp(columns_fast.data, columns_plain.data, bytes), 0);
        ++compared;
    }
    EXPECT_EQ(compared, 300);
}

TEST(ConvolveInRegisters, NonFiniteValuesLandWhereTheMatrixPassesPutThem)
{
    // A tap whose source lies outside the plane adds nothing to the matrix's passes, even an
    // infinite or NaN one; and infinities and NaNs of the plane spread to the same outputs.
    // NaNs are compared as NaNs: which of two NaNs a sum keeps is the compiler's choice.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int width;
        int odd_tap;    // the kernel's tap that takes the odd value
        double tap;     // that value
        int odd_pixel;  // -1: a finite plane
        double pixel;
    };
    // Widths run from 2, shorter than the five taps, to 40. In the case with tap 0.0 the pixel is
    // -inf, and zero times infinity is NaN under IEEE rules, so a pass that left out zero taps
    // would differ from one that multiplies them.
    const Case cases[] = {
        {3, 2, inf, -1, 0.0},  {3, 0, -inf, -1, 0.0}, {20, 4, nan, -1, 0.0},
        {40, 0, nan, -1, 0.0}, {33, 1, 2.0, 0, inf},  {17, 3, -1.0, 16, nan},
        {16, 2, 0.0, 5, -inf}, {5, 4, inf, 2, nan},   {2, 1, -inf, 1, inf},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << k.width << ", tap " << k.odd_tap);
        Matrix<double> plane(3, k.width);
        for (int i = 0; i < plane.rows * plane.cols; ++i) {
            // The entries run from -2.5 to 3.5 in steps of 1 and never hit zero. An infinite tap
            // on a finite pixel therefore gives an infinity with a definite sign, not a NaN.
            plane.data[i] = (i % 7) - 2.5;
        }
        // The odd value goes into the middle one of three rows, so the column pass can carry it
        // both up and down. The min keeps the column inside the plane; the pixels in the table
        // already fit their widths.
        if (k.odd_pixel >= 0) {
            plane.Data(1, std::min(k.odd_pixel, k.width - 1)) = k.pixel;
        }
        Matrix<double> row_kernel(1, 5);
        // The taps 0.25, 0.5, 0.75, 1.0 and 1.25 are all different, so a kernel applied in reverse
        // would not give the same sums.
        for (int l = 0; l < 5; ++l) {
            row_kernel.data[l] = 0.25 * (l + 1);
        }
        row_kernel.data[k.odd_tap] = k.tap;
        const Matrix<double> column_kernel = row_kernel.Transpose();
        const Matrix<double> fast[2] = {tessel::ConvolveRowsInRegisters(plane, row_kernel),
                                        tessel::ConvolveColumnsInRegisters(plane, column_kernel)};
        const Matrix<double> plain[2] = {plane.ConvolveRows(row_kernel),
                                         plane.ConvolveColumns(column_kernel)};
        for (int pass = 0; pass < 2; ++pass) {
            int differing = 0;
            for (int i = 0; i < plane.rows * plane.cols; ++i) {
                const double a = fast[pass].data[i];
                const double b = plain[pass].data[i];
                // If either value is NaN, the pixel matches only when both are, whatever their
                // bits. Otherwise the bytes must agree, which also separates +0 from -0.
                differing += std::isnan(a) || std::isnan(b)
                                 ? std::isnan(a) != std::isnan(b)
                                 : std::memcmp(&a, &b, sizeof(double)) != 0;
            }
            EXPECT_EQ(differing, 0) << (pass == 0 ? "rows" : "columns");
        }
    }
}

// An empty plane gives an empty result. An empty kernel keeps the plane's 60 entries but makes
// them all zero, as a sum over no taps.
TEST(ConvolveInRegisters, EmptyPlanesAndKernelsGiveWhatTheMatrixPassesGive)
{
    const Matrix<double> empty;
    Matrix<double> plane(3, 20);
    for (int k = 0; k < 60; ++k) {
        // The values run from -30.5 to 28.5 and skip zero, so zeros in the results must come from
        // the empty kernel and cannot be copied from the plane.
        plane.data[k] = k - 30.5;
    }
    Matrix<double> taps(1, 3);
    taps.data[0] = 1.0;
    taps.data[1] = 2.0;
    taps.data[2] = 3.0;
    EXPECT_EQ(tessel::ConvolveRowsInRegisters(empty, taps).rows, 0);
    EXPECT_EQ(tessel::ConvolveColumnsInRegisters(empty, taps.Transpose()).rows, 0);
    const Matrix<double> rows = tessel::ConvolveRowsInRegisters(plane, empty);
    const Matrix<double> columns = tessel::ConvolveColumnsInRegisters(plane, empty);
    ASSERT_EQ(rows.rows * rows.cols, 60);
    ASSERT_EQ(columns.rows * columns.cols, 60);
    EXPECT_EQ(rows.Abs().Max(), 0.0);
    EXPECT_EQ(columns.Abs().Max(), 0.0);
}

TEST(mcmcEdgeOp, GradientOfAnEmptyImageIsEmpty)
{
    ColorRaster<unsigned char> image;
    mcmcEdgeOp op;
    op.SetImage(image);
    // The outputs start with three different non-empty shapes. They can end up empty only if
    // ColorGradient resizes them even when there is no pixel to process.
    Matrix<double> magnitude(2, 2);
    Matrix<double> x(3, 3);
    Matrix<double> y(1, 4);
    op.ColorGradient(2.0, x, y, &magnitude);
    EXPECT_EQ(x.rows * x.cols, 0);
    EXPECT_EQ(y.rows * y.cols, 0);
    EXPECT_EQ(magnitude.rows * magnitude.cols, 0);
}

// The threshold is relative: T = min + t * (max - min). With t = 1 it equals the largest
// magnitude, and since a pixel must be strictly above T, none passes in either mode. The
// components are returned unthresholded and keep the step's gradient.
TEST(mcmcEdgeOp, ThresholdOneKeepsNothingButReturnsComponents)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 12, 12, [](int, int c) {
        return c < 6 ? Rgb{0, 0, 0} : Rgb{90, 200, 30};
    });
    for (const unsigned char mode : {0, 1}) {
        mcmcEdgeOp op;
        op.SetImage(image);
        Matrix<double> x;
        Matrix<double> y;
        const Raster<double> strength = op.DetectColorEdges(1.0, 1.0, &x, &y, mode);
        EXPECT_EQ(strength.Max(), 0.0);
        EXPECT_GT(x.Abs().Max(), 1.0);
    }
}

TEST(mcmcEdgeOp, ScaleBelowOneGivesZeroes)
{
    ColorRaster<unsigned char> image;
    // The image changes along both rows and columns, so the zero components come from the scale of
    // 0.5 and not from a lack of contrast.
    FillColorImage(image, 8, 8, [](int r, int c) {
        return Rgb{static_cast<unsigned char>(30 * (r % 3)), static_cast<unsigned char>(c * 20), 9};
    });
    mcmcEdgeOp op;
    op.SetImage(image);
    Matrix<double> x;
    Matrix<double> y;
    const Raster<double> strength = op.DetectColorEdges(0.5, 0.05, &x, &y, 0);
    EXPECT_EQ(x.Abs().Max(), 0.0);
    EXPECT_EQ(y.Abs().Max(), 0.0);
    EXPECT_EQ(strength.Abs().Max(), 0.0);
}

// Equal pixels leave gradients at or near zero, where a direction computed as a ratio can become
// 0/0. The pixel checked, (20, 22), lies at least 19 pixels from every border, so that the padding
// does not reach it even at sigma 4.
TEST(mcmcEdgeOp, FlatImageGivesNoNaN)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 40, 44, [](int, int) { return Rgb{100, 150, 200}; });
    for (const double sigma : {1.0, 1.5, 2.0, 4.0}) {
        mcmcEdgeOp op;
        op.SetImage(image);
        Matrix<double> x;
        Matrix<double> y;
        const Raster<double> strength = op.DetectColorEdges(sigma, 0.05, &x, &y, 0);
        EXPECT_TRUE(AllFinite(strength)) << sigma;
        EXPECT_TRUE(AllFinite(x)) << sigma;
        EXPECT_TRUE(AllFinite(y)) << sigma;
        // Beyond the reach of the zero padding only rounding is left of the gradient.
        EXPECT_NEAR(x.Data(20, 22), 0.0, 1e-9) << sigma;
        EXPECT_NEAR(y.Data(20, 22), 0.0, 1e-9) << sigma;
        EXPECT_EQ(strength.Data(20, 22), 0.0) << sigma;
    }
}

// EXPECT_DEATH runs the call in a child process and matches the text against what that process
// writes to stderr. The test therefore depends on the assertion being active in the build.
TEST(mcmcEdgeOp, NegativeScaleFailsTheKernelSizeAssertion)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 4, 4, [](int, int) { return Rgb{1, 2, 3}; });
    mcmcEdgeOp op;
    op.SetImage(image);
    EXPECT_DEATH(op.DetectColorEdges(-1.0, 0.05, nullptr, nullptr, 0), "size > 0");
}

TEST(mcmcEdgeOp, NonMaxSuppressModes)
{
    // 7 x 7 magnitude 1 with a peak of 4 at the centre and a strong pixel at (4, 4).
    Matrix<double> magnitude(7, 7);
    for (int k = 0; k < 49; ++k) {
        magnitude.data[k] = 1.0;
    }
    // The 10 has two roles: as a diagonal neighbour of the peak it can beat it in the
    // interpolation, and as the maximum it sets the threshold, T = 1 + 9 * 0.05 = 1.45 in most
    // cases.
    magnitude.Data(3, 3) = 4.0;
    magnitude.Data(4, 4) = 10.0;
    struct Case {
        double x, y;
        double threshold;
        unsigned char mode;
        bool survives;
    };
    // With r = 0.5 the neighbour value is 0.5 * 1 + 0.5 * 10 = 5.5 if (4, 4) takes part, which
    // beats the peak of 4, and 1 if it does not. For the threshold, t = 0.3 gives T = 3.7 and the
    // peak stays, while t = 0.34 gives 4.06 and it goes. In the last case the four direct
    // neighbours are all 1, so only the tiny size of the components can remove the pixel in mode
    // 1.
    const Case cases[] = {
        // Mode 0, |Y| < |X|: r = 0.5 mixes (4, 3) with (4, 4) when the signs agree...
        {2.0, 1.0, 0.05, 0, false},
        // ...and with (4, 2) when they differ.
        {2.0, -1.0, 0.05, 0, true},
        // |Y| > |X| with equal signs mixes (3, 2) with (2, 2) and (3, 4) with (4, 4).
        {1.0, 2.0, 0.05, 0, false},
        {-1.0, 2.0, 0.05, 0, true},
        // Threshold: T = 1 + 9 t; 4 > T needs t < 1/3.
        {2.0, -1.0, 0.3, 0, true},
        {2.0, -1.0, 0.34, 0, false},
        // No direction: 0/0 fails mode 0, and mode 1 skips the pixel.
        {0.0, 0.0, 0.05, 0, false},
        {0.0, 0.0, 0.05, 1, false},
        // Mode 1: larger than both upper and lower (or left and right) neighbours.
        {2.0, 1.0, 0.05, 1, true},
        {1e-11, 1e-11, 0.05, 1, false},
    };
    for (const Case& c : cases) {
        // Every pixel gets the same direction, so the outcome at the centre depends only on the
        // magnitudes around it and on the case's threshold and mode.
        Matrix<double> x(7, 7);
        Matrix<double> y(7, 7);
        for (int k = 0; k < 49; ++k) {
            x.data[k] = c.x;
            y.data[k] = c.y;
        }
        const Raster<double> result = NonMaxSuppress(magnitude, x, y, c.threshold, c.mode);
        SCOPED_TRACE(testing::Message()
                     << c.x << " " << c.y << " t=" << c.threshold << " mode=" << int(c.mode));
        EXPECT_EQ(result.Data(3, 3), c.survives ? 4.0 : 0.0);
        // Nothing outside rows and columns 2 .. 4 is examined.
        for (int r = 0; r < 7; ++r) {
            for (int col = 0; col < 7; ++col) {
                if (r < 2 || r > 4 || col < 2 || col > 4) {
                    EXPECT_EQ(result.Data(r, col), 0.0);
                }
            }
        }
    }
}

TEST(mcmcEdgeOp, CountPeaks)
{
    struct Case {
        std::vector<std::pair<int, double>> bins;
        std::vector<int> peaks;
    };
    const Case cases[] = {
        {{}, {}},
        {{{2, 3.0}}, {2}},
        {{{2, 2.49}, {7, 2.5}}, {7}},    // 2.5 counts, less does not
        {{{3, 3.0}, {9, 7.0}}, {9, 3}},  // taken by size
        {{{0, 5.0}, {6, 4.0}}, {0, 6}},
        {{{4, 3.0}, {5, 2.9}}, {4}},     // a neighbour is no new peak
        {{{0, 3.0}, {11, 3.0}}, {0}},    // neighbours across the wrap; first on ties
        {{{1, 3.0}, {3, 3.0}}, {1, 3}},  // two bins apart are separate
        {{{0, 3}, {2, 3}, {4, 3}, {6, 3}, {8, 3}, {10, 3}}, {0, 2, 4, 6, 8, 10}},
    };
    for (const Case& c : cases) {
        double histogram[12] = {};
        for (const auto& [bin, value] : c.bins) {
            histogram[bin] = value;
        }
        int peaks[12];
        const int num = CountPeaks(histogram, peaks);
        // Only the first num entries are read, because the array is not initialised and the rest
        // may hold anything.
        EXPECT_EQ(std::vector<int>(peaks, peaks + num), c.peaks);
    }
}

namespace {

/// Components and edge map of a Y: three 4-pixel rays from (7, 7) going down, up-right and
/// up-left, whose folded orientations fall in bins 2, 10 and 7.
struct YJunction {
    Matrix<double> x{15, 15};
    Matrix<double> y{15, 15};
    Raster<unsigned char> corners{15, 15};
    Raster<unsigned char> edges{15, 15};

    YJunction()
    {
        // Off the rays the direction is 0 degrees and the edge flag is 0. The expected peaks leave
        // out bin 0, so this background must not vote; only edge pixels may.
        for (int k = 0; k < 225; ++k) {
            x.data[k] = 1.0;
            y.data[k] = 0.0;
            corners.data[k] = 0;
            edges.data[k] = 0;
        }
        // Stores the direction as a unit vector, so 60 degrees becomes about x = 0.5, y = 0.866,
        // and flags the pixel as an edge.
        const auto set = [&](int r, int c, double degrees) {
            edges.Data(r, c) = 1;
            x.Data(r, c) = std::cos(degrees * kPi / 180);
            y.Data(r, c) = std::sin(degrees * kPi / 180);
        };
        // Four steps from row 7 reach rows 3 and 11, the limits of the 9 x 9 window around the
        // centre, so each ray lies completely inside it.
        for (int i = 1; i <= 4; ++i) {
            set(7 + i, 7, 60.0);       // below the centre: 60 degrees, bin 2
            set(7 - i, 7 + i, 60.0);   // above: 360 - 60 = 300 degrees, bin 10
            set(7 - i, 7 - i, 150.0);  // above: 360 - 150 = 210 degrees, bin 7
        }
        // The centre is marked as a corner but not as an edge, so it is examined as a candidate
        // without adding a direction of its own.
        corners.Data(7, 7) = 1;
    }
};

}  // namespace

TEST(mcmcEdgeOp, YJunctionHasThreeBranches)
{
    YJunction y;
    // No SetImage is needed here: DetectJunctions works on the components and maps passed to it.
    mcmcEdgeOp op;
    mcmcJunctionList list;
    op.DetectJunctions(y.x, y.y, y.corners, y.edges, list);
    ASSERT_EQ(list.count, 1);
    const mcmcJunction* j = list.GetItem(0);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->row, 7);
    EXPECT_EQ(j->col, 7);
    ASSERT_EQ(j->num, 3);
    ASSERT_EQ(j->angles.rows, 3);
    // A branch angle is its bin number times pi / 6, which is 30 degrees: bins 2, 7 and 10 give
    // 60, 210 and 300 degrees. With equal peaks the branches come in order of rising bin.
    EXPECT_DOUBLE_EQ(j->angles.data[0], 2 * kPi / 6);
    EXPECT_DOUBLE_EQ(j->angles.data[1], 7 * kPi / 6);
    EXPECT_DOUBLE_EQ(j->angles.data[2], 10 * kPi / 6);
    ASSERT_EQ(list.mark_map.rows, 15);
    ASSERT_EQ(list.mark_map.cols, 15);
    EXPECT_EQ(list.mark_map.Sum(), 1);
    EXPECT_EQ(list.mark_map.Data(7, 7), 1);
}

TEST(mcmcEdgeOp, JunctionsNeedTwoToFivePeaksAndRoomForTheWindow)
{
    mcmcEdgeOp op;
    {
        // One ray only: a single peak.
        YJunction y;
        // Removing both upper rays leaves only the one below the centre, in bin 2. One peak is
        // under the minimum of two, and the centre stays unmarked.
        for (int i = 1; i <= 4; ++i) {
            y.edges.Data(7 - i, 7 + i) = 0;
            y.edges.Data(7 - i, 7 - i) = 0;
        }
        mcmcJunctionList list;
        op.DetectJunctions(y.x, y.y, y.corners, y.edges, list);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.mark_map.Sum(), 0);
    }
    {
        // Corner values other than exactly 1 are not examined.
        YJunction y;
        y.corners.Data(7, 7) = 2;
        mcmcJunctionList list;
        op.DetectJunctions(y.x, y.y, y.corners, y.edges, list);
        EXPECT_EQ(list.count, 0);
    }
    {
        // An 8 x 8 image has no pixel with a full 9 x 9 window.
        Matrix<double> x(8, 8);
        Matrix<double> y(8, 8);
        Raster<unsigned char> ones(8, 8);
        // All 64 pixels are corners and edges with varied directions, so only the size can rule
        // them out: a 9 x 9 window needs four pixels on each side of its centre.
        for (int k = 0; k < 64; ++k) {
            x.data[k] = std::cos(k);
            y.data[k] = std::sin(k);
            ones.data[k] = 1;
        }
        mcmcJunctionList list;
        op.DetectJunctions(x, y, ones, ones, list);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.First(), nullptr);
    }
}

TEST(mcmcEdgeOp, FiveBranchesMakeAJunctionSixDoNot)
{
    // Six 4-pixel rays from (7, 7) whose folded orientations fall in the even bins: below the
    // centre (down-left, down, down-right) the gradient angles 0, 60 and 120 degrees give
    // bins 0, 2, 4; above it (up-left, up, up-right) 179, 120 and 60 give 181, 240 and 300
    // degrees, bins 6, 8, 10. The odd bins between them also reach 4 but are no new peaks.
    struct Ray {
        int dr, dc;
        double degrees;
    };
    // The order matters, because the run with five rays drops the last entry, the up-right ray of
    // bin 10, and leaves bins 0, 2, 4, 6 and 8.
    const Ray rays[6] = {{1, -1, 0.0},    {1, 0, 60.0},   {1, 1, 120.0},
                         {-1, -1, 179.0}, {-1, 0, 120.0}, {-1, 1, 60.0}};
    for (const int num_rays : {6, 5}) {
        YJunction y;
        // Clears the Y's own edges before the new rays are drawn. Its old components may remain,
        // as on the up-right diagonal in the run with five rays, but without an edge flag they do
        // not count.
        for (int k = 0; k < 225; ++k) {
            y.edges.data[k] = 0;
        }
        for (int i = 0; i < num_rays; ++i) {
            for (int step = 1; step <= 4; ++step) {
                const int r = 7 + rays[i].dr * step;
                const int c = 7 + rays[i].dc * step;
                y.edges.Data(r, c) = 1;
                y.x.Data(r, c) = std::cos(rays[i].degrees * kPi / 180);
                y.y.Data(r, c) = std::sin(rays[i].degrees * kPi / 180);
            }
        }
        mcmcEdgeOp op;
        mcmcJunctionList list;
        op.DetectJunctions(y.x, y.y, y.corners, y.edges, list);
        SCOPED_TRACE(num_rays);
        if (num_rays == 6) {
            EXPECT_EQ(list.count, 0);
            EXPECT_EQ(list.mark_map.Sum(), 0);
            continue;
        }
        ASSERT_EQ(list.count, 1);
        const mcmcJunction* j = list.GetItem(0);
        ASSERT_EQ(j->num, 5);
        for (int p = 0; p < 5; ++p) {
            // Peak p lies in bin 2 * p, and the factor is pi / 6 for one bin. For p = 4 this is
            // bin 8, or 240 degrees.
            EXPECT_DOUBLE_EQ(j->angles.data[p], 2 * p * 0.5235987755982988) << p;
        }
        EXPECT_EQ(list.mark_map.Data(7, 7), 1);
    }
}

// A corner is marked in the middle, but the edge map is blank, so there is nothing to build
// branches from. The mark map must still take the image's size, all zero.
TEST(mcmcEdgeOp, FindJunctionsOnAnImageWithoutEdges)
{
    ColorRaster<unsigned char> image;
    FillColorImage(image, 12, 12, [](int, int) { return Rgb{40, 40, 40}; });
    Raster<unsigned char> corners(12, 12);
    Raster<unsigned char> edges(12, 12);
    corners.Zero();
    edges.Zero();
    corners.Data(6, 6) = 1;
    mcmcEdgeOp op;
    op.SetImage(image);
    mcmcJunctionList list;
    op.FindJunctions(1.5, corners, edges, list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.mark_map.rows, 12);
    EXPECT_EQ(list.mark_map.Sum(), 0);
}

TEST(mcmcJunctionList, ItemsCursorAndMarks)
{
    mcmcJunctionList list;
    list.Allocate(3);
    ASSERT_EQ(list.count, 3);
    Matrix<double> angles(4, 1);
    for (int i = 0; i < 4; ++i) {
        angles.data[i] = 0.5 * i;
    }
    // Set takes the branch count, row, column and angles, and keeps only as many angles as the
    // count says: two of the four here, and none for the second item.
    list.GetItem(0)->Set(2, 1, 2, angles);
    list.GetItem(1)->Set(4, 3, 0, angles);
    list.GetItem(2)->Set(0, 0, 4, angles);
    EXPECT_EQ(list.GetItem(-1), nullptr);
    EXPECT_EQ(list.GetItem(3), nullptr);
    // First puts the cursor on item 0 and each Next moves it one item on, giving null once the
    // last has been passed. GetItem returns null for an index outside 0 to count - 1.
    EXPECT_EQ(list.First(), list.GetItem(0));
    EXPECT_EQ(list.Next(), list.GetItem(1));
    EXPECT_EQ(list.Next(), list.GetItem(2));
    EXPECT_EQ(list.Next(), nullptr);

    const mcmcJunction* j = list.GetItem(0);
    EXPECT_EQ(j->num, 2);
    EXPECT_EQ(j->row, 1);
    EXPECT_EQ(j->col, 2);
    ASSERT_EQ(j->angles.rows, 2);
    EXPECT_EQ(j->angles.cols, 1);
    EXPECT_EQ(j->angles.data[1], 0.5);
    EXPECT_EQ(list.GetItem(2)->angles.rows, 0);

    // The map has 4 rows and 5 columns, so the item at row 0, column 4 fits only if the indices
    // are used in the right order.
    list.mark_map.SetDimension(4, 5);
    for (int k = 0; k < 20; ++k) {
        // Filling the map with 7 shows that MarkJunctions clears it first: the sum can be 3 only
        // if the old values are gone and each of the three items adds 1.
        list.mark_map.data[k] = 7;
    }
    list.MarkJunctions();
    EXPECT_EQ(list.mark_map.Sum(), 3);
    EXPECT_EQ(list.mark_map.Data(1, 2), 1);
    EXPECT_EQ(list.mark_map.Data(3, 0), 1);
    EXPECT_EQ(list.mark_map.Data(0, 4), 1);

    // Allocating zero items drops the three earlier ones and leaves a valid empty list, on which
    // First gives null and Clear can still be called.
    list.Allocate(0);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.First(), nullptr);
    list.Clear();
    EXPECT_EQ(list.count, 0);
}

TEST(mcmcJunctionList, NegativeCountsFailTheirAssertions)
{
    // The list is created inside the block, so it exists only in the child process that
    // EXPECT_DEATH starts. The same holds for the junction below.
    EXPECT_DEATH(
        {
            mcmcJunctionList list;
            list.Allocate(-1);
        },
        "num >= 0");
    EXPECT_DEATH(
        {
            mcmcJunction j;
            j.Set(-2, 0, 0, Matrix<double>());
        },
        "num >= 0");
}
