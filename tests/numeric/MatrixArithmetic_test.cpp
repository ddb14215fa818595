/*
 * Pins down the arithmetic of a matrix template over integer, real and complex elements, and of
 * the column vector that builds on it. MakeMatrix and Values turn double literals into the element
 * type, and Elements copies a matrix out so that whole results compare in one step. A typed test
 * runs once per integer type and takes its inputs and expected results from that type's WrapTable
 * specialization. The remaining cases fix truncation, ties, rounding, result shapes and what empty
 * or mismatched operands give. Expected values are compared exactly, except where ExpectComplex
 * allows for rounding.
 */
#include "numeric/ElementCast.h"
#include "numeric/Matrix.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <type_traits>
#include <vector>

namespace {

// Fills the matrix in storage order, row after row. values must not hold more than rows * cols
// entries, since the copy loop is bounded by values alone. Double literals suffice for the integer
// types used here, because a double represents every 32-bit integer exactly, 4294967295 included.
template <class T>
Matrix<T> MakeMatrix(int rows, int cols, const std::vector<double>& values)
{
    Matrix<T> m(rows, cols);
    int k = 0;
    for (double v : values) {
        m.data[k++] = tessel::ToElement<T>(v);
    }
    return m;
}

// Also works for an empty matrix: a null pointer plus 0 gives an empty range and so an empty
// vector.
template <class T>
std::vector<T> Elements(const Matrix<T>& m)
{
    return std::vector<T>(m.data, m.data + m.rows * m.cols);
}

// Uses the same conversion as MakeMatrix, so expected and actual elements cannot differ through
// the conversion itself.
template <class T>
std::vector<T> Values(const std::vector<double>& values)
{
    std::vector<T> v;
    for (double x : values) {
        v.push_back(tessel::ToElement<T>(x));
    }
    return v;
}

// Compares each part within the few units in the last place that EXPECT_DOUBLE_EQ permits.
// Comparing two Complex values with EXPECT_EQ leaves no such room.
void ExpectComplex(const Complex& z, double re, double im)
{
    EXPECT_DOUBLE_EQ(z.re, re);
    EXPECT_DOUBLE_EQ(z.im, im);
}

// Per integer element type: values whose statistics wrap at the element width, with the
// expected results computed modulo 2^width.
struct WrapCase {
    std::vector<double> values;
    // The mean is the already wrapped sum divided by the count. For the bytes 200 and 100 the sum
    // 300 wraps to 44, so the mean is 44 / 2 = 22 and not 150.
    std::int64_t sum, sum_of_squares, mean;
    std::vector<double> abs;
    double divisor;
    // Each value divided by divisor, truncated toward zero.
    std::vector<double> quotient;
    // Each value minus the wrapped mean, wrapped again where it does not fit.
    std::vector<double> mean_subtracted;
};

// Left without a definition, so adding a type to IntegerElements without a specialization fails to
// compile.
template <class T>
struct WrapTable;
template <>
struct WrapTable<unsigned char> {
    // The squares add up to 40000 + 10000 = 50000, which is 80 modulo 256.
    static WrapCase Case() { return {{200, 100}, 44, 80, 22, {200, 100}, 3, {66, 33}, {178, 78}}; }
};
// The negative entries take char to be signed.
template <>
struct WrapTable<char> {
    static WrapCase Case()
    {
        // The sum 193 becomes 193 - 256 = -63 and the mean -63 / 3 = -21, so subtracting it raises
        // 100 to 121 and -7 to 14.
        return {{100, 100, -7}, -63, 81, -21, {100, 100, 7}, 2, {50, 50, -3}, {121, 121, 14}};
    }
};
template <>
struct WrapTable<short> {
    static WrapCase Case()
    {
        // 59997 wraps to 59997 - 65536 = -5539. A third of that is -1846.33, which truncates to
        // -1846.
        return {{30000, 30000, -3},  -5539, -11767, -1846, {30000, 30000, 3}, -7, {-4285, -4285, 0},
                {31846, 31846, 1843}};
    }
};
// 65537 wraps to 1, and 1 / 2 is 0, so subtracting the mean changes nothing.
template <>
struct WrapTable<unsigned short> {
    // 65535 * 65535 overflows the int the operands are promoted to.
    static WrapCase Case() { return {{65535, 2}, 1, 5, 0, {65535, 2}, 2, {32767, 1}, {65535, 2}}; }
};
template <>
struct WrapTable<int> {
    static WrapCase Case()
    {
        // Here the subtraction wraps too: 2147483647 + 715827881 = 2863311528, less 2^32, is
        // -1431655768. The squares reduce to 1 + 1 + 25 = 27, because 2147483647 squared is 1
        // modulo 2^32.
        return {{2147483647, 1, 5},
                -2147483643,
                27,
                -715827881,
                {2147483647, 1, 5},
                -1,
                {-2147483647, -1, -5},
                {-1431655768, 715827882, 715827886}};
    }
};
template <>
struct WrapTable<unsigned int> {
    static WrapCase Case()
    {
        return {{4294967295.0, 2}, 1, 5, 0, {4294967295.0, 2}, 2, {2147483647, 1},
                {4294967295.0, 2}};
    }
};

// Holds no state; the typed suite only needs a class template to attach its type list to.
template <class T>
class MatrixArithmeticTyped : public testing::Test {};
using IntegerElements =
    testing::Types<unsigned char, char, short, unsigned short, int, unsigned int>;
TYPED_TEST_SUITE(MatrixArithmeticTyped, IntegerElements);

}  // namespace

