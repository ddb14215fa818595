#include "numeric/Matrix.h"

#include <cmath>
#include <gtest/gtest.h>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

template <class T>
Matrix<T> MakeMatrix(int rows, int cols, std::initializer_list<T> values)
{
    Matrix<T> m(rows, cols);
    int k = 0;
    for (const T& v : values) {
        m.data[k++] = v;
    }
    return m;
}

template <class T>
Matrix<T> RandomMatrix(int rows, int cols, unsigned seed)
{
    std::mt19937 gen(seed);
    Matrix<T> m(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        if constexpr (std::is_floating_point_v<T>) {
            m.data[k] = static_cast<T>(std::uniform_real_distribution<double>(-2.0, 2.0)(gen));
        } else {
            m.data[k] = static_cast<T>(gen());
        }
    }
    return m;
}

template <class T>
void ExpectSameShape(const Matrix<T>& a, const Matrix<T>& b)
{
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.cols, b.cols);
}

template <class T>
void ExpectEqualMatrices(const Matrix<T>& actual, const Matrix<T>& expected)
{
    ExpectSameShape(actual, expected);
    for (int k = 0; k < actual.rows * actual.cols; ++k) {
        EXPECT_EQ(actual.data[k], expected.data[k]) << "element " << k;
    }
}

void ExpectNearMatrices(const Matrix<double>& actual, const Matrix<double>& expected,
                        double tolerance)
{
    ExpectSameShape(actual, expected);
    for (int k = 0; k < actual.rows * actual.cols; ++k) {
        EXPECT_NEAR(actual.data[k], expected.data[k], tolerance) << "element " << k;
    }
}

/// The convolution written straight from its definition: every kernel element, a bounds
/// test per term, the kernel flipped about its (lower-middle) centre.
Matrix<double> DirectConvolution(const Matrix<double>& a, const Matrix<double>& k)
{
    Matrix<double> out(a.rows, a.cols);
    for (int r = 0; r < a.rows; ++r) {
        for (int c = 0; c < a.cols; ++c) {
            double sum = 0;
            for (int i = 0; i < k.rows; ++i) {
                for (int j = 0; j < k.cols; ++j) {
                    const int sr = r + (k.rows - 1) / 2 - i;
                    const int sc = c + (k.cols - 1) / 2 - j;
                    if (sr >= 0 && sr < a.rows && sc >= 0 && sc < a.cols) {
                        sum += a.Data(sr, sc) * k.Data(i, j);
                    }
                }
            }
            out.Data(r, c) = sum;
        }
    }
    return out;
}

/// The same definition for float elements: each product formed in double, the element
/// rounded to float after every term, terms in kernel-row then kernel-column order.
Matrix<float> DirectFloatConvolution(const Matrix<float>& a, const Matrix<float>& k)
{
    Matrix<float> out(a.rows, a.cols);
    for (int r = 0; r < a.rows; ++r) {
        for (int c = 0; c < a.cols; ++c) {
            float sum = 0;
            for (int i = 0; i < k.rows; ++i) {
                for (int j = 0; j < k.cols; ++j) {
                    const int sr = r + (k.rows - 1) / 2 - i;
                    const int sc = c + (k.cols - 1) / 2 - j;
                    if (sr >= 0 && sr < a.rows && sc >= 0 && sc < a.cols) {
                        sum = static_cast<float>(sum + static_cast<double>(a.Data(sr, sc)) *
                                                           k.Data(i, j));
                    }
                }
            }
            out.Data(r, c) = sum;
        }
    }
    return out;
}

/// Correlation over every pair of positions, both inside their matrices.
double DirectCorrelation(const Matrix<double>& a, const Matrix<double>& k, int ro, int co)
{
    double sum = 0;
    for (int i = 0; i < a.rows; ++i) {
        for (int j = 0; j < a.cols; ++j) {
            const int ki = i - ro;
            const int kj = j - co;
            if (ki >= 0 && ki < k.rows && kj >= 0 && kj < k.cols) {
                sum += a.Data(i, j) * k.Data(ki, kj);
            }
        }
    }
    return sum;
}

Matrix<double> OuterProduct(const Matrix<double>& row)
{
    return row.Transpose() * row;
}

}  // namespace

