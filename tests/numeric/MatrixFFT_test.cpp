/*
 * Checks the forward and inverse transforms of Matrix and the FFT-based convolution built on them.
 * Expected values come from independent routes: a direct sum, a twiddle recurrence, the plain
 * Convolve on a tiled image, and small cases worked by hand. The random inputs come from fixed
 * seeds, and the tests share no mutable state, so they can run in any order. Two conventions run
 * through the expectations: each dimension is zero-padded to a power of two, and no direction
 * divides by the element count, so a round trip or a convolution comes back multiplied by the
 * padded size.
 */
#include "numeric/Matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>

namespace {

// Absolute, not relative, although the compared values are unscaled: a 7 x 7 round trip pads to 8
// x 8, so an input near 3 comes back near 192.
constexpr double kTolerance = 1e-9;

// The same shape and seed give the same values again, so a failure repeats. Tests that need two
// unrelated matrices must therefore pass different seeds.
Matrix<double> RandomMatrix(int rows, int cols, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    Matrix<double> m(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        m.data[k] = value(gen);
    }
    return m;
}

// Smallest power of two not below n: 5 gives 8, 8 stays 8, and 1 gives 1. Zero also gives 1, so it
// does not predict the 0 x 0 result expected for an empty matrix.
int NextPowerOfTwo(int n)
{
    int p = 1;
    while (p < n) {
        p *= 2;
    }
    return p;
}

/// The transform written as its defining sum over the zero-padded input, with the positive
/// exponent forward and no scaling.
Matrix<Complex> DirectDft(const Matrix<Complex>& x, int sign)
{
    const int nr = NextPowerOfTwo(x.rows);
    const int nc = NextPowerOfTwo(x.cols);
    Matrix<Complex> out(nr, nc);
    for (int u = 0; u < nr; ++u) {
        for (int v = 0; v < nc; ++v) {
            double re = 0;
            double im = 0;
            // Only stored elements are summed, since the padding is zero and adds nothing; the
            // padded sizes still matter as the divisors in the angle.
            for (int r = 0; r < x.rows; ++r) {
                for (int c = 0; c < x.cols; ++c) {
                    // The casts to double keep u * r / nr from being an integer division, which
                    // would drop the fraction that makes up the angle.
                    const double angle =
                        sign * 2 * M_PI * (double(u) * r / nr + double(v) * c / nc);
                    const Complex z = x.Data(r, c);
                    // Real and imaginary parts of z times (cos + i sin) of the angle.
                    re += z.re * std::cos(angle) - z.im * std::sin(angle);
                    im += z.re * std::sin(angle) + z.im * std::cos(angle);
                }
            }
            out.Data(u, v) = Complex(re, im);
        }
    }
    return out;
}

Matrix<Complex> ToComplex(const Matrix<double>& m)
{
    Matrix<Complex> z(m.rows, m.cols);
    for (int k = 0; k < m.rows * m.cols; ++k) {
        z.data[k] = Complex(m.data[k], 0);
    }
    return z;
}

// The sizes must match before the loop, which indexes both matrices by one flat counter. A failed
// ASSERT leaves only this helper, so the calling test carries on.
void ExpectNear(const Matrix<Complex>& actual, const Matrix<Complex>& expected, double tolerance)
{
    ASSERT_EQ(actual.rows, expected.rows);
    ASSERT_EQ(actual.cols, expected.cols);
    for (int k = 0; k < actual.rows * actual.cols; ++k) {
        EXPECT_NEAR(actual.data[k].re, expected.data[k].re, tolerance) << "element " << k;
        EXPECT_NEAR(actual.data[k].im, expected.data[k].im, tolerance) << "element " << k;
    }
}

}  // namespace

