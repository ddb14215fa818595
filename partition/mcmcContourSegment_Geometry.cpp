#include "numeric/PlaneGeometry.h"
#include "numeric/Point2D.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

/// A span at least this long is subdivided; a resampled span longer than this is halved.
constexpr double kLongSpan = 4.5;
/// Subdivision step and resampling arc length.
constexpr double kStep = 3.0;
/// A subdivision keeps stepping by kStep while the rest is longer than this: the double just
/// below 5.7, so a rest of exactly 5.7 is still stepped.
constexpr double kStepRest = 5.699999999999999;
/// A node must lie farther than this from the chord to split the chain there.
constexpr double kSplitDistance = 0.6;
/// Nodes closer than this to a neighbour are dropped.
constexpr double kMinSpacing = 2.1;

// Keeps the segment's node cursor across an operation that walks the chain.
class CursorKeeper {
public:
    explicit CursorKeeper(mcmcContourSegment& s)
        : m_s(s)
        , m_saved(s.node_cursor)
    {}
    ~CursorKeeper() { m_s.node_cursor = m_saved; }
    CursorKeeper(const CursorKeeper&) = delete;
    CursorKeeper& operator=(const CursorKeeper&) = delete;

private:
    mcmcContourSegment& m_s;
    std::int32_t m_saved;
};

// Leaves the segment's node cursor past the end, as a walk of the whole chain through it does:
// the cursor is stored with the record.
class WalkToEnd {
public:
    explicit WalkToEnd(mcmcContourSegment& s)
        : m_s(s)
    {}
    ~WalkToEnd() { m_s.node_cursor = -1; }
    WalkToEnd(const WalkToEnd&) = delete;
    WalkToEnd& operator=(const WalkToEnd&) = delete;

private:
    mcmcContourSegment& m_s;
};

// Counts the steps of one walk: corrupt links that cycle throw instead of hanging.
class StepGuard {
public:
    void Step()
    {
        if (++m_steps > 2 * (mcmcLayerRegion::kNodeCapacity + 2)) {
            throw XPT_OutOfBound("Out of nodes");
        }
    }

private:
    int m_steps = 0;
};

/// Edits of chains made on this thread: a smoothing that leaves the count as it found it
/// changed nothing at all, not even the node pool.
thread_local std::uint64_t t_chain_edits = 0;

/// mcmcContourSegment::Following, inlined into the smoothing's walks: they take most of their
/// steps through it.
inline int FollowingNode(mcmcContourSegment& s, int node)
{
    s.node_cursor = node;
    // A node off the chain's ends steps here as the walk would step it, without its calls.
    // The ends, single nodes and nodes out of the pool go the walk's own way.
    const bool one_node = s.first_node == s.last_node && s.second_node == s.second_last_node &&
                          s.second_node == s.first_node;
    if (!one_node && node != s.first_node && node != s.second_last_node && node != s.last_node) {
        if (const mcmcNode* n = s.layer != nullptr ? s.layer->Node(node) : nullptr) {
            s.node_cursor = n->next == s.second_node ? n->prev : n->next;
            return s.node_cursor;
        }
    }
    return s.NextNodeLoop();
}

double NodeDistance(const mcmcNode& a, const mcmcNode& b)
{
    return Distance(a.row, a.col, b.row, b.col);
}

/// Returns the nodes strictly between a and b to the pool and links a to b. The caller has
/// walked from a to b already: a second walk to check that b follows a would only repeat it.
void UnlinkStretch(mcmcContourSegment& s, int a, int b)
{
    mcmcLayerRegion& layer = *s.layer;
    s.node_cursor = a;
    int n = s.NextNodeLoop();
    while (n != b) {
        s.node_cursor = n;
        const int following = s.NextNodeLoop();
        ++t_chain_edits;
        layer.DeleteNode(n);
        n = following;
    }
    // Links already as they are to be are no edit.
    mcmcNode& na = *layer.Node(a);
    mcmcNode& nb = *layer.Node(b);
    const bool relinks = na.next != b || nb.prev != a ||
                         (a == s.first_node && s.second_node != b) ||
                         (b == s.last_node && s.second_last_node != a);
    t_chain_edits += relinks ? 1 : 0;
    na.next = b;
    nb.prev = a;
    if (a == s.first_node) {
        s.second_node = b;
    }
    if (b == s.last_node) {
        s.second_last_node = a;
    }
}