TEST(MatrixConvolve, CorrelateAtSumsTheOverlap)
{
    const Matrix<double> a = MakeMatrix<double>(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix<double> k = MakeMatrix<double>(2, 3, {1, -1, 2, 0, 3, 1});
    // Equal sizes at offset 0: the sum of element-wise products.
    EXPECT_DOUBLE_EQ(a.CorrelateAt(k, 0, 0), 1 - 2 + 6 + 0 + 15 + 6);
    // kernel(i - 1, j - 1): A(1, 1) k(0, 0) + A(1, 2) k(0, 1).
    EXPECT_DOUBLE_EQ(a.CorrelateAt(k, 1, 1), 5 * 1 + 6 * -1);
    for (const auto& [ro, co] : {std::pair{2, 0}, {-2, 0}, {0, 3}, {0, -3}, {5, 5}}) {
        EXPECT_EQ(a.CorrelateAt(k, ro, co), 0.0) << ro << " " << co;
    }

    // Either operand may be the larger one.
    const Matrix<double> big = RandomMatrix<double>(5, 4, 1);
    const Matrix<double> small = RandomMatrix<double>(2, 3, 2);
    for (int ro = -3; ro <= 5; ++ro) {
        for (int co = -3; co <= 4; ++co) {
            EXPECT_NEAR(big.CorrelateAt(small, ro, co), DirectCorrelation(big, small, ro, co),
                        1e-12);
            EXPECT_NEAR(small.CorrelateAt(big, ro, co), DirectCorrelation(small, big, ro, co),
                        1e-12);
        }
    }
}

TEST(MatrixConvolve, CorrelateAtCircularWrapsTheLargerOperand)
{
    const Matrix<double> a = MakeMatrix<double>(2, 2, {1, 2, 3, 4});
    const Matrix<double> pick = MakeMatrix<double>(2, 2, {1, 0, 0, 0});
    // Equal counts: A is periodic, pick(0, 0) meets A((0 + ro) mod 2, (0 + co) mod 2).
    struct Case {
        int ro, co;
        double expected;
    };
    for (const Case& c : {Case{0, 0, 1}, {1, 1, 4}, {-1, 0, 3}, {3, -1, 4}, {-4, 5, 2}}) {
        EXPECT_EQ(a.CorrelateAtCircular(pick, c.ro, c.co), c.expected) << c.ro << " " << c.co;
    }

    // A smaller than the kernel: the kernel is periodic, A(0, 0) meets k(-ro mod 2, -co mod 2).
    const Matrix<double> one = MakeMatrix<double>(1, 1, {5});
    EXPECT_EQ(one.CorrelateAtCircular(a, 1, 0), 5 * 3);
    EXPECT_EQ(one.CorrelateAtCircular(a, -1, 3), 5 * 4);

    // Against the plain sum on a periodic extension.
    const Matrix<double> big = RandomMatrix<double>(3, 4, 3);
    const Matrix<double> small = RandomMatrix<double>(2, 2, 4);
    for (int ro = -4; ro <= 4; ++ro) {
        for (int co = -5; co <= 5; ++co) {
            double expected = 0;
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j) {
                    expected +=
                        small.Data(i, j) * big.Data(((i + ro) % 3 + 3) % 3, ((j + co) % 4 + 4) % 4);
                }
            }
            EXPECT_NEAR(big.CorrelateAtCircular(small, ro, co), expected, 1e-12);
        }
    }
}

TEST(MatrixConvolve, CorrelateAtCircularTieWrapsTheMatrix)
{
    // Equal element counts in different shapes: the kernel is traversed once and the matrix
    // is the periodic operand, which pairs differently from wrapping the kernel.
    const Matrix<double> a = MakeMatrix<double>(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix<double> k = MakeMatrix<double>(3, 2, {1, 10, 100, 1000, 10000, 100000});
    // Offsets (0, 0): k(a, b) meets A(a mod 2, b mod 3).
    EXPECT_EQ(a.CorrelateAtCircular(k, 0, 0),
              1 * 1 + 10 * 2 + 100 * 4 + 1000 * 5 + 10000 * 1 + 100000 * 2);
    for (int ro = -3; ro <= 3; ++ro) {
        for (int co = -4; co <= 4; ++co) {
            double expected = 0;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 2; ++j) {
                    expected +=
                        k.Data(i, j) * a.Data(((i + ro) % 2 + 2) % 2, ((j + co) % 3 + 3) % 3);
                }
            }
            EXPECT_EQ(a.CorrelateAtCircular(k, ro, co), expected) << ro << " " << co;
        }
    }
}

