#include "partition/mcmcBlock.h"

#include "numeric/PlaneGeometry.h"
#include "numeric/WorkPool.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <limits>
#include <memory>

namespace {

/// Crossings nearer than this to an edge's end point belong to the next edge.
constexpr double kAtVertex = 1e-10;
/// Pixel rows within this of a crossing pair are inside it.
constexpr double kRowTolerance = 1e-10;
/// An edge narrower than this is vertical: it never crosses a vertical scan line.
constexpr double kVerticalEdge = 1e-10;
/// SegmentIntersection accepts a scan line up to about 1e-5 beyond an edge's end in x; the
/// column buckets take every line within this wider margin and leave the decision to it.
constexpr double kColumnMargin = 1e-4;

/// Within's tolerance, for the scan line's own reach in rows.
constexpr double kScanReach = 1e-10;

/// Within this of an edge a point may lie on it: the reach of IsPointOnSegment.
constexpr double kBandNear = 0.05;

/// Room for the boundary of a region of a few hundred pixels before the list first grows.
constexpr std::size_t kTypicalBoundary = 128;

/// std::floor through a truncating conversion where that is exact: without SSE4.1 the library
/// call dominates building a polygon.
double Floor(double v)
{
    if (!(v > -4.0e15 && v < 4.0e15)) {
        return std::floor(v);
    }
    const double t = static_cast<double>(static_cast<long long>(v));
    return t > v ? t - 1 : t;
}

/// std::ceil the same way.
double Ceil(double v)
{
    if (!(v > -4.0e15 && v < 4.0e15)) {
        return std::ceil(v);
    }
    const double t = static_cast<double>(static_cast<long long>(v));
    return t < v ? t + 1 : t;
}

bool IsHalfInteger(double v)
{
    return std::isfinite(v) && v - Floor(v) == 0.5;
}

/// The nearer of floor and ceiling, the floor at an exact half.
double Nearest(double v)
{
    const double f = Floor(v);
    return v - f > 0.5 ? f + 1 : f;
}

std::int32_t TruncatedPart(double v)
{
    if (!(v > -2147483648.0)) {
        return INT32_MIN;
    }
    if (!(v < 2147483647.0)) {
        return INT32_MAX;
    }
    return static_cast<std::int32_t>(v);
}

/// The row at which the scan line a-b crosses the edge from-to; false for none, or for a
/// crossing at the edge's end point, which belongs to the next edge.
bool EdgeCrossing(const Point2D& from, const Point2D& to, const Point2D& a, const Point2D& b,
                  double& row)
{
    Point2D crossing;
    if (SegmentIntersection(&crossing, from, to, a, b) != 1) {
        return false;
    }
    if (PointDistance(crossing, to) <= kAtVertex) {
        return false;
    }
    row = crossing.y;
    return true;
}

/// SegmentIntersection's tolerance, which its Within and vertical tests take.
constexpr double kIntersectionZero = 1e-10;

/// EdgeCrossing of a column's scan line from (v, top) down to (v, bottom) with an edge that is
/// not vertical (ends at least kVerticalEdge apart in x), taken in line: every column of a
/// boundary moved off the pixel grid meets such edges. Where the line lies more than twice
/// kAtVertex from the edge's end in x, the crossing lies farther than kAtVertex from it whatever
/// the rounding of the distance, which is then not taken.
inline bool ScanLineCrossing(const Point2D& from, const Point2D& to, double v, double top,
                             double bottom, double& row)
{
    const auto within = [](double c, double u, double w) {
        return (c - u) * (c - w) <= kIntersectionZero;
    };
    const double ka = (to.y - from.y) / (to.x - from.x);
    const double cy = from.y + ka * (v - from.x);
    if (!(within(v, from.x, to.x) && within(cy, from.y, to.y) && within(cy, top, bottom))) {
        return false;
    }
    if (!(std::fabs(v - to.x) > 2 * kAtVertex) && PointDistance(Point2D(v, cy), to) <= kAtVertex) {
        return false;
    }
    row = cy;
    return true;
}

void AddEdgeCrossing(mcmcCrossingHeap& heap, const Point2D& from, const Point2D& to,
                     const Point2D& a, const Point2D& b)
{
    double row = 0;
    if (EdgeCrossing(from, to, a, b, row)) {
        heap.Push(row);
    }
}

}  // namespace

mcmcBoundaryPolygon::mcmcBoundaryPolygon(const mcmcBoundaryPolygon& other)
    : points(other.points)
    , count(other.count)
    , min_x(other.min_x)
    , max_x(other.max_x)
    , min_y(other.min_y)
    , max_y(other.max_y)
    , area(other.area)
{}

mcmcBoundaryPolygon& mcmcBoundaryPolygon::operator=(const mcmcBoundaryPolygon& other)
{
    if (this != &other) {
        points = other.points;
        count = other.count;
        min_x = other.min_x;
        max_x = other.max_x;
        min_y = other.min_y;
        max_y = other.max_y;
        area = other.area;
    }
    return *this;
}

void mcmcBoundaryPolygon::Allocate(int n)
{
    if (n <= 0) {
        return;
    }
    Clear();
    count = n;
    points.assign(static_cast<std::size_t>(n), Point2D());
}

void mcmcBoundaryPolygon::Clear()
{
    points.clear();
    points.shrink_to_fit();
    count = 0;
    next = nullptr;
    min_x = kEmptyMin;
    max_x = kEmptyMax;
    min_y = kEmptyMin;
    max_y = kEmptyMax;
}

bool mcmcBoundaryPolygon::SetCornerPoint(Point2D& p, double row, double col)
{
    if (!(row > -1e9 && row < 1e9 && col > -1e9 && col < 1e9)) {
        return false;
    }
    const int r = static_cast<int>(row);
    const int c = static_cast<int>(col);
    if (r != row || c != col) {
        return false;
    }
    // k - 0.5 truncates to k - 1 above 0 and to k otherwise.
    p.x = c - 0.5;
    p.y = r - 0.5;
    const std::int32_t ix = c > 0 ? c - 1 : c;
    const std::int32_t iy = r > 0 ? r - 1 : r;
    min_x = std::min(min_x, ix);
    max_x = std::max(max_x, ix);
    min_y = std::min(min_y, iy);
    max_y = std::max(max_y, iy);
    return true;
}

void mcmcBoundaryPolygon::SetNodePoint(int i, double row, double col)
{
    Point2D& p = points[static_cast<std::size_t>(i)];
    if (!SetCornerPoint(p, row, col)) {
        SetOffCornerPoint(p, row, col);
    }
}