/// The distance of a point from the line through a and b by the cross product, beside the
/// distance PointLineDistanceFloored takes from two acos angles: the acos angles may lie up to
/// about 3e-8 off, so the two differ by at most that times |pa| |pb| / |ab|. The bound below
/// is far wider; a point whose estimate plus slack cannot beat the farthest so far needs no
/// exact distance. Not sound close to a or b, where an angle from a tiny span means nothing.
class ChordDistance {
public:
    ChordDistance(const Point2D& a, const Point2D& b)
        : ChordDistance(a, b, Distance(a.x, a.y, b.x, b.y))
    {}

    /// False when the estimate gives no bound for this point.
    bool Estimate(double x, double y, double& value, double& slack) const
    {
        if (!m_usable) {
            return false;
        }
        const double ax = m_a.x - x;
        const double ay = m_a.y - y;
        const double bx = m_b.x - x;
        const double by = m_b.y - y;
        const double pa2 = ax * ax + ay * ay;
        const double pb2 = bx * bx + by * by;
        if (pa2 < kNearEnd || pb2 < kNearEnd) {
            return false;
        }
        // Products by the reciprocal lie a few ulps from the quotients, far inside the slack.
        value = std::fabs(ax * by - ay * bx) * m_inverse;
        // |pa| |pb| <= (|pa|^2 + |pb|^2) / 2 spares the roots.
        slack = kAngleSlack * 0.5 * (pa2 + pb2) * m_inverse + 1e-9 * (1 + value) + 2e-8;
        return true;
    }

private:
    ChordDistance(const Point2D& a, const Point2D& b, double ab)
        : m_a(a)
        , m_b(b)
        , m_usable(ab >= kShortestChord)
        , m_inverse(m_usable ? 1 / ab : 0)
    {}

    static constexpr double kShortestChord = 1e-6;
    static constexpr double kNearEnd = 1e-6;
    static constexpr double kAngleSlack = 1e-6;
    Point2D m_a;
    Point2D m_b;
    bool m_usable;
    /// 1 / |ab|.
    double m_inverse;
};

}  // namespace

int mcmcContourSegment::Following(int node)
{
    return FollowingNode(*this, node);
}

int mcmcContourSegment::InsertNodeBetween(int p, int q, double at_row, double at_col)
{
    ++t_chain_edits;
    const int g = layer->NewNode();
    mcmcNode& ng = *layer->Node(g);
    ng.row = at_row;
    ng.col = at_col;
    ng.prev = p;
    ng.next = q;
    layer->Node(p)->next = g;
    layer->Node(q)->prev = g;
    // Kept up after every insertion, so a pool running out half way leaves a sound chain.
    if (p == first_node) {
        second_node = g;
    }
    if (q == last_node) {
        second_last_node = g;
    }
    return g;
}

void mcmcContourSegment::Subdivide(int a, int b, bool fine)
{
    if (layer == nullptr || a == b) {
        return;
    }
    const mcmcNode* na = layer->Node(a);
    const mcmcNode* nb = layer->Node(b);
    if (na == nullptr || nb == nullptr) {
        return;
    }
    const double d = DistanceFloored(na->row, na->col, nb->row, nb->col);
    if (d < kLongSpan) {
        return;
    }
    const int count = fine ? 1 : static_cast<int>(std::floor(d / kStep + 0.5)) - 1;
    int e = a;
    for (int k = 0; k < count; ++k) {
        const mcmcNode& ne = *layer->Node(e);
        double row = 0.5 * (ne.row + nb->row);
        double col = 0.5 * (ne.col + nb->col);
        if (!fine && DistanceFloored(ne.row, ne.col, nb->row, nb->col) > kStepRest) {
            const double t = kStep / NodeDistance(ne, *nb);
            row = ne.row + t * (nb->row - ne.row);
            col = ne.col + t * (nb->col - ne.col);
        }
        e = InsertNodeBetween(e, b, row, col);
    }
}

void mcmcContourSegment::RemoveNodesBetween(int a, int b)
{
    if (layer == nullptr || layer->Node(a) == nullptr || layer->Node(b) == nullptr) {
        return;
    }
    CursorKeeper keep(*this);
    // Find b first: a b that does not follow a would otherwise cost the rest of the chain.
    StepGuard guard;
    int n = FollowingNode(*this, a);
    while (n != -1 && n != b) {
        if (n == last_node) {
            return;
        }
        guard.Step();
        n = FollowingNode(*this, n);
    }
    if (n != b) {
        return;
    }
    UnlinkStretch(*this, a, b);
}

