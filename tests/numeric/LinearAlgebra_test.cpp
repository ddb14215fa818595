/*
 * Checks LU decomposition, determinant, inverse, back substitution, Jacobi eigen-decomposition and
 * index-shifted vector allocation against results worked out by hand or rebuilt from the factors.
 * The matrix routines work in place: ludcmp replaces its matrix with the packed factors and fills
 * indx and d, and lubksb then needs that same pair to turn a right-hand side into the solution.
 * Tests that compare with the input therefore factor a copy. jacobi counts rows and columns from
 * 1, so its matrices go in through pointer tables that write straight into the zero-based storage.
 * Error paths are pinned by return code and exact stderr text.
 */
#include "numeric/Matrix.h"
#include "numeric/NumericalRoutines.h"
#include "platform/Storage.h"

#include <algorithm>
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Fills the storage row by row, so the list reads like the written matrix. It must hold exactly
// rows * cols values, because the list alone bounds the loop.
Matrix<double> MakeMatrix(int rows, int cols, std::initializer_list<double> values)
{
    Matrix<double> m(rows, cols);
    int k = 0;
    for (double v : values) {
        m.data[k++] = v;
    }
    return m;
}

// Copies the elements in row order so that whole matrices can be compared exactly with ==. An
// empty matrix has null data and zero rows, which gives an empty vector.
std::vector<double> Elements(const Matrix<double>& m)
{
    return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

// The shapes are asserted first because the loops index expected with the bounds of actual. A
// failed ASSERT leaves only this helper; the calling test carries on.
void ExpectNear(const Matrix<double>& actual, const Matrix<double>& expected, double tolerance)
{
    ASSERT_EQ(actual.rows, expected.rows);
    ASSERT_EQ(actual.cols, expected.cols);
    for (int i = 0; i < actual.rows; ++i) {
        for (int j = 0; j < actual.cols; ++j) {
            EXPECT_NEAR(actual.Data(i, j), expected.Data(i, j), tolerance) << i << ", " << j;
        }
    }
}

Matrix<double> Identity(int n)
{
    Matrix<double> m(n, n);
    m.SetIdentity();
    return m;
}

/// The 1-based row tables the eigen-decomposition works on, viewing a Matrix<double>.
struct OneBased {
    // Each stored pointer sits one element before its row, so Table()[i][j] is Data(i - 1, j - 1);
    // for example Table()[1][2] is Data(0, 1). Entry 0 stays null and must not be used. No
    // elements are copied, so the matrix has to outlive the view and receives whatever jacobi
    // writes.
    explicit OneBased(Matrix<double>& m)
        : rows(m.rows + 1)
    {
        for (int i = 0; i < m.rows; ++i) {
            rows[i + 1] = m.row_ptrs[i] - 1;
        }
    }
    // The pointer leads into the rows vector and is valid only while this object lives.
    double** Table() { return rows.data(); }
    std::vector<double*> rows;
};

// Regular matrices, one of them needing row exchanges and one badly scaled.
const std::vector<Matrix<double>> kRegular = {
    MakeMatrix(1, 1, {-4}),
    MakeMatrix(2, 2, {4, 7, 2, 6}),
    MakeMatrix(3, 3, {0, 2, 1, 1, 0, 0, 3, 1, 5}),
    MakeMatrix(3, 3, {2, -1, 0, -1, 2, -1, 0, -1, 2}),
    MakeMatrix(4, 4, {1e-3, 2, 0, 1, 4e3, 1, 7, 0, 0, 3, 1e2, 2, 1, 1, 1, 1}),
};

}  // namespace

TEST(LinearAlgebra, LudcmpExchangesRowsAndRecordsThePivots)
{
    Matrix<double> a = MakeMatrix(2, 2, {0, 1, 1, 0});
    Matrix<double> indx(1, 2);
    double d = 0.0;
    EXPECT_EQ(ludcmp(a, indx, d), 0);
    // The pivot rows are zero-based and stored as doubles. Step 0 takes row 1, and step 1 finds
    // its pivot already in place, so it records its own index 1.
    EXPECT_EQ(Elements(indx), (std::vector<double>{1, 1}));
    EXPECT_EQ(d, -1.0);
    EXPECT_EQ(Elements(a), (std::vector<double>{1, 0, 0, 1}));
}

