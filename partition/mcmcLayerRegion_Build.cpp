#include "numeric/PlaneGeometry.h"
#include "numeric/WorkPool.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"
#include "partition/mcmcRegionImage.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Tracer directions: 0 left, 1 up, 2 right, 3 down.
constexpr int kStepRow[4] = {0, -1, 0, 1};
constexpr int kStepCol[4] = {-1, 0, 1, 0};

// The quadrants of a corner (see TraceBoundaries) along the crack of each direction, and the
// one on the right of a step that way.
constexpr int kCrackQuadrants[4] = {1 | 4, 1 | 2, 2 | 8, 4 | 8};
constexpr int kRightQuadrant[4] = {1, 2, 8, 4};

constexpr int kTableLabels = 1000;
constexpr int kVertexCount = 3;

/// A step of the tracer: its direction and the side value of the step, or -1 for none.
struct TraceStep {
    int direction = -1;
    int side = -1;
};

/// The step the tracer takes out of a corner with the label in quadrants q, after a step in
/// direction p (-1 at the start) with side value s, f being the first side value (-1 while
/// unset); `blocked` rules out further directions. The directions are tried from the one
/// back, turning one way or the other by s, and the first whose crack lies between the
/// label and another, whose side value agrees with f, is taken.
template <class Blocked>
TraceStep ChooseTraceStep(int q, int p, int s, int f, Blocked blocked)
{
    const int step = s != 0 ? 3 : 1;
    const int back = p == -1 ? 0 : (p + 2) % 4;
    for (int j = 1; j <= 3; ++j) {
        const int d = (back + j * step) % 4;
        // The two pixels along the crack must differ; `right` is the one on the right of
        // the step. A step along such a crack always reaches a corner on the label's
        // boundary, so only the crack is tested.
        const int crack = q & kCrackQuadrants[d];
        if (crack == 0 || crack == kCrackQuadrants[d] || blocked(d)) {
            continue;
        }
        const bool right = (q & kRightQuadrant[d]) != 0;
        const int t = p == -1 ? -1 : (right ? 0 : 1);
        if (p == -1 || t == f || f == -1) {
            return {d, t};
        }
    }
    return {};
}

/// ChooseTraceStep with nothing blocked, for every state a trace can be in.
class TraceStepTable {
public:
    TraceStepTable()
    {
        for (int q = 0; q < 16; ++q) {
            for (int p = -1; p < 4; ++p) {
                for (int s = -1; s <= 1; ++s) {
                    for (int f = -1; f <= 1; ++f) {
                        steps[Index(q, p, s, f)] =
                            ChooseTraceStep(q, p, s, f, [](int) { return false; });
                    }
                }
            }
        }
    }

    /// q in 0..15, p in -1..3, s and f in -1..1.
    const TraceStep& At(int q, int p, int s, int f) const { return steps[Index(q, p, s, f)]; }

private:
    static int Index(int q, int p, int s, int f)
    {
        return ((q * 5 + p + 1) * 3 + s + 1) * 3 + f + 1;
    }

    TraceStep steps[16 * 5 * 3 * 3];
};

const TraceStepTable& TraceSteps()
{
    static const TraceStepTable table;
    return table;
}

int DirectionOf(int from_row, int from_col, int to_row, int to_col)
{
    for (int d = 0; d < 4; ++d) {
        if (from_row + kStepRow[d] == to_row && from_col + kStepCol[d] == to_col) {
            return d;
        }
    }
    return -1;
}

int PixelOf(const Matrix<int>& map, int r, int c)
{
    return r >= 0 && r < map.rows && c >= 0 && c < map.cols ? map.data[r * map.cols + c] : -1;
}

// The labels left and right of a unit step between two corners, as seen walking it; -1 for
// pixels beyond the map and for any other step.
std::pair<int, int> CrackLabels(const Matrix<int>& map, int y, int x, int to_y, int to_x)
{
    const int dy = to_y - y;
    const int dx = to_x - x;
    if (dx == 0 && dy == -1) {
        return {PixelOf(map, y - 1, x - 1), PixelOf(map, y - 1, x)};
    }
    if (dx == 0 && dy == 1) {
        return {PixelOf(map, y, x), PixelOf(map, y, x - 1)};
    }
    if (dy == 0 && dx == -1) {
        return {PixelOf(map, y, x - 1), PixelOf(map, y - 1, x - 1)};
    }
    if (dy == 0 && dx == 1) {
        return {PixelOf(map, y - 1, x), PixelOf(map, y, x)};
    }
    return {-1, -1};
}

/// i mod m for i in 0..2m-1, without a division: the contour passes wrap at every point.
int Wrap(int i, int m)
{
    return i >= m ? i - m : i;
}

int NearestCorner(double v)
{
    return static_cast<int>(std::lround(v));
}

int RegionOfLabel(const std::vector<int>& label_region, int label)
{
    return label >= 1 && label <= static_cast<int>(label_region.size()) ? label_region[label - 1]
                                                                        : -1;
}

}  // namespace

