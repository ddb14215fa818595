/*
 * Checks plane geometry on points, segments and polygons, and a few string helpers that trim,
 * split and format. Many tests walk a table of inputs chosen at the edges of a rule: a value
 * exactly on a tolerance, a degenerate segment, a full turn. Angles run from the positive x axis
 * towards the positive y axis, which points down, so a polygon listed in that order has
 * orientation code 1 and the reverse has 2. FloorToInt and PointInPolygon are also compared with
 * reference calculations over thousands of values, drawn from fixed seeds so that a failure
 * repeats.
 */
#include "numeric/PlaneGeometry.h"
#include "numeric/zelt_Rand.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kPi = M_PI;
constexpr double kEps = 1e-12;

}  // namespace

TEST(PlaneGeometry, NormalizeAngleReducesAtMostTenTurnsEachWay)
{
    // Whole turns are added or taken away until the angle is in range or ten have been used: -19
    // pi + 20 pi = pi, but 40 pi stops at 20 pi. The upper end is included, so 2 pi stays as it
    // is.
    struct Case {
        double in, out;
    };
    const Case cases[] = {
        {-kPi / 2, 3 * kPi / 2}, {2 * kPi, 2 * kPi},   {7 * kPi, kPi}, {0, 0},
        {-19 * kPi, kPi},        {40 * kPi, 20 * kPi},  // only partly
        {-23 * kPi, -3 * kPi},                          // ten turns added, still negative
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(NormalizeAngle(c.in), c.out, 1e-9) << c.in;
    }
}

TEST(PlaneGeometry, DirectionAnglePerQuadrantWithRowsDownwards)
{
    struct Case {
        double x2, y2, angle;
    };
    const Case cases[] = {
        {1, 0, 0},
        {1, 1, kPi / 4},
        {0, 1, kPi / 2},
        {-1, 1, 3 * kPi / 4},
        {-1, 0, kPi},
        {-1, -1, 5 * kPi / 4},
        {0, -1, 3 * kPi / 2},
        {1, -1, 7 * kPi / 4},
        {0, 0, 0},
        {1e-11, 0, 0},
        {3, 4, std::atan2(4.0, 3.0)},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(DirectionAngle(0, 0, c.x2, c.y2), c.angle, kEps) << c.x2 << "," << c.y2;
    }
    EXPECT_NEAR(DirectionAngle(5, 5, 5, 4), 3 * kPi / 2, kEps);
    // A length of exactly the zero tolerance still counts as no direction.
    ASSERT_EQ(Distance(0, 0, 0, -1e-10), 1e-10);
    EXPECT_EQ(DirectionAngle(0, 0, 0, -1e-10), 0.0);
    EXPECT_NEAR(DirectionAngle(0, 0, 0, -2e-10), 3 * kPi / 2, kEps);
}

TEST(PlaneGeometry, AngleDifferenceWrapsIntoHalfTurns)
{
    const Point2D o(0, 0);
    const Point2D small(std::cos(0.1), std::sin(0.1));
    const Point2D below(std::cos(-0.1), std::sin(-0.1));  // direction 2*pi - 0.1
    // First direction minus second: 0.1 - (2 pi - 0.1) is below minus a half turn, so a full turn
    // is added and 0.2 remains.
    EXPECT_NEAR(AngleDifference(o, small, o, below), 0.2, 1e-12);
    EXPECT_NEAR(AngleDifference(o, below, o, small), -0.2, 1e-12);
    EXPECT_NEAR(AngleDifference(o, Point2D(0, 1), o, Point2D(1, 0)), kPi / 2, kEps);
    EXPECT_NEAR(AngleDifference(o, Point2D(-1, 0), o, Point2D(1, 0)), kPi, kEps);
    // Exactly minus a half turn is in range and keeps its sign.
    EXPECT_EQ(AngleDifference(o, Point2D(1, 0), o, Point2D(-1, 0)), -kPi);
}