TYPED_TEST(MatrixArithmeticTyped, StatisticsAndQuotientsWrapAtTheElementWidth)
{
    using T = TypeParam;
    const WrapCase c = WrapTable<T>::Case();
    const int n = static_cast<int>(c.values.size());
    Matrix<T> m = MakeMatrix<T>(1, n, c.values);
    EXPECT_EQ(m.Sum(), static_cast<T>(c.sum));
    EXPECT_EQ(m.SumOfSquares(), static_cast<T>(c.sum_of_squares));
    EXPECT_EQ(m.Mean(), static_cast<T>(c.mean));
    EXPECT_EQ(Elements(m.Abs()), Values<T>(c.abs));
    EXPECT_EQ(Elements(m / tessel::ToElement<T>(c.divisor)), Values<T>(c.quotient));
    // Changes m in place, so it has to follow the checks that read the original values.
    m.SubtractMean();
    EXPECT_EQ(Elements(m), Values<T>(c.mean_subtracted));
}

TEST(MatrixArithmetic, AbsOfTheMostNegativeValueStaysAndUnsignedCopies)
{
    // 128 does not fit a signed char and wraps back to -128, while the neighbouring -3 is negated
    // normally.
    EXPECT_EQ(MakeMatrix<char>(1, 2, {-128, -3}).Abs().data[0], -128);
    EXPECT_EQ(MakeMatrix<char>(1, 2, {-128, -3}).Abs().data[1], 3);
    EXPECT_EQ(MakeMatrix<int>(1, 1, {INT_MIN}).Abs().data[0], INT_MIN);
    EXPECT_EQ(Elements(MakeMatrix<double>(1, 3, {-1.5, 0, 2}).Abs()),
              (std::vector<double>{1.5, 0, 2}));
    // Negative zero is not below zero: it stays as it is.
    EXPECT_TRUE(std::signbit(MakeMatrix<float>(1, 1, {-0.0}).Abs().data[0]));
    // No complex value counts as below zero.
    Matrix<Complex> z(1, 1);
    z.data[0] = Complex(-1.0, -2.0);
    EXPECT_EQ(z.Abs().data[0], Complex(-1.0, -2.0));
}

TEST(MatrixArithmetic, QuotientsTruncateTowardZeroAndTheMostNegativeWraps)
{
    // -3.5 becomes -3, not -4: the quotient is cut toward zero and not rounded down.
    EXPECT_EQ(Elements(MakeMatrix<int>(1, 2, {7, -7}) / 2), (std::vector<int>{3, -3}));
    // The one quotient that does not fit wraps instead of trapping.
    EXPECT_EQ(Elements(MakeMatrix<int>(1, 1, {INT_MIN}) / -1), (std::vector<int>{INT_MIN}));
    EXPECT_EQ(Elements(MakeMatrix<char>(1, 1, {-128}) / char(-1)), (std::vector<char>{-128}));
    EXPECT_EQ(Elements(MakeMatrix<double>(1, 2, {1, -3}) / 4.0),
              (std::vector<double>{0.25, -0.75}));
    EXPECT_EQ(Elements(MakeMatrix<float>(1, 1, {1}) / 3.0f), (std::vector<float>{1.0f / 3.0f}));
}