int mcmcContourSegment::Simplify(int a, int b)
{
    if (layer == nullptr || a == b || layer->Node(a) == nullptr || layer->Node(b) == nullptr) {
        return a;
    }
    CursorKeeper keep(*this);
    StepGuard guard;
    // Keep, from each kept node, the farthest node within kStep of arc length; a single span
    // longer than that stays as it is.
    int from = a;
    for (;;) {
        double arc = 0;
        int within = from;
        int n = FollowingNode(*this, from);
        bool exceeded = false;
        bool stepped = false;
        while (n != -1) {
            guard.Step();
            arc += NodeDistance(*layer->Node(within), *layer->Node(n));
            if (arc > kStep) {
                exceeded = true;
                break;
            }
            within = n;
            stepped = true;
            if (n == b || n == last_node) {
                break;
            }
            n = FollowingNode(*this, n);
        }
        // The walk above reached within from from, so the stretch between them is unlinked
        // without walking it twice.
        if (!exceeded) {
            if (stepped) {
                UnlinkStretch(*this, from, within);
            }
            break;
        }
        if (within == from) {
            within = n;
        } else {
            UnlinkStretch(*this, from, within);
        }
        if (within == b || within == last_node) {
            break;
        }
        from = within;
    }

    int reached = a;
    for (int p = a; p != b && p != -1;) {
        guard.Step();
        const int q = FollowingNode(*this, p);
        if (q == -1) {
            break;
        }
        const mcmcNode& np = *layer->Node(p);
        const mcmcNode& nq = *layer->Node(q);
        if (NodeDistance(np, nq) > kLongSpan) {
            InsertNodeBetween(p, q, 0.5 * (np.row + nq.row), 0.5 * (np.col + nq.col));
        }
        reached = q;
        if (q == last_node) {
            break;
        }
        p = q;
    }
    return reached;
}

void mcmcContourSegment::SplitAtFarthest(int a, int b, std::vector<double>& distances)
{
    if (layer == nullptr) {
        return;
    }
    CursorKeeper keep(*this);
    // The recursion of the split, on a stack of its own: a staircase can split at nearly every
    // node, deeper than the call stack should go. The first half is done first, as a recursion
    // would. The stack and the probes are kept from call to call: every pass's smoothing splits
    // every segment.
    struct Range {
        int a;
        int b;
    };
    thread_local std::vector<Range> pending;
    pending.assign(1, Range{a, b});
    // A node of the range that may be the farthest, with its estimated distance from the
    // chord and the bound of that estimate (`most`), and its place in the range.
    struct Probe {
        int node;
        int index;
        double estimate;
        double most;
        bool bounded;
    };
    thread_local std::vector<Probe> probes;
    StepGuard guard;
    const double bottom = layer->rows;
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        const mcmcNode* na = layer->Node(r.a);
        const mcmcNode* nb = layer->Node(r.b);
        if (na == nullptr || nb == nullptr) {
            continue;
        }
        const Point2D pa(na->row, na->col);
        const Point2D pb(nb->row, nb->col);
        const ChordDistance chord(pa, pb);
        const bool has_chord = r.a != r.b;
        // First the estimates up to the first image corner, which is taken at once; a node
        // whose estimate cannot pass the split distance is ruled out there. Then the exact
        // distance only of the nodes whose estimate leaves them a chance to be the farthest:
        // not surely below another node.
        int chosen = -1;
        double surely_reached = -1;
        probes.clear();
        int k = 0;
        for (int n = FollowingNode(*this, r.a); n != -1 && n != r.b;
             n = FollowingNode(*this, n), ++k) {
            guard.Step();
            const mcmcNode& w = *layer->Node(n);
            // Only a node on the top or bottom edge can be a corner: the others spare the call.
            if ((w.row <= 0 || w.row >= bottom) && layer->IsImageCorner(w.row, w.col)) {
                chosen = n;
                break;
            }
            Probe probe{n, k, 0, 0, false};
            double slack = 0;
            probe.bounded = has_chord && chord.Estimate(w.row, w.col, probe.estimate, slack);
            probe.most = probe.estimate + slack;
            if (probe.bounded && probe.most <= kSplitDistance) {
                if (static_cast<std::size_t>(k) >= distances.size()) {
                    distances.resize(static_cast<std::size_t>(k) + 1);
                }
                distances[static_cast<std::size_t>(k)] = probe.estimate;
            } else {
                if (probe.bounded) {
                    surely_reached = std::max(surely_reached, probe.estimate - slack);
                }
                probes.push_back(probe);
            }
            if (n == last_node) {
                break;
            }
        }
        if (!probes.empty() && static_cast<std::size_t>(probes.back().index) >= distances.size()) {
            distances.resize(static_cast<std::size_t>(probes.back().index) + 1);
        }
        const bool at_corner = chosen != -1;
        double farthest = kSplitDistance;
        for (std::size_t q = 0; !at_corner && q < probes.size(); ++q) {
            const Probe& probe = probes[q];
            double& slot = distances[static_cast<std::size_t>(probe.index)];
            if (probe.bounded && probe.most < surely_reached) {
                slot = probe.estimate;
                continue;
            }
            const mcmcNode& w = *layer->Node(probe.node);
            const double d = has_chord ? PointLineDistanceFloored(Point2D(w.row, w.col), pa, pb)
                                       : DistanceFloored(w.row, w.col, na->row, na->col);
            slot = d;
            if (d > farthest) {
                farthest = d;
                chosen = probe.node;
            }
        }
        if (chosen != -1) {
            pending.push_back({chosen, r.b});
            pending.push_back({r.a, chosen});
        } else {
            Simplify(r.a, r.b);
        }
    }
}