TEST(LinearAlgebra, LudcmpPivotsOnTheLastOfEqualScaledCandidates)
{
    // Both rows of the first column weigh 1 after scaling; the later row becomes the pivot.
    Matrix<double> a = MakeMatrix(2, 2, {2, 1, 1, 1});
    Matrix<double> indx(1, 2);
    double d = 0.0;
    EXPECT_EQ(ludcmp(a, indx, d), 0);
    EXPECT_EQ(Elements(indx), (std::vector<double>{1, 1}));
    EXPECT_EQ(d, -1.0);
    // With row {1, 1} on top the multiplier is 2 / 1 = 2, kept below the diagonal, and the last
    // pivot is 1 - 2 * 1 = -1.
    EXPECT_EQ(Elements(a), (std::vector<double>{1, 1, 2, -1}));
}

TEST(LinearAlgebra, LudcmpCarriesTheRowScaleOfTheExchangedRow)
{
    // Step 0 pivots on row 1; the row moved down keeps its own scale 1/8, so at step 1 row 2
    // (11.33/6) beats it (9/8). Weighed with the scale of the row that left, 9/4, it would not.
    Matrix<double> a = MakeMatrix(3, 3, {3, -5, 8, 3, 4, 4, -4, 6, -2});
    Matrix<double> indx(1, 3);
    double d = 0.0;
    EXPECT_EQ(ludcmp(a, indx, d), 0);
    // The first column weighs 3/8, 3/4 and 4/6, so row 1 leads. With the wrong scale at step 1
    // this would read {1, 1, 2}, and d would be -1 after a single exchange.
    EXPECT_EQ(Elements(indx), (std::vector<double>{1, 2, 2}));
    EXPECT_EQ(d, 1.0);
}

TEST(LinearAlgebra, LudcmpScalesTheColumnByTheReciprocalOfThePivot)
{
    Matrix<double> a = MakeMatrix(2, 2, {5, 1, 3, 4});
    Matrix<double> indx(1, 2);
    double d = 0.0;
    EXPECT_EQ(ludcmp(a, indx, d), 0);
    // The first column weighs 5/5 = 1 against 3/4, so no row moves and the multiplier can be
    // checked where it stands.
    EXPECT_EQ(Elements(indx), (std::vector<double>{0, 1}));
    // 3 * (1/5) is one ulp above 3/5.
    EXPECT_EQ(a.Data(1, 0), 3.0 * (1.0 / 5.0));
    EXPECT_NE(a.Data(1, 0), 3.0 / 5.0);
    EXPECT_EQ(a.Data(1, 1), 4.0 - a.Data(1, 0) * 1.0);
}

TEST(LinearAlgebra, LudcmpFactorsPermutedRowsIntoLowerAndUpper)
{
    for (const Matrix<double>& original : kRegular) {
        const int n = original.rows;
        Matrix<double> a(original);
        Matrix<double> indx(1, n);
        double d = 0.0;
        ASSERT_EQ(ludcmp(a, indx, d), 0);
        // The factors come back packed in one matrix. The ones on the diagonal of the lower factor
        // are not stored, so they are supplied here; the diagonal in a belongs to the upper
        // factor.
        Matrix<double> lower = Identity(n);
        Matrix<double> upper(n, n);
        upper.Zero();
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                (j < i ? lower : upper).Data(i, j) = a.Data(i, j);
            }
        }
        // Replay the exchanges on the original: the product must give it back.
        Matrix<double> permuted(original);
        // The exchanges have to be replayed in ascending order, since each one acts on rows
        // already moved by those before it. An entry equal to its own step means no exchange and
        // leaves the sign alone.
        double sign = 1.0;
        for (int j = 0; j < n; ++j) {
            const int r = static_cast<int>(indx.Data(0, j));
            if (r != j) {
                sign = -sign;
                for (int k = 0; k < n; ++k) {
                    std::swap(permuted.Data(j, k), permuted.Data(r, k));
                }
            }
        }
        EXPECT_EQ(d, sign);
        ExpectNear(lower * upper, permuted, 1e-9);
    }
}