void mcmcBoundaryPolygon::SetOffCornerPoint(Point2D& p, double row, double col)
{
    p.x = Nearest(col) - 0.5;
    p.y = Nearest(row) - 0.5;
    const std::int32_t ix = TruncatedPart(p.x);
    const std::int32_t iy = TruncatedPart(p.y);
    min_x = std::min(min_x, ix);
    max_x = std::max(max_x, ix);
    min_y = std::min(min_y, iy);
    max_y = std::max(max_y, iy);
}

namespace {

/// The extremes of a walk's points, made into the box once the walk is done: truncation keeps
/// order, so the truncated extremes are the extremes of the truncated points. A NaN, which
/// std::min and std::max pass over, truncates to the smallest integer and is marked apart.
struct WalkExtent {
    double lo_x = std::numeric_limits<double>::infinity();
    double hi_x = -std::numeric_limits<double>::infinity();
    double lo_y = std::numeric_limits<double>::infinity();
    double hi_y = -std::numeric_limits<double>::infinity();
    bool nan_x = false;
    bool nan_y = false;
};

/// A node's point as SetNodePoint places it when the node is on a pixel corner; false, with
/// nothing set, for any other position.
inline bool CornerPoint(double row, double col, double& x, double& y)
{
    if (!(std::fabs(row) < 1e9 && std::fabs(col) < 1e9 && static_cast<int>(row) == row &&
          static_cast<int>(col) == col)) {
        return false;
    }
    x = col - 0.5;
    y = row - 0.5;
    return true;
}

/// CornerPoint placed, widening the extent instead of the box.
inline bool PlaceCornerPoint(Point2D& p, WalkExtent& e, double row, double col)
{
    double x = 0;
    double y = 0;
    if (!CornerPoint(row, col, x, y)) {
        return false;
    }
    p = Point2D(x, y);
    e.lo_x = std::min(e.lo_x, x);
    e.hi_x = std::max(e.hi_x, x);
    e.lo_y = std::min(e.lo_y, y);
    e.hi_y = std::max(e.hi_y, y);
    return true;
}

/// PlaceCornerPoint for any other position. Out of line, as the walk along inner nodes leaves
/// to it only positions beyond the corner range, which no build or pass leaves, so that the
/// walk's loops hold their values in registers rather than across a call; segment ends come
/// here too.
[[gnu::noinline]] void PlaceOffCornerPoint(Point2D& p, WalkExtent& e, double row, double col)
{
    const double x = Nearest(col) - 0.5;
    const double y = Nearest(row) - 0.5;
    e.nan_x = e.nan_x || std::isnan(x);
    e.nan_y = e.nan_y || std::isnan(y);
    p = Point2D(x, y);
    e.lo_x = std::min(e.lo_x, x);
    e.hi_x = std::max(e.hi_x, x);
    e.lo_y = std::min(e.lo_y, y);
    e.hi_y = std::max(e.hi_y, y);
}

inline void PlaceNodePoint(Point2D& p, WalkExtent& e, double row, double col)
{
    if (!PlaceCornerPoint(p, e, row, col)) {
        PlaceOffCornerPoint(p, e, row, col);
    }
}

/// The box of a walk's points from its extent, as the polygon's box grows.
void WidenBox(mcmcBoundaryPolygon& polygon, const WalkExtent& e)
{
    polygon.min_x = std::min(polygon.min_x, e.nan_x ? INT32_MIN : TruncatedPart(e.lo_x));
    polygon.max_x = std::max(polygon.max_x, TruncatedPart(e.hi_x));
    polygon.min_y = std::min(polygon.min_y, e.nan_y ? INT32_MIN : TruncatedPart(e.lo_y));
    polygon.max_y = std::max(polygon.max_y, TruncatedPart(e.hi_y));
}

/// Makes room for point `i`: the walk writes into slots made ahead, so that its loops neither
/// grow the vector nor call out, and drops the unused ones once done.
[[gnu::noinline]] void GrowSlots(std::vector<Point2D>& points, std::size_t i)
{
    points.resize(std::max({i + 1, 2 * points.size(), kTypicalBoundary}));
}

/// A node's row in the low lane and its column in the high one, so that the walk tests and
/// places both coordinates of a point at once.
inline __m128d RowAndCol(const mcmcNode& node)
{
    return _mm_set_pd(node.col, node.row);
}

/// Both lanes below 1e9 in magnitude (so neither is NaN), where CornerPoint may take them and
/// the truncation into 32 bits is exact.
inline bool InCornerRange(__m128d v)
{
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
    return _mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(1e9))) == 3;
}

/// The point of both lanes of a node in the corner range: CornerPoint's when both lie on a
/// corner (each equal to its truncation `t`), else PlaceOffCornerPoint's, Nearest (the floor
/// through the truncation, one up past a half) less a half. The two agree where a lane is
/// whole, so a node with one lane on a corner takes the second.
inline __m128d RangePoint(__m128d v)
{
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(v));
    if (_mm_movemask_pd(_mm_cmpeq_pd(t, v)) == 3) {
        return _mm_sub_pd(v, half);
    }
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d floor = _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, v), one));
    const __m128d up = _mm_and_pd(_mm_cmpgt_pd(_mm_sub_pd(v, floor), half), one);
    return _mm_sub_pd(_mm_add_pd(floor, up), half);
}

