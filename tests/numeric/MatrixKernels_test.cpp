/*
 * Builds Gaussian, difference-of-Gaussians, Gabor and Laplacian kernels and compares them with
 * fixed reference numbers or with the formula evaluated afresh in the test. Double elements come
 * first, for values, side lengths and refusals; later tests repeat the makers with integer, float
 * and complex elements, where conversion on storing changes the result. A maker sizes the matrix
 * it is called on, so tests reuse one object for several kernels and read rows, cols and data
 * after each call.
 */
#include "numeric/Matrix.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr double kSixDigits = 1e-6;
// The four-decimal reference values are rounded: half a unit of the last digit, plus slack.
constexpr double kFourDigits = 6e-5;

double NormalDensity(double d, double s)
{
    return std::exp(-d * d / (2 * s * s)) / (std::sqrt(2 * M_PI) * s);
}

// The size assertion keeps expected[j] within the vector. In a helper it returns from the helper
// alone, so the calling test goes on after a mismatch.
void ExpectRowNear(const Matrix<double>& m, int row, const std::vector<double>& expected,
                   double tolerance)
{
    ASSERT_EQ(m.cols, static_cast<int>(expected.size()));
    for (int j = 0; j < m.cols; ++j) {
        EXPECT_NEAR(m.Data(row, j), expected[j], tolerance) << "column " << j;
    }
}

void ExpectColumnNear(const Matrix<double>& m, int col, const std::vector<double>& expected,
                      double tolerance)
{
    ASSERT_EQ(m.rows, static_cast<int>(expected.size()));
    for (int i = 0; i < m.rows; ++i) {
        EXPECT_NEAR(m.Data(i, col), expected[i], tolerance) << "row " << i;
    }
}

// T is deduced from both arguments, so the value must have exactly the element type: 0.0 for
// double, a cast for unsigned char. A matrix with no elements passes without a comparison, so
// assert the size first where that matters.
template <class T>
void ExpectAllEqual(const Matrix<T>& m, T value)
{
    for (int k = 0; k < m.rows * m.cols; ++k) {
        EXPECT_EQ(m.data[k], value) << "element " << k;
    }
}

}  // namespace