TEST(MatrixFFT, PadsEachDimensionToAPowerOfTwo)
{
    struct Case {
        int rows, cols, padded_rows, padded_cols;
    };
    const Case cases[] = {{1, 1, 1, 1}, {3, 5, 4, 8}, {4, 8, 4, 8},  {5, 1, 8, 1},
                          {2, 3, 2, 4}, {8, 8, 8, 8}, {9, 2, 16, 2}, {1, 17, 1, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
        const Matrix<double> m = RandomMatrix(c.rows, c.cols, 1);
        for (const Matrix<Complex>& t : {m.FFT(), m.InverseFFT()}) {
            EXPECT_EQ(t.rows, c.padded_rows);
            EXPECT_EQ(t.cols, c.padded_cols);
        }
    }
}

TEST(MatrixFFT, SmallTransformsHaveKnownValues)
{
    Matrix<double> one(1, 1);
    one.Data(0, 0) = 2.5;
    const Matrix<Complex> t1 = one.FFT();
    ASSERT_EQ(t1.rows, 1);
    // Exact comparison is possible because the sum has one term with angle 0, which leaves the
    // input unchanged.
    EXPECT_EQ(t1.Data(0, 0), Complex(2.5, 0));

    // The positive exponent is forward, the negative one backward.
    Matrix<double> impulse(1, 4);
    impulse.Zero();
    impulse.Data(0, 1) = 1;
    Matrix<Complex> forward(1, 4);
    Matrix<Complex> backward(1, 4);
    // An impulse at index 1 gives X[k] = e^(2 pi i k / 4), which is 1, i, -1, -i; the backward
    // transform is the conjugate.
    const Complex f[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int k = 0; k < 4; ++k) {
        forward.data[k] = f[k];
        backward.data[k] = Complex(f[k].re, -f[k].im);
    }
    ExpectNear(impulse.FFT(), forward, 1e-15);
    ExpectNear(impulse.InverseFFT(), backward, 1e-15);

    // Element (0, 0) of a padded transform is the plain sum.
    const Matrix<double> m = RandomMatrix(3, 5, 2);
    const Matrix<Complex> t = m.FFT();
    EXPECT_NEAR(t.Data(0, 0).re, m.Sum(), kTolerance);
    EXPECT_NEAR(t.Data(0, 0).im, 0.0, kTolerance);
}

TEST(MatrixFFT, TwiddleFactorsFollowTheRecurrence)
{
    // A unit impulse at index 1 of a 1 x 16 row reaches the last stage as ones in the upper
    // half, so the output is that stage's twiddle factors: X[m] = w_m and X[m + 8] = -w_m,
    // with w_0 = 1 and w_{m+1} = w_m wp + w_m, wp = (-2 sin^2(theta / 2), sin theta). The
    // recurrence, not a fresh sine and cosine per factor, fixes every bit.
    Matrix<double> impulse(1, 16);
    impulse.Zero();
    impulse.Data(0, 1) = 1;
    for (const int sign : {+1, -1}) {
        SCOPED_TRACE(sign);
        const Matrix<Complex> out = sign > 0 ? impulse.FFT() : impulse.InverseFFT();
        ASSERT_EQ(out.rows, 1);
        ASSERT_EQ(out.cols, 16);
        // Flipping the sign negates theta and hence wp_im, while wp_re depends on a square and
        // stays the same.
        const double theta = sign * 6.283185307179586 / 16;
        const double wtemp = std::sin(0.5 * theta);
        const double wp_re = -2.0 * wtemp * wtemp;
        const double wp_im = std::sin(theta);
        double w_re = 1.0;
        double w_im = 0.0;
        for (int m = 0; m < 8; ++m) {
            EXPECT_EQ(out.Data(0, m).re, w_re) << m;
            EXPECT_EQ(out.Data(0, m).im, w_im) << m;
            EXPECT_EQ(out.Data(0, m + 8).re, 0.0 - w_re) << m;
            EXPECT_EQ(out.Data(0, m + 8).im, 0.0 - w_im) << m;
            // Both new parts are computed before either is stored, since each needs both old
            // values. The first step gives w_1 = (1 + wp_re, wp_im), about (0.924, 0.383) forward.
            // The grouping of the terms matters too: the comparisons above are exact, and another
            // order could round differently.
            const double next_re = (w_re * wp_re - w_im * wp_im) + w_re;
            const double next_im = (w_re * wp_im + w_im * wp_re) + w_im;
            w_re = next_re;
            w_im = next_im;
        }
    }
}

TEST(MatrixFFT, MatchesTheDirectTransform)
{
    // Only the first entry names its type; the loop's list type is deduced from it and the other
    // braces convert to it. The shapes cover padding in both dimensions, in one, and in none, as
    // well as a single row.
    for (const auto& [rows, cols] : {std::pair{3, 5}, {4, 4}, {1, 8}, {6, 3}, {16, 2}}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const Matrix<double> real = RandomMatrix(rows, cols, 3);
        ExpectNear(real.FFT(), DirectDft(ToComplex(real), +1), kTolerance);
        ExpectNear(real.InverseFFT(), DirectDft(ToComplex(real), -1), kTolerance);

        // Complex input keeps its imaginary part.
        Matrix<Complex> z = ToComplex(real);
        // A seed other than 3 keeps the imaginary part from equalling the real one, which would
        // hide a swap of the two.
        const Matrix<double> im = RandomMatrix(rows, cols, 4);
        for (int k = 0; k < rows * cols; ++k) {
            z.data[k].im = im.data[k];
        }
        ExpectNear(z.FFT(), DirectDft(z, +1), kTolerance);
        ExpectNear(z.InverseFFT(), DirectDft(z, -1), kTolerance);
    }
}

TEST(MatrixFFT, InverseOfForwardIsScaledPaddedInput)
{
    for (const auto& [rows, cols] : {std::pair{4, 4}, {3, 5}, {2, 1}, {7, 7}}) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols);
        const Matrix<double> m = RandomMatrix(rows, cols, 5);
        const Matrix<Complex> back = m.FFT().InverseFFT();
        const int nr = NextPowerOfTwo(rows);
        const int nc = NextPowerOfTwo(cols);
        ASSERT_EQ(back.rows, nr);
        ASSERT_EQ(back.cols, nc);
        for (int r = 0; r < nr; ++r) {
            for (int c = 0; c < nc; ++c) {
                // Neither direction scales, so the factor is the padded count: 32 for a 3 x 5
                // input padded to 4 x 8. The condition also keeps m.Data from being read outside
                // the unpadded matrix.
                const double expected = r < rows && c < cols ? nr * nc * m.Data(r, c) : 0.0;
                EXPECT_NEAR(back.Data(r, c).re, expected, kTolerance);
                EXPECT_NEAR(back.Data(r, c).im, 0.0, kTolerance);
            }
        }
    }
}