/// NextBoundaryNode's steps from inner nodes in one direction: the nodes a step may not start
/// from (the segment's ends, the walk's first node), the end the walk came from, and the room
/// the capacity check leaves. Writes the points from slot `placed` on; returns the steps taken
/// and the node reached.
template <bool kForward>
int StepInnerNodes(const mcmcLayerRegion& layer, const int (&ends)[4], int came_from_end, int stop,
                   int room, int& at, std::vector<Point2D>& points, int placed, WalkExtent& e)
{
    const mcmcNode* here = layer.Node(at);
    if (here == nullptr) {
        return 0;
    }
    const mcmcNode* const pool = layer.node_pool.get();
    const unsigned capacity = static_cast<unsigned>(layer.node_capacity);
    // The four ends in the lanes of one register: a node is compared with all in one step.
    const __m128i end_lanes = _mm_setr_epi32(ends[0], ends[1], ends[2], ends[3]);
    const auto is_end = [&end_lanes](int n) {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_set1_epi32(n), end_lanes)) != 0;
    };
    int steps = 0;
    for (;;) {
        if (static_cast<std::size_t>(placed + steps) >= points.size()) {
            GrowSlots(points, static_cast<std::size_t>(placed + steps));
        }
        Point2D* out = points.data() + placed + steps;
        // Steps left before the capacity check refuses one, and slots left.
        const int limit =
            std::min(room + 1 - steps, static_cast<int>(points.size()) - placed - steps);
        // The run over nodes in the corner range keeps the extremes (y in the low lanes, x in
        // the high ones) and the node reached apart from the caller's, so that the loop holds
        // them in registers. min_pd(p, lo) is p < lo ? p : lo, as std::min(lo, p) takes it, and
        // max_pd(p, hi) is std::max(hi, p), lane by lane.
        __m128d lo = _mm_set_pd(e.lo_x, e.lo_y);
        __m128d hi = _mm_set_pd(e.hi_x, e.hi_y);
        int reached = at;
        const mcmcNode* out_of_range = nullptr;
        bool done = false;
        int k = 0;
        for (; k < limit; ++k) {
            const int ahead = kForward ? here->next : here->prev;
            const int behind = kForward ? here->prev : here->next;
            const int n = ahead == came_from_end ? behind : ahead;
            if (static_cast<unsigned>(n) >= capacity || n == stop) {
                done = true;
                break;
            }
            const mcmcNode* node = pool + n;
            reached = n;
            const __m128d v = RowAndCol(*node);
            if (!InCornerRange(v)) {
                out_of_range = node;
                break;
            }
            // After the passes most nodes lie off their corners: both kinds are placed here.
            const __m128d p = RangePoint(v);
            _mm_storeh_pd(&out[k].x, p);
            _mm_storel_pd(&out[k].y, p);
            lo = _mm_min_pd(p, lo);
            hi = _mm_max_pd(p, hi);
            here = node;
            // A node of the pool has an id of 0 or more: only the ends can end the run here.
            if (is_end(n)) {
                ++k;
                done = true;
                break;
            }
        }
        e.lo_y = _mm_cvtsd_f64(lo);
        e.lo_x = _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
        e.hi_y = _mm_cvtsd_f64(hi);
        e.hi_x = _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
        at = reached;
        steps += k;
        if (out_of_range != nullptr) {
            PlaceOffCornerPoint(out[k], e, out_of_range->row, out_of_range->col);
            ++steps;
            const int n = reached;
            if (n < 0 || is_end(n)) {
                return steps;
            }
            here = out_of_range;
        } else if (done || steps > room) {
            return steps;
        }
    }
}

/// Contour points first .. first + n - 1 (n >= 1) as node points, from slot `out` on, upward
/// or downward, widening the extent; they are all corners, where a node's point is its corner
/// less a half.
void PlaceContourRun(const std::int32_t* xy, int first, int n, bool upward, Point2D* out,
                     WalkExtent& e)
{
    __m128d lo = _mm_set_pd(e.lo_y, e.lo_x);
    __m128d hi = _mm_set_pd(e.hi_y, e.hi_x);
    const __m128d half = _mm_set1_pd(0.5);
    const std::int32_t* at = xy + 2 * static_cast<std::ptrdiff_t>(upward ? first : first + n - 1);
    const std::ptrdiff_t step = upward ? 2 : -2;
    for (int k = 0; k < n; ++k, at += step) {
        // Column in the low lane, row in the high one.
        const __m128d p = _mm_sub_pd(
            _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))), half);
        _mm_storel_pd(&out[k].x, p);
        _mm_storeh_pd(&out[k].y, p);
        lo = _mm_min_pd(p, lo);
        hi = _mm_max_pd(p, hi);
    }
    e.lo_x = _mm_cvtsd_f64(lo);
    e.lo_y = _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
    e.hi_x = _mm_cvtsd_f64(hi);
    e.hi_y = _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
}

/// The steps from the second node in the walk's direction to the node before the end ahead,
/// taken from the contour the build made the segment from, into slots `placed` on; -1 where the
/// build's record does not hold for the segment, or the walk is not at that node, or would stop
/// on the way (the capacity), so that the walk steps node by node as it would.
int TakeMadeChain(const mcmcMadeChains& made, int segment, const int (&ends)[4], bool forward,
                  int at, int room, std::vector<Point2D>& points, int placed, WalkExtent& e)
{
    if (segment < 0 || static_cast<std::size_t>(segment) >= made.of_segment.size()) {
        return -1;
    }
    const mcmcMadeChains::Chain& chain = made.of_segment[static_cast<std::size_t>(segment)];
    if (chain.stamp != made.build || chain.inner < 2) {
        return -1;
    }
    bool turned = false;
    if (ends[0] == chain.first_node && ends[1] == chain.second_node &&
        ends[2] == chain.second_last_node && ends[3] == chain.last_node) {
        turned = false;
    } else if (ends[0] == chain.last_node && ends[1] == chain.second_last_node &&
               ends[2] == chain.second_node && ends[3] == chain.first_node) {
        turned = true;
    } else {
        return -1;
    }
    if (at != (forward ? ends[1] : ends[2])) {
        return -1;
    }
    // The inner nodes but the one the walk stands on, each a step the capacity allows.
    const int n = chain.inner - 1;
    if (n > room) {
        return -1;
    }
    if (static_cast<std::size_t>(placed + n) > points.size()) {
        GrowSlots(points, static_cast<std::size_t>(placed + n - 1));
    }
    // A segment turned over runs its chain the other way: the walk meets the points made in
    // contour order when it runs the way they were made.
    const bool upward = forward != turned;
    const int length = chain.length;
    // Contour positions of the points, within 0 .. 2 length - 1, before the wrap.
    const int lowest = upward ? chain.from + 1 : chain.from;
    const int past = lowest + n;
    const std::int32_t* const xy = made.xy + 2 * static_cast<std::ptrdiff_t>(chain.base);
    Point2D* const out = points.data() + placed;
    // The run in two pieces where it wraps past the contour's last point.
    const int before_wrap = std::max(0, std::min(past, length) - lowest);
    const int after_wrap = n - before_wrap;
    if (upward) {
        if (before_wrap > 0) {
            PlaceContourRun(xy, lowest, before_wrap, true, out, e);
        }
        if (after_wrap > 0) {
            PlaceContourRun(xy, lowest + before_wrap - length, after_wrap, true, out + before_wrap,
                            e);
        }
    } else {
        if (after_wrap > 0) {
            PlaceContourRun(xy, lowest + before_wrap - length, after_wrap, false, out, e);
        }
        if (before_wrap > 0) {
            PlaceContourRun(xy, lowest, before_wrap, false, out + after_wrap, e);
        }
    }
    return n;
}