namespace {

/// What a trace writes besides its chain: the stamps of the corners it passes (see the build
/// scratch) and their counters. A trace reads stamps only against its own counters, so each
/// thread that traces keeps its own.
struct TraceLane {
    std::vector<std::uint32_t>& path_stamp;
    std::vector<std::int32_t>& path_pos;
    std::vector<std::uint32_t>& forbid_stamp;
    std::vector<std::uint8_t>& forbid_mask;
    std::uint32_t& attempt;
    std::uint32_t& label;
    /// The chains, appended to: column and row of each point, and its corner.
    std::vector<std::int32_t>& xy;
    std::vector<std::int32_t>& at_corner;
};

/// The map a trace reads, framed in 0 (see TraceContours).
struct TraceGrid {
    const int* inner;
    int fw;
    int cc;
    long long bound;
};

/// Appends the chain of `label`, traced from the corner sr, sc, to the lane's chains.
void TraceLabel(const TraceGrid& grid, int label, int sr, int sc, TraceLane& lane)
{
    const int* const inner = grid.inner;
    const int fw = grid.fw;
    const int cc = grid.cc;
    const long long bound = grid.bound;
    std::vector<std::int32_t>& xy = lane.xy;
    std::vector<std::int32_t>& at_corner = lane.at_corner;
    const TraceStepTable& steps = TraceSteps();
    // A step in each direction through the corner grid and through the framed map.
    const std::ptrdiff_t corner_step[4] = {-1, -cc, 1, cc};
    const std::ptrdiff_t pixel_step[4] = {-1, -fw, 1, fw};
    // Only corners 0..R, 0..C are asked, so r and c stay within the frame.
    const auto set = [&](int r, int c) { return inner[r * fw + c] == label; };
    // The label's pixels around a corner, one bit each: upper left 1, upper right 2, lower
    // left 4, lower right 8. Every choice at a corner reads only these.
    const auto quadrants = [&](int r, int c) {
        return (set(r - 1, c - 1) ? 1 : 0) | (set(r - 1, c) ? 2 : 0) | (set(r, c - 1) ? 4 : 0) |
               (set(r, c) ? 8 : 0);
    };
    // A move along a crack keeps the two quadrants on the side it leaves: they only change
    // places, and just the two ahead are read, through the pixel below right of the new
    // corner (a pointer stepped with the corner, so no index is multiplied out per step).
    const auto moved_quadrants = [label, fw](int q_from, int d, const int* lower_right) {
        const auto at = [&](std::ptrdiff_t offset) { return lower_right[offset] == label; };
        switch (d) {
        case 0:
            return ((q_from << 1) & (2 | 8)) | (at(-fw - 1) ? 1 : 0) | (at(-1) ? 4 : 0);
        case 1:
            return ((q_from << 2) & (4 | 8)) | (at(-fw - 1) ? 1 : 0) | (at(-fw) ? 2 : 0);
        case 2:
            return ((q_from >> 1) & (1 | 4)) | (at(-fw) ? 2 : 0) | (at(0) ? 8 : 0);
        default:
            return ((q_from >> 2) & (1 | 2)) | (at(-1) ? 4 : 0) | (at(0) ? 8 : 0);
        }
    };
    // Only a corner with the label in two diagonal quadrants has four boundary cracks; any
    // other corner has two, both used by its first visit, so a trace can meet its own path
    // only at such a corner (or at the start). Only these are stamped and looked up.
    const auto pinch = [](int q) { return q == (1 | 8) || q == (2 | 4); };
    if (++lane.label == 0) {
        std::fill(lane.forbid_stamp.begin(), lane.forbid_stamp.end(), 0);
        lane.label = 1;
    }
    const std::uint32_t label_stamp = lane.label;
    // Most labels never pinch: their traces need not look the corners up at all.
    bool any_forbidden = false;
    const auto forbidden = [&](int r, int c, int d) {
        const std::size_t ci = static_cast<std::size_t>(r) * cc + c;
        return any_forbidden && lane.forbid_stamp[ci] == label_stamp &&
               (lane.forbid_mask[ci] & (1u << d)) != 0;
    };
    const auto forbid = [&](int r, int c, int d) {
        any_forbidden = true;
        const std::size_t ci = static_cast<std::size_t>(r) * cc + c;
        if (lane.forbid_stamp[ci] != label_stamp) {
            lane.forbid_stamp[ci] = label_stamp;
            lane.forbid_mask[ci] = 0;
        }
        lane.forbid_mask[ci] = static_cast<std::uint8_t>(lane.forbid_mask[ci] | (1u << d));
    };

    // The path is its start and then the chain, which is written in place: a point's
    // path position is one more than its place in the chain.
    const std::size_t base = at_corner.size();
    const auto append = [&](int r, int c, std::ptrdiff_t ci) {
        xy.push_back(c);
        xy.push_back(r);
        at_corner.push_back(static_cast<std::int32_t>(ci));
    };
    bool closed = false;
    while (!closed) {
        if (++lane.attempt == 0) {
            std::fill(lane.path_stamp.begin(), lane.path_stamp.end(), 0);
            lane.attempt = 1;
        }
        const std::uint32_t attempt = lane.attempt;
        xy.resize(2 * base);
        at_corner.resize(base);
        lane.path_stamp[static_cast<std::size_t>(sr) * cc + sc] = attempt;
        lane.path_pos[static_cast<std::size_t>(sr) * cc + sc] = 0;
        int cr = sr;
        int ccol = sc;
        const std::ptrdiff_t start_ci = static_cast<std::ptrdiff_t>(sr) * cc + sc;
        std::ptrdiff_t ci = start_ci;
        const int* lower_right = inner + static_cast<std::ptrdiff_t>(sr) * fw + sc;
        int q = quadrants(cr, ccol);
        int pr = -1;
        int pc = -1;
        int p = -1;
        int s = 0;
        int f = -1;
        bool moved = true;
        bool restart = false;
        for (long long moves = 0; !closed && !restart;) {
            if (++moves > bound) {
                throw XPT_OutOfBound("Out of nodes");
            }
            // Without forbidden moves, and with the previous point straight back (the
            // last iteration moved), the choice reads only the corner's quadrants and
            // the walk state: it is looked up.
            int chosen = -1;
            int chosen_side = -1;
            if (!any_forbidden && moved) {
                const TraceStep& next = steps.At(q, p, s, f);
                chosen = next.direction;
                chosen_side = next.side;
            } else {
                // The position is handed over by value: a capture by reference would keep
                // it in memory through every step of the walk.
                const TraceStep next = ChooseTraceStep(
                    q, p, s, f, [&forbidden, r = cr, c = ccol, from_r = pr, from_c = pc](int d) {
                        return (r + kStepRow[d] == from_r && c + kStepCol[d] == from_c) ||
                               forbidden(r, c, d);
                    });
                chosen = next.direction;
                chosen_side = next.side;
            }
            moved = chosen >= 0;
            if (chosen >= 0) {
                s = chosen_side;
                pr = cr;
                pc = ccol;
                cr += kStepRow[chosen];
                ccol += kStepCol[chosen];
                ci += corner_step[chosen];
                lower_right += pixel_step[chosen];
                q = moved_quadrants(q, chosen, lower_right);
                if (ci == start_ci) {
                    append(sr, sc, ci);
                    closed = true;
                } else if (!pinch(q)) {
                    append(cr, ccol, ci);
                } else if (lane.path_stamp[ci] == attempt) {
                    // A pinch: the trace met its own path. The move it made out of that
                    // corner the first time is forbidden, and the trace starts again.
                    const std::size_t at = static_cast<std::size_t>(lane.path_pos[ci]);
                    if (base + at >= at_corner.size()) {
                        throw XPT_OutOfBound("link_list.GetNext(temp)");
                    }
                    const std::int32_t* const next_point = xy.data() + 2 * (base + at);
                    forbid(cr, ccol, DirectionOf(cr, ccol, next_point[1], next_point[0]));
                    restart = true;
                } else {
                    lane.path_stamp[ci] = attempt;
                    lane.path_pos[ci] = static_cast<std::int32_t>(at_corner.size() - base + 1);
                    append(cr, ccol, ci);
                }
            }
            if ((p == -1 || f == -1) && s >= 0) {
                f = s;
            }
            // With no step taken the trace turns back.
            p = chosen >= 0 ? chosen : (p == -1 ? 0 : (p + 2) % 4);
        }
    }
}

/// Trace stamps of the thread that asks, for `corners` corners. The stamps stay with the
/// counters of the thread that wrote them; nothing of them is needed once a trace is done.
struct TraceStamps {
    std::vector<std::uint32_t> path_stamp;
    std::vector<std::int32_t> path_pos;
    std::vector<std::uint32_t> forbid_stamp;
    std::vector<std::uint8_t> forbid_mask;
    std::uint32_t attempt = 0;
    std::uint32_t label = 0;
};

/// Sizes stamps (a thread's, or the build scratch's) to `corners` corners, all 0 with their
/// counters, unless they have that size already.
template <class Stamps>
void FitTraceStamps(Stamps& stamps, std::size_t corners)
{
    if (stamps.path_stamp.size() != corners) {
        stamps.path_stamp.assign(corners, 0);
        stamps.path_pos.assign(corners, 0);
        stamps.forbid_stamp.assign(corners, 0);
        stamps.forbid_mask.assign(corners, 0);
        stamps.attempt = 0;
        stamps.label = 0;
    }
}

/// The lane of a trace that stamps into `stamps` (as FitTraceStamps) and appends its chains
/// to xy and at_corner.
template <class Stamps>
TraceLane LaneOf(Stamps& stamps, std::vector<std::int32_t>& xy,
                 std::vector<std::int32_t>& at_corner)
{
    return TraceLane{stamps.path_stamp,
                     stamps.path_pos,
                     stamps.forbid_stamp,
                     stamps.forbid_mask,
                     stamps.attempt,
                     stamps.label,
                     xy,
                     at_corner};
}

TraceStamps& ThreadTraceStamps(std::size_t corners)
{
    thread_local TraceStamps stamps;
    FitTraceStamps(stamps, corners);
    return stamps;
}

/// The segment made through a corner by the build under way on this thread, and the node
/// there, noted only where a later contour asks for it (see the segment loop): entries of
/// other builds are told apart by their stamp, so none is cleared.
struct MadeThrough {
    struct Entry {
        std::uint32_t stamp = 0;
        std::int32_t segment = -1;
        /// -1 where two made nodes share the corner: the point is then looked up in full.
        std::int32_t node = -1;
    };
    /// One vector, so that a failed resize cannot leave the fields of a corner apart.
    std::vector<Entry> at;
    std::uint32_t build = 0;
};

/// The thread's record, for `corners` corners, stamped for a new build.
MadeThrough& StartMadeThrough(std::size_t corners)
{
    thread_local MadeThrough made;
    if (made.at.size() != corners || ++made.build == 0) {
        made.at.assign(corners, MadeThrough::Entry{});
        made.build = 1;
    }
    return made;
}

/// Hands the place of each byte of line[0 .. size) equal to `value` to `visit`, in order.
/// Eight bytes are read at a step, before their visits: a visit may change the byte it is
/// handed, but no byte after it.
template <class Visit>
void EachByteEqual(const std::uint8_t* line, int size, std::uint8_t value, const Visit& visit)
{
    int at = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
        for (; at + 8 <= size; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, line + at, sizeof word);
            const std::uint64_t x = word ^ (kOnes * value);
            // The high bit of each byte of x that is 0, and no other bit: the sum of the
            // low seven bits cannot carry into the next byte.
            std::uint64_t equal = ~(((x & kLow7) + kLow7) | x | kLow7);
            for (; equal != 0; equal &= equal - 1) {
                visit(at + std::countr_zero(equal) / 8);
            }
        }
    }
    for (; at < size; ++at) {
        if (line[at] == value) {
            visit(at);
        }
    }
}

/// Fewer labels than this are traced on the asking thread alone: a loop would not pay.
constexpr int kParallelTraceLabels = 64;
/// Runs of labels a parallel trace is cut into.
constexpr int kTraceChunks = 32;
/// Bands of rows a parallel trace scans for the labels' start pixels.
constexpr int kScanBands = 8;
/// Fewer corners than this are searched for three labels on the asking thread alone: a loop
/// would not pay.
constexpr long long kParallelCornerSearch = 32768;
/// Bands of rows a parallel search for corners of three labels is cut into.
constexpr int kCornerBands = 16;
/// Fewer contour points than this are planned for the ends of shared stretches on the asking
/// thread alone: a loop would not pay.
constexpr std::size_t kParallelEndsCorners = 4096;

}  // namespace

void mcmcLayerRegion::CompactLabels(Matrix<int>& map)
{
    const int n = map.rows * map.cols;
    if (n <= 0 || map.data == nullptr) {
        return;
    }
    const auto [lo, hi] = std::minmax_element(map.data, map.data + n);
    if (*lo >= 0 && *hi < kTableLabels) {
        int table[kTableLabels] = {};
        for (int p = 0; p < n; ++p) {
            table[map.data[p]] = 1;
        }
        for (int v = 0, next = 0; v < kTableLabels; ++v) {
            if (table[v] != 0) {
                table[v] = ++next;
            }
        }
        for (int p = 0; p < n; ++p) {
            map.data[p] = table[map.data[p]];
        }
        return;
    }
    // Labels beyond the table: the same numbering through a sorted list of the values present.
    std::vector<int> present(map.data, map.data + n);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (int p = 0; p < n; ++p) {
        map.data[p] =
            static_cast<int>(std::lower_bound(present.begin(), present.end(), map.data[p]) -
                             present.begin()) +
            1;
    }
}

std::unique_ptr<mcmcRegionImage> mcmcLayerRegion::TraceBoundaries(const Matrix<int>& map, int n)
{
    auto out = std::make_unique<mcmcRegionImage>();
    const int R = map.rows;
    const int C = map.cols;
    if (n <= 0) {
        n = R > 0 && C > 0 ? map.Max() : 0;
    }
    out->rows = R;
    out->cols = C;
    out->Allocate(std::max(n, 0));
    if (n <= 0 || R <= 0 || C <= 0) {
        return out;
    }
    TraceContours(map, n);
    for (int k = 0; k < n; ++k) {
        const int first = scratch.contour_first[static_cast<std::size_t>(k)];
        const int m = scratch.contour_first[static_cast<std::size_t>(k) + 1] - first;
        if (m <= 0) {
            continue;
        }
        out->Resize(k, m);
        Matrix<int>& list = out->lists[static_cast<std::size_t>(k)];
        const std::int32_t* const xy =
            scratch.contour_xy.data() + 2 * static_cast<std::ptrdiff_t>(first);
        for (int i = 0; i < m; ++i) {
            list.Data(i, 0) = xy[2 * i];
            list.Data(i, 1) = xy[2 * i + 1];
        }
    }
    return out;
}