TEST(MatrixKernels, GaussianRowMatchesReferenceValues)
{
    struct Case {
        int order;
        std::vector<double> expected;
    };
    // With s = 1.5 the orders are linked by factors on the density g: order 1 is -d / 2.25 * g and
    // order 2 is (d * d - 2.25) / 5.0625 * g. At d = -3, g = 0.035994 gives 0.047992 for both.
    // Orders 3 and -1 give a row of zeros of the same length.
    const Case cases[] = {
        {0, {0.035994, 0.109340, 0.212965, 0.265962, 0.212965, 0.109340, 0.035994}},
        {1, {0.047992, 0.097191, 0.094651, 0, -0.094651, -0.097191, -0.047992}},
        {2, {0.047992, 0.037797, -0.052584, -0.118205, -0.052584, 0.037797, 0.047992}},
        {3, {0, 0, 0, 0, 0, 0, 0}},
        {-1, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        Matrix<double> g;
        g.MakeGaussian(1, 1.5, c.order);
        ASSERT_EQ(g.rows, 1);
        ExpectRowNear(g, 0, c.expected, kSixDigits);
    }
    Matrix<double> g;
    g.MakeGaussian(1, 1.5, 0);
    EXPECT_NEAR(g.Sum(), 0.982560, kSixDigits);  // not normalised
}

TEST(MatrixKernels, SquareGaussianAndLaplacian)
{
    // Every dims other than 1 gives the square form.
    for (const int dims : {2, 0, -3}) {
        SCOPED_TRACE(dims);
        Matrix<double> g;
        g.MakeGaussian(dims, 1.5, 0);
        ASSERT_EQ(g.rows, 7);
        ASSERT_EQ(g.cols, 7);
        EXPECT_NEAR(g.Sum(), 1.0, 1e-12);
        // A square kernel is divided by its sum, which gives 0.265962^2 / 0.982560^2 = 0.073269 at
        // the centre and 0.035994^2 / 0.982560^2 = 0.001342 in the corners.
        EXPECT_NEAR(g.Data(3, 3), 0.073269, kSixDigits);
        for (const auto& [i, j] : {std::pair{0, 0}, {0, 6}, {6, 0}, {6, 6}}) {
            EXPECT_NEAR(g.Data(i, j), 0.001342, kSixDigits);
        }
    }

    Matrix<double> first;
    first.MakeGaussian(2, 1.5, 1);
    ASSERT_EQ(first.rows, 7);
    ExpectAllEqual(first, 0.0);

    Matrix<double> log;
    log.MakeGaussian(2, 1.5, 2);
    ASSERT_EQ(log.rows, 7);
    // At the centre the Laplacian is -2 / 2.25 times the two-dimensional density 1 / (2 pi 2.25) =
    // 0.070736, which gives -0.062876.
    EXPECT_NEAR(log.Data(3, 3), -0.062876, kSixDigits);
    EXPECT_NEAR(log.Sum(), -0.1018, 1e-4);  // neither normalised nor zero-mean
    EXPECT_DOUBLE_EQ(log.Data(0, 2), log.Data(2, 0));
}

TEST(MatrixKernels, GaussianSideUsesTruncatedSigma)
{
    // The side is 6 * trunc(sigma) + 1, so 1.99 still gives 7, 2.0 jumps to 13 and 0.5 gives a
    // single element. The row form has that many columns and one row.
    struct Case {
        int dims;
        double sigma;
        int rows, cols;
    };
    const Case cases[] = {
        {1, 1.0, 1, 7},   {1, 1.5, 1, 7}, {1, 1.99, 1, 7}, {2, 2.0, 13, 13},
        {2, 2.9, 13, 13}, {1, 0.5, 1, 1}, {2, 0.5, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dims << " " << c.sigma);
        Matrix<double> g;
        g.MakeGaussian(c.dims, c.sigma, 0);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.cols, c.cols);
    }
    Matrix<double> g;
    g.MakeGaussian(1, 0.5, 0);
    EXPECT_NEAR(g.Data(0, 0), 0.797885, kSixDigits);  // the density, not 1
    g.MakeGaussian(2, 0.5, 0);
    EXPECT_DOUBLE_EQ(g.Data(0, 0), 1.0);
}

TEST(MatrixKernels, SidesBelowOneAreRefused)
{
    Matrix<double> m;
    // Each statement runs in a child process and its error output must contain the quoted
    // condition. Truncated sigmas -1 and -2 give sides 6 * -1 + 1 = -5 and 6 * -2 + 1 = -11; the
    // difference kernel, with 5 * trunc(sigma2) + 1, gets -4.
    EXPECT_DEATH(m.MakeGaussian(1, -1.0, 0), "size > 0");
    EXPECT_DEATH(m.MakeGaussian(2, -2.5, 0), "size > 0");
    EXPECT_DEATH(m.MakeDoG(1.0, -1.0), "size > 0");
}

TEST(MatrixKernels, DifferenceOfGaussians)
{
    Matrix<double> dog;
    dog.MakeDoG(1, 2);
    ASSERT_EQ(dog.rows, 11);
    ASSERT_EQ(dog.cols, 11);
    // The first sigma's density is subtracted from the second's: 0.199471 - 0.398942 = -0.199471.
    EXPECT_NEAR(dog.Data(5, 5), -0.199471, kSixDigits);

    dog.MakeDoG(1.5, 1.5);
    ExpectAllEqual(dog, 0.0);

    // Side 6 from trunc(sigma2) = 1: offsets run from -2 to 3, one more on the positive side.
    dog.MakeDoG(2, 1);
    ASSERT_EQ(dog.rows, 6);
    ASSERT_EQ(dog.cols, 6);
    // The arguments are offsets from index 2, so element (2, 5) is expected(0, 3). The density is
    // taken at the radius and not as a product of two axes.
    const auto expected = [](double dy, double dx) {
        const double r = std::sqrt(dx * dx + dy * dy);
        return NormalDensity(r, 1) - NormalDensity(r, 2);
    };
    EXPECT_NEAR(dog.Data(0, 0), expected(-2, -2), 1e-12);
    EXPECT_NEAR(dog.Data(5, 5), expected(3, 3), 1e-12);
    EXPECT_NEAR(dog.Data(2, 5), expected(0, 3), 1e-12);
    EXPECT_NEAR(dog.Data(2, 2), expected(0, 0), 1e-12);
}