TEST(MatrixFFT, ConvolveFFTIsAScaledWrappedConvolution)
{
    struct Case {
        int rows, cols, kernel_rows, kernel_cols;
    };
    // Padding to 4 x 8, a kernel that fits exactly, and a kernel larger than the image.
    for (const Case& s : {Case{3, 5, 2, 3}, {4, 4, 3, 3}, {3, 3, 5, 5}, {2, 6, 1, 4}}) {
        SCOPED_TRACE(testing::Message()
                     << s.rows << "x" << s.cols << " by " << s.kernel_rows << "x" << s.kernel_cols);
        const Matrix<double> a = RandomMatrix(s.rows, s.cols, 6);
        const Matrix<double> k = RandomMatrix(s.kernel_rows, s.kernel_cols, 7);
        // The padded size comes from the larger of image and kernel, not from their sum, so the
        // convolution can wrap. A 3 x 3 image with a 5 x 5 kernel uses 8 x 8.
        const int nr = NextPowerOfTwo(std::max(s.rows, s.kernel_rows));
        const int nc = NextPowerOfTwo(std::max(s.cols, s.kernel_cols));

        // The zero-padded image repeated 3 x 3 times: the centred, zero-bordered Convolve
        // on the middle tile, shifted by the kernel centre, is the circular convolution
        // with the kernel's origin at (0, 0).
        Matrix<double> tiled(3 * nr, 3 * nc);
        for (int r = 0; r < 3 * nr; ++r) {
            for (int c = 0; c < 3 * nc; ++c) {
                const int pr = r % nr;
                const int pc = c % nc;
                tiled.Data(r, c) = pr < s.rows && pc < s.cols ? a.Data(pr, pc) : 0.0;
            }
        }
        const Matrix<double> wrapped = tiled.Convolve(k);

        const Matrix<Complex> result = a.ConvolveFFT(k);
        // The result is cropped to the image's size even when the kernel, and so the transform, is
        // larger.
        ASSERT_EQ(result.rows, s.rows);
        ASSERT_EQ(result.cols, s.cols);
        for (int r = 0; r < s.rows; ++r) {
            for (int c = 0; c < s.cols; ++c) {
                // Circular output row r draws on image rows r - kernel_rows + 1 to r, modulo nr.
                // Counted from the middle tile the lowest is nr + r - kernel_rows + 1, at least 1
                // because the kernel fits in nr, so the zero border of Convolve never enters. Two
                // forward transforms and one unscaled inverse leave the factor nr * nc.
                const double expected = nr * nc *
                                        wrapped.Data(nr + r - (s.kernel_rows - 1) / 2,
                                                     nc + c - (s.kernel_cols - 1) / 2);
                EXPECT_NEAR(result.Data(r, c).re, expected, kTolerance);
                EXPECT_NEAR(result.Data(r, c).im, 0.0, kTolerance);
            }
        }
    }
}