void mcmcLayerRegion::TraceContours(const Matrix<int>& map, int n)
{
    const int R = map.rows;
    const int C = map.cols;
    std::vector<std::int32_t>& first = scratch.contour_first;
    std::vector<std::int32_t>& xy = scratch.contour_xy;
    std::vector<std::int32_t>& at_corner = scratch.contour_corner;
    first.assign(static_cast<std::size_t>(std::max(n, 0)) + 1, 0);
    scratch.traced_first_row = 0;
    scratch.traced_last_row = -1;
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    const bool parallel = n >= kParallelTraceLabels && pool.Threads() > 1 && R > 0 && C > 0;
    // The runs traced on the pool are joined into the chains' slots as the last trace left
    // them: resized from empty, the chains would be zero-filled in full on the asking thread.
    // Until the join a throw leaves them empty, as a trace that cleared them first.
    struct ClearOnThrow {
        std::vector<std::int32_t>& xy;
        std::vector<std::int32_t>& at_corner;
        bool armed;
        ~ClearOnThrow()
        {
            if (armed) {
                xy.clear();
                at_corner.clear();
            }
        }
    } clear_on_throw{xy, at_corner, parallel};
    if (!parallel) {
        xy.clear();
        at_corner.clear();
    }
    if (n <= 0 || R <= 0 || C <= 0) {
        return;
    }

    // Start pixel per label: the first in raster order of those with the smallest column.
    std::vector<int> start_row(static_cast<std::size_t>(n), -1);
    std::vector<int> start_col(static_cast<std::size_t>(n), INT_MAX);
    // The rows that hold a label to trace: a local rebuild's labels fill the rows of one
    // region, and only these rows need the scans below.
    const auto traced = [n](int v) {
        return static_cast<unsigned>(v) - 1u < static_cast<unsigned>(n);
    };
    // Scans rows r0 .. r1 - 1 into the given starts and row range, handing each row that holds
    // a label to trace to `at_traced` first.
    const auto scan = [&](int r0, int r1, int* rows_of, int* cols_of, int& first, int& last,
                          const auto& at_traced) {
        for (int r = r0; r < r1; ++r) {
            const int* row = map.data + static_cast<std::size_t>(r) * C;
            if (std::none_of(row, row + C, traced)) {
                continue;
            }
            at_traced(r);
            first = std::min(first, r);
            last = r;
            for (int c = 0; c < C;) {
                const int v = row[c];
                if (traced(v) && c < cols_of[v - 1]) {
                    cols_of[v - 1] = c;
                    rows_of[v - 1] = r;
                }
                // Within a run of one label only its first pixel can have the smallest column.
                // The library's search is unrolled: fewer steps a pixel than a plain loop.
                c = static_cast<int>(
                    std::find_if(row + c + 1, row + C, [v](int x) { return x != v; }) - row);
            }
        }
    };
    // The map inside a frame of 0, so that the pixels around a corner are read without
    // bounds checks: the tracer reads them at every step.
    const int fw = C + 2;
    std::vector<int>& framed = scratch.framed;
    if (framed.size() != static_cast<std::size_t>(R + 2) * fw || scratch.framed_cols != fw) {
        framed.assign(static_cast<std::size_t>(R + 2) * fw, 0);
        scratch.framed_cols = fw;
    }
    // Copies rows r0 .. r1 - 1 of the map into the frame.
    const auto frame_rows = [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            std::copy(map.data + static_cast<std::size_t>(r) * C,
                      map.data + static_cast<std::size_t>(r + 1) * C,
                      framed.begin() + static_cast<std::ptrdiff_t>(r + 1) * fw + 1);
        }
    };
    int first_row = R;
    int last_row = -1;
    if (!parallel) {
        // A trace steps only between corners of its label's pixels and reads the pixel rows on
        // either side of them: only the rows holding a traced label and the rows beside them
        // are read, and these are framed as the scan reaches them, while they are at hand.
        // The others may hold an earlier map.
        int framed_to = -1;
        scan(0, R, start_row.data(), start_col.data(), first_row, last_row, [&](int r) {
            const int from = std::max(r - 1, framed_to + 1);
            framed_to = std::min(r + 1, R - 1);
            frame_rows(from, framed_to + 1);
        });
    } else {
        // Bands of rows scanned at once, each into starts of its own, then taken in band
        // order: a start of a later band replaces one only with a smaller column, as a later
        // row does in the scan from the top. Each band also frames its rows while they are at
        // hand, the untraced ones too, which no trace reads.
        struct Band {
            std::vector<int> rows_of;
            std::vector<int> cols_of;
            int first = 0;
            int last = -1;
        };
        thread_local std::vector<Band> asker_bands;
        // Named through a reference: in the loop's body on another thread the thread_local
        // itself would be that thread's.
        std::vector<Band>& bands = asker_bands;
        bands.resize(kScanBands);
        pool.For(kScanBands, [&](int b) {
            Band& band = bands[static_cast<std::size_t>(b)];
            band.rows_of.assign(static_cast<std::size_t>(n), -1);
            band.cols_of.assign(static_cast<std::size_t>(n), INT_MAX);
            band.first = R;
            band.last = -1;
            const int r0 = static_cast<int>(static_cast<long long>(R) * b / kScanBands);
            const int r1 = static_cast<int>(static_cast<long long>(R) * (b + 1) / kScanBands);
            scan(r0, r1, band.rows_of.data(), band.cols_of.data(), band.first, band.last,
                 [](int) {});
            frame_rows(r0, r1);
        });
        for (const Band& band : bands) {
            first_row = std::min(first_row, band.first);
            last_row = std::max(last_row, band.last);
            for (int k = 0; k < n; ++k) {
                if (band.cols_of[k] < start_col[k]) {
                    start_col[k] = band.cols_of[k];
                    start_row[k] = band.rows_of[k];
                }
            }
        }
    }

    scratch.traced_first_row = first_row;
    scratch.traced_last_row = last_row;
    const int cc = C + 1;
    const std::size_t corners = static_cast<std::size_t>(R + 1) * cc;
    FitTraceStamps(scratch, corners);
    // A closed trace visits each corner once; more moves than this mean it is circling.
    const long long bound = 4LL * (R + 1) * (C + 1);

    const int* const inner = framed.data() + fw + 1;

    const TraceGrid grid{inner, fw, cc, bound};
    if (!parallel) {
        TraceLane lane = LaneOf(scratch, xy, at_corner);
        for (int k = 0; k < n; ++k) {
            first[static_cast<std::size_t>(k) + 1] = first[static_cast<std::size_t>(k)];
            if (start_row[k] >= 0) {
                TraceLabel(grid, k + 1, start_row[k], start_col[k], lane);
            }
            first[static_cast<std::size_t>(k) + 1] = static_cast<std::int32_t>(at_corner.size());
        }
        return;
    }
    // Runs of labels are traced on the pool's threads, each run into chains of its own, and
    // joined in label order: a label's chain depends on nothing but the map. A failing trace
    // leaves the chains as the label-by-label trace would have when it failed.
    const int chunks = std::min(n, kTraceChunks);
    struct Run {
        std::vector<std::int32_t> xy;
        std::vector<std::int32_t> at_corner;
        /// The chain end of each label traced, within the run's chains.
        std::vector<std::int32_t> ends;
    };
    thread_local std::vector<Run> asker_runs;
    // Named through a reference: in the loop's body on another thread the thread_local
    // itself would be that thread's.
    std::vector<Run>& runs = asker_runs;
    runs.resize(static_cast<std::size_t>(chunks));
    const auto first_of = [n, chunks](int c) {
        return static_cast<int>(static_cast<long long>(n) * c / chunks);
    };
    std::exception_ptr failure;
    try {
        pool.For(chunks, [&](int c) {
            Run& run = runs[static_cast<std::size_t>(c)];
            run.xy.clear();
            run.at_corner.clear();
            run.ends.clear();
            TraceLane lane = LaneOf(ThreadTraceStamps(corners), run.xy, run.at_corner);
            for (int k = first_of(c); k < first_of(c + 1); ++k) {
                if (start_row[k] >= 0) {
                    TraceLabel(grid, k + 1, start_row[k], start_col[k], lane);
                }
                run.ends.push_back(static_cast<std::int32_t>(run.at_corner.size()));
            }
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Each run is copied to its place on the pool: joined on the asking thread, the copy
        // read every run from the cache of the thread that traced it, one after another.
        thread_local std::vector<std::size_t> asker_places;
        std::vector<std::size_t>& places = asker_places;
        places.assign(static_cast<std::size_t>(chunks) + 1, 0);
        for (int c = 0, k = 0; c < chunks; ++c) {
            const Run& run = runs[static_cast<std::size_t>(c)];
            const std::size_t base = places[static_cast<std::size_t>(c)];
            places[static_cast<std::size_t>(c) + 1] = base + run.at_corner.size();
            for (const std::int32_t end : run.ends) {
                first[static_cast<std::size_t>(++k)] = static_cast<std::int32_t>(base) + end;
            }
        }
        const std::size_t total = places[static_cast<std::size_t>(chunks)];
        xy.resize(2 * total);
        at_corner.resize(total);
        pool.For(chunks, [&](int c) {
            const Run& run = runs[static_cast<std::size_t>(c)];
            const std::size_t base = places[static_cast<std::size_t>(c)];
            std::copy(run.xy.begin(), run.xy.end(),
                      xy.begin() + 2 * static_cast<std::ptrdiff_t>(base));
            std::copy(run.at_corner.begin(), run.at_corner.end(),
                      at_corner.begin() + static_cast<std::ptrdiff_t>(base));
        });
        clear_on_throw.armed = false;
        return;
    }
    // A failing trace: the runs before it, joined in order as the label-by-label trace
    // would have left them.
    xy.clear();
    at_corner.clear();
    clear_on_throw.armed = false;
    int k = 0;
    for (int c = 0; c < chunks; ++c) {
        const Run& run = runs[static_cast<std::size_t>(c)];
        const auto base = static_cast<std::int32_t>(at_corner.size());
        xy.insert(xy.end(), run.xy.begin(), run.xy.end());
        at_corner.insert(at_corner.end(), run.at_corner.begin(), run.at_corner.end());
        for (const std::int32_t end : run.ends) {
            first[static_cast<std::size_t>(k) + 1] = base + end;
            ++k;
        }
        if (k < first_of(c + 1)) {
            // The label whose trace failed had begun where the last one ended.
            first[static_cast<std::size_t>(k) + 1] = first[static_cast<std::size_t>(k)];
            break;
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void mcmcLayerRegion::MakeCornerVertex(int ci)
{
    const int cc = scratch.corner_cols;
    scratch.count[ci] = kVertexCount;
    const int v = NewVertex();
    mcmcVertex& vertex = *Vertex(v);
    vertex.row = ci / cc;
    vertex.col = ci % cc;
    if (scratch.kept[ci] == 0) {
        const int nd = NewNode();
        mcmcNode& node = *Node(nd);
        node.row = vertex.row;
        node.col = vertex.col;
        node.next = -1;
        node.prev = -1;
        scratch.node[ci] = nd;
    }
    scratch.vertex[ci] = v;
}

void mcmcLayerRegion::MarkKeptBoundary(int region, std::vector<int>& segments)
{
    mcmcRegion* r = Region(region);
    if (r == nullptr || !r->Valid()) {
        return;
    }
    const int cc = scratch.corner_cols;
    const auto corner_of = [&](double row, double col) {
        const int y = NearestCorner(row);
        const int x = NearestCorner(col);
        return y >= 0 && y <= rows && x >= 0 && x <= cols ? y * cc + x : -1;
    };
    int steps = 0;
    // Vertices are kept corners too: a kept segment between two old vertices must be found
    // again and given its new sides.
    for (int v = r->FirstBoundaryVertex(); v != -1; v = r->NextBoundaryVertex()) {
        if (++steps > vertex_capacity + 1) {
            throw XPT_OutOfBound("segment id");
        }
        const mcmcVertex* vertex = Vertex(v);
        const int ci = vertex != nullptr ? corner_of(vertex->row, vertex->col) : -1;
        if (ci < 0) {
            continue;
        }
        scratch.count[ci] = kVertexCount;
        scratch.vertex[ci] = v;
        scratch.node[ci] = vertex->VertexNode();
        scratch.kept[ci] = 1;
        scratch.kept_corners.push_back(ci);
    }
    steps = 0;
    for (int nd = r->FirstBoundaryNode(); nd != -1; nd = r->NextBoundaryNode()) {
        if (++steps > node_capacity + 1) {
            throw XPT_OutOfBound("Out of nodes");
        }
        const mcmcNode* node = Node(nd);
        const int ci = node != nullptr ? corner_of(node->row, node->col) : -1;
        if (ci < 0 || scratch.count[ci] >= kVertexCount) {
            continue;
        }
        scratch.count[ci] = 1;
        scratch.node[ci] = nd;
        scratch.kept[ci] = 1;
        scratch.kept_corners.push_back(ci);
    }
    steps = 0;
    for (int s = r->FirstBoundarySegment(); s != -1; s = r->NextBoundarySegment()) {
        if (++steps > segment_capacity + 1) {
            throw XPT_OutOfBound("segment id");
        }
        segments.push_back(s);
    }
}

void mcmcLayerRegion::SplitBoundaryAtVertices(std::vector<int>& segments)
{
    const int cc = scratch.corner_cols;
    std::vector<int> nodes;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        int sid = segments[i];
        for (int guard = 0; guard <= node_capacity; ++guard) {
            mcmcContourSegment* seg = Segment(sid);
            if (seg == nullptr) {
                break;
            }
            nodes.clear();
            for (int nd = seg->FirstNode(); nd != -1; nd = seg->NextNode()) {
                if (nodes.size() > static_cast<std::size_t>(node_capacity)) {
                    throw XPT_OutOfBound("Out of nodes");
                }
                nodes.push_back(nd);
            }
            if (seg->IsClosed()) {
                nodes.push_back(seg->last_node);
            }
            const int last = static_cast<int>(nodes.size()) - 1;
            int j = 1;
            int ci = -1;
            for (; j < last; ++j) {
                const mcmcNode& node = *Node(nodes[j]);
                const int y = NearestCorner(node.row);
                const int x = NearestCorner(node.col);
                if (y < 0 || y > rows || x < 0 || x > cols) {
                    continue;
                }
                ci = y * cc + x;
                if (scratch.count[ci] >= kVertexCount && scratch.node[ci] == nodes[j]) {
                    break;
                }
            }
            if (j >= last) {
                break;
            }
            const int x = nodes[j];
            const int at = scratch.vertex[ci];
            const int t = NewSegment();
            mcmcContourSegment& part = *Segment(t);
            part.left = seg->left;
            part.right = seg->right;
            part.start = at;
            part.end = seg->end;
            part.first_node = x;
            part.second_node = nodes[j + 1];
            part.last_node = seg->last_node;
            part.second_last_node = j + 1 == last ? x : seg->second_last_node;
            part.enclosing_region = seg->enclosing_region;
            const int old_end = seg->end;
            seg->end = at;
            seg->last_node = x;
            seg->second_last_node = j == 1 ? seg->first_node : nodes[j - 1];
            if (j == 1) {
                seg->second_node = x;
            }
            mcmcVertex& end_vertex = *Vertex(old_end);
            if (old_end == seg->start) {
                end_vertex.AddSegment(t);
            } else {
                for (int e = 0; e < end_vertex.segment_count; ++e) {
                    if (end_vertex.contour_segment[e] == sid) {
                        end_vertex.contour_segment[e] = t;
                    }
                }
            }
            Vertex(at)->AddSegment(sid);
            Vertex(at)->AddSegment(t);
            segments.push_back(t);
            sid = t;
        }
    }
}

void mcmcLayerRegion::AssignSegmentSides(int segment, const Matrix<int>& map,
                                         const std::vector<int>& label_region, int split_region)
{
    mcmcContourSegment* s = Segment(segment);
    if (s == nullptr) {
        return;
    }
    const mcmcNode* a = Node(s->first_node);
    const mcmcNode* b = Node(s->second_node);
    if (a == nullptr || b == nullptr) {
        return;
    }
    const auto [l, r] = CrackLabels(map, NearestCorner(a->row), NearestCorner(a->col),
                                    NearestCorner(b->row), NearestCorner(b->col));
    if (l > 0) {
        s->left = RegionOfLabel(label_region, l);
    } else if (l < 0) {
        s->left = -1;
    }
    if (r > 0) {
        s->right = RegionOfLabel(label_region, r);
    } else if (r < 0) {
        s->right = -1;
    }
    mcmcRegion* left = Region(s->left);
    mcmcRegion* right = Region(s->right);
    if (left != nullptr && right != nullptr && s->left != s->right) {
        left->AddNeighbour(s->right);
        right->AddNeighbour(s->left);
    }
    for (mcmcRegion* side : {left, right}) {
        if (side != nullptr && side->id != split_region) {
            side->ReplaceNeighbour(split_region, -1);
        }
    }
}

int mcmcLayerRegion::BuildFromLabelMap(const Matrix<int>& map, int n, int split_region,
                                       Matrix<int>* new_ids, bool drop_empty, bool detect_holes)
{
    rows = map.rows;
    cols = map.cols;
    if (n <= 0) {
        n = rows > 0 && cols > 0 ? std::max(map.Max(), 0) : 0;
    }
    if (new_ids != nullptr) {
        new_ids->SetDimension(n, 1);
        for (int k = 0; k < n; ++k) {
            new_ids->data[k] = -1;
        }
    }
    if (rows <= 0 || cols <= 0) {
        return n;
    }
    TraceContours(map, n);
    // The chains as the trace left them: no list of matrices to make and read back.
    const std::vector<std::int32_t>& contour_first = scratch.contour_first;
    const std::vector<std::int32_t>& contour_xy = scratch.contour_xy;
    const std::vector<std::int32_t>& contour_corner = scratch.contour_corner;

    const int cc = cols + 1;
    const std::size_t corners = static_cast<std::size_t>(rows + 1) * cc;
    scratch.corner_cols = cc;
    if (!scratch.corners_clear || scratch.count.size() != corners ||
        scratch.kept.size() != corners) {
        scratch.count.assign(corners, 0);
        scratch.kept.assign(corners, 0);
    }
    scratch.corners_clear = false;
    scratch.kept_corners.clear();
    if (scratch.vertex.size() != corners) {
        scratch.vertex.assign(corners, -1);
        scratch.node.assign(corners, -1);
    }

    mcmcRegion* split = Region(split_region);
    if (split != nullptr && !split->Valid()) {
        split = nullptr;
    }
    if (split == nullptr) {
        split_region = -1;
    }
    const bool whole = split == nullptr && num_regions == 0;

    std::vector<int> kept_segments;
    std::vector<int> split_holes;
    if (split != nullptr) {
        for (int h = split->FirstHole(); h != -1; h = split->NextHole()) {
            if (const mcmcRegion* hole = Region(h); hole != nullptr && hole->Valid()) {
                split_holes.push_back(h);
            }
        }
        MarkKeptBoundary(split_region, kept_segments);
        for (int h : split_holes) {
            MarkKeptBoundary(h, kept_segments);
        }
    }
    if (whole) {
        for (int c = 0; c <= cols; ++c) {
            scratch.count[c] = 1;
            scratch.count[static_cast<std::size_t>(rows) * cc + c] = 1;
        }
        for (int r = 0; r <= rows; ++r) {
            scratch.count[static_cast<std::size_t>(r) * cc] = 1;
            scratch.count[static_cast<std::size_t>(r) * cc + cols] = 1;
        }
    }

    // Regions, and the corners that three contours pass.
    std::vector<int> label_region(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < n; ++k) {
        label_region[k] = NewRegion();
        if (new_ids != nullptr) {
            new_ids->data[k] = label_region[k];
        }
        const int* const corner = contour_corner.data() + contour_first[k];
        const int m = contour_first[k + 1] - contour_first[k];
        for (int i = 0; i < m; ++i) {
            const int ci = corner[i];
            if (++scratch.count[ci] == kVertexCount) {
                MakeCornerVertex(ci);
            }
        }
    }

    // Corners where three labels meet but only two contours pass (the third label is no
    // region, or lies inside one of the two). Counts are 0 but on the contours, the kept
    // corners and the frame, so only the rows these reach are searched.
    std::size_t lowest = whole ? 0 : corners;
    std::size_t highest = whole ? corners - 1 : 0;
    if (!contour_corner.empty()) {
        // Every contour corner is a corner of a traced label's pixel, and the pixels of rows
        // r0 .. r1 have their corners in rows r0 .. r1 + 1: the rows the trace scanned bound
        // the contours (a label of several pieces more than tightly), with no pass over them.
        lowest = std::min(lowest, static_cast<std::size_t>(scratch.traced_first_row) * cc);
        highest = std::max(highest, static_cast<std::size_t>(scratch.traced_last_row + 2) * cc - 1);
    }
    for (const int ci : scratch.kept_corners) {
        lowest = std::min(lowest, static_cast<std::size_t>(ci));
        highest = std::max(highest, static_cast<std::size_t>(ci));
    }
    const int first_row = static_cast<int>(lowest / cc);
    const int last_row = lowest <= highest ? static_cast<int>(highest / cc) : -1;
    // Whether a corner inside the map, on two contours, with the pixels upper[-1], upper[0]
    // above it and lower[-1], lower[0] below, has three labels around it.
    const auto three_inside = [](const int* upper, const int* lower) {
        const int ul = upper[-1];
        const int ur = upper[0];
        const int ll = lower[-1];
        const int lr = lower[0];
        // A corner on a straight crack has two labels at most.
        if ((ul == ll && ur == lr) || (ul == ur && ll == lr)) {
            return false;
        }
        if ((ul | ur | ll | lr) >= 0) {
            // Four labels, none of no region: at least three differ exactly when at most one of
            // the six pairs is alike (groups 4, 3+1, 2+2, 2+1+1, 1+1+1+1 make 6, 3, 2, 1, 0).
            return (ul == ur) + (ul == ll) + (ul == lr) + (ur == ll) + (ur == lr) + (ll == lr) <= 1;
        }
        const int around[4] = {ul, ll, ur, lr};
        int labels[4];
        int distinct = 0;
        for (const int v : around) {
            if (v >= 0 && std::find(labels, labels + distinct, v) == labels + distinct) {
                labels[distinct++] = v;
            }
        }
        return distinct >= 3;
    };
    // Hands each such corner of rows r0 .. r1 - 1 to `found` in raster order. A corner on the
    // frame has two pixels around it at most, so only the corners inside are asked. A corner
    // made a vertex changes only its own count, which no later corner's test reads.
    const auto search = [&](int r0, int r1, const auto& found) {
        for (int r = std::max(r0, 1); r < std::min(r1, rows); ++r) {
            const std::uint8_t* const line =
                scratch.count.data() + static_cast<std::size_t>(r) * cc;
            const int* const upper = map.data + static_cast<std::size_t>(r - 1) * cols;
            const int* const lower = upper + cols;
            // Most corners lie on no contour: they are passed over eight at a time.
            EachByteEqual(line + 1, cols - 1, 2, [&](int i) {
                const int c = i + 1;
                if (three_inside(upper + c, lower + c)) {
                    found(r * cc + c);
                }
            });
        }
    };
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    const long long searched = static_cast<long long>(last_row - first_row + 1) * cc;
    if (pool.Threads() <= 1 || searched < kParallelCornerSearch) {
        search(first_row, last_row + 1, [this](int ci) { MakeCornerVertex(ci); });
    } else {
        // Bands of rows searched at once, reading only; their vertices are made in band order,
        // the order of the search from the top.
        thread_local std::vector<std::vector<int>> asker_found;
        // Named through a reference: in the loop's body on another thread the thread_local
        // itself would be that thread's.
        std::vector<std::vector<int>>& found = asker_found;
        found.resize(kCornerBands);
        const int span = last_row - first_row + 1;
        pool.For(kCornerBands, [&](int b) {
            std::vector<int>& band = found[static_cast<std::size_t>(b)];
            band.clear();
            search(first_row + static_cast<int>(static_cast<long long>(span) * b / kCornerBands),
                   first_row +
                       static_cast<int>(static_cast<long long>(span) * (b + 1) / kCornerBands),
                   [&band](int ci) { band.push_back(ci); });
        });
        for (const std::vector<int>& band : found) {
            for (const int ci : band) {
                MakeCornerVertex(ci);
            }
        }
    }

    // Where a shared stretch of contour ends; then one vertex for contours that have none.
    // Only vertices made change the counts here, each a 2 into a vertex's, so a contour is
    // planned from the counts as they stand (its corners of 2 beside a corner of 1, which
    // only this contour passes) and its vertices made later: a corner that has become a
    // vertex meanwhile is passed over, and a contour planned without a vertex looks at its
    // counts again, as they decide whether it takes one.
    struct EndsPlan {
        bool had_vertex;
        bool had_two;
        bool on_frame;
    };
    // Contour k's flags, and each corner of 2 beside a corner of 1 handed to `take` in
    // contour order, the counts read as they stand at each corner.
    const auto ends_flags = [&](int k) {
        const int* const corner = contour_corner.data() + contour_first[k];
        const std::int32_t* const xy =
            contour_xy.data() + 2 * static_cast<std::ptrdiff_t>(contour_first[k]);
        const int m = contour_first[k + 1] - contour_first[k];
        EndsPlan plan{false, false, true};
        for (int i = 0; i < m; ++i) {
            const int ci = corner[i];
            plan.had_vertex = plan.had_vertex || scratch.count[ci] >= kVertexCount;
            plan.had_two = plan.had_two || scratch.count[ci] == 2;
            const int x = xy[2 * i];
            const int y = xy[2 * i + 1];
            plan.on_frame = plan.on_frame && (y == 0 || y == rows || x == 0 || x == cols);
        }
        return plan;
    };
    const auto ends_candidates = [&](int k, auto&& take) {
        const int* const corner = contour_corner.data() + contour_first[k];
        const int m = contour_first[k + 1] - contour_first[k];
        for (int i = 0; i < m; ++i) {
            const int ci = corner[i];
            if (scratch.count[ci] != 2) {
                continue;
            }
            const int before = corner[i == 0 ? m - 1 : i - 1];
            const int after = corner[i + 1 == m ? 0 : i + 1];
            if (scratch.count[before] == 1 || scratch.count[after] == 1) {
                take(ci);
            }
        }
    };
    // The one vertex of a contour that has none yet.
    const auto lone_vertex = [&](int k, const EndsPlan& plan, bool made) {
        if ((plan.on_frame && !plan.had_vertex && !made) || (!plan.had_vertex && !plan.had_two)) {
            const int ci = contour_corner[static_cast<std::size_t>(contour_first[k])];
            if (scratch.count[ci] < kVertexCount) {
                MakeCornerVertex(ci);
            }
        }
    };
    const auto plan_ends = [&](int k, std::vector<int>& candidates) {
        const EndsPlan plan = ends_flags(k);
        ends_candidates(k, [&candidates](int ci) { candidates.push_back(ci); });
        return plan;
    };
    const auto make_ends = [&](int k, EndsPlan plan, const int* candidates, int count) {
        const int* const corner = contour_corner.data() + contour_first[k];
        const int m = contour_first[k + 1] - contour_first[k];
        if (!plan.had_vertex) {
            plan.had_two = false;
            for (int i = 0; i < m; ++i) {
                const int ci = corner[i];
                plan.had_vertex = plan.had_vertex || scratch.count[ci] >= kVertexCount;
                plan.had_two = plan.had_two || scratch.count[ci] == 2;
            }
        }
        bool made = false;
        for (int j = 0; j < count; ++j) {
            const int ci = candidates[j];
            if (scratch.count[ci] == 2) {
                MakeCornerVertex(ci);
                made = true;
            }
        }
        lone_vertex(k, plan, made);
    };
    if (pool.Threads() <= 1 || n < kParallelTraceLabels ||
        contour_corner.size() < kParallelEndsCorners) {
        // The same rule contour by contour, each vertex made as soon as it is found.
        for (int k = 0; k < n; ++k) {
            if (contour_first[k + 1] <= contour_first[k]) {
                continue;
            }
            const EndsPlan plan = ends_flags(k);
            bool made = false;
            ends_candidates(k, [&](int ci) {
                MakeCornerVertex(ci);
                made = true;
            });
            lone_vertex(k, plan, made);
        }
    } else {
        // Runs of contours planned at once, reading only; their vertices are made in contour
        // order.
        struct EndsRun {
            std::vector<EndsPlan> plans;
            std::vector<int> candidates;
            /// The end of each contour's candidates.
            std::vector<int> ends;
        };
        thread_local std::vector<EndsRun> asker_runs;
        // Named through a reference: in the loop's body on another thread the thread_local
        // itself would be that thread's.
        std::vector<EndsRun>& runs = asker_runs;
        const int chunks = std::min(n, kTraceChunks);
        runs.resize(static_cast<std::size_t>(chunks));
        const auto first_of = [n, chunks](int c) {
            return static_cast<int>(static_cast<long long>(n) * c / chunks);
        };
        pool.For(chunks, [&](int c) {
            EndsRun& run = runs[static_cast<std::size_t>(c)];
            run.plans.clear();
            run.candidates.clear();
            run.ends.clear();
            for (int k = first_of(c); k < first_of(c + 1); ++k) {
                run.plans.push_back(contour_first[k + 1] > contour_first[k]
                                        ? plan_ends(k, run.candidates)
                                        : EndsPlan{true, true, false});
                run.ends.push_back(static_cast<int>(run.candidates.size()));
            }
        });
        for (int c = 0; c < chunks; ++c) {
            const EndsRun& run = runs[static_cast<std::size_t>(c)];
            int begin = 0;
            for (int k = first_of(c); k < first_of(c + 1); ++k) {
                const int j = k - first_of(c);
                const int end = run.ends[static_cast<std::size_t>(j)];
                if (contour_first[k + 1] > contour_first[k]) {
                    make_ends(k, run.plans[static_cast<std::size_t>(j)],
                              run.candidates.data() + begin, end - begin);
                }
                begin = end;
            }
        }
    }

    if (split != nullptr) {
        // Only the corners marked kept have kept set.
        for (const int ci : scratch.kept_corners) {
            if (scratch.count[ci] < kVertexCount) {
                scratch.count[ci] = 0;
            }
        }
        SplitBoundaryAtVertices(kept_segments);
    }

    // Segments between consecutive vertices of each contour, each made once.
    std::unordered_map<std::uint64_t, int> two_node;
    const auto pair_key = [&](int a, int b) {
        const auto lo = static_cast<std::uint64_t>(std::min(a, b));
        const auto hi = static_cast<std::uint64_t>(std::max(a, b));
        return lo * corners + hi;
    };
    // Every inner node is made at its corner's position, so a later contour along the same
    // stretch finds the segment through the corner instead of walking the segments' nodes.
    MadeThrough& through = StartMadeThrough(corners);
    const std::uint32_t build = through.build;
    // Each segment made here is recorded with the contour points of its inner nodes, for the
    // outer polygons of the hole detection; records of earlier builds are told apart by stamp.
    mcmcMadeChains& chains = scratch.made_chains;
    if (chains.of_segment.size() != static_cast<std::size_t>(segment_capacity) ||
        ++chains.build == 0) {
        chains.of_segment.assign(static_cast<std::size_t>(segment_capacity),
                                 mcmcMadeChains::Chain{});
        chains.build = 1;
    }
    chains.xy = contour_xy.data();
    // The places of each contour's vertices, contour after contour. No vertex is made from
    // here on, so they are found from the counts as they stand; on the pool, runs of contours
    // at once, joined in contour order.
    const auto vertex_places = [&](int k, std::vector<int>& places) {
        const int* const corner = contour_corner.data() + contour_first[k];
        const int m = contour_first[k + 1] - contour_first[k];
        for (int i = 0; i < m; ++i) {
            if (scratch.count[corner[i]] >= kVertexCount) {
                places.push_back(i);
            }
        }
    };
    thread_local std::vector<int> asker_places;
    thread_local std::vector<int> asker_place_first;
    std::vector<int>& places = asker_places;
    std::vector<int>& place_first = asker_place_first;
    places.clear();
    place_first.assign(static_cast<std::size_t>(n) + 1, 0);
    if (pool.Threads() <= 1 || n < kParallelTraceLabels ||
        contour_corner.size() < kParallelEndsCorners) {
        for (int k = 0; k < n; ++k) {
            vertex_places(k, places);
            place_first[static_cast<std::size_t>(k) + 1] = static_cast<int>(places.size());
        }
    } else {
        struct PlacesRun {
            std::vector<int> places;
            /// The end of each contour's places.
            std::vector<int> ends;
        };
        thread_local std::vector<PlacesRun> asker_runs;
        // Named through a reference: in the loop's body on another thread the thread_local
        // itself would be that thread's.
        std::vector<PlacesRun>& runs = asker_runs;
        const int chunks = std::min(n, kTraceChunks);
        runs.resize(static_cast<std::size_t>(chunks));
        const auto first_of = [n, chunks](int c) {
            return static_cast<int>(static_cast<long long>(n) * c / chunks);
        };
        pool.For(chunks, [&](int c) {
            PlacesRun& run = runs[static_cast<std::size_t>(c)];
            run.places.clear();
            run.ends.clear();
            for (int k = first_of(c); k < first_of(c + 1); ++k) {
                vertex_places(k, run.places);
                run.ends.push_back(static_cast<int>(run.places.size()));
            }
        });
        for (int c = 0, k = 0; c < chunks; ++c) {
            const PlacesRun& run = runs[static_cast<std::size_t>(c)];
            const int base = static_cast<int>(places.size());
            places.insert(places.end(), run.places.begin(), run.places.end());
            for (const int end : run.ends) {
                place_first[static_cast<std::size_t>(++k)] = base + end;
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        const int* const corner = contour_corner.data() + contour_first[k];
        const std::int32_t* const xy =
            contour_xy.data() + 2 * static_cast<std::ptrdiff_t>(contour_first[k]);
        const int m = contour_first[k + 1] - contour_first[k];
        const int* const at_vertex = places.data() + place_first[static_cast<std::size_t>(k)];
        const int nv =
            place_first[static_cast<std::size_t>(k) + 1] - place_first[static_cast<std::size_t>(k)];
        int start = -1;
        int fallback = -1;
        for (int q = 0; q < nv; ++q) {
            const int u = at_vertex[q];
            const int w = at_vertex[Wrap(q + 1, nv)];
            const int inner = nv == 1 ? m - 1 : Wrap(w - u - 1 + m, m);
            const int cu = corner[u];
            const int cw = corner[w];
            const int vu = scratch.vertex[cu];
            const int vw = scratch.vertex[cw];
            const int after_u = Wrap(u + 1, m);
            const bool both_kept = scratch.kept[cu] != 0 && scratch.kept[cw] != 0;
            bool exists = false;
            bool via_used_point = false;
            int seg = -1;
            if (inner > 0) {
                for (int i = 1; i <= inner && !exists; ++i) {
                    exists = scratch.count[corner[Wrap(u + i, m)]] == 0;
                }
                if (exists) {
                    const int at = corner[after_u];
                    const double col = xy[2 * after_u];
                    const double row = xy[2 * after_u + 1];
                    const MadeThrough::Entry& e = through.at[at];
                    seg = e.stamp == build && e.node >= 0
                              ? FindSegmentKnowing(vu, vw, col, row, e.segment, e.node)
                              : FindSegment(vu, vw, col, row);
                    via_used_point = true;
                }
            } else {
                if (both_kept) {
                    seg = FindSegment(vu, vw, xy[2 * w], xy[2 * w + 1]);
                    exists = seg >= 0;
                }
                if (!exists) {
                    const auto found = two_node.find(pair_key(cu, cw));
                    if (found != two_node.end()) {
                        exists = true;
                        seg = found->second;
                    }
                }
            }
            if (!exists) {
                int previous = scratch.node[cu];
                int first_inner = -1;
                // The segment's id is the one NewSegment hands out next, as nothing is taken
                // from the segment pool before it.
                const int made = free_segment;
                for (int i = 1; i <= inner; ++i) {
                    const int pi = Wrap(u + i, m);
                    const int nd = NewNode();
                    const int at = corner[pi];
                    // No stretch made before has a node on this one's inner corners: their
                    // counts would be 0 and the stretch found instead. So only this stretch
                    // comes back to a corner, which its counts, cleared as it goes, tell. A
                    // contour finding the stretch later asks for it beside one of its ends, so
                    // only the corners there, and those met twice, are noted; a corner without
                    // a note is looked up in full, with the same answer.
                    std::uint8_t& count = scratch.count[static_cast<std::size_t>(at)];
                    if (count == 0) {
                        through.at[at] = {build, made, -1};
                    } else if (i == 1 || i == inner) {
                        through.at[at] = {build, made, nd};
                    }
                    mcmcNode& node = *Node(nd);
                    node.row = xy[2 * pi + 1];
                    node.col = xy[2 * pi];
                    node.prev = previous;
                    node.next = -1;
                    if (first_inner == -1) {
                        first_inner = nd;
                    } else {
                        Node(previous)->next = nd;
                    }
                    previous = nd;
                    if (count < kVertexCount) {
                        count = 0;
                    }
                }
                const int nu = scratch.node[cu];
                const int nw = scratch.node[cw];
                if (first_inner != -1) {
                    Node(previous)->next = nw;
                }
                seg = NewSegment();
                mcmcContourSegment& s = *Segment(seg);
                s.start = vu;
                s.end = vw;
                s.first_node = nu;
                s.last_node = nw;
                s.second_node = first_inner != -1 ? first_inner : nw;
                s.second_last_node = first_inner != -1 ? previous : nu;
                if (static_cast<std::size_t>(seg) < chains.of_segment.size()) {
                    mcmcMadeChains::Chain& chain = chains.of_segment[static_cast<std::size_t>(seg)];
                    chain.stamp = chains.build;
                    chain.first_node = nu;
                    chain.second_node = s.second_node;
                    chain.second_last_node = s.second_last_node;
                    chain.last_node = nw;
                    chain.base = contour_first[k];
                    chain.length = m;
                    chain.from = after_u;
                    chain.inner = inner;
                }
                Vertex(vu)->AddSegment(seg);
                Vertex(vw)->AddSegment(seg);
                const auto [l, r] = CrackLabels(map, xy[2 * u + 1], xy[2 * u], xy[2 * after_u + 1],
                                                xy[2 * after_u]);
                s.left = RegionOfLabel(label_region, l);
                s.right = RegionOfLabel(label_region, r);
                if (s.left >= 0 && s.right >= 0 && s.left != s.right) {
                    Region(s.left)->AddNeighbour(s.right);
                    Region(s.right)->AddNeighbour(s.left);
                }
                if (inner == 0) {
                    two_node.emplace(pair_key(cu, cw), seg);
                }
                start = seg;
                continue;
            }
            if (both_kept) {
                if (seg < 0) {
                    throw XPT_OutOfBound("Out of nodes");
                }
                AssignSegmentSides(seg, map, label_region, split_region);
            }
            if (seg >= 0) {
                if (via_used_point) {
                    start = seg;
                } else {
                    fallback = seg;
                }
            }
        }
        // A contour whose every stretch was found through its end corners alone still needs
        // a start segment; any of them lies on its outer boundary.
        Region(label_region[k])->start_segment = start >= 0 ? start : fallback;
    }
    // Every count set lies on a contour, a kept corner or the frame, all within lowest ..
    // highest: one run of stores clears them faster than a store per contour point.
    if (lowest <= highest) {
        std::memset(scratch.count.data() + lowest, 0, highest - lowest + 1);
    }
    for (const int ci : scratch.kept_corners) {
        scratch.kept[ci] = 0;
    }
    scratch.corners_clear = true;

    if (split != nullptr) {
        for (int h : split_holes) {
            mcmcRegion& hole = *Region(h);
            hole.ReplaceNeighbour(split_region, -1);
            std::vector<int> boundary;
            int steps = 0;
            for (int s = hole.FirstBoundarySegment(); s != -1; s = hole.NextBoundarySegment()) {
                if (++steps > segment_capacity + 1) {
                    throw XPT_OutOfBound("segment id");
                }
                boundary.push_back(s);
            }
            for (int s : boundary) {
                AssignSegmentSides(s, map, label_region, split_region);
            }
        }
        split->RedirectNeighbours(-1);
        DeleteRegion(split_region);
    }

    for (int id = region_head; id != -1;) {
        mcmcRegion* r = Region(id);
        if (r == nullptr) {
            break;
        }
        const int next_id = r->next;
        if (r->Valid()) {
            r->JoinBoundarySegments();
        }
        id = next_id;
    }
    if (detect_holes) {
        DetectHolesAfterBuild(nullptr, &chains);
    }
    if (drop_empty) {
        DropRegionsWithoutBoundary();
    }
    return n;
}

void mcmcLayerRegion::DropRegionsWithoutBoundary()
{
    std::vector<int> empty;
    for (int id = region_head; id != -1;) {
        const mcmcRegion* r = Region(id);
        if (r == nullptr) {
            break;
        }
        if (!r->Valid()) {
            empty.push_back(id);
        }
        id = r->next;
    }
    for (int id : empty) {
        Region(id)->RedirectNeighbours(-1);
        DeleteRegion(id);
    }
}

const mcmcMadeChains& mcmcLayerRegion::MadeChains() const
{
    return scratch.made_chains;
}

void mcmcLayerRegion::DetectHoles(const Matrix<int>* regions)
{
    DetectHolesAfterBuild(regions, nullptr);
}

void mcmcLayerRegion::DetectHolesAfterBuild(const Matrix<int>* regions, const mcmcMadeChains* made)
{
    HoleScratch& work = hole_scratch;
    std::vector<int>& ids = work.ids;
    ids.clear();
    work.listed.assign(static_cast<std::size_t>(region_capacity), 0);
    const auto take = [&](int id) {
        mcmcRegion* r = Region(id);
        if (r != nullptr && r->Valid() && work.listed[id] == 0) {
            work.listed[id] = 1;
            ids.push_back(id);
        }
    };
    if (regions != nullptr) {
        for (int i = 0; i < regions->rows * regions->cols; ++i) {
            take(regions->data[i]);
        }
    } else {
        for (int id = region_head; id != -1; id = Region(id)->next) {
            take(id);
            Region(id)->num_holes = 0;
        }
    }
    const int count = static_cast<int>(ids.size());
    std::vector<mcmcBoundaryPolygon>& polygons = work.polygons;
    if (polygons.size() < static_cast<std::size_t>(count)) {
        polygons.resize(static_cast<std::size_t>(count));
    }
    if (work.bands.size() < static_cast<std::size_t>(region_capacity)) {
        work.bands.resize(static_cast<std::size_t>(region_capacity));
    }
    work.prepared.assign(static_cast<std::size_t>(count), 0);
    work.area_known.assign(static_cast<std::size_t>(count), 0);
    // The grid's cells as flat buckets filled in index order, so each cell lists its regions
    // in the order the grid's lists would hold them. Only polygons of several points can hold
    // another, so only they are filed, each with its box beside its index: a hole's scan then
    // reads its candidates in a row.
    mcmcBlockGrid grid;
    grid.Init(rows, cols, 0);
    constexpr int kOverflow = mcmcBlockGrid::kSide * mcmcBlockGrid::kSide;
    work.cell_of.resize(static_cast<std::size_t>(count));
    work.cell_start.assign(kOverflow + 2, 0);
    for (int j = 0; j < count; ++j) {
        if (made != nullptr) {
            polygons[j].FromRegion(*Region(ids[j]), *made);
        } else {
            polygons[j].FromRegion(*Region(ids[j]));
        }
        const int cell = grid.CellOfBox(polygons[j].Box());
        work.cell_of[j] = cell;
        if (polygons[j].count > 1) {
            ++work.cell_start[(cell < 0 ? kOverflow : cell) + 1];
        }
    }
    for (int c = 0; c <= kOverflow; ++c) {
        work.cell_start[c + 1] += work.cell_start[c];
    }
    work.by_cell.resize(static_cast<std::size_t>(work.cell_start[kOverflow + 1]));
    // A box that holds a hole's box holds its first corner, and so covers that corner's cell:
    // each box that spans several cells is listed (in index order) in every cell it covers,
    // and a hole asks only the list of its first corner's cell. The cells of a box's corners
    // bound the cells it covers, as a cell's row and column grow with the position.
    constexpr int kSide = mcmcBlockGrid::kSide;
    work.span_start.assign(kOverflow + 1, 0);
    const auto each_cell = [&](const mcmcBoundaryPolygon& p, const auto& visit) {
        const int r1 = grid.RowOf(p.max_y);
        const int c0 = grid.ColOf(p.min_x);
        const int c1 = grid.ColOf(p.max_x);
        for (int r = grid.RowOf(p.min_y); r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) {
                visit(kSide * r + c);
            }
        }
    };
    for (int j = 0; j < count; ++j) {
        if (polygons[j].count > 1 && work.cell_of[j] < 0) {
            each_cell(polygons[j], [&](int c) { ++work.span_start[c + 1]; });
        }
    }
    for (int c = 0; c < kOverflow; ++c) {
        work.span_start[c + 1] += work.span_start[c];
    }
    work.spans.resize(static_cast<std::size_t>(work.span_start[kOverflow]));
    {
        std::vector<int>& fill = work.cell_fill;
        fill.assign(work.cell_start.begin(), work.cell_start.end() - 1);
        work.span_fill.assign(work.span_start.begin(), work.span_start.end() - 1);
        for (int j = 0; j < count; ++j) {
            const mcmcBoundaryPolygon& p = polygons[j];
            if (p.count <= 1) {
                continue;
            }
            const HoleScratch::Candidate candidate{p.min_x, p.max_x, p.min_y, p.max_y, j};
            const int cell = work.cell_of[j];
            work.by_cell[fill[cell < 0 ? kOverflow : cell]++] = candidate;
            if (cell < 0) {
                each_cell(p, [&](int c) { work.spans[work.span_fill[c]++] = candidate; });
            }
        }
    }
    // A region's bands outlive the call: most outer boundaries come back unchanged from one
    // detection to the next, and bands are reused only for the very same points.
    const auto contains = [&](int g, const Point2D& p) {
        mcmcPolygonBands& bands = work.bands[static_cast<std::size_t>(ids[g])];
        if (work.prepared[g] == 0) {
            bands.Prepare(polygons[g]);
            work.prepared[g] = 1;
        }
        return bands.Contains(polygons[g], p);
    };
    // Areas are wanted only of the polygons whose box holds a hole's.
    const auto area_of = [&](int g) {
        if (work.area_known[g] == 0) {
            polygons[g].Area();
            work.area_known[g] = 1;
        }
        return polygons[g].area;
    };
    // Hands each polygon whose box holds hole h's box to `visit`, in the order the search asks.
    const auto each_around = [&](int h, const auto& visit) {
        const mcmcBoundaryPolygon& hole = polygons[h];
        const auto around_box = [&](const HoleScratch::Candidate& around) {
            if (around.index == h || hole.min_x < around.min_x || hole.max_x > around.max_x ||
                hole.min_y < around.min_y || hole.max_y > around.max_y) {
                return;
            }
            visit(around.index);
        };
        // A box that spans several cells can only lie inside another such box.
        const int cell = work.cell_of[h];
        if (cell >= 0) {
            for (int k = work.cell_start[cell]; k < work.cell_start[cell + 1]; ++k) {
                around_box(work.by_cell[k]);
            }
        }
        const int corner = kSide * grid.RowOf(hole.min_y) + grid.ColOf(hole.min_x);
        for (int k = work.span_start[corner]; k < work.span_start[corner + 1]; ++k) {
            around_box(work.spans[k]);
        }
    };
    // The smallest polygon around hole h that holds one of its first two points, or -1.
    const auto best_around = [&](int h) {
        const mcmcBoundaryPolygon& hole = polygons[h];
        int best = -1;
        double best_area = 1e10;
        each_around(h, [&](int g) {
            // Only a smaller area can take the hole, and asking whether the polygon holds it
            // changes nothing, so it is asked only then.
            const double a = area_of(g);
            if (!(a < best_area)) {
                return;
            }
            if (!(contains(g, hole.points[0]) || contains(g, hole.points[1]))) {
                return;
            }
            best_area = a;
            best = g;
        });
        return best;
    };
    // In place on any thread count: searched on the pool (every area and band asked for made
    // first, then the holes at once) it read slower on eight threads at every partition size
    // the region pool allows.
    for (int h = 0; h < count; ++h) {
        if (polygons[h].count <= 1) {
            continue;
        }
        const int best = best_around(h);
        if (best >= 0) {
            Region(ids[best])->AddHole(ids[h]);
        }
    }
    MarkEnclosingRegions();
}

void mcmcLayerRegion::MarkEnclosingRegions()
{
    for (int s = segment_head; s != -1; s = Segment(s)->next) {
        Segment(s)->enclosing_region = -1;
    }
    for (int id = region_head; id != -1; id = Region(id)->next) {
        mcmcRegion& r = *Region(id);
        if (r.num_holes == 0 || !r.Valid()) {
            continue;
        }
        int steps = 0;
        for (int v = r.FirstBoundaryVertex(); v != -1; v = r.NextBoundaryVertex()) {
            if (++steps > vertex_capacity + 1) {
                throw XPT_OutOfBound("segment id");
            }
            const mcmcVertex& vertex = *Vertex(v);
            for (int i = 0; i < vertex.segment_count; ++i) {
                mcmcContourSegment* s = Segment(vertex.contour_segment[i]);
                if (s == nullptr) {
                    continue;
                }
                if ((s->left == id && r.IsHole(s->right)) ||
                    (s->right == id && r.IsHole(s->left))) {
                    s->enclosing_region = id;
                }
            }
        }
    }
}

namespace {

/// What Regenerate keeps of a filled region through the rebuild: its model and its siblings'
/// ids, as a region's own list takes them.
struct SavedRegion : mcmcRegionModelHolder {
    void AddSibling(int region)
    {
        if (region < 0 || region >= mcmcLayerRegion::kRegionCapacity ||
            std::find(siblings.begin(), siblings.end(), region) != siblings.end()) {
            return;
        }
        siblings.push_back(region);
    }

    std::vector<int> siblings;
};

/// The regions' models moved into Regenerate's saved records in place of copies. Until the
/// pools are reset (Release), a failure gives each model back to its region, stamp and all:
/// the partition is left as when the records had taken copies.
class LentModels {
public:
    /// Room for every save, so that none fails between a move and its note.
    explicit LentModels(int regions) { m_lent.reserve(static_cast<std::size_t>(regions)); }
    ~LentModels()
    {
        for (const Lent& l : m_lent) {
            l.region->TakeBackModel(*l.saved, l.stamp);
        }
    }
    LentModels(const LentModels&) = delete;
    LentModels& operator=(const LentModels&) = delete;

    /// saved (a fresh record) := the region's model, as a copy of it would be made, with the
    /// same draws, the model moved instead where it can be; then the region's siblings.
    void Save(SavedRegion& saved, mcmcRegion& r)
    {
        mcmcModelServices* services = tessel::ModelServices();
        bool created = false;
        // Without the services' creation draws a copy is the only way to take them.
        if (services == nullptr || r.model == nullptr ||
            !services->TakeCreationDraws(services->Type(r.model), created)) {
            saved.CopyModel(r);
        } else if (created) {
            // The rebuilt region copies the record's model as created, which reads only what a
            // copy carries: the model serves as its copy would.
            const std::uint64_t stamp = r.ModelStamp();
            saved.ExchangeModel(r);
            m_lent.push_back({&r, &saved, stamp});
        }
        // Otherwise the copy would have left the record without a model: the region keeps it.
        for (int i = 0; i < r.num_siblings; ++i) {
            saved.AddSibling(r.siblings[static_cast<std::size_t>(i)]);
        }
    }

    /// The models stay where they are from now on.
    void Release() { m_lent.clear(); }

private:
    struct Lent {
        mcmcRegion* region;
        SavedRegion* saved;
        std::uint64_t stamp;
    };
    std::vector<Lent> m_lent;
};

/// Regenerate's fills of the listed regions with values 1, 2, ... into work, 1 elsewhere,
/// saving each filled region's model and siblings under its value (value_of[id]) and deleting
/// those that fill nothing; returns the values given.
int FillRegions(mcmcLayerRegion& layer, const std::vector<int>& order, Raster<int>& work,
                SavedRegion* saved, LentModels& lent, std::vector<int>& value_of)
{
    // Each region in turn is walked, filled with the next value, and saved, or deleted when it
    // fills nothing. The walks turn shared segments and leave cursors, and a deletion changes
    // the hole lists after it: the walks and fills are planned side by side, reading only,
    // then taken in order (a walk an earlier step changed is walked again in place), and the
    // fills written once all are known. On one thread each region is filled as it is walked.
    const int n = static_cast<int>(order.size());
    if (n < mcmcOrderedFills::kMinRegions || tessel::WorkPool::Shared().Threads() <= 1) {
        std::fill(work.data, work.data + static_cast<std::size_t>(work.rows) * work.cols, 1);
        int values = 0;
        mcmcBlock block;
        for (int id : order) {
            mcmcRegion& r = *layer.Region(id);
            if (block.Fill(r, work, values + 1) <= 0) {
                // Every later region moves up one value, as if the fill had started again.
                r.RedirectNeighbours(-1);
                layer.DeleteRegion(id);
                continue;
            }
            ++values;
            lent.Save(saved[values], r);
            value_of[id] = values;
        }
        return values;
    }
    // Kept from call to call so that the polygons' points and the plans keep their storage.
    thread_local mcmcOrderedFills fills;
    thread_local std::vector<mcmcRegion*> regions;
    thread_local std::vector<int> value;
    // The background of 1s is written with the fills, each band of rows on the thread that
    // fills it, and not before on this one: the map is not handed from core to core twice.
    // Whatever fails, the map is left as when the 1s were set first: a failing walk with the
    // fills before it written, as when each is written at once; any other failure with none.
    int values = 0;
    int i = 0;
    bool taking = false;
    try {
        regions.clear();
        for (int id : order) {
            regions.push_back(layer.Region(id));
        }
        fills.Plan(regions, work.rows, work.cols);
        value.assign(static_cast<std::size_t>(n), 0);
        for (; i < n; ++i) {
            const int id = order[static_cast<std::size_t>(i)];
            mcmcRegion& r = *regions[static_cast<std::size_t>(i)];
            taking = true;
            const int written = fills.Take(i, r);
            taking = false;
            if (written <= 0) {
                // Every later region moves up one value, as if the fill had started again.
                r.RedirectNeighbours(-1);
                layer.DeleteRegion(id);
                continue;
            }
            ++values;
            value[static_cast<std::size_t>(i)] = values;
            lent.Save(saved[values], r);
            value_of[id] = values;
        }
    } catch (...) {
        fills.WriteOver(work, 1, value, taking ? i : 0);
        throw;
    }
    fills.WriteOver(work, 1, value, n);
    return values;
}

/// Models taken out of a partition's regions before its pools are reset, and the saved records'
/// models once copied (Keep), lent by type to the regions rebuilt after. Those not lent are
/// deleted with it or with their records.
class SpareModels {
public:
    /// The saved records 1 .. values are those a Keep may name.
    SpareModels(mcmcLayerRegion& layer, SavedRegion* saved, int values)
        : m_services(tessel::ModelServices())
    {
        if (m_services == nullptr) {
            return;
        }
        // Everything is allocated before the first model is taken, so that a failed allocation
        // leaves every region its model, and a Keep allocates nothing.
        const auto listed = static_cast<std::size_t>(std::max(layer.num_regions, 0));
        std::vector<mcmcRegion*> holding;
        for (int id = layer.region_head; id != -1 && holding.size() < listed;
             id = layer.Region(id)->next) {
            mcmcRegion* r = layer.Region(id);
            if (r->model != nullptr && m_services->Type(r->model) >= 0) {
                holding.push_back(r);
            }
        }
        std::vector<std::size_t> of_type;
        const auto count = [&](const mcmcRegionModelHolder& r) {
            const int type = r.model != nullptr ? m_services->Type(r.model) : -1;
            if (type < 0) {
                return;
            }
            if (static_cast<std::size_t>(type) >= of_type.size()) {
                of_type.resize(static_cast<std::size_t>(type) + 1, 0);
            }
            ++of_type[static_cast<std::size_t>(type)];
        };
        for (const mcmcRegion* r : holding) {
            count(*r);
        }
        for (int v = 1; v <= values; ++v) {
            count(saved[v]);
        }
        m_of_type.resize(of_type.size());
        for (std::size_t t = 0; t < of_type.size(); ++t) {
            m_of_type[t].reserve(of_type[t]);
        }
        m_holders = std::make_unique<mcmcRegionModelHolder[]>(holding.size());
        for (std::size_t k = 0; k < holding.size(); ++k) {
            const auto type = static_cast<std::size_t>(m_services->Type(holding[k]->model));
            m_holders[k].ExchangeModel(*holding[k]);
            m_of_type[type].push_back(&m_holders[k]);
        }
    }

    /// Gives a region without a model a spare of the source's model type, if one is left.
    void Lend(mcmcRegion& r, const SavedRegion& source)
    {
        if (m_services == nullptr || r.model != nullptr || source.model == nullptr) {
            return;
        }
        const int type = m_services->Type(source.model);
        if (type < 0 || static_cast<std::size_t>(type) >= m_of_type.size() ||
            m_of_type[static_cast<std::size_t>(type)].empty()) {
            return;
        }
        std::vector<mcmcRegionModelHolder*>& left = m_of_type[static_cast<std::size_t>(type)];
        r.ExchangeModel(*left.back());
        left.pop_back();
    }

    /// The model of a saved record no region copies any more becomes a spare; the record
    /// keeps it until it is lent.
    void Keep(SavedRegion& record)
    {
        if (m_services == nullptr || record.model == nullptr) {
            return;
        }
        const int type = m_services->Type(record.model);
        if (type < 0 || static_cast<std::size_t>(type) >= m_of_type.size()) {
            return;
        }
        std::vector<mcmcRegionModelHolder*>& left = m_of_type[static_cast<std::size_t>(type)];
        if (left.size() < left.capacity()) {
            left.push_back(&record);
        }
    }

private:
    mcmcModelServices* m_services;
    std::unique_ptr<mcmcRegionModelHolder[]> m_holders;
    std::vector<std::vector<mcmcRegionModelHolder*>> m_of_type;
};

}  // namespace

void mcmcLayerRegion::Regenerate(Raster<int>& work, bool compute_energy)
{
    if (num_regions <= 0) {
        return;
    }
    work.SetDimension(rows, cols);

    // Saved[v]: the model and raw sibling ids of the region filled with value v.
    std::unique_ptr<SavedRegion[]> saved(
        new SavedRegion[static_cast<std::size_t>(num_regions) + 1]);
    std::vector<int> value_of(static_cast<std::size_t>(region_capacity), -1);
    std::vector<int> order;
    for (int id = region_head; id != -1; id = Region(id)->next) {
        order.push_back(id);
    }
    // Declared after the records: a failure gives the models back before they go.
    LentModels lent(static_cast<int>(order.size()));
    const int values = FillRegions(*this, order, work, saved.get(), lent, value_of);

    Matrix<short> split_from;
    const int labels = work.RelabelRegionsInBands(true, &split_from);
    if (labels >= region_capacity) {
        throw XPT_OutOfBound("Out of regions");
    }
    // The old regions' models are kept through the reset: a copy into a held model of its type
    // reuses the model's storage where a new model would be made, with the same draws.
    SpareModels spares(*this, saved.get(), values);
    lent.Release();
    ResetPools();
    Matrix<int> ids;
    BuildFromLabelMap(work, labels, -1, &ids, false, true);

    Matrix<int> id_map(region_capacity, 1);
    for (int old = 0; old < region_capacity; ++old) {
        const int v = value_of[old];
        id_map.data[old] = v >= 1 && v <= labels ? ids.data[v - 1] : -1;
    }
    // The old value a fresh label was split from; a later pass may split a fresh label again.
    const auto origin = [&](int label) {
        int v = label < split_from.rows ? split_from.data[label] : -1;
        for (int guard = 0; v > values && guard < split_from.rows; ++guard) {
            const int up = split_from.data[v];
            if (up < 0) {
                break;
            }
            v = up;
        }
        return v;
    };
    std::vector<int> from_of(static_cast<std::size_t>(labels) + 1, -1);
    // A record a piece copies from keeps its model to the end; the others' are spares once
    // copied.
    std::vector<char> copied_by_piece(static_cast<std::size_t>(values) + 1, 0);
    for (int label = 1; label <= labels; ++label) {
        const int from = origin(label);
        from_of[static_cast<std::size_t>(label)] = from;
        if (from >= 1 && from <= values) {
            copied_by_piece[static_cast<std::size_t>(from)] = 1;
        }
    }
    for (int label = 1; label <= labels; ++label) {
        mcmcRegion& r = *Region(ids.data[label - 1]);
        const int from = from_of[static_cast<std::size_t>(label)];
        if (from < 0) {
            if (label <= values) {
                spares.Lend(r, saved[label]);
                r.num_siblings = 0;
                r.CopyModel(saved[label]);
                for (const int old : saved[label].siblings) {
                    r.AddSibling(old >= 0 && old < region_capacity ? id_map.data[old] : -1);
                }
                if (copied_by_piece[static_cast<std::size_t>(label)] == 0) {
                    spares.Keep(saved[label]);
                }
            }
            continue;
        }
        mcmcRegion* whole = from >= 1 && from <= labels ? Region(ids.data[from - 1]) : nullptr;
        if (whole == nullptr) {
            throw XPT_OutOfBound("psib != NULL");
        }
        // The piece joins the group of the region it was split from, every link both ways.
        std::vector<int> group{whole->id};
        for (int i = 0; i < whole->num_siblings; ++i) {
            group.push_back(whole->siblings[static_cast<std::size_t>(i)]);
        }
        for (int g : group) {
            if (mcmcRegion* member = Region(g)) {
                member->AddSibling(r.id);
            }
        }
        r.num_siblings = 0;
        if (from <= values) {
            r.CopyModel(saved[from]);
        }
        for (int g : group) {
            r.AddSibling(g);
        }
        if (from <= values) {
            for (const int old : saved[from].siblings) {
                r.AddSibling(old >= 0 && old < region_capacity ? id_map.data[old] : -1);
            }
        }
    }
    DropRegionsWithoutBoundary();
    RepairSiblings();
    MergeSmallRegions(nullptr);
    if (compute_energy) {
        ComputeEnergy(true);
    }
}