TEST(MatrixArithmetic, ComplexQuotientDividesByRealAndComplexScalars)
{
    Matrix<Complex> m(1, 2);
    m.data[0] = Complex(0.3, -0.9);
    m.data[1] = Complex(7.0, 1.0);
    // A purely real divisor gives exactly what the double instance gives.
    Matrix<Complex> q = m / Complex(0.7, 0.0);
    EXPECT_EQ(q.data[0], Complex(0.3 / 0.7, -0.9 / 0.7));
    EXPECT_EQ(q.data[1], Complex(7.0 / 0.7, 1.0 / 0.7));
    q = m / Complex(1.0, 1.0);
    // (7 + i) / (1 + i) = (7 + i)(1 - i) / 2 = (8 - 6i) / 2 = 4 - 3i.
    ExpectComplex(q.data[1], 4.0, -3.0);
}

TEST(MatrixArithmetic, MinAndMaxKeepTheFirstOfEqualValues)
{
    const Matrix<double> d = MakeMatrix<double>(2, 2, {3, 1, 1, 2});
    EXPECT_EQ(d.Min(), 1.0);
    EXPECT_EQ(d.Max(), 3.0);
    // Each integer type compares in its own signedness.
    EXPECT_EQ(MakeMatrix<unsigned int>(1, 2, {1, 4294967295.0}).Max(), 4294967295u);
    // Compared as unsigned, -1 would be the byte 255 and the minimum would come out as 1.
    EXPECT_EQ(MakeMatrix<char>(1, 3, {5, -1, 1}).Min(), -1);
    EXPECT_EQ(MakeMatrix<unsigned char>(1, 3, {5, 255, 1}).Max(), 255);

    // Complex elements are ordered by magnitude, here 1, 5, 5 and 1. They also make ties visible:
    // equal real values look alike, but these tied elements differ, so the result shows that the
    // earlier one was kept.
    Matrix<Complex> z(1, 4);
    z.data[0] = Complex(1.0, 0.0);
    z.data[1] = Complex(3.0, 4.0);
    z.data[2] = Complex(0.0, -5.0);
    z.data[3] = Complex(0.0, 1.0);
    EXPECT_EQ(z.Max(), Complex(3.0, 4.0));  // (0, -5) has the same magnitude
    EXPECT_EQ(z.Min(), Complex(1.0, 0.0));
    // With no element to start from, both extremes fall back to zero.
    EXPECT_EQ(Matrix<Complex>().Max(), Complex(0.0, 0.0));
    EXPECT_EQ(Matrix<Complex>().Min(), Complex(0.0, 0.0));
}

TEST(MatrixArithmetic, StatisticsOfEmptyAndRealMatrices)
{
    EXPECT_EQ(Matrix<double>().Sum(), 0.0);
    EXPECT_EQ(Matrix<double>().SumOfSquares(), 0.0);
    EXPECT_EQ(Matrix<double>().Mean(), 0.0);
    // An empty integer matrix must not reach the division by its count of 0, which would be
    // undefined for int.
    EXPECT_EQ(Matrix<int>().Mean(), 0);
    EXPECT_EQ(MakeMatrix<int>(1, 2, {1, 2}).Mean(), 1);
    // -3 / 2 truncates to -1, matching the integer quotient operator.
    EXPECT_EQ(MakeMatrix<int>(1, 2, {-1, -2}).Mean(), -1);
    EXPECT_EQ(MakeMatrix<double>(1, 2, {1, 2}).Mean(), 1.5);
    EXPECT_EQ(MakeMatrix<double>(1, 3, {1, -2, 3}).SumOfSquares(), 14.0);
    EXPECT_EQ(MakeMatrix<float>(1, 2, {0.5, 0.25}).Sum(), 0.75f);
}

TEST(MatrixArithmetic, ComplexStatisticsSumPartsAndSquareComplexly)
{
    Matrix<Complex> z(1, 2);
    z.data[0] = Complex(1.0, 2.0);
    z.data[1] = Complex(3.0, -1.0);
    ExpectComplex(z.Sum(), 4.0, 1.0);
    // The sum 4 + i is divided by the real count 2, part by part.
    ExpectComplex(z.Mean(), 2.0, 0.5);
    // The complex squares (1+2i)^2 + (3-i)^2, not the squared magnitudes.
    ExpectComplex(z.SumOfSquares(), -3.0 + 8.0, 4.0 - 6.0);

    z.SubtractMean();
    // (1 + 2i) - (2 + 0.5i) = -1 + 1.5i.
    ExpectComplex(z.data[0], -1.0, 1.5);
    ExpectComplex(z.data[1], 1.0, -1.5);

    // One zero part of the sum: nothing is subtracted.
    Matrix<Complex> real(1, 2);
    real.data[0] = Complex(1.0, 0.0);
    real.data[1] = Complex(3.0, 0.0);
    real.SubtractMean();
    ExpectComplex(real.data[0], 1.0, 0.0);
}