/// The steps NextBoundaryNode takes from inner nodes of the segment the walk stands on, leaving
/// the cursor and the walk's node as it does; a segment end, the walk's end or a broken chain is
/// left to it. Returns the points placed.
int WalkInnerNodes(mcmcRegion& region, mcmcLayerRegion& layer, int placed,
                   std::vector<Point2D>& points, WalkExtent& e, const mcmcMadeChains* made)
{
    mcmcContourSegment* seg = layer.Segment(region.NodeWalkSegment());
    if (seg == nullptr) {
        return 0;
    }
    const int ends[4] = {seg->first_node, seg->second_node, seg->second_last_node, seg->last_node};
    if (ends[0] == ends[3] && ends[1] == ends[2] && ends[1] == ends[0]) {
        return 0;
    }
    // NextNode and PrevNode step from the node next to the end the walk came from as from
    // any inner node; only the chain's ends and the node before the end ahead are their own.
    const bool forward = region.walk_forward == 1;
    const int before_end = forward ? ends[2] : ends[1];
    int at = seg->node_cursor;
    if (at < 0 || at == ends[0] || at == ends[3] || at == before_end) {
        return 0;
    }
    // A step is refused once the count reaches past the capacity, as the node-by-node walk
    // refuses it.
    const int room = mcmcLayerRegion::kNodeCapacity - placed;
    if (made != nullptr) {
        const int taken = TakeMadeChain(*made, region.NodeWalkSegment(), ends, forward, at, room,
                                        points, placed, e);
        if (taken > 0) {
            seg->node_cursor = before_end;
            region.walk_node = before_end;
            return taken;
        }
    }
    const int stop = region.walk_first_node;
    // The cursor and the walk's node are stored once at the end: nothing read here moves them.
    const int steps =
        forward ? StepInnerNodes<true>(layer, ends, ends[1], stop, room, at, points, placed, e)
                : StepInnerNodes<false>(layer, ends, ends[2], stop, room, at, points, placed, e);
    if (steps > 0) {
        seg->node_cursor = at;
        region.walk_node = at;
    }
    return steps;
}

}  // namespace

void mcmcBoundaryPolygon::FromRegion(mcmcRegion& region)
{
    FromRegionWalk(region, nullptr);
}

void mcmcBoundaryPolygon::FromRegion(mcmcRegion& region, const mcmcMadeChains& made)
{
    FromRegionWalk(region, &made);
}