TEST(MatrixKernels, GaborMatchesReferenceValues)
{
    Matrix<double> gabor;
    gabor.MakeGabor(1, 2, 0);
    ASSERT_EQ(gabor.rows, 7);
    ASSERT_EQ(gabor.cols, 7);
    EXPECT_NEAR(gabor.Sum(), 1.0, 1e-12);
    // At 0 degrees the carrier runs down the rows: row 0 shares the factor cos(-3) and stays
    // negative, while column 0 changes sign as the phase goes from -3 to 3.
    ExpectRowNear(gabor, 0, {-0.0280, -0.0523, -0.0760, -0.0862, -0.0760, -0.0523, -0.0280},
                  kFourDigits);
    ExpectColumnNear(gabor, 0, {-0.0280, -0.0220, 0.0415, 0.0870, 0.0415, -0.0220, -0.0280},
                     kFourDigits);

    Matrix<double> turned;
    turned.MakeGabor(1, 2, 90);
    ASSERT_EQ(turned.rows, 7);
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 7; ++j) {
            // At 90 degrees the phase is -(j - h), and the cosine ignores its sign, so the kernel
            // is the transpose. The tolerance covers cos(90 degrees) not being exactly zero in
            // floating point.
            EXPECT_NEAR(turned.Data(i, j), gabor.Data(j, i), 1e-12);
        }
    }

    // A negative half size leaves the kernel empty, also over an earlier kernel.
    gabor.MakeGabor(1, -2, 0);
    EXPECT_EQ(gabor.rows, 0);
    EXPECT_EQ(gabor.cols, 0);
    EXPECT_EQ(gabor.data, nullptr);
}

TEST(MatrixKernels, GaborFollowsItsOrientationAndFrequencyGuard)
{
    // 30 degrees, where the sign of the sine term matters (0 and 90 degrees cannot tell):
    // the carrier's phase is (i - h) cos phi - (j - h) sin phi.
    const double f = 0.8;
    const double b = 1.5;
    const double phi = 30 * M_PI / 180;
    const int h = static_cast<int>(std::floor(1.5 * b / f));
    Matrix<double> gabor;
    gabor.MakeGabor(f, b, 30);
    ASSERT_EQ(gabor.rows, 2 * h + 1);
    ASSERT_EQ(gabor.cols, 2 * h + 1);
    std::vector<double> expected;
    double total = 0;
    for (int i = 0; i <= 2 * h; ++i) {
        for (int j = 0; j <= 2 * h; ++j) {
            const double gi = f * f / (b * b) * std::exp(-f * f * (i - h) * (i - h) / (2 * b * b));
            const double gj = f * f / (b * b) * std::exp(-f * f * (j - h) * (j - h) / (2 * b * b));
            const double u = (i - h) * std::cos(phi) - (j - h) * std::sin(phi);
            expected.push_back(gi * gj * std::cos(f * u));
            total += expected.back();
        }
    }
    for (int k = 0; k < gabor.rows * gabor.cols; ++k) {
        EXPECT_NEAR(gabor.data[k], expected[k] / total, 1e-12) << "element " << k;
    }

    // The frequency guard is strict: exactly 1e-10 takes h = floor(1.5 b), here 3; just
    // above it the side would follow 1.5 b / f.
    struct Case {
        double frequency, bandwidth;
        int side;
    };
    // Frequencies of 0 and 1e-10 skip the division: bandwidth 0.5 gives floor(0.75) = 0 and side
    // 1. Frequency 2 divides: floor(1.5 * 2 / 2) = 1 and side 3.
    for (const Case& c : {Case{1e-10, 2, 7}, {0, 2, 7}, {1e-10, 0.5, 1}, {2, 2, 3}}) {
        Matrix<double> k;
        k.MakeGabor(c.frequency, c.bandwidth, 0);
        EXPECT_EQ(k.rows, c.side) << c.frequency << " " << c.bandwidth;
        EXPECT_EQ(k.cols, c.side) << c.frequency << " " << c.bandwidth;
    }
}