TEST(MatrixConvolve, ElementTypesKeepTheirArithmetic)
{
    // A float correlation sums in double: 1e8 + 1 - 1e8 is 1, which a float sum would lose.
    const Matrix<float> big = MakeMatrix<float>(1, 3, {1e8f, 1.0f, -1e8f});
    const Matrix<float> ones = MakeMatrix<float>(1, 3, {1, 1, 1});
    EXPECT_EQ(big.CorrelateAt(ones, 0, 0), 1.0f);
    EXPECT_EQ(big.CorrelateAtCircular(ones, 0, 0), 1.0f);
    // A float convolution rounds its element after each term: -1e8 + 1 is -1e8 in float.
    EXPECT_EQ(big.Convolve(ones).Data(0, 1), 0.0f);
    // ...but forms each product in double: (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 has no float
    // form, and after the -1 of the first term the exact 2^-11 + 2^-24 is stored.
    const float fine = 1.0f + std::ldexp(1.0f, -12);
    const Matrix<float> a = MakeMatrix<float>(1, 2, {fine, -1.0f});
    const Matrix<float> k = MakeMatrix<float>(1, 2, {1.0f, fine});
    const float expected = std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24);
    EXPECT_EQ(a.Convolve(k).Data(0, 1), expected);
    EXPECT_EQ(a.ConvolveRows(k).Data(0, 1), expected);
    EXPECT_EQ(a.ConvolveSeparable(k).Data(0, 1), expected);  // the column pass is a 1 x 1 tap
    const Matrix<float> reversed = MakeMatrix<float>(1, 2, {fine, 1.0f});
    EXPECT_EQ(a.CorrelateAt(reversed, 0, 0), expected);

    // Integer results wrap at the element width.
    const Matrix<unsigned char> bytes = MakeMatrix<unsigned char>(1, 2, {200, 100});
    const Matrix<unsigned char> pair = MakeMatrix<unsigned char>(1, 2, {1, 1});
    EXPECT_EQ(bytes.Convolve(pair).Data(0, 1), 44);
    EXPECT_EQ(bytes.ConvolveRows(pair).Data(0, 1), 44);
    EXPECT_EQ(bytes.CorrelateAt(pair, 0, 0), 44);
    const Matrix<int> large = MakeMatrix<int>(1, 1, {0x40000000});
    const Matrix<int> four = MakeMatrix<int>(1, 1, {4});
    EXPECT_EQ(large.Convolve(four).Data(0, 0), 0);

    // Complex elements use the complex product.
    const Matrix<Complex> z = MakeMatrix<Complex>(1, 1, {Complex(1, 2)});
    const Matrix<Complex> w = MakeMatrix<Complex>(1, 1, {Complex(3, 4)});
    EXPECT_EQ(z.Convolve(w).Data(0, 0), Complex(-5, 10));
    EXPECT_EQ(z.CorrelateAt(w, 0, 0), Complex(-5, 10));
}

TEST(MatrixConvolve, FloatConvolutionsAddTermsInTheDefinedOrder)
{
    // Values over six decades, so that any other order of the terms rounds differently.
    std::mt19937 gen(23);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> decade(-3, 3);
    const auto random_floats = [&](int rows, int cols) {
        Matrix<float> m(rows, cols);
        for (int k = 0; k < rows * cols; ++k) {
            m.data[k] = static_cast<float>(mantissa(gen) * std::pow(10.0, decade(gen)));
        }
        return m;
    };
    const Matrix<float> image = random_floats(6, 7);
    struct Shape {
        int rows, cols;
    };
    // Odd and even sides, one-row and one-column kernels, and a kernel larger than the image.
    for (const Shape s : {Shape{3, 3}, {4, 2}, {1, 5}, {5, 1}, {8, 9}}) {
        SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols);
        const Matrix<float> kernel = random_floats(s.rows, s.cols);
        Matrix<float> first_row(1, s.cols);
        for (int j = 0; j < s.cols; ++j) {
            first_row.Data(0, j) = kernel.Data(0, j);
        }
        Matrix<float> first_column(s.rows, 1);
        for (int i = 0; i < s.rows; ++i) {
            first_column.Data(i, 0) = kernel.Data(i, 0);
        }
        ExpectEqualMatrices(image.Convolve(kernel), DirectFloatConvolution(image, kernel));
        ExpectEqualMatrices(image.ConvolveRows(kernel), DirectFloatConvolution(image, first_row));
        ExpectEqualMatrices(image.ConvolveColumns(kernel),
                            DirectFloatConvolution(image, first_column));
        ExpectEqualMatrices(image.ConvolveSeparable(kernel),
                            DirectFloatConvolution(DirectFloatConvolution(image, first_row),
                                                   first_row.Transpose()));
    }
}