void mcmcBoundaryPolygon::FromRegionWalk(mcmcRegion& region, const mcmcMadeChains* made)
{
    min_x = kEmptyMin;
    max_x = kEmptyMax;
    min_y = kEmptyMin;
    max_y = kEmptyMax;
    count = 0;
    next = nullptr;
    int id = region.FirstBoundaryNode();
    if (id < 0) {
        // A region without a walk leaves the polygon empty rather than holding the last
        // region's points.
        points.clear();
        return;
    }
    // The last walk's points serve as the first slots, overwritten in turn: a polygon refilled
    // from the same region neither allocates nor makes a slot again.
    mcmcLayerRegion* layer = region.GetLayer();
    WalkExtent e;
    const auto finish = [&] {
        points.resize(static_cast<std::size_t>(count));
        WidenBox(*this, e);
    };
    // One walk both counts and places the nodes: a walk starts afresh at the first node, so a
    // second one would only repeat the first. The box is made once at the end, also when the
    // walk throws, as the points placed so far made it.
    try {
        for (; id >= 0; id = region.NextBoundaryNode()) {
            if (count > mcmcLayerRegion::kNodeCapacity) {
                throw XPT_OutOfBound("segment id");
            }
            const mcmcNode* node = layer != nullptr ? layer->Node(id) : nullptr;
            if (node == nullptr) {
                throw XPT_OutOfBound("pnode != NULL");
            }
            if (static_cast<std::size_t>(count) >= points.size()) {
                GrowSlots(points, static_cast<std::size_t>(count));
            }
            PlaceNodePoint(points[static_cast<std::size_t>(count)], e, node->row, node->col);
            ++count;
            count += WalkInnerNodes(region, *layer, count, points, e, made);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

double mcmcBoundaryPolygon::Area()
{
    const int n = count;
    if (n < 3) {
        area = 0;
        return area;
    }
    // The terms in index order as the wrapped sum takes them, the two wrapping ones apart so
    // the loop needs no remainder.
    const Point2D* q = points.data();
    double sum = q[0].x * (q[n - 1].y - q[1].y);
    for (int k = 1; k < n - 1; ++k) {
        sum += q[k].x * (q[k - 1].y - q[k + 1].y);
    }
    sum += q[n - 1].x * (q[n - 2].y - q[0].y);
    area = std::fabs(sum) * 0.5;
    return area;
}

bool mcmcBoundaryPolygon::Contains(const Point2D& p) const
{
    if (count < 3) {
        return false;
    }
    if (PointInPolygon(points.data(), count, p.x, p.y) == 0) {
        return false;
    }
    return std::none_of(points.begin(), points.begin() + count,
                        [&p](const Point2D& vertex) { return vertex == p; });
}

void mcmcBoundaryPolygon::AddCrossings(mcmcCrossingHeap& heap, const Point2D& a,
                                       const Point2D& b) const
{
    for (int i = 0; i < count; ++i) {
        AddEdgeCrossing(heap, points[i], points[(i + 1) % count], a, b);
    }
}

void mcmcPolygonBands::Prepare(const mcmcBoundaryPolygon& polygon)
{
    if (!MadeFrom(polygon)) {
        Index(polygon);
    }
}

bool mcmcPolygonBands::MadeFrom(const mcmcBoundaryPolygon& polygon) const
{
    // The bands read nothing but the count and the rows, and those only through arithmetic
    // that treats rows comparing equal alike (a NaN never does, and is indexed afresh).
    const int n = polygon.count;
    if (start.empty() || n != static_cast<int>(rows.size())) {
        return false;
    }
    const Point2D* q = polygon.points.data();
    for (int i = 0; i < n; ++i) {
        if (!(q[i].y == rows[i])) {
            return false;
        }
    }
    return true;
}

bool mcmcPolygonBands::Contains(const mcmcBoundaryPolygon& polygon, const Point2D& p) const
{
    const int n = polygon.count;
    if (n < 3) {
        return false;
    }
    const Point2D* q = polygon.points.data();
    const int band = static_cast<int>(std::floor(p.y)) - base;
    if (band < 0 || band + 1 >= static_cast<int>(start.size())) {
        return false;
    }
    int winding = 0;
    bool on_edge = false;
    for (int k = start[band]; k < start[band + 1]; ++k) {
        const int i = edges[k];
        const Point2D& a = q[i];
        const Point2D& b = q[(i + 1) % n];
        if (a == p || b == p) {
            return false;
        }
        if (!on_edge && p.x >= std::min(a.x, b.x) - kBandNear &&
            p.x <= std::max(a.x, b.x) + kBandNear && IsPointOnSegment(p, a, b)) {
            on_edge = true;
        }
        const double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
        if (a.y <= p.y) {
            if (b.y > p.y && side > 0) {
                ++winding;
            }
        } else if (b.y <= p.y && side < 0) {
            --winding;
        }
    }
    return on_edge || winding != 0;
}

void mcmcPolygonBands::Index(const mcmcBoundaryPolygon& polygon)
{
    const int n = polygon.count;
    // The rows are recorded last: an index cut short (out of memory) must not pass MadeFrom.
    rows.clear();
    const auto keep_rows = [&] {
        rows.resize(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 0; i < n; ++i) {
            rows[i] = polygon.points[i].y;
        }
    };
    start.clear();
    edges.clear();
    base = 0;
    if (n < 3) {
        // Not empty, so that MadeFrom holds; Contains answers before reading it.
        start.push_back(0);
        keep_rows();
        return;
    }
    const Point2D* q = polygon.points.data();
    // Floor by truncation where that is exact: the library call dominates indexing
    // without SSE4.1.
    const auto band_of = [](double y) {
        if (!(y > -1e9 && y < 1e9)) {
            return static_cast<int>(std::floor(y));
        }
        const int t = static_cast<int>(y);
        return t > y ? t - 1 : t;
    };
    double lo = q[0].y;
    double hi = lo;
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, q[i].y);
        hi = std::max(hi, q[i].y);
    }
    base = band_of(lo - kBandNear);
    const int bands = band_of(hi + kBandNear) - base + 1;
    start.assign(static_cast<std::size_t>(bands) + 1, 0);
    const auto each_band = [&](int i, auto&& visit) {
        const double y0 = std::min(q[i].y, q[(i + 1) % n].y) - kBandNear;
        const double y1 = std::max(q[i].y, q[(i + 1) % n].y) + kBandNear;
        for (int k = band_of(y0); k <= band_of(y1); ++k) {
            visit(k - base);
        }
    };
    for (int i = 0; i < n; ++i) {
        each_band(i, [&](int k) { ++start[k + 1]; });
    }
    for (int k = 0; k < bands; ++k) {
        start[k + 1] += start[k];
    }
    edges.assign(static_cast<std::size_t>(start[bands]), 0);
    fill.assign(start.begin(), start.end() - 1);
    for (int i = 0; i < n; ++i) {
        each_band(i, [&](int k) { edges[fill[k]++] = i; });
    }
    keep_rows();
}

mcmcCrossingHeap::mcmcCrossingHeap(int capacity_)
    : capacity(std::max(capacity_, 1))
    , entries(static_cast<std::size_t>(capacity) + 1)
{}

void mcmcCrossingHeap::Push(double value)
{
    // A column of a ragged region can cross more edges than the initial room: grow rather
    // than write past the end.
    if (count >= capacity) {
        capacity *= 2;
        entries.resize(static_cast<std::size_t>(capacity) + 1);
    }
    const mcmcScanCrossing item(value);
    int i = ++count;
    while (i > 1 && entries[i / 2] > item) {
        entries[i] = entries[i / 2];
        i /= 2;
    }
    entries[i] = item;
}

double mcmcCrossingHeap::PopMin()
{
    const double top = entries[1].value;
    const mcmcScanCrossing last = entries[count];
    --count;
    int i = 1;
    while (2 * i <= count) {
        int child = 2 * i;
        if (child + 1 <= count && entries[child] > entries[child + 1]) {
            ++child;
        }
        if (last <= entries[child]) {
            break;
        }
        entries[i] = entries[child];
        i = child;
    }
    if (count > 0) {
        entries[i] = last;
    }
    return top;
}

struct mcmcBlock::WalkPlans {
    /// The region planned, and whether its walks may be taken.
    const mcmcRegion* region = nullptr;
    bool usable = false;
    /// The holes walked, in hole-list order.
    std::vector<int> holes;
    /// The outer walk's plan, then one per hole; the first `count` are this plan's.
    std::vector<mcmcRegion::NodeCachePlan> walks;
    int count = 0;
    std::vector<double> rows;
    std::vector<double> cols;
};

mcmcBlock::mcmcBlock()
    : heap(mcmcCrossingHeap::kDefaultCapacity)
{}

mcmcBlock::~mcmcBlock()
{
    ClearPolygons();
}

void mcmcBlock::ClearPolygons()
{
    mcmcBoundaryPolygon* p = polygons;
    while (p != nullptr) {
        mcmcBoundaryPolygon* following = p->next;
        delete p;
        p = following;
    }
    polygons = nullptr;
}

void mcmcBlock::AppendPolygon(mcmcBoundaryPolygon* polygon)
{
    polygon->next = nullptr;
    if (polygons == nullptr) {
        polygons = polygon;
        return;
    }
    mcmcBoundaryPolygon* tail = polygons;
    while (tail->next != nullptr) {
        tail = tail->next;
    }
    tail->next = polygon;
}

std::unique_ptr<mcmcBoundaryPolygon> mcmcBlock::TakeSparePolygon()
{
    if (spare.empty()) {
        return std::make_unique<mcmcBoundaryPolygon>();
    }
    std::unique_ptr<mcmcBoundaryPolygon> polygon = std::move(spare.back());
    spare.pop_back();
    // As a new one would be: the walk sets the rest.
    polygon->area = 0;
    return polygon;
}

void mcmcBlock::SetRegion(mcmcRegion& region)
{
    // The last region's polygons are walked again rather than made anew: a block filling many
    // regions then keeps their points' storage instead of growing it for every boundary.
    SparePolygons();
    if (walk_plans) {
        walk_plans->usable = false;
    }
    std::unique_ptr<mcmcBoundaryPolygon> outer = TakeSparePolygon();
    outer->FromRegion(region);
    AppendPolygon(outer.release());
    mcmcLayerRegion* layer = region.GetLayer();
    for (int id = region.FirstHole(); id >= 0; id = region.NextHole()) {
        mcmcRegion* hole = layer != nullptr ? layer->Region(id) : nullptr;
        if (hole == nullptr) {
            throw XPT_OutOfBound("pregion_hole != NULL");
        }
        std::unique_ptr<mcmcBoundaryPolygon> polygon = TakeSparePolygon();
        polygon->FromRegion(*hole);
        AppendPolygon(polygon.release());
    }
}

int mcmcBlock::Fill(mcmcRegion& region, Matrix<int>& map, int value)
{
    SetRegion(region);
    return FillPolygons(map, value);
}

namespace {

/// FromRegion's points and box from the positions its walk passes, in walk order.
void PlacePositions(mcmcBoundaryPolygon& polygon, const std::vector<double>& rows,
                    const std::vector<double>& cols)
{
    polygon.min_x = mcmcBoundaryPolygon::kEmptyMin;
    polygon.max_x = mcmcBoundaryPolygon::kEmptyMax;
    polygon.min_y = mcmcBoundaryPolygon::kEmptyMin;
    polygon.max_y = mcmcBoundaryPolygon::kEmptyMax;
    polygon.next = nullptr;
    polygon.count = static_cast<std::int32_t>(rows.size());
    polygon.points.resize(rows.size());
    WalkExtent e;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PlaceNodePoint(polygon.points[i], e, rows[i], cols[i]);
    }
    WidenBox(polygon, e);
}

}  // namespace

