/*
 * Measures directions, distances, crossings, containment and areas for plane points, and trims,
 * splits and formats C strings. The angle work rests on one acos-based direction routine whose
 * results lie in a single positive turn, so code that subtracts two directions has to wrap the
 * difference or feed it to a sine. Tests against zero share one tolerance and the on-segment test
 * uses a much coarser one. No state is kept between calls; results go to return values or to
 * buffers the caller owns.
 */
#include "numeric/PlaneGeometry.h"

#include "platform/TextIO.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
// Compared with lengths, with differences of slopes and with a product of two lengths, so changing
// it shifts all three kinds of test.
constexpr double kZeroLength = 1e-10;
constexpr double kOnSegment = 0.05;

// A value lies within [u, v] (in either order) up to the zero tolerance.
bool Within(double c, double u, double v)
{
    // The product is negative between u and v and positive outside: c = 2 in [1, 3] gives -1. The
    // tolerance applies to the product, so with u equal to v it accepts c up to 1e-5 away.
    return (c - u) * (c - v) <= kZeroLength;
}

double DirectionTo(const Point2D& from, const Point2D& to)
{
    return DirectionAngle(from.x, from.y, to.x, to.y);
}

}  // namespace

double NormalizeAngle(double angle)
{
    // The cap on the turns ends the loop even for an infinite angle. -7 takes two turns, through
    // -0.717 to 5.566.
    for (int i = 0; i < 10 && angle < 0; ++i) {
        angle += kTwoPi;
    }
    for (int i = 0; i < 10 && angle > kTwoPi; ++i) {
        angle -= kTwoPi;
    }
    return angle;
}

double Distance(double x1, double y1, double x2, double y2)
{
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    return std::sqrt(dx * dx + dy * dy);
}

double DistanceFloored(double x1, double y1, double x2, double y2)
{
    return std::floor(Distance(x1, y1, x2, y2) * 1e8) * 1e-8;
}

double PointDistance(Point2D a, Point2D b)
{
    return Distance(a.x, a.y, b.x, b.y);
}

namespace {

// DirectionAngle once the distance d between the points is known.
double DirectionAtDistance(double x1, double y1, double x2, double y2, double d)
{
    // Avoids dividing by a vanishing distance; coinciding points therefore read as pointing along
    // +x.
    if (d <= kZeroLength) {
        return 0;
    }
    // acos covers only [0, pi], so the sign of the y step picks the half turn. From (0, 0) to (0,
    // -2) acos gives pi/2 and the result is 3*pi/2.
    const double theta = std::acos((x2 - x1) / d);
    return y2 >= y1 ? theta : kTwoPi - theta;
}

}  // namespace

double DirectionAngle(double x1, double y1, double x2, double y2)
{
    return DirectionAtDistance(x1, y1, x2, y2, Distance(x1, y1, x2, y2));
}

Heading HeadingFrom(double x1, double y1, double x2, double y2)
{
    const double d = Distance(x1, y1, x2, y2);
    return Heading{DirectionAtDistance(x1, y1, x2, y2, d), d};
}

Heading HeadingFrom(const PointBase& vertex, const PointBase& p)
{
    return HeadingFrom(vertex.X(), vertex.Y(), p.X(), p.Y());
}

double AngleDifference(Point2D a1, Point2D a2, Point2D b1, Point2D b2)
{
    double d = DirectionTo(a1, a2) - DirectionTo(b1, b2);
    // Two directions in [0, 2*pi) differ by less than a full turn, so one correction is enough:
    // 0.1 - 6.2 = -6.1 becomes about 0.183.
    if (d < -kPi) {
        d += kTwoPi;
    }
    if (d > kPi) {
        d -= kTwoPi;
    }
    return d;
}

double PointLineDistance(const Point2D& p, const Point2D& a, const Point2D& b)
{
    const double ab = PointDistance(a, b);
    if (ab <= kZeroLength) {
        return 0;
    }
    // The sine of the angle at p times the two lengths is twice the area of triangle p, a, b, and
    // dividing by the base ab leaves the height. For p (0, 0), a (3, 0), b (0, 4) that is 1 * 4 *
    // 3 / 5 = 2.4. The angle needs no wrapping because only the magnitude of its sine counts.
    const double swept = std::fabs(DirectionTo(p, a) - DirectionTo(p, b));
    return std::fabs(std::sin(swept) * PointDistance(p, b) * PointDistance(p, a) / ab);
}

double PointLineDistanceFloored(const Point2D& p, const Point2D& a, const Point2D& b)
{
    return std::floor(PointLineDistance(p, a, b) * 1e8) * 1e-8;
}