void mcmcContourSegment::DropCloseNodes()
{
    if (layer == nullptr || first_node == -1) {
        return;
    }
    WalkToEnd walk_end(*this);
    StepGuard guard;
    int a = first_node;
    for (;;) {
        guard.Step();
        const int b = FollowingNode(*this, a);
        if (b == -1 || b == last_node) {
            break;
        }
        const int c = FollowingNode(*this, b);
        if (c == -1) {
            break;
        }
        const mcmcNode& na = *layer->Node(a);
        const mcmcNode& nb = *layer->Node(b);
        const mcmcNode& nc = *layer->Node(c);
        const bool close = NodeDistance(nb, na) < kMinSpacing || NodeDistance(nb, nc) < kMinSpacing;
        if (close && !layer->IsImageCorner(nb.row, nb.col)) {
            UnlinkStretch(*this, a, c);
        } else {
            a = b;
        }
    }
}

bool mcmcContourSegment::Smooth()
{
    if (layer == nullptr || first_node == -1 || last_node == -1) {
        return false;
    }
    const std::uint64_t edits = t_chain_edits;
    WalkToEnd walk_end(*this);
    // The spans of the chain, a loop's closing span only when asked.
    auto subdivide_spans = [this](bool closing) {
        StepGuard guard;
        for (int p = first_node;;) {
            guard.Step();
            const int q = FollowingNode(*this, p);
            if (q == -1 || (q == last_node && IsClosed() && !closing)) {
                break;
            }
            // The new nodes lie between p and q and need no second look.
            Subdivide(p, q, false);
            if (q == last_node) {
                break;
            }
            p = q;
        }
    };
    subdivide_spans(false);
    // The split only writes the distances and grows them as it needs: a buffer kept from call
    // to call serves, with no count of the nodes first.
    thread_local std::vector<double> distances;
    SplitAtFarthest(first_node, last_node, distances);
    DropCloseNodes();
    subdivide_spans(true);
    return t_chain_edits != edits;
}

void mcmcContourSegment::Rasterize(Matrix<int>& map, int value)
{
    if (layer == nullptr || first_node == -1 || last_node == -1) {
        return;
    }
    WalkToEnd walk_end(*this);
    const int rows = std::min(map.rows, layer->rows);
    const int cols = std::min(map.cols, layer->cols);
    auto plot = [&](int r, int c) {
        if (r >= 0 && r < rows && c >= 0 && c < cols) {
            map.Data(r, c) = value;
        }
    };
    StepGuard guard;
    for (int p = first_node;;) {
        guard.Step();
        const int q = FollowingNode(*this, p);
        const mcmcNode* np = layer->Node(p);
        const mcmcNode* nq = layer->Node(q);
        if (np == nullptr || nq == nullptr) {
            break;
        }
        const int pr = RoundNearest(np->row);
        const int pc = RoundNearest(np->col);
        const int qr = RoundNearest(nq->row);
        const int qc = RoundNearest(nq->col);
        const int dr = qr - pr;
        const int dc = qc - pc;
        const double slope = std::tan(std::atan2(static_cast<double>(dr), static_cast<double>(dc)));
        if (dc == 0 || std::abs(dr) >= std::abs(dc)) {
            const int step = dr > 0 ? 1 : -1;
            for (int r = pr; r != qr; r += step) {
                plot(r, pc + RoundNearest((r - pr) / slope));
            }
        } else {
            const int step = dc > 0 ? 1 : -1;
            for (int c = pc; c != qc; c += step) {
                plot(pr + RoundNearest((c - pc) * slope), c);
            }
        }
        if (q == last_node) {
            break;
        }
        p = q;
    }
}