void mcmcBlock::SparePolygons()
{
    for (mcmcBoundaryPolygon* p = polygons; p != nullptr;) {
        mcmcBoundaryPolygon* following = p->next;
        spare.emplace_back(p);
        p = following;
    }
    polygons = nullptr;
}

bool mcmcBlock::PlanRegion(const mcmcRegion& region)
{
    if (!walk_plans) {
        walk_plans = std::make_unique<WalkPlans>();
    }
    WalkPlans& w = *walk_plans;
    w.region = &region;
    w.usable = false;
    w.holes.clear();
    w.count = 0;
    SparePolygons();
    const auto plan = [&](const mcmcRegion& r) {
        if (static_cast<std::size_t>(w.count) >= w.walks.size()) {
            w.walks.emplace_back();
        }
        mcmcRegion::NodeCachePlan& walk = w.walks[static_cast<std::size_t>(w.count)];
        ++w.count;
        r.PlanBoundaryWalk(walk, w.rows, w.cols);
        if (!walk.usable) {
            return false;
        }
        std::unique_ptr<mcmcBoundaryPolygon> polygon = TakeSparePolygon();
        PlacePositions(*polygon, w.rows, w.cols);
        AppendPolygon(polygon.release());
        return true;
    };
    if (!plan(region)) {
        return false;
    }
    // The hole list as FirstHole and NextHole hand it out: up to the first negative id.
    const mcmcLayerRegion* layer = region.GetLayer();
    for (int k = 0; k < region.num_holes; ++k) {
        const int id = region.holes[static_cast<std::size_t>(k)];
        if (id < 0) {
            break;
        }
        const mcmcRegion* hole = layer != nullptr ? layer->Region(id) : nullptr;
        if (hole == nullptr) {
            return false;
        }
        w.holes.push_back(id);
        if (!plan(*hole)) {
            return false;
        }
    }
    w.usable = true;
    return true;
}

bool mcmcBlock::TakePlannedRegion(mcmcRegion& region)
{
    if (!walk_plans || !walk_plans->usable || walk_plans->region != &region) {
        return false;
    }
    const WalkPlans& w = *walk_plans;
    mcmcLayerRegion* layer = region.GetLayer();
    // Planned walks set no sides, so each holds now exactly when it holds after the walks
    // before it are taken.
    if (!region.PlannedWalkHolds(w.walks[0])) {
        return false;
    }
    std::size_t k = 0;
    for (; k < static_cast<std::size_t>(region.num_holes); ++k) {
        const int id = region.holes[k];
        if (id < 0) {
            break;
        }
        if (k >= w.holes.size() || w.holes[k] != id ||
            !layer->Region(id)->PlannedWalkHolds(w.walks[k + 1])) {
            return false;
        }
    }
    if (k != w.holes.size()) {
        return false;
    }
    region.TakePlannedBoundaryWalk(w.walks[0]);
    k = 0;
    for (int id = region.FirstHole(); id >= 0; id = region.NextHole()) {
        layer->Region(id)->TakePlannedBoundaryWalk(w.walks[++k]);
    }
    return true;
}

namespace {

/// Writes value into count cells down a column from top. Rows lie one after another in the
/// matrix's block: step down the column, four rows a step, as the loop's own count and step
/// otherwise cost more than the stores. Each row is reached from the first cell, never by
/// stepping on from the last: a pointer a row below the map's last row lies outside its block.
inline void WriteColumn(int* top, std::ptrdiff_t stride, int count, int value)
{
    int g = 0;
    for (; g + 4 <= count; g += 4) {
        int* const cell = top + g * stride;
        cell[0] = value;
        cell[stride] = value;
        cell[2 * stride] = value;
        cell[3 * stride] = value;
    }
    for (; g < count; ++g) {
        top[g * stride] = value;
    }
}

}  // namespace

int mcmcBlock::FillPolygons(Matrix<int>& map, int value)
{
    // Written as they are found: a plan kept for later costs a fill on its own more.
    const std::ptrdiff_t stride = map.cols;
    const auto write = [&](int column, int row, int count) {
        WriteColumn(map.row_ptrs[row] + column, stride, count, value);
    };
    return ScanFill(map.rows, map.cols, write);
}

int mcmcBlock::PlanFill(int rows, int cols)
{
    runs.clear();
    first_run_row = 0;
    last_run_row = -1;
    const auto keep = [&](int column, int row, int count) {
        if (runs.empty()) {
            first_run_row = row;
            last_run_row = row + count - 1;
        }
        first_run_row = std::min(first_run_row, row);
        last_run_row = std::max(last_run_row, row + count - 1);
        runs.push_back(Run{column, row, count});
    };
    return ScanFill(rows, cols, keep);
}