bool IsReflexAngle(const Point2D& a, const Point2D& vertex, const Point2D& b)
{
    // With a at direction pi/2 and b at 0 the difference -pi/2 wraps to 3*pi/2, which is reflex;
    // swapping a and b gives pi/2, which is not.
    return NormalizeAngle(DirectionTo(vertex, b) - DirectionTo(vertex, a)) >= kPi;
}

int SegmentIntersection(Point2D* out, Point2D a1, Point2D a2, Point2D b1, Point2D b2)
{
    const bool a_vertical = std::fabs(a1.x - a2.x) < kZeroLength;
    const bool b_vertical = std::fabs(b1.x - b2.x) < kZeroLength;
    if (a_vertical && b_vertical) {
        return -1;
    }
    double cx = 0;
    double cy = 0;
    bool x_inside = false;
    if (!a_vertical && !b_vertical) {
        const double ka = (a2.y - a1.y) / (a2.x - a1.x);
        const double kb = (b2.y - b1.y) / (b2.x - b1.x);
        if (std::fabs(ka - kb) < kZeroLength) {
            return -1;
        }
        // Solves the two line equations for their common x. Segments (0, 0)-(4, 4) and (0, 4)-(4,
        // 0) have slopes 1 and -1, so cx = 4 / 2 = 2 and cy = 2.
        cx = (ka * a1.x - kb * b1.x + b1.y - a1.y) / (ka - kb);
        cy = a1.y + ka * (cx - a1.x);
        x_inside = Within(cx, a1.x, a2.x) && Within(cx, b1.x, b2.x);
    } else if (a_vertical) {
        // Reached only when b is not vertical: a single point paired with a vertical segment has
        // already returned -1.
        if (std::fabs(a1.y - a2.y) < kZeroLength) {
            return -2;
        }
        const double kb = (b2.y - b1.y) / (b2.x - b1.x);
        cx = a1.x;
        cy = b1.y + kb * (cx - b1.x);
        // cx is taken from the vertical segment itself, so only the other one's x range needs a
        // test; both y ranges are tested at the end.
        x_inside = Within(cx, b1.x, b2.x);
    } else {
        if (std::fabs(b1.y - b2.y) < kZeroLength) {
            return -2;
        }
        const double ka = (a2.y - a1.y) / (a2.x - a1.x);
        cx = b1.x;
        cy = a1.y + ka * (cx - a1.x);
        x_inside = Within(cx, a1.x, a2.x);
    }
    if (out != nullptr) {
        out->SetXY(cx, cy);
    }
    return (x_inside && Within(cy, a1.y, a2.y) && Within(cy, b1.y, b2.y)) ? 1 : 0;
}

bool IsPointOnSegment(Point2D p, Point2D a, Point2D b)
{
    // Farther than the tolerance outside the segment's box: off it and off both ends.
    if (p.x < std::fmin(a.x, b.x) - kOnSegment || p.x > std::fmax(a.x, b.x) + kOnSegment ||
        p.y < std::fmin(a.y, b.y) - kOnSegment || p.y > std::fmax(a.y, b.y) + kOnSegment) {
        return false;
    }
    // Comes before the box test because a point just beyond an end is outside the box yet still
    // counts.
    if (PointDistance(p, a) < kOnSegment || PointDistance(p, b) < kOnSegment) {
        return true;
    }
    const bool in_box = p.x >= std::fmin(a.x, b.x) && p.x <= std::fmax(a.x, b.x) &&
                        p.y >= std::fmin(a.y, b.y) && p.y <= std::fmax(a.y, b.y);
    if (!in_box) {
        return false;
    }
    // The sine of the angle between ab and ap times |ap| is the distance from the line. For a (0,
    // 0), b (10, 10), p (5, 5.04) it is about 0.028, so p is on the segment.
    return std::fabs(std::sin(AngleDifference(a, b, a, p))) * PointDistance(a, p) < kOnSegment;
}

