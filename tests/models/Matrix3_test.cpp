/*
 * Holds the fixed-size 3 x 3 determinant and inverse routines to the general Matrix<double> ones
 * by comparing bit patterns, with no tolerance. Both tests feed nine row-major doubles to
 * ExpectAsGeneral, which runs the two families on the same values and compares the results element
 * by element. One test walks a table of hand-picked matrices, the other draws 4000 from a
 * generator with a fixed seed.
 */
#include "models/Matrix3.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace {

Matrix<double> AsMatrix(const double m[9])
{
    Matrix<double> out(3, 3);
    for (int k = 0; k < 9; ++k) {
        out.data[k] = m[k];
    }
    return out;
}

// Compares representations because == would call two NaNs different and would let 0.0 pass for
// -0.0.
bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/// The fixed-size routines against the general ones on one matrix, bit for bit.
void ExpectAsGeneral(const double m[9])
{
    const Matrix<double> general = AsMatrix(m);
    EXPECT_TRUE(SameBits(tessel::Determinant3(m), general.Determinant()));
    EXPECT_TRUE(SameBits(tessel::ClampedDeterminant3(m), general.ClampedDeterminant()));
    EXPECT_TRUE(SameBits(tessel::ClampedDeterminantOf(general), general.ClampedDeterminant()));
    const Matrix<double> expected = general.Inverse();
    double inverse[9];
    tessel::Inverse3(m, inverse);
    // Starts at 2 x 5 so that InverseInto has to reshape its target; the two size assertions leave
    // this helper before the loop could read nine elements of a wrongly sized result.
    Matrix<double> into(2, 5);
    tessel::InverseInto(general, into);
    ASSERT_EQ(into.rows, 3);
    ASSERT_EQ(into.cols, 3);
    double in_place[9];
    std::memcpy(in_place, m, sizeof in_place);
    // Source and destination are one array here, so the routine must not read an element after it
    // has written a result over it.
    tessel::Inverse3(in_place, in_place);
    for (int k = 0; k < 9; ++k) {
        EXPECT_TRUE(SameBits(inverse[k], expected.data[k])) << "element " << k;
        EXPECT_TRUE(SameBits(into.data[k], expected.data[k])) << "element " << k;
        EXPECT_TRUE(SameBits(in_place[k], expected.data[k])) << "element " << k;
    }
}

struct Case {
    const char* name;
    double m[9];
};

TEST(Matrix3, DeterminantAndInverseMatchTheGeneralRoutinesOnEdgeCases)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The pivot case has its first column nonzero in the last row alone, so elimination has to
    // swap rows; its determinant is 2 x (0 x 1 - 3 x 4) = -24. The tiny and huge diagonals
    // multiply to about 1e-900 and 1e900, which underflow to 0 and overflow to infinity in a
    // double.
    const Case cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"covariance", {40.5, -3.25, 7, -3.25, 12, 0.5, 7, 0.5, 9}},
        {"pivots in every row", {0, 0, 2, 0, 3, 1, 4, 1, 1}},
        {"rank two", {1, 2, 3, 2, 4, 6, 1, 0, 1}},
        {"rank one", {1, 2, 3, 2, 4, 6, 3, 6, 9}},
        {"zero pivot on the diagonal", {1, 1, 0, 1, 1, 0, 0, 0, 1}},
        {"row of zeros", {1, 2, 3, 0, 0, 0, 4, 5, 6}},
        {"all zeros", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tiny", {1e-300, 0, 0, 0, 1e-300, 0, 0, 0, 1e-300}},
        {"huge", {1e300, 1, 0, 1, 1e300, 0, 0, 0, 1e300}},
        {"not a number", {nan, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"row not a number", {1, 2, 3, nan, nan, nan, 6, 7, 8}},
        {"infinite", {inf, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"negative determinant", {0, 1, 0, 1, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectAsGeneral(c.m);
    }
}

// Covariances as the fits make them (symmetric, of pixel scatters), general matrices over many
// magnitudes, integer matrices that are often singular, and sparse ones whose zeros steer the
// pivots and the substitutions.
TEST(Matrix3, DeterminantAndInverseMatchTheGeneralRoutinesOnRandomMatrices)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> small(-3, 3);
    std::uniform_int_distribution<int> exponent(-40, 40);
    std::bernoulli_distribution zero(0.3);
    for (int trial = 0; trial < 4000; ++trial) {
        SCOPED_TRACE(trial);
        double m[9];
        switch (trial % 4) {
        case 0: {
            double a[9];
            for (double& v : a) {
                v = 50 * unit(rng);
            }
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    double s = 0;
                    for (int k = 0; k < 3; ++k) {
                        // Row i times row j gives A times its transpose. Swapping i and j
                        // multiplies the same pairs in the same order, so the matrix is symmetric
                        // to the last bit.
                        s += a[3 * i + k] * a[3 * j + k];
                    }
                    m[3 * i + j] = s / 7;
                }
            }
            break;
        }
        case 1:
            for (double& v : m) {
                v = std::ldexp(unit(rng), exponent(rng));
            }
            break;
        case 2:
            for (double& v : m) {
                v = small(rng);
            }
            break;
        default:
            for (double& v : m) {
                // A zero element takes just the coin toss from the generator, a nonzero one a
                // value as well.
                v = zero(rng) ? 0.0 : unit(rng);
            }
            break;
        }
        ExpectAsGeneral(m);
    }
}

}  // namespace