TEST(LinearAlgebra, DeterminantIsTheAbsoluteValue)
{
    struct Case {
        Matrix<double> m;
        double determinant;
        double clamped;
    };
    // The signed determinants of the first, second and fourth cases are -1, -2 and -24. Clamping
    // raises results below 1 to 1, as for 0.25, and the empty matrix gives the empty product 1.
    const Case cases[] = {
        {MakeMatrix(2, 2, {0, 1, 1, 0}), 1.0, 1.0},
        {MakeMatrix(2, 2, {1, 2, 3, 4}), 2.0, 2.0},
        {MakeMatrix(2, 2, {0.5, 0, 0, 0.5}), 0.25, 1.0},
        {MakeMatrix(3, 3, {2, 0, 0, 0, 3, 0, 0, 0, -4}), 24.0, 24.0},
        {MakeMatrix(3, 3, {2, -1, 0, -1, 2, -1, 0, -1, 2}), 4.0, 4.0},
        {Identity(3), 1.0, 1.0},
        {Matrix<double>(), 1.0, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.m.Determinant(), c.determinant, 1e-12) << c.m.rows;
        EXPECT_NEAR(c.m.ClampedDeterminant(), c.clamped, 1e-12) << c.m.rows;
    }
    // The matrix itself is not touched.
    const Matrix<double> m = MakeMatrix(2, 2, {1, 2, 3, 4});
    // ludcmp overwrites what it is given, so the factoring behind the determinant must not run on
    // the elements of m.
    m.Determinant();
    EXPECT_EQ(Elements(m), (std::vector<double>{1, 2, 3, 4}));
}

TEST(LinearAlgebra, AZeroRowIsRejectedWithOneMessage)
{
    Matrix<double> a = MakeMatrix(2, 2, {1, 2, 0, 0});
    // The sevens are markers: finding them afterwards shows that the zero row is detected before
    // indx or the matrix is written.
    Matrix<double> indx = MakeMatrix(1, 2, {7, 7});
    double d = 0.0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ludcmp(a, indx, d), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Singular matrix in routine LUDCMP\n");
    EXPECT_EQ(Elements(a), (std::vector<double>{1, 2, 0, 0}));
    EXPECT_EQ(Elements(indx), (std::vector<double>{7, 7}));

    testing::internal::CaptureStderr();
    // Each of the two calls factors the matrix again, hence the message twice. The determinant of
    // a rejected matrix is 0, which the clamp lifts to 1.
    EXPECT_EQ(a.Determinant(), 0.0);
    EXPECT_EQ(a.ClampedDeterminant(), 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Singular matrix in routine LUDCMP\nSingular matrix in routine LUDCMP\n");
}

TEST(LinearAlgebra, ASingularMatrixWithoutAZeroRowGetsATinyPivot)
{
    // Row {2, 4} becomes the pivot row and leaves 2 - 0.5 * 4 = 0 as the second pivot. The
    // determinant is then 2 times the tiny replacement, so the bounds below hold that value
    // between 5e-22 and 5e-20.
    const Matrix<double> m = MakeMatrix(2, 2, {1, 2, 2, 4});
    testing::internal::CaptureStderr();
    const double det = m.Determinant();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(det, 1e-21);
    EXPECT_LT(det, 1e-19);
}

TEST(LinearAlgebra, InverseOfKnownMatrices)
{
    // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6, -7, -2, 4} divided by 10.
    ExpectNear(MakeMatrix(2, 2, {4, 7, 2, 6}).Inverse(), MakeMatrix(2, 2, {0.6, -0.7, -0.2, 0.4}),
               1e-15);
    EXPECT_EQ(Elements(Identity(3).Inverse()), Elements(Identity(3)));
    const Matrix<double> empty = Matrix<double>().Inverse();
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.data, nullptr);
}

TEST(LinearAlgebra, InverseTimesTheMatrixIsTheIdentity)
{
    for (const Matrix<double>& m : kRegular) {
        const Matrix<double> inverse = m.Inverse();
        ExpectNear(m * inverse, Identity(m.rows), 1e-9);
        ExpectNear(inverse * m, Identity(m.rows), 1e-9);
    }
}