TEST(MatrixKernels, LaplacianOfGaussianMask)
{
    Matrix<double> log;
    log.MakeLoG(1);
    ASSERT_EQ(log.rows, 1);
    ASSERT_EQ(log.cols, 1);
    EXPECT_DOUBLE_EQ(log.Data(0, 0), 0.0);

    log.MakeLoG(2);
    ASSERT_EQ(log.rows, 3);
    ASSERT_EQ(log.cols, 3);
    EXPECT_NEAR(log.Data(1, 1), -4.2166, kFourDigits);
    for (const auto& [i, j] : {std::pair{0, 0}, {0, 2}, {2, 0}, {2, 2}}) {
        EXPECT_NEAR(log.Data(i, j), 1.8894, kFourDigits);
    }
    for (const auto& [i, j] : {std::pair{0, 1}, {1, 0}, {1, 2}, {2, 1}}) {
        EXPECT_NEAR(log.Data(i, j), -0.8353, kFourDigits);
    }
    EXPECT_NEAR(log.Sum(), 0.0, 1e-12);

    // An even sigma gives the next odd side, so that the mask has a centre: 4 gives 5, while 3 and
    // 5 stay as they are.
    for (const auto& [sigma, side] : {std::pair{3.0, 3}, {4.0, 5}, {5.0, 5}}) {
        log.MakeLoG(sigma);
        EXPECT_EQ(log.rows, side);
        EXPECT_EQ(log.cols, side);
    }
    log.MakeLoG(-3);
    EXPECT_EQ(log.rows, 0);
    EXPECT_EQ(log.data, nullptr);
}

TEST(MatrixKernels, MakerReplacesEarlierKernel)
{
    Matrix<double> m;
    m.MakeGaussian(2, 2, 0);
    ASSERT_EQ(m.rows, 13);
    m.MakeLoG(2);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.cols, 3);
    EXPECT_NEAR(m.Data(1, 1), -4.2166, kFourDigits);
    m.MakeGaussian(1, 1.5, 0);
    EXPECT_EQ(m.rows, 1);
    EXPECT_EQ(m.cols, 7);
    EXPECT_NEAR(m.Data(0, 3), 0.265962, kSixDigits);
}

TEST(MatrixKernels, IntegerKernelsTruncateAndWrap)
{
    // Samples below one truncate to 0, so the normalising sum is 0 and the kernel stays as
    // stored instead of dividing by zero.
    Matrix<int> gauss;
    gauss.MakeGaussian(2, 1.5, 0);
    ASSERT_EQ(gauss.rows, 7);
    ExpectAllEqual(gauss, 0);
    Matrix<unsigned char> gauss8;
    gauss8.MakeGaussian(2, 1.5, 0);
    ExpectAllEqual(gauss8, static_cast<unsigned char>(0));
    Matrix<int> gabor;
    gabor.MakeGabor(1, 2, 0);
    ASSERT_EQ(gabor.rows, 7);
    ExpectAllEqual(gabor, 0);

    // A non-zero sum normalises in integer division: 3.989 stores as 3, and 3 / 3 = 1.
    gauss.MakeGaussian(2, 0.1, 0);
    ASSERT_EQ(gauss.rows, 1);
    EXPECT_EQ(gauss.Data(0, 0), 1);
    Matrix<short> gabor16;
    gabor16.MakeGabor(0.5, 0.1, 0);  // side 1: 25 * 25 * cos 0 = 625, over its sum
    ASSERT_EQ(gabor16.rows, 1);
    EXPECT_EQ(gabor16.Data(0, 0), 1);

    // Each density term is converted before the difference: 1 - 3, not trunc(-1.99).
    Matrix<int> dog;
    dog.MakeDoG(0.1, 0.2);
    ASSERT_EQ(dog.rows, 1);
    EXPECT_EQ(dog.Data(0, 0), -2);
    Matrix<unsigned char> dog8;
    dog8.MakeDoG(0.1, 0.2);
    // -2 reduced to 8 bits is 256 - 2.
    EXPECT_EQ(dog8.Data(0, 0), 254);

    // LoG(2) stores -1 at the centre and 0 elsewhere; the mean is the element-type sum / 9.
    Matrix<int> log;
    log.MakeLoG(2);
    ASSERT_EQ(log.rows, 3);
    for (int k = 0; k < 9; ++k) {
        // The scale is 10: (-1 + 1 / 9) * 10 = -8.9 truncates to -8, and (0 + 1 / 9) * 10 = 1.1
        // truncates to 1.
        EXPECT_EQ(log.data[k], k == 4 ? -8 : 1) << k;
    }
    // In 8 bits the centre is 255, the sum 255 and the mean 28.33: (255 - 28.33) * 10 = 2266
    // keeps its low byte 218, and -283 becomes 229.
    Matrix<unsigned char> log8;
    log8.MakeLoG(2);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(log8.data[k], k == 4 ? 218 : 229) << k;
    }
}