TEST(MatrixFFT, ConvolveFFTKeepsComplexParts)
{
    // Complex elements enter whole and the result is returned as computed: a kernel of
    // the single value i turns 16 x into 16 i x, so the real part of x lands in the
    // imaginary part of the result.
    Matrix<Complex> z(4, 4);
    const Matrix<double> re = RandomMatrix(4, 4, 30);
    const Matrix<double> im = RandomMatrix(4, 4, 31);
    for (int k = 0; k < 16; ++k) {
        z.data[k] = Complex(re.data[k], im.data[k]);
    }
    Matrix<Complex> unit(1, 1);
    unit.data[0] = Complex(0.0, 1.0);
    const Matrix<Complex> result = z.ConvolveFFT(unit);
    ASSERT_EQ(result.rows, 4);
    ASSERT_EQ(result.cols, 4);
    for (int k = 0; k < 16; ++k) {
        // (a + bi) * i = -b + ai, times the 4 x 4 padded count of 16.
        EXPECT_NEAR(result.data[k].re, -16 * im.data[k], kTolerance) << k;
        EXPECT_NEAR(result.data[k].im, 16 * re.data[k], kTolerance) << k;
    }
}

TEST(MatrixFFT, ConvolveFFTWrapsAtThePaddedEdge)
{
    const Matrix<double> a = RandomMatrix(4, 4, 8);
    Matrix<double> k(1, 1);
    k.Data(0, 0) = -1.5;
    const Matrix<Complex> scaled = a.ConvolveFFT(k);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(scaled.data[i].re, 16 * -1.5 * a.data[i], kTolerance);
        EXPECT_NEAR(scaled.data[i].im, 0.0, kTolerance);
    }

    // A corner impulse spread by a 2 x 2 box lands on all four corners.
    Matrix<int> impulse(4, 4);
    impulse.Zero();
    impulse.Data(3, 3) = 1;
    Matrix<int> box(2, 2);
    for (int i = 0; i < 4; ++i) {
        box.data[i] = 1;
    }
    const Matrix<Complex> spread = impulse.ConvolveFFT(box);
    // The box covers offsets 0 and 1, so the impulse at index 3 reaches 3 and 4 in each dimension,
    // and 4 wraps to 0. Each corner gets 1 * 1 * 16.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const bool corner = (r == 0 || r == 3) && (c == 0 || c == 3);
            EXPECT_NEAR(spread.Data(r, c).re, corner ? 16.0 : 0.0, kTolerance) << r << c;
            EXPECT_NEAR(spread.Data(r, c).im, 0.0, kTolerance);
        }
    }
}