TEST(PlaneGeometry, DistancesAndTheirFlooredForms)
{
    EXPECT_DOUBLE_EQ(Distance(0, 0, 3, 4), 5.0);
    EXPECT_DOUBLE_EQ(PointDistance(Point2D(1, 1), Point2D(4, 5)), 5.0);
    const double root2 = DistanceFloored(0, 0, 1, 1);
    // sqrt(2) * 1e8 is 141421356.2, cut to 141421356, which gives 1.41421356.
    EXPECT_DOUBLE_EQ(root2, std::floor(std::sqrt(2.0) * 1e8) * 1e-8);
    EXPECT_LT(std::sqrt(2.0) - root2, 1e-8);
    // Cut down, never rounded up: 0.123456789 keeps eight decimals 0.12345678.
    EXPECT_NEAR(DistanceFloored(0, 0, 0.123456789, 0), 0.12345678, 1e-15);

    const Point2D a(-3, 0);
    const Point2D b(3, 0);
    EXPECT_NEAR(PointLineDistance(Point2D(0, 5), a, b), 5.0, 1e-12);
    EXPECT_NEAR(PointLineDistance(Point2D(10, -2), a, b), 2.0, 1e-12);  // beyond the ends
    EXPECT_EQ(PointLineDistance(Point2D(0, 5), a, a), 0.0);
    // A chord of exactly the zero tolerance has no line either.
    ASSERT_EQ(PointDistance(Point2D(0, 0), Point2D(1e-10, 0)), 1e-10);
    EXPECT_EQ(PointLineDistance(Point2D(0, 5), Point2D(0, 0), Point2D(1e-10, 0)), 0.0);
    EXPECT_NEAR(PointLineDistance(Point2D(0, 5), Point2D(0, 0), Point2D(1e-6, 0)), 5.0, 1e-6);
    const double slanted = PointLineDistance(Point2D(0, 1), Point2D(0, 0), Point2D(1, 1));
    EXPECT_NEAR(slanted, std::sqrt(0.5), 1e-12);
    EXPECT_DOUBLE_EQ(PointLineDistanceFloored(Point2D(0, 1), Point2D(0, 0), Point2D(1, 1)),
                     std::floor(slanted * 1e8) * 1e-8);
}

TEST(PlaneGeometry, FloorToIntIsTheLibraryFloorCastToInt)
{
    // A plain cast rounds towards zero, so -0.5 would give 0 where the floor is -1. The neighbours
    // of whole numbers catch a correction applied one step too early or too late.
    const auto floored = [](double x) { return static_cast<int>(std::floor(x)); };
    // Integers, their neighbours, both zeros, halves and the ends of the truncated range.
    const double cases[] = {0.0,
                            -0.0,
                            0.5,
                            -0.5,
                            1.0,
                            -1.0,
                            std::nextafter(1.0, 0.0),
                            std::nextafter(-1.0, 0.0),
                            std::nextafter(0.0, -1.0),
                            std::nextafter(0.0, 1.0),
                            480.99999999999994,
                            481.0,
                            -2.5,
                            999999999.5,
                            -999999999.5,
                            1e9,
                            -1e9,
                            1.5e9,
                            -2.1e9};
    for (const double x : cases) {
        EXPECT_EQ(FloorToInt(x), floored(x)) << x;
    }
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> near(-4.0, 700.0);
    // Kept inside the int range, because casting a larger double to int is undefined.
    std::uniform_real_distribution<double> far(-2e9, 2e9);
    for (int k = 0; k < 100000; ++k) {
        const double a = near(gen);
        const double b = far(gen);
        const double c = std::round(a);  // whole numbers and a hair off them
        for (const double x : {a, b, c, std::nextafter(c, -1e300), std::nextafter(c, 1e300)}) {
            ASSERT_EQ(FloorToInt(x), floored(x)) << x;
        }
    }
}