TEST(LinearAlgebra, InverseOfARejectedMatrixIsNotANumber)
{
    const Matrix<double> m = MakeMatrix(3, 3, {1, 2, 3, 0, 0, 0, 4, 5, 6});
    testing::internal::CaptureStderr();
    // Inverse has no error code to return, so failure shows in the elements: the shape is kept and
    // the contents are NaN. The message from ludcmp comes first, followed by the one for the
    // inverse.
    const Matrix<double> inverse = m.Inverse();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Singular matrix in routine LUDCMP\n\n\n\t Error Singluar matrix....\n");
    ASSERT_EQ(inverse.rows, 3);
    ASSERT_EQ(inverse.cols, 3);
    for (double x : Elements(inverse)) {
        EXPECT_TRUE(std::isnan(x));
    }
}

TEST(LinearAlgebra, LubksbSolvesWithLeadingZerosInTheRightHandSide)
{
    const Matrix<double> original = MakeMatrix(3, 3, {0, 2, 1, 1, 0, 0, 3, 1, 5});
    // Factoring exchanges the first two rows, so the right-hand sides are solved as {0, 0, 1}, {3,
    // 0, -2} and {2, 1, 3}. Only the first still begins with zeros after the exchange.
    for (const auto& rhs : {std::vector<double>{0, 0, 1}, std::vector<double>{0, 3, -2},
                            std::vector<double>{1, 2, 3}}) {
        Matrix<double> a(original);
        Matrix<double> indx(1, 3);
        double d = 0.0;
        ASSERT_EQ(ludcmp(a, indx, d), 0);
        ColumnVector<double> b(3);
        for (int i = 0; i < 3; ++i) {
            b.data[i] = rhs[i];
        }
        // The solution replaces b, which is why multiplying b by the original matrix must return
        // rhs.
        EXPECT_EQ(lubksb(a, indx, b), 0);
        const Matrix<double> back = original * b;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(back.data[i], rhs[i], 1e-12);
        }
    }
}

TEST(Jacobi, TwoByTwoTakesOneRotation)
{
    Matrix<double> a = MakeMatrix(2, 2, {2, 1, 1, 2});
    Matrix<double> v(2, 2);
    // Index 0 is unused, so n eigenvalues need n + 1 slots. Starting nrot at -1 shows that jacobi
    // sets the count itself.
    double d[3] = {};
    int nrot = -1;
    OneBased ta(a);
    OneBased tv(v);
    EXPECT_EQ(jacobi(ta.Table(), 2, d, tv.Table(), nrot), 0);
    EXPECT_EQ(nrot, 1);
    EXPECT_NEAR(d[1], 1.0, 1e-15);
    EXPECT_NEAR(d[2], 3.0, 1e-15);
    const double h = 1.0 / std::sqrt(2.0);
    // Equal diagonal elements give a 45 degree rotation, and the eigenvalues become 2 - 1 and 2 +
    // 1. Column (h, -h) belongs to 1 and column (h, h) to 3.
    ExpectNear(v, MakeMatrix(2, 2, {h, h, -h, h}), 1e-15);
    // Above the diagonal destroyed, diagonal and below kept.
    EXPECT_EQ(a.Data(0, 1), 0.0);
    EXPECT_EQ(a.Data(0, 0), 2.0);
    EXPECT_EQ(a.Data(1, 0), 1.0);
    EXPECT_EQ(a.Data(1, 1), 2.0);
}

TEST(Jacobi, DiagonalAndOneByOneNeedNoRotation)
{
    Matrix<double> a = MakeMatrix(3, 3, {5, 0, 0, 0, -1, 0, 0, 0, 2});
    Matrix<double> v(3, 3);
    double d[4] = {};
    int nrot = -1;
    OneBased ta(a);
    OneBased tv(v);
    EXPECT_EQ(jacobi(ta.Table(), 3, d, tv.Table(), nrot), 0);
    EXPECT_EQ(nrot, 0);
    EXPECT_EQ(d[1], 5.0);
    EXPECT_EQ(d[2], -1.0);
    EXPECT_EQ(d[3], 2.0);
    EXPECT_EQ(Elements(v), Elements(Identity(3)));

    Matrix<double> one = MakeMatrix(1, 1, {7.5});
    // The 9 must be overwritten: jacobi starts v from the identity whatever it held before.
    Matrix<double> v1 = MakeMatrix(1, 1, {9});
    double d1[2] = {};
    OneBased t1(one);
    OneBased tv1(v1);
    EXPECT_EQ(jacobi(t1.Table(), 1, d1, tv1.Table(), nrot), 0);
    EXPECT_EQ(d1[1], 7.5);
    EXPECT_EQ(v1.Data(0, 0), 1.0);
    EXPECT_EQ(nrot, 0);
}