TEST(MatrixFFT, ElementsEnterWithTheirOwnSignedness)
{
    Matrix<unsigned int> top(1, 1);
    // The largest 32-bit value is exact in a double, but would turn into -1 through a signed int
    // and round to 4294967296 through a float.
    top.Data(0, 0) = 4294967295u;
    EXPECT_EQ(top.FFT().Data(0, 0), Complex(4294967295.0, 0));

    struct Case {
        double expected;
        Matrix<Complex> transform;
    };
    Matrix<char> c(1, 1);
    // The expected -3 relies on plain char being signed. In eight bits -3 and 253 share one
    // pattern, so this case and the next differ only by signedness.
    c.Data(0, 0) = -3;
    Matrix<unsigned char> uc(1, 1);
    uc.Data(0, 0) = 253;
    Matrix<short> s(1, 1);
    s.Data(0, 0) = -300;
    Matrix<unsigned short> us(1, 1);
    us.Data(0, 0) = 65000;
    Matrix<float> f(1, 1);
    // The expected value is 0.1f widened to double, which is not the double 0.1.
    f.Data(0, 0) = 0.1f;
    for (const Case& k : {Case{-3, c.FFT()},
                          {253, uc.FFT()},
                          {-300, s.FFT()},
                          {65000, us.FFT()},
                          {static_cast<double>(0.1f), f.FFT()}}) {
        EXPECT_EQ(k.transform.Data(0, 0), Complex(k.expected, 0));
    }

    // An integer matrix transforms as the same values held in doubles.
    Matrix<int> ints(3, 3);
    Matrix<double> doubles(3, 3);
    for (int i = 0; i < 9; ++i) {
        ints.data[i] = i * 7 - 30;
        doubles.data[i] = i * 7 - 30;
    }
    const Matrix<Complex> ti = ints.FFT();
    const Matrix<Complex> td = doubles.FFT();
    // The 3 x 3 inputs pad to 4 x 4, hence 16 elements. Small integers are exact in double, so
    // both transforms start from identical values and must agree bit for bit.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(ti.data[i], td.data[i]) << i;
    }
}

TEST(MatrixFFT, EmptyMatrixGivesEmptyResults)
{
    const Matrix<double> empty;
    const Matrix<double> kernel = RandomMatrix(2, 2, 9);
    for (const Matrix<Complex>& t : {empty.FFT(), empty.InverseFFT(), empty.ConvolveFFT(kernel)}) {
        EXPECT_EQ(t.rows, 0);
        EXPECT_EQ(t.cols, 0);
    }
    // A kernel without storage (0 x 0, or 3 x 0) convolves to zeros of the image's size.
    Matrix<double> no_cols;
    // Setting rows alone makes a 3 x 0 matrix, where one dimension is nonzero but the element
    // count is still 0.
    no_cols.rows = 3;
    EXPECT_EQ(no_cols.FFT().data, nullptr);
    // The cast gives both pointers the same const type, without which the list's element type
    // could not be deduced.
    for (const Matrix<double>* k : {&empty, static_cast<const Matrix<double>*>(&no_cols)}) {
        const Matrix<Complex> zeros = kernel.ConvolveFFT(*k);
        ASSERT_EQ(zeros.rows, 2);
        ASSERT_EQ(zeros.cols, 2);
        for (int i = 0; i < 4; ++i) {
            // Exact zeros are required, so the result has to be filled and not merely allocated.
            EXPECT_EQ(zeros.data[i], Complex(0, 0));
        }
    }
}