TEST(PlaneGeometry, ReflexAngleIsThePositiveSweepOfAtLeastAHalfTurn)
{
    const Point2D o(0, 0);
    // The sweep goes from the first point's direction to the last one's: 0 to pi / 2 is a quarter
    // turn, and swapping the points makes it pi / 2 to 2 pi, three quarters.
    EXPECT_FALSE(IsReflexAngle(Point2D(1, 0), o, Point2D(0, 1)));
    EXPECT_TRUE(IsReflexAngle(Point2D(0, 1), o, Point2D(1, 0)));
    EXPECT_TRUE(IsReflexAngle(Point2D(1, 0), o, Point2D(-1, 0)));  // exactly pi
}

TEST(PlaneGeometry, SegmentIntersectionCodesAndPoints)
{
    // The inside test multiplies the distances to both ends: (1 + 5e-11) * 5e-11 is below 1e-10
    // and passes, (1 + 1e-9) * 1e-9 is above it and fails.
    const double just_past = 1 + 5e-11;  // a product with the end below the tolerance
    const double far_past = 1 + 1e-9;
    struct Case {
        const char* name;
        Point2D a1, a2, b1, b2;
        // 1 means the segments meet, 0 that just their lines do, -1 that the lines are parallel
        // and -2 that a segment has shrunk to a point.
        int code;
        bool has_point;
        double x, y;
    };
    const Case cases[] = {
        {"crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}, 1, true, 1, 1},
        {"lines cross outside", {0, 0}, {1, 1}, {3, 0}, {4, -1}, 0, true, 1.5, 1.5},
        {"touching at ends", {0, 0}, {1, 1}, {1, 1}, {2, 0}, 1, true, 1, 1},
        {"parallel", {0, 0}, {1, 1}, {0, 1}, {1, 2}, -1, false, 0, 0},
        {"collinear", {0, 0}, {1, 1}, {2, 2}, {3, 3}, -1, false, 0, 0},
        {"both vertical", {0, 0}, {0, 1}, {1, 0}, {1, 1}, -1, false, 0, 0},
        {"first vertical", {1, -1}, {1, 1}, {0, 0}, {2, 0}, 1, true, 1, 0},
        {"first vertical, missing", {1, 1}, {1, 2}, {0, 0}, {2, 0}, 0, true, 1, 0},
        {"second vertical", {0, 0}, {2, 2}, {1, -1}, {1, 5}, 1, true, 1, 1},
        {"second vertical, outside x", {0, 0}, {2, 2}, {3, -1}, {3, 5}, 0, true, 3, 3},
        {"first a single point", {1, 1}, {1, 1}, {0, 0}, {2, 2}, -2, false, 0, 0},
        {"second a single point", {0, 0}, {2, 2}, {1, 1}, {1, 1}, -2, false, 0, 0},
        // The inside tests allow products up to the zero tolerance.
        {"just past an end",
         {0, 0},
         {1, 0},
         {just_past, -1},
         {just_past, 1},
         1,
         true,
         just_past,
         0},
        {"clearly past an end",
         {0, 0},
         {1, 0},
         {far_past, -1},
         {far_past, 1},
         0,
         true,
         far_past,
         0},
        // Slopes closer than the tolerance count as parallel.
        {"nearly parallel", {0, 0}, {1, 0}, {0, 1}, {1, 1 + 5e-11}, -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The marker (-7, -7) shows whether the point was written: it is for codes 1 and 0, and
        // left alone for the negative ones.
        Point2D out(-7, -7);
        EXPECT_EQ(SegmentIntersection(&out, c.a1, c.a2, c.b1, c.b2), c.code) << c.name;
        if (c.has_point) {
            EXPECT_NEAR(out.x, c.x, 1e-12) << c.name;
            EXPECT_NEAR(out.y, c.y, 1e-12) << c.name;
        } else {
            EXPECT_EQ(out, Point2D(-7, -7)) << c.name;
        }
        EXPECT_EQ(SegmentIntersection(nullptr, c.a1, c.a2, c.b1, c.b2), c.code) << c.name;
    }
}

TEST(PlaneGeometry, PointOnSegmentWithinAQuarterOfATenthOfAPixel)
{
    // Near an end the distance to that end decides: (10.03, 0.02) is 0.036 away and counts, (10.1,
    // 0) is 0.1 away and does not. Between the ends the point must also lie in the bounding box,
    // so (5, 0.01) fails on a flat segment.
    struct Case {
        Point2D p;
        bool on;
    };
    const Point2D a(0, 0);
    const Point2D b(10, 0);
    const Case cases[] = {
        {{5, 0}, true},        {{5, 0.01}, false},  // the bounding box has no height
        {{10.03, 0.02}, true}, {{-0.04, 0}, true},  // near an end point
        {{10.1, 0}, false},    {{0, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPointOnSegment(c.p, a, b), c.on) << c.p.x << "," << c.p.y;
    }
    // A sloped segment: within 0.05 of the line inside its box.
    EXPECT_TRUE(IsPointOnSegment(Point2D(5, 5.03), Point2D(0, 0), Point2D(10, 10)));
    EXPECT_FALSE(IsPointOnSegment(Point2D(5, 5.2), Point2D(0, 0), Point2D(10, 10)));
    // A vertical segment: its box has no width, and the bound itself is inside.
    EXPECT_TRUE(IsPointOnSegment(Point2D(0, 5), Point2D(0, 0), Point2D(0, 10)));
    EXPECT_FALSE(IsPointOnSegment(Point2D(0.01, 5), Point2D(0, 0), Point2D(0, 10)));
}

TEST(PlaneGeometry, PointInPolygonInsideOutsideOnEdgesAndAtVertices)
{
    const Point2D square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const Point2D reversed[] = {{0, 10}, {10, 10}, {10, 0}, {0, 0}};
    // Edges and corners give 1, the same code as the interior in this orientation.
    struct Case {
        double x, y;
        int code;
    };
    const Case cases[] = {
        {5, 5, 1}, {15, 5, 0}, {-1, -1, 0}, {5, 0, 1},     {10, 5, 1}, {5, 10, 1},
        {0, 5, 1}, {0, 0, 1},  {10, 10, 1}, {5, 10.04, 0},  // no tolerance across an edge
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PointInPolygon(square, 4, c.x, c.y), c.code) << c.x << "," << c.y;
    }
    EXPECT_EQ(PointInPolygon(reversed, 4, 5, 5), 2);
    EXPECT_EQ(PointInPolygon(reversed, 4, 15, 5), 0);

    // An L shape: the notch is outside.
    const Point2D ell[] = {{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}};
    EXPECT_EQ(PointInPolygon(ell, 6, 2, 8), 1);
    EXPECT_EQ(PointInPolygon(ell, 6, 7, 7), 0);
}

/// The winding angle summed edge by edge, steps wrapped into (-pi, pi]: the reference the
/// crossing count must agree with off the edges.
int WindingAngleClass(const Point2D* polygon, int n, double x, double y)
{
    constexpr double kPi = 3.141592653589793;
    double previous = DirectionAngle(x, y, polygon[0].x, polygon[0].y);
    double sum = 0;
    for (int i = 1; i <= n; ++i) {
        const double direction = DirectionAngle(x, y, polygon[i % n].x, polygon[i % n].y);
        double step = direction - previous;
        // Directions jump from 2 pi to 0 at the positive x axis. Going from 6.2 to 0.1 gives -6.1,
        // and adding a full turn recovers the true step of about 0.18.
        if (step > kPi) {
            step -= 2 * kPi;
        } else if (step <= -kPi) {
            step += 2 * kPi;
        }
        sum += step;
        previous = direction;
    }
    // Around an inside point the steps add up to plus or minus 2 pi, around an outside point to 0;
    // pi separates them with room for rounding.
    return sum > kPi ? 1 : (sum < -kPi ? 2 : 0);
}

TEST(PlaneGeometry, PointInPolygonAgreesWithTheWindingAngleOnRandomPolygons)
{
    SeedRandom(41);
    for (int shape = 0; shape < 40; ++shape) {
        // A star-shaped polygon of 3..14 vertices on pixel corners, either orientation.
        const int n = 3 + RandomInt() % 12;
        std::vector<Point2D> polygon;
        for (int i = 0; i < n; ++i) {
            const double angle = 6.283185307179586 * (i + 0.3 * (RandomInt() % 3)) / n;
            // Radii of 4 to 15 around (20, 20) keep the shape inside the 0 to 40 grid scanned
            // below.
            const double radius = 4 + RandomInt() % 12;
            polygon.emplace_back(std::round(20 + radius * std::cos(angle)),
                                 std::round(20 + radius * std::sin(angle)));
        }
        if (shape % 2 == 1) {
            std::reverse(polygon.begin(), polygon.end());
        }
        // Steps of one half hit vertices, edges and rows level with a vertex, where a crossing
        // count has to avoid counting twice.
        for (double y = 0; y <= 40; y += 0.5) {
            for (double x = 0; x <= 40; x += 0.5) {
                bool on_edge = false;
                for (int i = 0; i < n; ++i) {
                    on_edge = on_edge ||
                              IsPointOnSegment(Point2D(x, y), polygon[i], polygon[(i + 1) % n]);
                }
                // The winding sum is ambiguous on an edge, where a step is a half turn, so points
                // there expect 1 in either orientation.
                const int expected = on_edge ? 1 : WindingAngleClass(polygon.data(), n, x, y);
                ASSERT_EQ(PointInPolygon(polygon.data(), n, x, y), expected)
                    << "shape " << shape << " at " << x << "," << y;
            }
        }
    }
}

TEST(PlaneGeometry, PolygonAreaByTheShoelace)
{
    const double xs[] = {0, 10, 10, 0};
    const double ys[] = {0, 0, 10, 10};
    EXPECT_DOUBLE_EQ(PolygonArea(xs, ys, 4), 100.0);
    EXPECT_EQ(PolygonArea(xs, ys, 2), 0.0);
    EXPECT_EQ(PolygonArea(nullptr, ys, 4), 0.0);
    const double tx[] = {0, 4, 0};
    const double ty[] = {0, 0, 3};
    // The cross products add up to 4 * 3 = 12, and half of that is 6.
    EXPECT_DOUBLE_EQ(PolygonArea(tx, ty, 3), 6.0);
    const double rx[] = {0, 0, 4};  // clockwise order gives the same area
    const double ry[] = {0, 3, 0};
    EXPECT_DOUBLE_EQ(PolygonArea(rx, ry, 3), 6.0);
}

TEST(PlaneGeometry, BisectorDirectionAndCurvature)
{
    double curvature = -1;
    EXPECT_NEAR(BisectorDirection(Point2D(-1, 0), Point2D(0, 0), Point2D(1, 0), &curvature),
                kPi / 2, kEps);
    EXPECT_NEAR(curvature, 0.0, kEps);
    // The direction is half way along the sweep from the third point's direction to the first's:
    // from pi / 2 on to 2 pi, so 5 pi / 4. With the outer points swapped it is 0 to pi / 2, so pi
    // / 4.
    EXPECT_NEAR(BisectorDirection(Point2D(1, 0), Point2D(0, 0), Point2D(0, 1), &curvature),
                5 * kPi / 4, kEps);
    EXPECT_NEAR(curvature, kPi / 2, kEps);
    EXPECT_NEAR(BisectorDirection(Point2D(0, 1), Point2D(0, 0), Point2D(1, 0), nullptr), kPi / 4,
                kEps);
    // Longer arms flatten the curvature; a Point3D is read through its x and y.
    EXPECT_NEAR(BisectorDirection(Point3D(2, 0, 9), Point3D(0, 0, 9), Point3D(0, 2, 9), &curvature),
                5 * kPi / 4, kEps);
    // The turn of pi / 2 is divided by the arm length 2.
    EXPECT_NEAR(curvature, kPi / 4, kEps);
    const Point2D same(3, 3);
    // Coinciding points leave no arm to divide by; the curvature is then 0 and the direction is
    // left unchecked.
    BisectorDirection(same, same, same, &curvature);
    EXPECT_EQ(curvature, 0.0);
}

TEST(PlaneGeometry, TrimmingRemovesSpacesOnlyAndWorksInPlace)
{
    struct Case {
        const char* in;
        const char* left;
        const char* right;
        const char* both;
    };
    // Inner spaces stay, a tab is not a space here, and a string of spaces shrinks to an empty
    // one.
    const Case cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\tx ", "\tx ", "\tx", "\tx"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"word", "word", "word", "word"},
    };
    for (const Case& c : cases) {
        char dst[32];
        TrimLeft(dst, c.in);
        EXPECT_STREQ(dst, c.left) << '"' << c.in << '"';
        TrimRight(dst, c.in);
        EXPECT_STREQ(dst, c.right) << '"' << c.in << '"';
        Trim(dst, c.in);
        EXPECT_STREQ(dst, c.both) << '"' << c.in << '"';
        char same[32];
        std::strcpy(same, c.in);
        Trim(same, same);
        EXPECT_STREQ(same, c.both) << '"' << c.in << '"';
    }
    char untouched[] = "keep";
    // A null on either side makes the call do nothing.
    Trim(untouched, nullptr);
    TrimLeft(nullptr, "x");
    EXPECT_STREQ(untouched, "keep");
}

TEST(PlaneGeometry, SplitAtLastCharCutsOffTheTail)
{
    char dst[64] = "old";
    char buf[64] = "photo.v2.bmp";
    // The head goes to dst; with true the buffer is left holding the tail after the last
    // separator.
    SplitAtLastChar(dst, buf, '.', true);
    EXPECT_STREQ(dst, "photo.v2");
    EXPECT_STREQ(buf, "bmp");

    std::strcpy(buf, " my photo .bmp");
    // With false the buffer is untouched, and the head loses its outer spaces.
    SplitAtLastChar(dst, buf, '.', false);
    EXPECT_STREQ(dst, "my photo");
    EXPECT_STREQ(buf, " my photo .bmp");

    std::strcpy(buf, "nodot");
    // Without a separator dst is emptied and the buffer kept, whereas an empty buffer leaves dst
    // as it was.
    SplitAtLastChar(dst, buf, '.', true);
    EXPECT_STREQ(dst, "");
    EXPECT_STREQ(buf, "nodot");

    std::strcpy(dst, "untouched");
    buf[0] = '\0';
    SplitAtLastChar(dst, buf, '.', true);
    EXPECT_STREQ(dst, "untouched");

    std::strcpy(buf, "name.");
    SplitAtLastChar(dst, buf, '.', true);
    EXPECT_STREQ(dst, "name");
    EXPECT_STREQ(buf, "");
}

TEST(PlaneGeometry, FormatNumberSwitchesToExponentialOutsideTheUsefulRange)
{
    // Magnitudes above 1e10 or below 1e-10 use the exponential form with three decimals, others
    // seven fixed decimals. The bounds belong to the fixed form, so 1e-10 prints as zeros, while 0
    // itself falls below the bound.
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {0, "0.000e+00"},      {2e10, "2.000e+10"},           {1e-11, "1.000e-11"},
        {-3e12, "-3.000e+12"}, {1e10, "10000000000.0000000"}, {0.5, "0.5000000"},
        {-3, "-3.0000000"},    {1e-10, "0.0000000"},
    };
    for (const Case& c : cases) {
        char buf[32];
        FormatNumber(buf, c.x);
        EXPECT_STREQ(buf, c.text) << c.x;
    }
}