TEST(MatrixKernels, FloatKernelsRoundTheDoubleSamples)
{
    Matrix<double> row;
    row.MakeGaussian(1, 1.5, 1);
    Matrix<float> row_f;
    row_f.MakeGaussian(1, 1.5, 1);
    ASSERT_EQ(row_f.cols, 7);
    for (int j = 0; j < 7; ++j) {
        // The row form is not normalised, so each float is one rounding of the double sample and
        // must match exactly. The square form below is divided by a sum and needs a tolerance.
        EXPECT_EQ(row_f.Data(0, j), static_cast<float>(row.Data(0, j)));
    }

    Matrix<double> square;
    square.MakeGaussian(2, 2, 0);
    Matrix<float> square_f;
    square_f.MakeGaussian(2, 2, 0);
    ASSERT_EQ(square_f.rows, 13);
    EXPECT_NEAR(square_f.Sum(), 1.0f, 1e-5f);
    for (int k = 0; k < 13 * 13; ++k) {
        EXPECT_NEAR(square_f.data[k], square.data[k], 1e-7) << k;
    }

    Matrix<float> log_f;
    log_f.MakeLoG(4);
    EXPECT_NEAR(log_f.Sum(), 0.0f, 1e-5f);
}

TEST(MatrixKernels, ComplexKernelsHoldTheRealKernel)
{
    struct Case {
        const char* name;
        // Lambdas without captures convert to this pointer type, so each case can make the same
        // call on both matrices.
        void (*make)(Matrix<double>&, Matrix<Complex>&);
    };
    const Case cases[] = {
        {"gaussian",
         [](Matrix<double>& d, Matrix<Complex>& z) {
             d.MakeGaussian(2, 1.5, 0);
             z.MakeGaussian(2, 1.5, 0);
         }},
        {"gaussian row",
         [](Matrix<double>& d, Matrix<Complex>& z) {
             d.MakeGaussian(1, 2, 2);
             z.MakeGaussian(1, 2, 2);
         }},
        {"dog",
         [](Matrix<double>& d, Matrix<Complex>& z) {
             d.MakeDoG(1, 2);
             z.MakeDoG(1, 2);
         }},
        {"gabor",
         [](Matrix<double>& d, Matrix<Complex>& z) {
             d.MakeGabor(1, 2, 30);
             z.MakeGabor(1, 2, 30);
         }},
        {"log",
         [](Matrix<double>& d, Matrix<Complex>& z) {
             d.MakeLoG(4);
             z.MakeLoG(4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix<double> real;
        Matrix<Complex> complex;
        c.make(real, complex);
        ASSERT_EQ(complex.rows, real.rows);
        ASSERT_EQ(complex.cols, real.cols);
        for (int k = 0; k < real.rows * real.cols; ++k) {
            EXPECT_DOUBLE_EQ(complex.data[k].re, real.data[k]) << k;
            EXPECT_EQ(complex.data[k].im, 0.0) << k;
        }
    }
}