TEST(MatrixArithmetic, SubtractMeanOfRealMatrices)
{
    Matrix<double> d = MakeMatrix<double>(4, 1, {1, 2, 3, 6});
    d.SubtractMean();
    EXPECT_EQ(Elements(d), (std::vector<double>{-2, -1, 0, 3}));

    Matrix<double> balanced = MakeMatrix<double>(1, 2, {-1.5, 1.5});
    balanced.SubtractMean();  // the sum is 0: unchanged
    EXPECT_EQ(Elements(balanced), (std::vector<double>{-1.5, 1.5}));

    // The sum 7 over 3 elements gives an integer mean of 2, so the results need not add up to
    // zero: -1 + 0 + 2 = 1.
    Matrix<int> i = MakeMatrix<int>(3, 1, {1, 2, 4});
    i.SubtractMean();
    EXPECT_EQ(Elements(i), (std::vector<int>{-1, 0, 2}));

    // The mean is rounded to float before it is subtracted.
    Matrix<float> f = MakeMatrix<float>(1, 3, {0, 0, 1});
    f.SubtractMean();
    EXPECT_EQ(f.data[0], -static_cast<float>(1.0 / 3.0));
    // ... and subtracted in float: not the float nearest to 1 - 1/3.
    EXPECT_EQ(f.data[2], 1.0f - static_cast<float>(1.0 / 3.0));
    EXPECT_NE(f.data[2], static_cast<float>(1.0 - 1.0 / 3.0));

    Matrix<double> empty;
    empty.SubtractMean();
    EXPECT_EQ(empty.data, nullptr);
}