template <class Sink>
int mcmcBlock::ScanFill(int rows, int cols, const Sink& sink)
{
    const mcmcBoundaryPolygon* outer = polygons;
    if (outer == nullptr || rows <= 0 || cols <= 0) {
        return 0;
    }
    // Scan lines run from min_x - 2 up to max_x + 1; only those on the map can write.
    const int v_first = static_cast<int>(std::max<long long>(outer->min_x - 2LL, 0));
    const int v_end = static_cast<int>(std::min<long long>(outer->max_x + 2LL, cols));
    if (v_first >= v_end) {
        return 0;
    }
    const int n_columns = v_end - v_first;

    spans.clear();
    column_start.assign(static_cast<std::size_t>(n_columns) + 1, 0);
    const double scan_top = -2.0;
    const double scan_bottom = rows + 2.0;
    for (const mcmcBoundaryPolygon* p = polygons; p != nullptr; p = p->next) {
        for (int i = 0; i < p->count; ++i) {
            const Point2D& from = p->points[i];
            const Point2D& to = p->points[i + 1 < p->count ? i + 1 : 0];
            // Half the edges of a boundary on pixel corners are vertical: equal ends are
            // either both finite (no width) or both infinite, and skipped below either way.
            if (from.x == to.x) {
                continue;
            }
            // A boundary on pixel corners runs along a row in unit steps: a level step that
            // goes on from the level span just taken, which reaches its corner unclipped, covers
            // the next column and the span grows instead of a new one being bucketed. Each
            // column still meets one crossing at the same place in its list.
            if (from.y == to.y && !spans.empty() && spans.back().level &&
                spans.back().edge.to == &from) {
                Span& last = spans.back();
                const bool right = last.edge.from->x < from.x;
                const int c = right ? last.c1 + 1 : last.c0 - 1;
                const double corner = static_cast<double>(c + v_first) + (right ? -0.5 : 0.5);
                if (c >= 0 && c < n_columns && from.x == corner &&
                    to.x == (right ? from.x + 1 : from.x - 1)) {
                    last.edge.to = &to;
                    (right ? last.c1 : last.c0) = c;
                    ++column_start[c + 1];
                    continue;
                }
            }
            const double lo = std::min(from.x, to.x);
            const double hi = std::max(from.x, to.x);
            if (!(std::isfinite(lo) && std::isfinite(hi)) || hi - lo < kVerticalEdge) {
                continue;
            }
            const double c0 = std::max(Ceil(lo - kColumnMargin), double(v_first));
            const double c1 = std::min(Floor(hi + kColumnMargin), double(v_end - 1));
            if (c0 > c1) {
                continue;
            }
            // A level edge between pixel corners crosses every scan column strictly between
            // its ends at its own row, and none at an end, which is what SegmentIntersection
            // finds for it; only the scan line's reach remains.
            const bool level = from.y == to.y && IsHalfInteger(from.x) && IsHalfInteger(to.x);
            if (level && !((from.y - scan_top) * (from.y - scan_bottom) <= kScanReach)) {
                continue;
            }
            // Made whole at once: a flag stored apart from the rest and read back with it
            // stalls the store forwarding.
            const Span s{{&from, &to},
                         static_cast<int>(c0) - v_first,
                         static_cast<int>(c1) - v_first,
                         level};
            for (int c = s.c0; c <= s.c1; ++c) {
                ++column_start[c + 1];
            }
            spans.push_back(s);
        }
    }
    for (int c = 0; c < n_columns; ++c) {
        column_start[c + 1] += column_start[c];
    }
    by_column.resize(static_cast<std::size_t>(column_start[n_columns]));
    column_fill.assign(column_start.begin(), column_start.end() - 1);
    for (const Span& s : spans) {
        for (int c = s.c0; c <= s.c1; ++c) {
            by_column[column_fill[c]++] = &s;
        }
    }

    int written = 0;
    for (int c = 0; c < n_columns; ++c) {
        ResetHeap();
        crossings.clear();
        const int v = v_first + c;
        const Point2D a(v, scan_top);
        const Point2D b(v, scan_bottom);
        // The crossings are sorted below, so they need not pass through the heap, unless
        // one is not a number and the sort could not order it. Crossings are finite today;
        // the heap's order stays as a guard should the crossing test ever let one through.
        bool numbers = true;
        for (int k = column_start[c]; k < column_start[c + 1]; ++k) {
            const Span& s = *by_column[k];
            double y = s.edge.from->y;
            if (!s.level &&
                !ScanLineCrossing(*s.edge.from, *s.edge.to, v, scan_top, scan_bottom, y)) {
                continue;
            }
            numbers = numbers && !std::isnan(y);
            crossings.push_back(y);
        }
        if (!numbers) {
            crossings.clear();
            for (int k = column_start[c]; k < column_start[c + 1]; ++k) {
                const Span& s = *by_column[k];
                if (s.level) {
                    crossings.push_back(s.edge.from->y);
                } else {
                    AddEdgeCrossing(heap, *s.edge.from, *s.edge.to, a, b);
                }
            }
            // The crossings in increasing order, as the heap would hand them out.
            while (heap.count > 0) {
                crossings.push_back(heap.PopMin());
            }
        }
        // Pairs (c1, c2), (c3, c4), ... are inside; (c2, c3), ... outside. Two pairs can
        // share a row where edges meet on a pixel centre: it is written and counted once.
        double next_row = 0;
        const auto fill = [&](double lo, double hi) {
            const double g0 = std::max(Ceil(lo - kRowTolerance), next_row);
            const double g1 = std::min(Floor(hi + kRowTolerance), rows - 1.0);
            if (!(g0 <= g1)) {
                return;
            }
            const int row = static_cast<int>(g0);
            const int count = static_cast<int>(g1) - row + 1;
            sink(v, row, count);
            written += count;
            next_row = g1 + 1;
        };
        // Most columns cross a region twice: two crossings are put in order directly, read
        // one at a time since they were stored one at a time.
        if (crossings.size() == 2) {
            const double first = crossings[0];
            const double second = crossings[1];
            if (second < first) {
                fill(second, first);
            } else {
                fill(first, second);
            }
            continue;
        }
        std::sort(crossings.begin(), crossings.end());
        for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
            fill(crossings[k], crossings[k + 1]);
        }
    }
    return written;
}

void mcmcBlock::WriteRuns(Matrix<int>& map, int value, int row_begin, int row_end) const
{
    // A band of rows meets the runs of only a few regions.
    if (last_run_row < row_begin || first_run_row >= row_end) {
        return;
    }
    const std::ptrdiff_t stride = map.cols;
    for (const Run& run : runs) {
        const int first = std::max(run.row, row_begin);
        const int end = std::min(run.row + run.count, row_end);
        if (first >= end) {
            continue;
        }
        WriteColumn(map.row_ptrs[first] + run.column, stride, end - first, value);
    }
}