TEST(Jacobi, RecoversTheEigenpairsOfAKnownMatrix)
{
    // Q diag(4, 1, -2) Q^T with an orthonormal Q.
    const double s = 1.0 / std::sqrt(2.0);
    const double t = 1.0 / std::sqrt(3.0);
    const double u = 1.0 / std::sqrt(6.0);
    // The columns are (1, 1, 1), (1, -1, 0) and (1, 1, -2), each scaled to unit length, and they
    // are the eigenvectors for 4, 1 and -2 in that order.
    const Matrix<double> q = MakeMatrix(3, 3, {t, s, u, t, -s, u, t, 0, -2 * u});
    Matrix<double> lambda(3, 3);
    lambda.Zero();
    lambda.Data(0, 0) = 4;
    lambda.Data(1, 1) = 1;
    lambda.Data(2, 2) = -2;
    const Matrix<double> original = q * lambda * q.Transpose();

    Matrix<double> a(original);
    Matrix<double> v(3, 3);
    double d[4] = {};
    int nrot = 0;
    OneBased ta(a);
    OneBased tv(v);
    ASSERT_EQ(jacobi(ta.Table(), 3, d, tv.Table(), nrot), 0);
    EXPECT_GT(nrot, 0);

    std::vector<double> eigenvalues(d + 1, d + 4);
    // The test relies on no particular order from jacobi. Only the copy is sorted, because d must
    // stay paired with the columns of v for the check below.
    std::sort(eigenvalues.begin(), eigenvalues.end());
    EXPECT_NEAR(eigenvalues[0], -2.0, 1e-12);
    EXPECT_NEAR(eigenvalues[1], 1.0, 1e-12);
    EXPECT_NEAR(eigenvalues[2], 4.0, 1e-12);
    // Column k of v belongs to d[k]; together they are orthonormal.
    ExpectNear(
        original * v,
        v *
            [&] {
                Matrix<double> dm(3, 3);
                dm.Zero();
                for (int k = 0; k < 3; ++k) {
                    dm.Data(k, k) = d[k + 1];
                }
                return dm;
            }(),
        1e-12);
    ExpectNear(v.Transpose() * v, Identity(3), 1e-12);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j <= i; ++j) {
            EXPECT_EQ(a.Data(i, j), original.Data(i, j)) << i << ", " << j;
        }
    }
}

TEST(Jacobi, SkipsSmallElementsInEarlySweepsAndDropsNegligibleOnesLater)
{
    // Off-diagonal elements over several decades: the early sweeps' threshold and the late
    // sweeps' dropping of elements below the diagonal's precision fix the rotation count.
    struct Case {
        std::vector<double> elements;
        int rotations;
    };
    const Case cases[] = {
        {{4, 1e-3, 2, 1e-6, 1e-3, 3, 1e-4, 0.5, 2, 1e-4, 1, 1e-2, 1e-6, 0.5, 1e-2, 2}, 15},
        {{1, 0.7, 9e-5, 5e-4, 0.7, 1, 0.8, 6e-3, 9e-5, 0.8, 9, 6e-5, 5e-4, 6e-3, 6e-5, 10}, 17},
    };
    for (const Case& c : cases) {
        Matrix<double> original(4, 4);
        std::copy(c.elements.begin(), c.elements.end(), original.data);
        Matrix<double> a = original;
        Matrix<double> v(4, 4);
        std::vector<double> d(5, 0.0);
        OneBased ta(a);
        OneBased tv(v);
        int nrot = -1;
        ASSERT_EQ(jacobi(ta.Table(), 4, d.data(), tv.Table(), nrot), 0);
        // The first off-diagonal element, 1e-3 or 0.7, tells in a failure message which case
        // broke.
        EXPECT_EQ(nrot, c.rotations) << c.elements[1];
        // A v = v diag(d), column by column; the trace is kept.
        double trace = 0.0;
        for (int k = 0; k < 4; ++k) {
            trace += original.Data(k, k);
            for (int i = 0; i < 4; ++i) {
                double av = 0.0;
                for (int j = 0; j < 4; ++j) {
                    av += original.Data(i, j) * v.Data(j, k);
                }
                EXPECT_NEAR(av, d[k + 1] * v.Data(i, k), 1e-12) << i << ", " << k;
            }
        }
        // Rotations preserve the trace, so the eigenvalues must sum to 10 in the first case and 21
        // in the second.
        EXPECT_NEAR(d[1] + d[2] + d[3] + d[4], trace, 1e-12);
    }
}