TEST(MatrixArithmetic, IdentityZeroAndIndexToRowCol)
{
    // A non-square matrix shows that the ones stop at the shorter side: (0, 0) and (1, 1) are set,
    // and column 2 stays zero.
    Matrix<double> m(2, 3);
    EXPECT_EQ(m.SetIdentity(), 2);
    EXPECT_EQ(Elements(m), (std::vector<double>{1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(m.Zero(), 2);
    EXPECT_EQ(Elements(m), (std::vector<double>(6, 0.0)));

    Matrix<Complex> z(2, 2);
    z.SetIdentity();
    // In a 2 x 2 matrix element 3 is (1, 1) on the diagonal and element 1 is (0, 1) beside it.
    EXPECT_EQ(z.data[3], Complex(1.0, 0.0));
    EXPECT_EQ(z.data[1], Complex(0.0, 0.0));

    int row = -1;
    int col = -1;
    // With 3 columns, index 7 = 2 * 3 + 1 gives row 2, column 1. Dividing by the 4 rows instead
    // would give 1 and 3.
    Matrix<int>(4, 3).IndexToRowCol(7, row, col);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(col, 1);
}

TEST(MatrixArithmetic, SquaredDistanceOnlyBetweenColumnsOfEqualLength)
{
    const Matrix<double> a = MakeMatrix<double>(2, 1, {1, 2});
    // (1 - 4)^2 + (2 - 6)^2 = 9 + 16 = 25.
    EXPECT_EQ(a.SquaredDistance(MakeMatrix<double>(2, 1, {4, 6})), 25.0);
    // Operands that are not columns of equal length give 0, so a result of 0 alone does not prove
    // that two vectors are equal.
    EXPECT_EQ(a.SquaredDistance(MakeMatrix<double>(3, 1, {4, 6, 0})), 0.0);
    EXPECT_EQ(MakeMatrix<double>(2, 2, {1, 2, 3, 4}).SquaredDistance(a), 0.0);
    EXPECT_EQ(a.SquaredDistance(MakeMatrix<double>(1, 2, {4, 6})), 0.0);
    EXPECT_EQ(a.SquaredDistance(MakeMatrix<double>(2, 2, {4, 6, 0, 0})), 0.0);
    EXPECT_EQ(ColumnVector<double>(0).SquaredDistance(ColumnVector<double>(0)), 0.0);
    // Computed in T: the byte difference and its square wrap.
    EXPECT_EQ(MakeMatrix<unsigned char>(1, 1, {0}).Transpose().SquaredDistance(
                  MakeMatrix<unsigned char>(1, 1, {16})),
              0);

    Matrix<Complex> u(1, 1);
    Matrix<Complex> v(1, 1);
    u.data[0] = Complex(1.0, 1.0);
    // The difference 1 + i is squared as a complex number, giving 2i; a squared magnitude would
    // have been 2.
    ExpectComplex(u.SquaredDistance(v), 0.0, 2.0);  // no conjugation
}

TEST(MatrixArithmetic, ColumnIsConstant)
{
    const Matrix<int> m = MakeMatrix<int>(2, 2, {1, 5, 2, 5});
    int first = 0;
    EXPECT_TRUE(m.ColumnIsConstant(&first, 1));
    EXPECT_EQ(first, 5);
    // The first element of the column is written even when the answer is false: column 0 holds 1
    // and 2, so first becomes 1.
    EXPECT_FALSE(m.ColumnIsConstant(&first, 0));
    EXPECT_EQ(first, 1);

    // A single row has nothing to differ from, so each column counts as constant.
    EXPECT_TRUE(MakeMatrix<int>(1, 2, {3, 4}).ColumnIsConstant(&first, 1));
    EXPECT_EQ(first, 4);

    first = 99;
    // An empty matrix is constant as well, but has no element to hand out, so the caller's value
    // stays.
    EXPECT_TRUE(Matrix<int>().ColumnIsConstant(&first, 0));
    EXPECT_EQ(first, 99);

    Matrix<Complex> z(2, 1);
    z.data[1] = Complex(0.0, 1e-300);
    Complex zfirst;
    // The comparison is exact: even 1e-300 in the imaginary part makes the two rows differ.
    EXPECT_FALSE(z.ColumnIsConstant(&zfirst, 0));
}

TEST(MatrixArithmetic, ProductsTransposeAndDifferences)
{
    const Matrix<double> a = MakeMatrix<double>(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix<double> b = MakeMatrix<double>(3, 4, {1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3});
    const Matrix<double> p = a * b;
    EXPECT_EQ(p.rows, 2);
    EXPECT_EQ(p.cols, 4);
    // The last column of b is (1, 2, 3), which gives 1 + 4 + 9 = 14 and 4 + 10 + 18 = 32.
    EXPECT_EQ(Elements(p), (std::vector<double>{1, 2, 3, 14, 4, 5, 6, 32}));

    const Matrix<double> t = a.Transpose();
    EXPECT_EQ(t.rows, 3);
    EXPECT_EQ(t.cols, 2);
    EXPECT_EQ(Elements(t), (std::vector<double>{1, 4, 2, 5, 3, 6}));

    EXPECT_EQ(Elements(a - t.Transpose()), (std::vector<double>(6, 0.0)));
    EXPECT_EQ(Elements(a + a), (std::vector<double>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(Elements(a * 0.5), (std::vector<double>{0.5, 1, 1.5, 2, 2.5, 3}));
    EXPECT_EQ(a.Dot(a), 91.0);
    EXPECT_EQ(Matrix<double>().Dot(a), 0.0);
    // A shorter operand on either side bounds the sum instead of being read past its end.
    const Matrix<double> two = MakeMatrix<double>(2, 1, {1, 10});
    // Elements pair up in storage order whatever the shapes: 1 * 1 + 2 * 10 = 21, and the other
    // four elements of a are ignored.
    EXPECT_EQ(a.Dot(two), 21.0);
    EXPECT_EQ(two.Dot(a), 21.0);

    Matrix<double> target = MakeMatrix<double>(1, 3, {0, 0, 9});
    // Copies the first 2 elements in storage order, without regard to the differing shapes, and
    // leaves the 9 behind them alone.
    EXPECT_EQ(target.CopyValues(a, 2), 2);
    EXPECT_EQ(Elements(target), (std::vector<double>{1, 2, 9}));

    // Empty operands give empty results.
    EXPECT_EQ((Matrix<double>() * b).data, nullptr);
    EXPECT_EQ(Matrix<double>().Transpose().data, nullptr);
    EXPECT_EQ((Matrix<int>() - Matrix<int>()).data, nullptr);

    // Integer products are summed in T.
    const Matrix<unsigned char> bytes = MakeMatrix<unsigned char>(1, 2, {16, 2});
    // 16 * 16 + 2 * 2 = 260, which is 4 modulo 256.
    EXPECT_EQ((bytes * bytes.Transpose()).data[0], 4);
    // 65536 * 65536 is 2^32 and wraps to 0, leaving only 1 * 3.
    EXPECT_EQ((MakeMatrix<int>(1, 2, {65536, 1}) * MakeMatrix<int>(2, 1, {65536, 3})).data[0], 3);
}

TEST(MatrixArithmetic, ElementMultiplyTakesItsOperandByValue)
{
    Matrix<double> a = MakeMatrix<double>(1, 3, {1, 2, 3});
    const Matrix<double> b = MakeMatrix<double>(1, 3, {4, 5, 6});
    // Returns the matrix itself, changed in place, so calls can be chained; only the right operand
    // is left as it was.
    EXPECT_EQ(&a.ElementMultiply(b), &a);
    EXPECT_EQ(Elements(a), (std::vector<double>{4, 10, 18}));
    EXPECT_EQ(Elements(b), (std::vector<double>{4, 5, 6}));
    // Squaring itself works on a copy.
    a.ElementMultiply(a);
    EXPECT_EQ(Elements(a), (std::vector<double>{16, 100, 324}));

    Matrix<Complex> z(1, 1);
    Matrix<Complex> w(1, 1);
    z.data[0] = Complex(1.0, 2.0);
    w.data[0] = Complex(3.0, 4.0);
    z.ElementMultiply(w);
    // (1 + 2i)(3 + 4i) = 3 - 8 + (4 + 6)i = -5 + 10i.
    ExpectComplex(z.data[0], -5.0, 10.0);
    EXPECT_EQ(
        Elements(MakeMatrix<short>(1, 1, {256}).ElementMultiply(MakeMatrix<short>(1, 1, {256}))),
        (std::vector<short>{0}));
}

TEST(ColumnVector, OperatorsKeepTheVectorType)
{
    ColumnVector<double> u(3);
    ColumnVector<double> v(3);
    for (int k = 0; k < 3; ++k) {
        // Gives u = (1, 2, 3) and v = (0, 2, 4), small whole numbers whose sums and products are
        // exact in double.
        u.data[k] = k + 1;
        v.data[k] = 2 * k;
    }
    // These are settled at compile time: an operator that fell back to returning a plain Matrix
    // would stop the build and not merely fail a test.
    static_assert(std::is_same_v<decltype(u / 2.0), ColumnVector<double>>);
    static_assert(std::is_same_v<decltype(u * 2.0), ColumnVector<double>>);
    static_assert(std::is_same_v<decltype(u + v), ColumnVector<double>>);
    static_assert(std::is_same_v<decltype(u - v), ColumnVector<double>>);
    static_assert(std::is_same_v<decltype(Matrix<double>() * v), ColumnVector<double>>);

    EXPECT_EQ(Elements(u / 2.0), (std::vector<double>{0.5, 1, 1.5}));
    EXPECT_EQ(Elements(u * 2.0), (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(Elements(u + v), (std::vector<double>{1, 4, 7}));
    EXPECT_EQ(Elements(u - v), (std::vector<double>{1, 0, -1}));

    const Matrix<double> a = MakeMatrix<double>(2, 3, {1, 0, 1, 0, 2, 0});
    const ColumnVector<double> av = a * u;
    EXPECT_EQ(av.rows, 2);
    EXPECT_EQ(av.cols, 1);
    // Row 0 gives 1 * 1 + 1 * 3 = 4 and row 1 gives 2 * 2 = 4.
    EXPECT_EQ(Elements(av), (std::vector<double>{4, 4}));

    // The result has the left operand's shape, whatever it is.
    ColumnVector<double> wide(MakeMatrix<double>(1, 2, {1, 2}));
    const ColumnVector<double> scaled = wide * 3.0;
    EXPECT_EQ(scaled.rows, 1);
    EXPECT_EQ(scaled.cols, 2);
    EXPECT_EQ(Elements(wide + wide), (std::vector<double>{2, 4}));
    // An empty vector is 0 x 1, and the quotient keeps that single column instead of collapsing to
    // 0 x 0.
    const ColumnVector<double> none = ColumnVector<double>(0) / 2.0;
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 1);
    EXPECT_EQ(none.data, nullptr);

    // Vectors of other element types keep the matrix's scalar operators.
    ColumnVector<int> iv(2);
    iv.data[0] = 7;
    iv.data[1] = -7;
    EXPECT_EQ(Elements(iv / 2), (std::vector<int>{3, -3}));

    // Transpose(d) * d through the vector types is the squared distance.
    const ColumnVector<double> d = u - v;
    // d is (1, 0, -1), so both sides come to 1 + 0 + 1 = 2.
    EXPECT_EQ((d.Transpose() * d).data[0], u.SquaredDistance(v));
}