void mcmcOrderedFills::Plan(const std::vector<mcmcRegion*>& regions, int rows_, int cols_)
{
    const int n = static_cast<int>(regions.size());
    rows = rows_;
    cols = cols_;
    while (blocks.size() < regions.size()) {
        blocks.push_back(std::make_unique<mcmcBlock>());
    }
    planned.assign(regions.size(), 0);
    written.assign(regions.size(), 0);
    tessel::WorkPool::Shared().For(n, [&](int i) {
        mcmcBlock& block = *blocks[static_cast<std::size_t>(i)];
        // What a plan cannot do (out of memory) the walk in place does, or throws, in order.
        try {
            if (block.PlanRegion(*regions[static_cast<std::size_t>(i)])) {
                written[static_cast<std::size_t>(i)] = block.PlanFill(rows, cols);
                planned[static_cast<std::size_t>(i)] = 1;
            }
        } catch (...) {
            planned[static_cast<std::size_t>(i)] = 0;
        }
    });
}

int mcmcOrderedFills::Take(int i, mcmcRegion& region)
{
    mcmcBlock& block = *blocks[static_cast<std::size_t>(i)];
    if (planned[static_cast<std::size_t>(i)] == 0 || !block.TakePlannedRegion(region)) {
        planned[static_cast<std::size_t>(i)] = 0;
        block.SetRegion(region);
        written[static_cast<std::size_t>(i)] = block.PlanFill(rows, cols);
    }
    return written[static_cast<std::size_t>(i)];
}

void mcmcOrderedFills::Write(Matrix<int>& map, const std::vector<int>& values, int end) const
{
    WriteBands(map, nullptr, values, end);
}

void mcmcOrderedFills::WriteOver(Matrix<int>& map, int background, const std::vector<int>& values,
                                 int end) const
{
    WriteBands(map, &background, values, end);
}

void mcmcOrderedFills::WrittenRows(int i, int& first, int& last) const
{
    const mcmcBlock& block = *blocks[static_cast<std::size_t>(i)];
    first = block.first_run_row;
    last = block.last_run_row;
}

void mcmcOrderedFills::WriteBands(Matrix<int>& map, const int* background,
                                  const std::vector<int>& values, int end) const
{
    // Row bands enough to share among the pool's threads; each band takes the regions in
    // order, so every pixel sees its writes in list order.
    constexpr int kBands = 16;
    const int map_rows = map.rows;
    const auto map_cols = static_cast<std::size_t>(std::max(map.cols, 0));
    tessel::WorkPool::Shared().For(kBands, [&](int b) {
        const int row_begin = static_cast<int>(static_cast<long long>(map_rows) * b / kBands);
        const int row_end = static_cast<int>(static_cast<long long>(map_rows) * (b + 1) / kBands);
        if (background != nullptr && row_end > row_begin) {
            std::fill(map.data + static_cast<std::size_t>(row_begin) * map_cols,
                      map.data + static_cast<std::size_t>(row_end) * map_cols, *background);
        }
        for (int i = 0; i < end; ++i) {
            if (values[static_cast<std::size_t>(i)] > 0) {
                blocks[static_cast<std::size_t>(i)]->WriteRuns(
                    map, values[static_cast<std::size_t>(i)], row_begin, row_end);
            }
        }
    });
}

void mcmcOrderedFills::Fill(const std::vector<mcmcRegion*>& regions, const std::vector<int>& values,
                            Matrix<int>& map)
{
    const int n = static_cast<int>(regions.size());
    // Write passes over values below 1, which a fill in place writes all the same.
    const bool positive =
        std::all_of(values.begin(), values.begin() + n, [](int v) { return v > 0; });
    if (n < kMinRegions || tessel::WorkPool::Shared().Threads() <= 1 || !positive) {
        if (blocks.empty()) {
            blocks.push_back(std::make_unique<mcmcBlock>());
        }
        for (int i = 0; i < n; ++i) {
            blocks[0]->Fill(*regions[static_cast<std::size_t>(i)], map,
                            values[static_cast<std::size_t>(i)]);
        }
        return;
    }
    Plan(regions, map.rows, map.cols);
    for (int i = 0; i < n; ++i) {
        try {
            Take(i, *regions[static_cast<std::size_t>(i)]);
        } catch (...) {
            Write(map, values, i);
            throw;
        }
    }
    Write(map, values, n);
}

void mcmcBlockGrid::Init(int rows, int cols, int n)
{
    height = rows;
    width = cols;
    cell_height = 0.2 * rows;
    cell_width = 0.2 * cols;
    num_region = std::max(n, 0);
    cell_of.assign(static_cast<std::size_t>(num_region), -1);
}

namespace {

int GridIndex(double position, double cell)
{
    const double k = std::floor(position / cell);
    if (!(k >= 0)) {
        return 0;
    }
    return k >= mcmcBlockGrid::kSide ? mcmcBlockGrid::kSide - 1 : static_cast<int>(k);
}

}  // namespace

int mcmcBlockGrid::CellOf(double y, double x) const
{
    return kSide * RowOf(y) + ColOf(x);
}

int mcmcBlockGrid::RowOf(double y) const
{
    return GridIndex(y, cell_height);
}

int mcmcBlockGrid::ColOf(double x) const
{
    return GridIndex(x, cell_width);
}

int mcmcBlockGrid::CellOfBox(const IntBox& box) const
{
    const int cell = CellOf(box.row0, box.col0);
    if (CellOf(box.row0, box.col1) != cell || CellOf(box.row1, box.col0) != cell ||
        CellOf(box.row1, box.col1) != cell) {
        return -1;
    }
    return cell;
}

int mcmcBlockGrid::Insert(const IntBox& box, int j)
{
    if (!(j >= 0 && j < num_region)) {
        throw XPT_OutOfBound("j>=0 && j<num_region");
    }
    const int cell = CellOfBox(box);
    if (cell < 0) {
        overflow.Append(j);
        cell_of[j] = -1;
        return -1;
    }
    cells[cell].Append(j);
    cell_of[j] = cell;
    return cell;
}

int mcmcBlockGrid::CellOfRegion(int j) const
{
    if (!(j >= 0 && j < num_region)) {
        throw XPT_OutOfBound("j>=0 && j<num_region");
    }
    return cell_of[j];
}
