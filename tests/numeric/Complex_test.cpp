#include "numeric/Complex.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

void ExpectComplex(const Complex& z, double re, double im)
{
    EXPECT_DOUBLE_EQ(z.re, re);
    EXPECT_DOUBLE_EQ(z.im, im);
}

}  // namespace

TEST(Complex, ConstructionFromNothingAndFromAReal)
{
    ExpectComplex(Complex(), 0.0, 0.0);
    ExpectComplex(Complex(2.5), 2.5, 0.0);
    ExpectComplex(Complex(1.0, -2.0), 1.0, -2.0);

    Complex z(3.0, 4.0);
    Complex& same = z;
    z = same;
    ExpectComplex(z, 3.0, 4.0);
    Complex w;
    EXPECT_EQ(&(w = z), &w);
    ExpectComplex(w, 3.0, 4.0);
}

TEST(Complex, OrdersByMagnitudeOnlyAndComparesPartsForEquality)
{
    EXPECT_DOUBLE_EQ(Complex(3.0, 4.0).Magnitude(), 5.0);
    // The root of the sum of the squares, rounded step by step (not a library hypot).
    EXPECT_EQ(Complex(0.1, 0.1).Magnitude(), std::sqrt(0.1 * 0.1 + 0.1 * 0.1));
    EXPECT_EQ(Complex(0.1, 0.1).Magnitude(), 0.14142135623730953);
    // Equal magnitudes are neither greater nor smaller.
    EXPECT_FALSE(Complex(3.0, 4.0) > Complex(0.0, 5.0));
    EXPECT_FALSE(Complex(0.0, 5.0) > Complex(3.0, 4.0));
    EXPECT_FALSE(Complex(3.0, 4.0) < Complex(0.0, 5.0));
    EXPECT_TRUE(Complex(0.0, -6.0) > Complex(5.0, 0.0));
    EXPECT_TRUE(Complex(1.0, 1.0) < Complex(-2.0, 0.0));
    // -2 is not "below" 1: the order ignores signs.
    EXPECT_TRUE(Complex(-2.0) > Complex(1.0));

    EXPECT_TRUE(Complex(3.0, 4.0) == Complex(3.0, 4.0));
    EXPECT_TRUE(Complex(3.0, 4.0) != Complex(0.0, 5.0));
    EXPECT_TRUE(Complex(3.0, 4.0) != Complex(3.0, -4.0));
}

TEST(Complex, SumDifferenceAndProduct)
{
    ExpectComplex(Complex(1.0, 2.0) * Complex(3.0, 4.0), -5.0, 10.0);
    ExpectComplex(Complex(1.0, 2.0) + Complex(3.0, -4.0), 4.0, -2.0);
    ExpectComplex(Complex(1.0, 2.0) - Complex(3.0, -4.0), -2.0, 6.0);

    Complex z(1.0, 2.0);
    z += Complex(0.5, 0.5);
    ExpectComplex(z, 1.5, 2.5);
    z -= Complex(1.5, 0.5);
    ExpectComplex(z, 0.0, 2.0);
}

TEST(Complex, RealOperandsScaleAndDivideBothParts)
{
    ExpectComplex(Complex(1.0, -2.0) * 3.0, 3.0, -6.0);
    ExpectComplex(3.0 * Complex(1.0, -2.0), 3.0, -6.0);
    ExpectComplex(Complex(3.0, -6.0) / 3.0, 1.0, -2.0);

    // A real factor is not the complex product with (x, 0): an infinite part times 0
    // must not spill NaN into the other part.
    const double inf = std::numeric_limits<double>::infinity();
    const Complex scaled = Complex(inf, 1.0) * 0.0;
    EXPECT_TRUE(std::isnan(scaled.re));
    EXPECT_EQ(scaled.im, 0.0);
}