TEST(MatrixConvolve, ConvolveMatchesTheDirectSum)
{
    const Matrix<double> image = RandomMatrix<double>(5, 6, 5);
    struct Shape {
        int rows, cols;
    };
    // Odd and even sides, and kernels larger than the image.
    for (const Shape s : {Shape{1, 1}, {2, 2}, {3, 3}, {4, 3}, {1, 5}, {7, 9}}) {
        SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols);
        const Matrix<double> kernel = RandomMatrix<double>(s.rows, s.cols, 6);
        ExpectNearMatrices(image.Convolve(kernel), DirectConvolution(image, kernel), 1e-12);
    }

    // The 2 x 2 kernel has its centre at (0, 0): (r, c), (r, c - 1), (r - 1, c), (r - 1, c - 1).
    const Matrix<double> a = MakeMatrix<double>(2, 2, {1, 2, 3, 4});
    const Matrix<double> k = MakeMatrix<double>(2, 2, {1, 10, 100, 1000});
    const Matrix<double> out = a.Convolve(k);
    EXPECT_EQ(out.Data(0, 0), 1);
    EXPECT_EQ(out.Data(0, 1), 2 + 10);
    EXPECT_EQ(out.Data(1, 0), 3 + 100);
    EXPECT_EQ(out.Data(1, 1), 4 + 30 + 200 + 1000);

    const Matrix<double> scaled = image.Convolve(MakeMatrix<double>(1, 1, {2.5}));
    for (int k2 = 0; k2 < 30; ++k2) {
        EXPECT_EQ(scaled.data[k2], 2.5 * image.data[k2]);
    }
}

TEST(MatrixConvolve, OneDimensionalPasses)
{
    const Matrix<double> image = RandomMatrix<double>(4, 7, 7);
    const Matrix<double> row = RandomMatrix<double>(1, 4, 8);
    // A kernel of several rows: ConvolveRows reads only the first.
    Matrix<double> tall = RandomMatrix<double>(3, 4, 9);
    for (int j = 0; j < 4; ++j) {
        tall.Data(0, j) = row.Data(0, j);
    }
    ExpectNearMatrices(image.ConvolveRows(tall), DirectConvolution(image, row), 1e-12);

    // ConvolveColumns reads the first column: a row kernel only contributes kernel(0, 0).
    const Matrix<double> column = row.Transpose();
    ExpectNearMatrices(image.ConvolveColumns(column), DirectConvolution(image, column), 1e-12);
    const Matrix<double> first_only = image.ConvolveColumns(row);
    for (int k = 0; k < 28; ++k) {
        EXPECT_EQ(first_only.data[k], image.data[k] * row.Data(0, 0));
    }
}

TEST(MatrixConvolve, SeparableEqualsConvolveWithTheOuterProduct)
{
    const Matrix<double> image = RandomMatrix<double>(9, 11, 10);
    Matrix<double> gaussian;
    gaussian.MakeGaussian(1, 1.5, 0);
    for (const Matrix<double>& row :
         {MakeMatrix<double>(1, 3, {0.25, 0.5, -0.75}), gaussian, RandomMatrix<double>(1, 4, 11),
          RandomMatrix<double>(1, 13, 12)}) {
        SCOPED_TRACE(row.cols);
        ExpectNearMatrices(image.ConvolveSeparable(row), image.Convolve(OuterProduct(row)), 1e-12);
    }
    // Only the first row of the kernel serves both passes.
    Matrix<double> two_rows = RandomMatrix<double>(2, 3, 13);
    Matrix<double> first =
        MakeMatrix<double>(1, 3, {two_rows.Data(0, 0), two_rows.Data(0, 1), two_rows.Data(0, 2)});
    ExpectNearMatrices(image.ConvolveSeparable(two_rows), image.Convolve(OuterProduct(first)),
                       1e-12);

    // Wrapping integer arithmetic is a ring: both orders of summation agree exactly.
    const Matrix<int> ints = RandomMatrix<int>(6, 5, 14);
    const Matrix<int> taps = RandomMatrix<int>(1, 3, 15);
    ExpectEqualMatrices(ints.ConvolveSeparable(taps), ints.Convolve(taps.Transpose() * taps));
    const Matrix<unsigned char> bytes = RandomMatrix<unsigned char>(6, 5, 16);
    const Matrix<unsigned char> byte_taps = RandomMatrix<unsigned char>(1, 4, 17);
    ExpectEqualMatrices(bytes.ConvolveSeparable(byte_taps),
                        bytes.Convolve(byte_taps.Transpose() * byte_taps));
}

