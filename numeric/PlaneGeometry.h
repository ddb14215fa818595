#pragma once

#include "numeric/Point2D.h"

#include <cmath>

// Plane geometry of contours and regions, and a few text helpers.
// Angles are radians measured from the +x (column) axis towards +y (row, downwards), so on
// screen they grow clockwise; directions lie in [0, 2*pi). Lengths and slopes below 1e-10
// count as zero; a point within 0.05 of a segment lies on it.

/// Adds 2*pi while negative, then subtracts it while above 2*pi, at most 10 times each: inputs
/// in [-20*pi, 22*pi] land in [0, 2*pi] (2*pi itself is kept), others only partly.
double NormalizeAngle(double angle);
double Distance(double x1, double y1, double x2, double y2);
/// Distance cut down to a multiple of 1e-8.
double DistanceFloored(double x1, double y1, double x2, double y2);
double PointDistance(Point2D a, Point2D b);
/// static_cast<int>(std::floor(x)). Inline, by truncation within +-1e9 (where the two agree
/// and the library floor is no call but a long sequence): pixels are found under every
/// boundary node of every diffusion pass.
inline int FloorToInt(double x)
{
    if (x > -1e9 && x < 1e9) {
        const int t = static_cast<int>(x);
        return static_cast<double>(t) > x ? t - 1 : t;
    }
    return static_cast<int>(std::floor(x));
}
/// Direction from point 1 to point 2 in [0, 2*pi); 0 for points closer than 1e-10.
double DirectionAngle(double x1, double y1, double x2, double y2);
/// Direction of a1->a2 minus that of b1->b2, in [-pi, pi].
double AngleDifference(Point2D a1, Point2D a2, Point2D b1, Point2D b2);
/// Distance from p to the line through a and b; 0 when a and b coincide.
double PointLineDistance(const Point2D& p, const Point2D& a, const Point2D& b);
double PointLineDistanceFloored(const Point2D& p, const Point2D& a, const Point2D& b);
/// True when the angle swept from vertex->a to vertex->b, in the positive sense, is >= pi.
bool IsReflexAngle(const Point2D& a, const Point2D& vertex, const Point2D& b);
/// Crossing of segments a1a2 and b1b2: 1 when it lies on both, 0 when the lines cross outside
/// them, -1 for parallel (or both vertical) segments, -2 when a vertical segment is a single
/// point. The crossing is written to out (when not null) for 1 and 0.
int SegmentIntersection(Point2D* out, Point2D a1, Point2D a2, Point2D b1, Point2D b2);
/// Within 0.05 of an end point, or inside the bounding box of ab and within 0.05 of its line.
bool IsPointOnSegment(Point2D p, Point2D a, Point2D b);
/// 1 on an edge or inside with a positive winding, 2 inside with a negative winding (the other
/// orientation), 0 outside: callers asking "inside" test for non-zero. Needs n >= 1.
int PointInPolygon(const Point2D* polygon, int n, double x, double y);
/// Shoelace area; 0 for null arrays or fewer than three vertices.
double PolygonArea(const double* xs, const double* ys, int n);
/// Direction halving the angle swept from vertex->b, positively, to vertex->a. When curvature is
/// not null it receives 2 * turn / (|vertex a| + |vertex b|), the turn being 0 for a straight
/// chain, or 0 when both lengths are 0.
double BisectorDirection(const PointBase& a, const PointBase& vertex, const PointBase& b,
                         double* curvature);

/// The direction from a vertex to a point, as DirectionAngle gives it, and their distance.
struct Heading {
    double angle;
    double length;
};
Heading HeadingFrom(const PointBase& vertex, const PointBase& p);
/// The same from (x1, y1) to (x2, y2).
Heading HeadingFrom(double x1, double y1, double x2, double y2);
/// BisectorDirection (a, vertex, b, curvature) from the headings vertex->a and vertex->b: a
/// caller bisecting one vertex both ways (a to b and b to a) computes the two headings once.
double BisectorOfHeadings(const Heading& to_a, const Heading& to_b, double* curvature);

// Text helpers: they trim spaces only (not tabs), do nothing on a null pointer and allow dst to
// be src. dst must hold at least strlen(src) + 1 chars.
void TrimLeft(char* dst, const char* src);
void TrimRight(char* dst, const char* src);
void Trim(char* dst, const char* src);
/// dst receives the part of buf before the last ch, trimmed (empty when ch does not occur);
/// with keep_tail, buf then keeps only the part after that ch. Nothing for an empty buf.
void SplitAtLastChar(char* dst, char* buf, char ch, bool keep_tail);
/// "%5.3e" when |x| > 1e10 or |x| < 1e-10 (so also 0), else "%.7f"; buf must hold 24 chars
/// (the longest result is 21).
void FormatNumber(char* buf, double x);