int PointInPolygon(const Point2D* polygon, int n, double x, double y)
{
    const Point2D p(x, y);
    // The edges go first so that a boundary point returns 1 whichever way the polygon is wound.
    // The modulo closes the outline from the last vertex to the first.
    for (int i = 0; i < n; ++i) {
        if (IsPointOnSegment(p, polygon[i], polygon[(i + 1) % n])) {
            return 1;
        }
    }
    // The winding angle off the edges is 2 pi times the winding number, which the signed
    // crossings of the horizontal line through the point give exactly, without an angle.
    int winding = 0;
    for (int i = 0; i < n; ++i) {
        const Point2D& a = polygon[i];
        const Point2D& b = polygon[(i + 1) % n];
        // The sign tells which side of edge ab the point is on. One end is compared with <= and
        // the other with >, so a vertex exactly at height y is not counted for both its edges. In
        // the square (0, 0), (2, 0), (2, 2), (0, 2) with point (1, 1), only the edge at x = 2
        // counts, giving winding 1.
        const double side = (b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y);
        if (a.y <= y) {
            if (b.y > y && side > 0) {
                ++winding;
            }
        } else if (b.y <= y && side < 0) {
            --winding;
        }
    }
    if (winding > 0) {
        return 1;
    }
    return winding < 0 ? 2 : 0;
}

double PolygonArea(const double* xs, const double* ys, int n)
{
    if (xs == nullptr || ys == nullptr || n < 3) {
        return 0;
    }
    double sum = 0;
    // The neighbours wrap without a division: every region's area is taken after a rebuild.
    for (int k = 0; k < n; ++k) {
        const int before = k == 0 ? n - 1 : k - 1;
        const int after = k + 1 == n ? 0 : k + 1;
        sum += xs[k] * (ys[before] - ys[after]);
    }
    // The sum is twice the area, signed by orientation. The square of side 2 from (0, 0) gives -8,
    // hence 4.
    return std::fabs(sum) * 0.5;
}

double BisectorOfHeadings(const Heading& to_a, const Heading& to_b, double* curvature)
{
    // With a at pi/2, b at 0 and both lengths 1, swept is pi/2, the turn is -pi/2, the curvature
    // -pi/2 and the bisector pi/4. Exchanging a and b gives the opposite direction, 5*pi/4.
    const double swept = NormalizeAngle(to_a.angle - to_b.angle);
    if (curvature != nullptr) {
        double turn = swept - kPi;
        if (turn > kPi) {
            turn -= kTwoPi;
        }
        const double lengths = to_a.length + to_b.length;
        *curvature = lengths > 0 ? 2 * turn / lengths : 0.0;
    }
    return NormalizeAngle(to_b.angle + swept / 2);
}

double BisectorDirection(const PointBase& a, const PointBase& vertex, const PointBase& b,
                         double* curvature)
{
    return BisectorOfHeadings(HeadingFrom(vertex, a), HeadingFrom(vertex, b), curvature);
}

void TrimLeft(char* dst, const char* src)
{
    if (dst == nullptr || src == nullptr) {
        return;
    }
    while (*src == ' ') {
        ++src;
    }
    // memmove, since source and destination overlap when trimming in place; the extra char is the
    // terminator.
    std::memmove(dst, src, std::strlen(src) + 1);
}

void TrimRight(char* dst, const char* src)
{
    if (dst == nullptr || src == nullptr) {
        return;
    }
    std::size_t n = std::strlen(src);
    std::memmove(dst, src, n + 1);
    // The n > 0 test stops a string of spaces only from being read before its start.
    while (n > 0 && dst[n - 1] == ' ') {
        dst[--n] = '\0';
    }
}

void Trim(char* dst, const char* src)
{
    if (dst == nullptr || src == nullptr) {
        return;
    }
    // The first call moves the text into dst, so the second can work there and src stays untouched
    // unless it is dst.
    TrimRight(dst, src);
    TrimLeft(dst, dst);
}

void SplitAtLastChar(char* dst, char* buf, char ch, bool keep_tail)
{
    if (dst == nullptr || buf == nullptr || buf[0] == '\0') {
        return;
    }
    std::string head;
    // strrchr finds the terminator when asked for '\0', so that case is treated as no match.
    // "a/b/c.txt" split at '/' gives dst "a/b" and, with keep_tail, leaves "c.txt" in buf.
    if (char* last = std::strrchr(buf, ch); last != nullptr && ch != '\0') {
        // Copied out before buf is shifted, which would overwrite these chars.
        head.assign(buf, static_cast<std::size_t>(last - buf));
        if (keep_tail) {
            std::memmove(buf, last + 1, std::strlen(last + 1) + 1);
        }
    }
    Trim(dst, head.c_str());
}

void FormatNumber(char* buf, double x)
{
    const double magnitude = std::fabs(x);
    const bool exponential = magnitude > 1e10 || magnitude < 1e-10;
    const std::string text = tessel::FormatString(exponential ? "%5.3e" : "%.7f", x);
    std::memcpy(buf, text.c_str(), text.size() + 1);
}