TEST(MatrixConvolve, RotateByRightAnglesMovesElementsExactly)
{
    const Matrix<double> a = RandomMatrix<double>(3, 5, 18);
    ExpectEqualMatrices(a.Rotate(0), a);

    for (const int n : {4, 5}) {
        SCOPED_TRACE(n);
        const Matrix<double> square = RandomMatrix<double>(n, n, 19);
        const Matrix<double> quarter = square.Rotate(90);
        const Matrix<double> half = square.Rotate(180);
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                EXPECT_EQ(quarter.Data(r, c), square.Data(c, n - 1 - r));
                EXPECT_EQ(half.Data(r, c), square.Data(n - 1 - r, n - 1 - c));
            }
        }
    }

    // 2 x 4 by 90 degrees: sources (c - 1, 2 - r); those outside give 0.
    const Matrix<int> wide = MakeMatrix<int>(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    const Matrix<int> turned = wide.Rotate(90);
    ExpectEqualMatrices(turned, MakeMatrix<int>(2, 4, {0, 3, 7, 0, 0, 2, 6, 0}));
}

TEST(MatrixConvolve, RotateMixesNeighboursByInverseDistance)
{
    // 3 x 4 by 90 degrees: every source lies midway between four pixels, (c - 0.5, 2.5 - r).
    const Matrix<double> a = MakeMatrix<double>(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const Matrix<double> d = a.Rotate(90);
    EXPECT_NEAR(d.Data(0, 1), (3 + 4 + 7 + 8) / 4.0, 1e-12);    // rows 0-1, columns 2-3
    EXPECT_NEAR(d.Data(1, 2), (6 + 7 + 10 + 11) / 4.0, 1e-12);  // rows 1-2, columns 1-2
    EXPECT_NEAR(d.Data(0, 0), (3 + 4) / 2.0, 1e-12);            // row -1 lies outside
    EXPECT_NEAR(d.Data(2, 3), (9 + 10) / 2.0, 1e-12);           // row 3 lies outside

    // Integer weights truncate 1 / 0.707 to 1: a plain integer mean.
    const Matrix<int> ints = MakeMatrix<int>(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const Matrix<int> turned = ints.Rotate(90);
    EXPECT_EQ(turned.Data(0, 1), (3 + 4 + 7 + 8) / 4);  // 5, truncated
    EXPECT_EQ(turned.Data(0, 0), (3 + 4) / 2);

    // Float weights are floats, but each weight-times-neighbour product is formed in double
    // and rounded only as it joins the sum: the neighbours 1, 1, 2, 3 of pixel (0, 1) then
    // give one float above 1.75, where float products would give one below.
    const Matrix<float> floats = MakeMatrix<float>(3, 4, {0, 0, 1, 1, 0, 0, 2, 3, 0, 0, 0, 0});
    const float w = static_cast<float>(1 / std::sqrt(0.5));
    float mixed = 0;
    float weight_sum = 0;
    for (const float v : {1.0f, 1.0f, 2.0f, 3.0f}) {
        mixed = static_cast<float>(mixed + static_cast<double>(w) * v);
        weight_sum += w;
    }
    ASSERT_GT(mixed / weight_sum, 1.75f);
    EXPECT_EQ(floats.Rotate(90).Data(0, 1), mixed / weight_sum);

    // 45 degrees on 5 x 5: pixel (1, 3) samples row exactly 2, column 2 + 2 cos 45 = 3.41.
    const Matrix<double> b = RandomMatrix<double>(5, 5, 20);
    const double x = 2 + std::cos(M_PI / 4) + std::sin(M_PI / 4);
    const double w3 = 1 / (x - 3);
    const double w4 = 1 / (4 - x);
    EXPECT_NEAR(b.Rotate(45).Data(1, 3), (w3 * b.Data(2, 3) + w4 * b.Data(2, 4)) / (w3 + w4), 1e-9);

    // Complex elements: the real weight sum divides both parts.
    Matrix<Complex> z(5, 5);
    const Matrix<double> im = RandomMatrix<double>(5, 5, 21);
    for (int k = 0; k < 25; ++k) {
        z.data[k] = Complex(b.data[k], im.data[k]);
    }
    const Matrix<Complex> zr = z.Rotate(30);
    const Matrix<double> br = b.Rotate(30);
    const Matrix<double> imr = im.Rotate(30);
    for (int k = 0; k < 25; ++k) {
        EXPECT_NEAR(zr.data[k].re, br.data[k], 1e-12) << k;
        EXPECT_NEAR(zr.data[k].im, imr.data[k], 1e-12) << k;
    }
}

TEST(MatrixConvolve, RotateSnapsOnlyWithinATenThousandth)
{
    // 2 x 2, pixel (0, 0): by a small angle t (radians) the source lies near (0, 0) at
    // x = 0.5 - 0.5 cos t + 0.5 sin t, y = 0.5 - 0.5 sin t - 0.5 cos t, about t / 2 off.
    const Matrix<double> a = MakeMatrix<double>(2, 2, {1, 2, 3, 4});
    for (const double t : {0.00005, 0.0005, 0.0015}) {
        SCOPED_TRACE(t);
        const double degrees = t / 0.017453292519943295;
        const double theta = degrees * 0.017453292519943295;
        const double x = -0.5 * std::cos(theta) + 0.5 * std::sin(theta) + 1.0 - 0.5;
        const double y = -0.5 * std::sin(theta) - 0.5 * std::cos(theta) + 1.0 - 0.5;
        const double result = a.Rotate(degrees).Data(0, 0);
        if (std::fabs(x) < 0.0001 && std::fabs(y) < 0.0001) {
            EXPECT_EQ(result, 1.0);
        } else {
            // Not exact: row -1 lies outside; row 0 with columns 0 and 1 remain.
            const double w0 = 1 / std::sqrt(y * y + x * x);
            const double w1 = 1 / std::sqrt(y * y + (1 - x) * (1 - x));
            EXPECT_NEAR(result, (w0 * 1 + w1 * 2) / (w0 + w1), 1e-12);
            EXPECT_NE(result, 1.0);
        }
    }
}

TEST(MatrixConvolve, EmptyMatrixGivesEmptyResults)
{
    const Matrix<double> empty;
    const Matrix<double> kernel = MakeMatrix<double>(1, 3, {1, 2, 3});
    for (const Matrix<double>& m :
         {empty.Rotate(30), empty.Convolve(kernel), empty.ConvolveRows(kernel),
          empty.ConvolveColumns(kernel), empty.ConvolveSeparable(kernel)}) {
        EXPECT_EQ(m.rows, 0);
        EXPECT_EQ(m.cols, 0);
    }
    // Shapes without storage: 0 x 0, an empty vector (0 x 1) and 3 x 0.
    const ColumnVector<double> no_rows(0);
    Matrix<double> no_cols;
    no_cols.rows = 3;
    for (const Matrix<double>* m : {&empty, static_cast<const Matrix<double>*>(&no_rows),
                                    static_cast<const Matrix<double>*>(&no_cols)}) {
        SCOPED_TRACE(testing::Message() << m->rows << "x" << m->cols);
        EXPECT_EQ(m->CorrelateAt(kernel, 0, 0), 0.0);
        EXPECT_EQ(m->CorrelateAtCircular(kernel, 1, 1), 0.0);
        EXPECT_EQ(kernel.CorrelateAt(*m, 0, 0), 0.0);
        EXPECT_EQ(kernel.CorrelateAtCircular(*m, 1, 1), 0.0);
        EXPECT_EQ(m->Convolve(kernel).data, nullptr);
        EXPECT_EQ(m->ConvolveSeparable(kernel).data, nullptr);
    }

    // An empty kernel adds nothing.
    const Matrix<double> image = RandomMatrix<double>(2, 3, 22);
    for (const Matrix<double>& m : {image.Convolve(empty), image.ConvolveRows(empty)}) {
        ExpectEqualMatrices(m, MakeMatrix<double>(2, 3, {0, 0, 0, 0, 0, 0}));
    }
}