TEST(Jacobi, AnElementNegligibleBesideTheDiagonalGapRotatesByItsRatio)
{
    // 100 * 1e-18 vanishes beside the gap 1: the tangent is the plain ratio 1e-18 / 1.
    Matrix<double> a = MakeMatrix(2, 2, {1, 1e-18, 1e-18, 2});
    Matrix<double> v(2, 2);
    std::vector<double> d(3, 0.0);
    OneBased ta(a);
    OneBased tv(v);
    int nrot = -1;
    ASSERT_EQ(jacobi(ta.Table(), 2, d.data(), tv.Table(), nrot), 0);
    EXPECT_EQ(nrot, 1);
    // The shift of each eigenvalue is about 1e-18 * 1e-18 = 1e-36, far below the precision of 1
    // and 2, so exact equality holds.
    EXPECT_EQ(d[1], 1.0);
    EXPECT_EQ(d[2], 2.0);
    const double t = 1e-18 / 1.0;
    const double s = t * (1.0 / std::sqrt(1.0 + t * t));
    EXPECT_EQ(Elements(v), (std::vector<double>{1.0, s, -s, 1.0}));
}

TEST(Jacobi, GivesUpAfterFiftySweeps)
{
    // A NaN off the diagonal never falls below any threshold.
    Matrix<double> a = MakeMatrix(2, 2, {1, NAN, NAN, 1});
    Matrix<double> v(2, 2);
    double d[3] = {};
    int nrot = -1;
    OneBased ta(a);
    OneBased tv(v);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jacobi(ta.Table(), 2, d, tv.Table(), nrot), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "jacobi():  Too many iterations!\n");
    // Comparisons with NaN are false, so the element neither counts as converged nor qualifies for
    // a rotation, and the sweeps run out with the count still at 0.
    EXPECT_EQ(nrot, 0);
}

TEST(NumericalRoutines, VectorGivesTheRequestedIndexRange)
{
    // The pointer is shifted so that p[3] is the first of five elements. free_vector must get the
    // same lower bound to find the start of the block again.
    double* p = vector(3, 7);
    for (int i = 3; i <= 7; ++i) {
        p[i] = i;  // out of the block, the address checker would stop here
    }
    EXPECT_EQ(p[7], 7.0);
    free_vector(p, 3);
    double* q = vector(1, 1);
    q[1] = 1.0;
    free_vector(q, 1);
}

TEST(NumericalRoutines, FatalErrorsExitWithTheBanner)
{
    using testing::Eq;
    const auto code1 = testing::ExitedWithCode(1);
    EXPECT_EXIT(nrerror("something broke"), code1,
                Eq("Numerical Recipes run-time error...\nsomething broke\n"
                   "...now exiting to system...\n"));
    const std::string allocation = "Numerical Recipes run-time error...\n"
                                   "allocation failure in vector()\n"
                                   "...now exiting to system...\n";
    // The statement runs in a child process, so the forced allocation failure and the exit do not
    // reach the other tests.
    EXPECT_EXIT(
        {
            tessel::FailNthAllocation(1);
            vector(1, 4);
        },
        code1, Eq(allocation));
    // A work vector of the eigen-decomposition that cannot be had ends the process too.
    for (int failing : {1, 2}) {
        // jacobi allocates two work vectors, and each is made to fail in turn. The failure is
        // armed after the matrices and tables exist, so that their allocations are not counted.
        EXPECT_EXIT(
            {
                Matrix<double> a = MakeMatrix(2, 2, {2, 1, 1, 2});
                Matrix<double> v(2, 2);
                double d[3];
                int nrot;
                OneBased ta(a);
                OneBased tv(v);
                tessel::FailNthAllocation(failing);
                jacobi(ta.Table(), 2, d, tv.Table(), nrot);
            },
            code1, Eq(allocation));
    }
}
