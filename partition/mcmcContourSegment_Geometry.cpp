#include "numeric/PlaneGeometry.h"
#include "numeric/Point2D.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcContourSegmentSmoothing.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcNode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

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

/// A spacing held against one limit by its square where the square decides: the root is
/// correctly rounded and never falls as the square grows, so a square below limit² by far more
/// than a few roundings has a root below the limit, and one as far above has a root above it.
/// Only within that band is the distance itself taken, as the comparison of the distance
/// would. Each smoothing compares nearly every span it walks, and waiting for a root at each
/// cost more than the rest of the step.
class SpacingLimit {
public:
    constexpr explicit SpacingLimit(double limit)
        : m_limit(limit)
        , m_below(limit * limit * (1 - kBand))
        , m_above(limit * limit * (1 + kBand))
    {}

    /// Distance(a.row, a.col, b.row, b.col) < limit.
    bool Shorter(const mcmcNode& a, const mcmcNode& b) const
    {
        const double d2 = Square(a, b);
        if (d2 < m_below) {
            return true;
        }
        return d2 > m_above ? false : Distance(a.row, a.col, b.row, b.col) < m_limit;
    }
    /// Distance(a.row, a.col, b.row, b.col) > limit.
    bool Longer(const mcmcNode& a, const mcmcNode& b) const
    {
        const double d2 = Square(a, b);
        if (d2 > m_above) {
            return true;
        }
        return d2 < m_below ? false : Distance(a.row, a.col, b.row, b.col) > m_limit;
    }
    /// Whether DistanceFloored(a.row, a.col, b.row, b.col) < limit is sure without taking it:
    /// flooring to 1e-8 never lifts a root by more than a few roundings.
    bool SurelyShorterFloored(const mcmcNode& a, const mcmcNode& b) const
    {
        return Square(a, b) < m_below;
    }

private:
    /// The square Distance takes the root of, by the same operations.
    static double Square(const mcmcNode& a, const mcmcNode& b)
    {
        const double dx = b.row - a.row;
        const double dy = b.col - a.col;
        return dx * dx + dy * dy;
    }

    /// A root within 1e-9 / 2 of the limit, relatively, is taken: the roundings of the square,
    /// the band's ends and the root add up to a few 1e-16.
    static constexpr double kBand = 1e-9;
    double m_limit;
    double m_below;
    double m_above;
};

constexpr SpacingLimit kLongSpanLimit(kLongSpan);
constexpr SpacingLimit kMinSpacingLimit(kMinSpacing);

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

/// The distance of a point from the line through a and b by the cross product, beside the
/// distance PointLineDistanceFloored takes from two acos angles: the acos angles may lie up to
/// about 3e-8 off, so the two differ by at most that times |pa| |pb| / |ab|. The bound below
/// is far wider, and both of its sides are relied on: a point whose estimate plus slack cannot
/// beat the farthest so far needs no exact distance, and the one point whose estimate less
/// slack passes the split distance and every other point's estimate plus slack is the farthest
/// with no exact distance at all. Not sound close to a or b, where an angle from a tiny span
/// means nothing.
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

/// The partition's own node pool, as the smoothing of a segment in place uses it.
class LayerChain {
public:
    explicit LayerChain(mcmcLayerRegion* layer)
        : m_layer(layer)
    {}

    mcmcNode* Node(int id) const { return m_layer != nullptr ? m_layer->Node(id) : nullptr; }
    int NewNode() { return m_layer->NewNode(); }
    void DeleteNode(int id) { m_layer->DeleteNode(id); }
    void SetNext(mcmcNode& n, int, int next) { n.next = next; }
    void SetPrev(mcmcNode& n, int, int prev) { n.prev = prev; }
    bool NextDiffers(const mcmcNode& n, int, int next) { return n.next != next; }
    bool PrevDiffers(const mcmcNode& n, int, int prev) { return n.prev != prev; }
    int Rows() const { return m_layer->rows; }
    bool IsImageCorner(double at_row, double at_col) const
    {
        return m_layer->IsImageCorner(at_row, at_col);
    }

private:
    mcmcLayerRegion* m_layer;
};

/// LayerChain noting whether the smoothing leaves the chain as it was but for its end nodes'
/// links, and while it does, the last value of each end link it writes, in four slots: first's
/// next and prev, then last's (the first's for a loop). Once the chain has changed the links
/// are of no use, and most smoothings change it early.
class ReportingLayerChain : public LayerChain {
public:
    ReportingLayerChain(mcmcLayerRegion* layer, const mcmcContourSegment& s)
        : LayerChain(layer)
        , m_first(s.first_node)
        , m_last(s.last_node)
    {}

    int NewNode()
    {
        m_as_it_was = false;
        return LayerChain::NewNode();
    }
    void DeleteNode(int id)
    {
        m_as_it_was = false;
        LayerChain::DeleteNode(id);
    }
    void SetNext(mcmcNode& n, int id, int next)
    {
        Note(n.next, id, 0, next);
        n.next = next;
    }
    void SetPrev(mcmcNode& n, int id, int prev)
    {
        Note(n.prev, id, 1, prev);
        n.prev = prev;
    }
    bool AsItWas() const { return m_as_it_was; }
    /// The end links written while the chain was as it was, in slot order.
    void EndLinks(std::vector<mcmcEndLink>& links) const
    {
        links.clear();
        for (int k = 0; k < 4; ++k) {
            if (m_written[k]) {
                links.push_back(mcmcEndLink{k < 2 ? m_first : m_last, k % 2 == 0, m_value[k]});
            }
        }
    }

private:
    void Note(std::int32_t held, int id, int link, int value)
    {
        if (!m_as_it_was) {
            return;
        }
        if (id != m_first && id != m_last) {
            m_as_it_was = held == value;
            return;
        }
        const int k = (id == m_first ? 0 : 2) + link;
        m_written[k] = true;
        m_value[k] = value;
    }

    int m_first;
    int m_last;
    bool m_as_it_was = true;
    bool m_written[4] = {false, false, false, false};
    std::int32_t m_value[4] = {0, 0, 0, 0};
};

/// The smoothing and its steps on the chain of segment s, its nodes taken from a pool: the
/// partition's own (LayerChain), or a private copy of the chain that notes what it would do
/// (PrivateChain). One code for both, so the two make the same steps and the same arithmetic.
/// Uses s's chain ends and node cursor, never s.layer.
template <class Pool>
class ChainSmoothing {
public:
    ChainSmoothing(Pool& pool, mcmcContourSegment& s)
        : m_pool(pool)
        , m_s(s)
    {}
    ChainSmoothing(const ChainSmoothing&) = delete;
    ChainSmoothing& operator=(const ChainSmoothing&) = delete;

    /// Edits of the chain and the pool so far: a smoothing that leaves the count at 0 changed
    /// nothing at all.
    std::uint64_t Edits() const { return m_edits; }

    /// mcmcContourSegment::NextNode on this pool.
    int NextNode()
    {
        mcmcContourSegment& s = m_s;
        const bool one_node = s.first_node == s.last_node && s.second_node == s.second_last_node &&
                              s.second_node == s.first_node;
        if (one_node || s.node_cursor < 0) {
            return -1;
        }
        const bool loop = s.first_node == s.last_node;
        if (s.node_cursor == s.first_node) {
            s.node_cursor = s.second_node;
            return s.node_cursor;
        }
        if (s.node_cursor == s.second_last_node) {
            if (loop) {
                return -1;
            }
            s.node_cursor = s.last_node;
            return s.node_cursor;
        }
        if (s.node_cursor == s.last_node) {
            s.node_cursor = -1;
            return -1;
        }
        const mcmcNode* node = m_pool.Node(s.node_cursor);
        if (node == nullptr) {
            s.node_cursor = -1;
            return -1;
        }
        s.node_cursor = node->next == s.second_node ? node->prev : node->next;
        return s.node_cursor;
    }

    /// mcmcContourSegment::NextNodeLoop on this pool.
    int NextNodeLoop()
    {
        mcmcContourSegment& s = m_s;
        if (s.start != s.end) {
            return NextNode();
        }
        if (s.node_cursor == mcmcContourSegment::kClosingMark) {
            s.node_cursor = -1;
            return -1;
        }
        if (s.node_cursor >= 0 && s.node_cursor == s.second_last_node &&
            s.node_cursor != s.first_node) {
            s.node_cursor = mcmcContourSegment::kClosingMark;
            return s.last_node;
        }
        return NextNode();
    }

    /// mcmcContourSegment::Following, inlined into the smoothing's walks: they take most of
    /// their steps through it.
    [[gnu::always_inline]] int Following(int node)
    {
        mcmcContourSegment& s = m_s;
        s.node_cursor = node;
        // A node off the chain's ends steps here as the walk would step it, without its calls.
        // The ends, single nodes and nodes out of the pool go the walk's own way.
        const bool one_node = s.first_node == s.last_node && s.second_node == s.second_last_node &&
                              s.second_node == s.first_node;
        if (!one_node && node != s.first_node && node != s.second_last_node &&
            node != s.last_node) {
            if (const mcmcNode* n = m_pool.Node(node)) {
                s.node_cursor = n->next == s.second_node ? n->prev : n->next;
                return s.node_cursor;
            }
        }
        return NextNodeLoop();
    }

    /// Returns the nodes strictly between a and b to the pool and links a to b. The caller has
    /// walked from a to b already: a second walk to check that b follows a would only repeat
    /// it.
    void UnlinkStretch(int a, int b)
    {
        mcmcContourSegment& s = m_s;
        s.node_cursor = a;
        int n = NextNodeLoop();
        while (n != b) {
            s.node_cursor = n;
            const int following = NextNodeLoop();
            ++m_edits;
            m_pool.DeleteNode(n);
            n = following;
        }
        // Links already as they are to be are no edit.
        mcmcNode& na = *m_pool.Node(a);
        mcmcNode& nb = *m_pool.Node(b);
        const bool relinks = m_pool.NextDiffers(na, a, b) || m_pool.PrevDiffers(nb, b, a) ||
                             (a == s.first_node && s.second_node != b) ||
                             (b == s.last_node && s.second_last_node != a);
        m_edits += relinks ? 1 : 0;
        m_pool.SetNext(na, a, b);
        m_pool.SetPrev(nb, b, a);
        if (a == s.first_node) {
            s.second_node = b;
        }
        if (b == s.last_node) {
            s.second_last_node = a;
        }
    }

    int InsertNodeBetween(int p, int q, double at_row, double at_col)
    {
        mcmcContourSegment& s = m_s;
        ++m_edits;
        const int g = m_pool.NewNode();
        mcmcNode& ng = *m_pool.Node(g);
        ng.row = at_row;
        ng.col = at_col;
        ng.prev = p;
        ng.next = q;
        m_pool.SetNext(*m_pool.Node(p), p, g);
        m_pool.SetPrev(*m_pool.Node(q), q, g);
        // Kept up after every insertion, so a pool running out half way leaves a sound chain.
        if (p == s.first_node) {
            s.second_node = g;
        }
        if (q == s.last_node) {
            s.second_last_node = g;
        }
        return g;
    }

    void Subdivide(int a, int b, bool fine)
    {
        if (a == b) {
            return;
        }
        const mcmcNode* na = m_pool.Node(a);
        const mcmcNode* nb = m_pool.Node(b);
        if (na == nullptr || nb == nullptr) {
            return;
        }
        if (kLongSpanLimit.SurelyShorterFloored(*na, *nb)) {
            return;
        }
        const double d = DistanceFloored(na->row, na->col, nb->row, nb->col);
        if (d < kLongSpan) {
            return;
        }
        const int count = fine ? 1 : static_cast<int>(std::floor(d / kStep + 0.5)) - 1;
        int e = a;
        for (int k = 0; k < count; ++k) {
            const mcmcNode& ne = *m_pool.Node(e);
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

    void RemoveNodesBetween(int a, int b)
    {
        if (m_pool.Node(a) == nullptr || m_pool.Node(b) == nullptr) {
            return;
        }
        CursorKeeper keep(m_s);
        // Find b first: a b that does not follow a would otherwise cost the rest of the chain.
        StepGuard guard;
        int n = Following(a);
        while (n != -1 && n != b) {
            if (n == m_s.last_node) {
                return;
            }
            guard.Step();
            n = Following(n);
        }
        if (n != b) {
            return;
        }
        UnlinkStretch(a, b);
    }

    int Simplify(int a, int b)
    {
        if (a == b || m_pool.Node(a) == nullptr || m_pool.Node(b) == nullptr) {
            return a;
        }
        CursorKeeper keep(m_s);
        StepGuard guard;
        const int last_node = m_s.last_node;
        // Keep, from each kept node, the farthest node within kStep of arc length; a single
        // span longer than that stays as it is.
        int from = a;
        for (;;) {
            double arc = 0;
            int within = from;
            int n = Following(from);
            bool exceeded = false;
            bool stepped = false;
            while (n != -1) {
                guard.Step();
                arc += NodeDistance(*m_pool.Node(within), *m_pool.Node(n));
                if (arc > kStep) {
                    exceeded = true;
                    break;
                }
                within = n;
                stepped = true;
                if (n == b || n == last_node) {
                    break;
                }
                n = Following(n);
            }
            // The walk above reached within from from, so the stretch between them is unlinked
            // without walking it twice.
            if (!exceeded) {
                if (stepped) {
                    UnlinkStretch(from, within);
                }
                break;
            }
            if (within == from) {
                within = n;
            } else {
                UnlinkStretch(from, within);
            }
            if (within == b || within == last_node) {
                break;
            }
            from = within;
        }

        int reached = a;
        for (int p = a; p != b && p != -1;) {
            guard.Step();
            const int q = Following(p);
            if (q == -1) {
                break;
            }
            const mcmcNode& np = *m_pool.Node(p);
            const mcmcNode& nq = *m_pool.Node(q);
            if (kLongSpanLimit.Longer(np, nq)) {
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

    /// Without `distances` (null) no distance is written, and a node surely the farthest goes
    /// without its exact distance, which would only be written.
    void SplitAtFarthest(int a, int b, std::vector<double>* distances)
    {
        CursorKeeper keep(m_s);
        // The recursion of the split, on a stack of its own: a staircase can split at nearly
        // every node, deeper than the call stack should go. The first half is done first, as a
        // recursion would. The stack and the probes are kept from call to call: every pass's
        // smoothing splits every segment.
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
        // The one probe the bounds leave a chance of being the farthest, or -1 for several.
        auto sole_chance = [](const std::vector<Probe>& candidates, double reached) {
            int sole = -1;
            for (const Probe& probe : candidates) {
                if (probe.bounded && probe.most < reached) {
                    continue;
                }
                if (sole != -1) {
                    return -1;
                }
                sole = probe.node;
            }
            return sole;
        };
        StepGuard guard;
        const double bottom = m_pool.Rows();
        while (!pending.empty()) {
            const Range r = pending.back();
            pending.pop_back();
            const mcmcNode* na = m_pool.Node(r.a);
            const mcmcNode* nb = m_pool.Node(r.b);
            if (na == nullptr || nb == nullptr) {
                continue;
            }
            const Point2D pa(na->row, na->col);
            const Point2D pb(nb->row, nb->col);
            const ChordDistance chord(pa, pb);
            const bool has_chord = r.a != r.b;
            // First the estimates up to the first image corner, which is taken at once; a node
            // whose estimate cannot pass the split distance is ruled out there. Then the exact
            // distance only of the nodes whose estimate leaves them a chance to be the
            // farthest: not surely below another node.
            int chosen = -1;
            double surely_reached = -1;
            probes.clear();
            int k = 0;
            for (int n = Following(r.a); n != -1 && n != r.b; n = Following(n), ++k) {
                guard.Step();
                const mcmcNode& w = *m_pool.Node(n);
                // Only a node on the top or bottom edge can be a corner: the others spare the
                // call.
                if ((w.row <= 0 || w.row >= bottom) && m_pool.IsImageCorner(w.row, w.col)) {
                    chosen = n;
                    break;
                }
                Probe probe{n, k, 0, 0, false};
                double slack = 0;
                probe.bounded = has_chord && chord.Estimate(w.row, w.col, probe.estimate, slack);
                probe.most = probe.estimate + slack;
                if (probe.bounded && probe.most <= kSplitDistance) {
                    if (distances != nullptr) {
                        if (static_cast<std::size_t>(k) >= distances->size()) {
                            distances->resize(static_cast<std::size_t>(k) + 1);
                        }
                        (*distances)[static_cast<std::size_t>(k)] = probe.estimate;
                    }
                } else {
                    if (probe.bounded) {
                        surely_reached = std::max(surely_reached, probe.estimate - slack);
                    }
                    probes.push_back(probe);
                }
                if (n == m_s.last_node) {
                    break;
                }
            }
            if (distances != nullptr && !probes.empty() &&
                static_cast<std::size_t>(probes.back().index) >= distances->size()) {
                distances->resize(static_cast<std::size_t>(probes.back().index) + 1);
            }
            bool decided = chosen != -1;
            // A node whose bound leaves it the only chance is the farthest, and its distance is
            // at least surely_reached: past the split distance, it is chosen as its exact
            // distance would choose it.
            if (!decided && distances == nullptr && surely_reached > kSplitDistance) {
                chosen = sole_chance(probes, surely_reached);
                decided = chosen != -1;
            }
            double farthest = kSplitDistance;
            for (std::size_t q = 0; !decided && q < probes.size(); ++q) {
                const Probe& probe = probes[q];
                if (probe.bounded && probe.most < surely_reached) {
                    if (distances != nullptr) {
                        (*distances)[static_cast<std::size_t>(probe.index)] = probe.estimate;
                    }
                    continue;
                }
                const mcmcNode& w = *m_pool.Node(probe.node);
                const double d = has_chord ? PointLineDistanceFloored(Point2D(w.row, w.col), pa, pb)
                                           : DistanceFloored(w.row, w.col, na->row, na->col);
                if (distances != nullptr) {
                    (*distances)[static_cast<std::size_t>(probe.index)] = d;
                }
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

    void DropCloseNodes()
    {
        if (m_s.first_node == -1) {
            return;
        }
        WalkToEnd walk_end(m_s);
        StepGuard guard;
        int a = m_s.first_node;
        for (;;) {
            guard.Step();
            const int b = Following(a);
            if (b == -1 || b == m_s.last_node) {
                break;
            }
            const int c = Following(b);
            if (c == -1) {
                break;
            }
            const mcmcNode& na = *m_pool.Node(a);
            const mcmcNode& nb = *m_pool.Node(b);
            const mcmcNode& nc = *m_pool.Node(c);
            const bool close = kMinSpacingLimit.Shorter(nb, na) || kMinSpacingLimit.Shorter(nb, nc);
            if (close && !m_pool.IsImageCorner(nb.row, nb.col)) {
                UnlinkStretch(a, c);
            } else {
                a = b;
            }
        }
    }

    /// The whole smoothing of a segment with both chain ends; true when it edited anything.
    bool Smooth()
    {
        mcmcContourSegment& s = m_s;
        const std::uint64_t edits = m_edits;
        WalkToEnd walk_end(s);
        // The spans of the chain, a loop's closing span only when asked.
        auto subdivide_spans = [this, &s](bool closing) {
            StepGuard guard;
            for (int p = s.first_node;;) {
                guard.Step();
                const int q = Following(p);
                if (q == -1 || (q == s.last_node && s.IsClosed() && !closing)) {
                    break;
                }
                // The new nodes lie between p and q and need no second look.
                Subdivide(p, q, false);
                if (q == s.last_node) {
                    break;
                }
                p = q;
            }
        };
        subdivide_spans(false);
        // Nothing here reads the split's distances.
        SplitAtFarthest(s.first_node, s.last_node, nullptr);
        DropCloseNodes();
        subdivide_spans(true);
        return m_edits != edits;
    }

private:
    /// Distance(a.row, a.col, b.row, b.col) by its very operations, inlined: Simplify's arcs
    /// take most of the smoothing's distances, a call each.
    static double NodeDistance(const mcmcNode& a, const mcmcNode& b)
    {
        const double dx = b.row - a.row;
        const double dy = b.col - a.col;
        return std::sqrt(dx * dx + dy * dy);
    }

    Pool& m_pool;
    mcmcContourSegment& m_s;
    std::uint64_t m_edits = 0;
};

/// Per thread, the private copy of the chain being worked out. Its nodes have ids of their own,
/// 0.. in the order copied or taken, so that looking one up costs what it costs in the
/// partition. They never outnumber the partition's pool (its chain's nodes and the free ones),
/// so room for that many, made once, keeps the references the smoothing holds good.
struct PrivateNodes {
    /// A node of the partition's copy, good while its generation is the copy's.
    struct Entry {
        std::uint32_t generation = 0;
        std::int32_t local = -1;
    };

    /// A new node of the copy standing for the plan id; throws as the pool would when the
    /// copy would outgrow it.
    int Add(std::int32_t plan)
    {
        if (nodes.size() == nodes.capacity()) {
            throw XPT_OutOfBound("Out of nodes");
        }
        nodes.emplace_back();
        held.push_back(Held{plan, false, false});
        count = nodes.size();
        return static_cast<int>(count) - 1;
    }
    /// A fresh copy for a pool of `capacity` nodes.
    void Clear(int capacity)
    {
        nodes.clear();
        count = 0;
        held.clear();
        written.clear();
        given.clear();
        taken = 0;
        if (static_cast<int>(entries.size()) != capacity) {
            entries.assign(static_cast<std::size_t>(capacity), Entry());
            generation = 0;
            nodes = std::vector<mcmcNode>();
            nodes.reserve(static_cast<std::size_t>(capacity));
        }
        // On wrapping every mark is dropped, so none made before can look current.
        if (++generation == 0) {
            std::fill(entries.begin(), entries.end(), Entry());
            generation = 1;
        }
    }

    std::vector<mcmcNode> nodes;
    /// nodes.size(), kept apart: every step of the smoothing's walks bounds an id by it, and
    /// the size of records of 40 bytes costs a multiply and shifts each time. Nodes are added
    /// only through Add, which keeps the two in step.
    std::size_t count = 0;
    /// Per node of the copy, the id the plan knows it by, whether the smoothing wrote it, and
    /// whether it gave it back.
    struct Held {
        std::int32_t plan_id;
        bool dirty;
        bool given;
    };
    std::vector<Held> held;
    /// The nodes written, each once.
    std::vector<std::int32_t> written;
    /// The nodes the copy gave back and has not taken again, the last given on top.
    std::vector<std::int32_t> given;
    /// Nodes taken from the partition's free list.
    int taken = 0;
    /// Per node id of the partition, its copy.
    std::vector<Entry> entries;
    std::uint32_t generation = 0;
};

/// Only scratch: every plan starts it afresh, and nothing in it outlives the plan.
thread_local PrivateNodes t_private;

/// Words of a packed write: its id, next and prev, then row's and column's bytes.
constexpr int kWriteWords = 7;

}  // namespace

/// A chain's copy as a node pool: every node of the partition the smoothing can reach from the
/// segment's chain ends through inner nodes' links is copied first, under ids of the copy's
/// own; nodes given back are taken again last given first, as the partition's free list would
/// hand them out, and a node taken beyond those is the next of the free list, known to the plan
/// as capacity + k. The links of the two end nodes are left out, as other segments write them:
/// the walks never read them, comparisons with them wait for the partition's values
/// (end_checks), and only the links written are kept.
class mcmcSmoothingPlans::PrivateChain {
public:
    PrivateChain(const mcmcLayerRegion& partition, Plan& plan, Lists& lists)
        : m_partition(partition)
        , m_capacity(partition.node_capacity)
        , m_plan(plan)
        , m_lists(lists)
        , m_nodes(t_private)
    {
        m_nodes.Clear(m_capacity);
        m_lists.calls.clear();
        m_lists.end_writes.clear();
        m_lists.end_checks.clear();
        m_lists.reads.clear();
    }
    PrivateChain(const PrivateChain&) = delete;
    PrivateChain& operator=(const PrivateChain&) = delete;

    /// Copies the chain of s and puts the copy's ids into s's chain ends; false when the
    /// chain holds ids the copy cannot stand for (past the pool, or too many nodes).
    bool Copy(mcmcContourSegment& s)
    {
        m_first = Local(s.first_node);
        m_last = Local(s.last_node);
        s.first_node = m_first;
        s.last_node = m_last;
        s.second_node = Local(s.second_node);
        s.second_last_node = Local(s.second_last_node);
        s.node_cursor = -1;
        // The copies from `local` on still hold the partition's links; a copy made while
        // translating them joins the end, so one pass in copy order translates them all.
        for (int local = 0; m_sound && static_cast<std::size_t>(local) < m_nodes.count; ++local) {
            mcmcNode& n = m_nodes.nodes[static_cast<std::size_t>(local)];
            if (IsEnd(local)) {
                n.next = -1;
                n.prev = -1;
            } else {
                n.next = Local(n.next);
                n.prev = Local(n.prev);
            }
        }
        return m_sound;
    }

    /// False when the smoothing did what the copy cannot stand for: gave back an end node.
    bool Sound() const { return m_sound; }

    mcmcNode* Node(int id)
    {
        const std::size_t at = static_cast<unsigned>(id);
        return at < m_nodes.count ? &m_nodes.nodes[at] : nullptr;
    }
    int NewNode()
    {
        int local = 0;
        if (!m_nodes.given.empty()) {
            local = m_nodes.given.back();
            m_nodes.given.pop_back();
        } else {
            local = m_nodes.Add(m_capacity + m_nodes.taken);
            ++m_nodes.taken;
        }
        MarkWritten(local);
        m_lists.calls.push_back(~local);
        return local;
    }
    void DeleteNode(int id)
    {
        mcmcNode* n = Node(id);
        if (n == nullptr) {
            return;
        }
        if (IsEnd(id)) {
            m_sound = false;
        }
        n->next = -1;
        n->prev = -1;
        MarkWritten(id);
        m_nodes.held[static_cast<std::size_t>(id)].given = true;
        m_nodes.given.push_back(id);
        m_lists.calls.push_back(id);
    }
    void SetNext(mcmcNode& n, int id, int next)
    {
        n.next = next;
        Written(id, true, next);
    }
    void SetPrev(mcmcNode& n, int id, int prev)
    {
        n.prev = prev;
        Written(id, false, prev);
    }
    bool NextDiffers(const mcmcNode& n, int id, int next)
    {
        return Differs(n.next, id, true, next);
    }
    bool PrevDiffers(const mcmcNode& n, int id, int prev)
    {
        return Differs(n.prev, id, false, prev);
    }
    int Rows() const { return m_partition.rows; }
    bool IsImageCorner(double at_row, double at_col) const
    {
        return m_partition.IsImageCorner(at_row, at_col);
    }

    /// What the smoothing did, under the plan's ids, into the plan; s's chain ends back to
    /// plan ids.
    void Finish(mcmcContourSegment& s)
    {
        const Lists& lists = m_lists;
        Plan& plan = m_plan;
        // Room for every write; those left as copied are dropped at the end.
        std::vector<std::int32_t>& packed = plan.packed;
        packed.resize(lists.reads.size() + 3 * lists.end_checks.size() + lists.calls.size() +
                      kWriteWords * m_nodes.written.size() + 3 * lists.end_writes.size());
        std::int32_t* at = packed.data();
        // The chain's two ends last, each read once: only their check leaves out the links
        // that the other segments ending there write.
        std::int32_t end_read[2] = {};
        std::int32_t end_reads = 0;
        for (std::int32_t id : lists.reads) {
            if ((id == plan.ends[2] || id == plan.ends[4]) && end_reads < 2) {
                end_read[end_reads++] = id;
            } else {
                *at++ = id;
            }
        }
        for (std::int32_t k = 0; k < end_reads; ++k) {
            *at++ = end_read[k];
        }
        for (const EndCheck& c : lists.end_checks) {
            *at++ = PlanId(c.id);
            *at++ = c.next ? 1 : 0;
            *at++ = PlanId(c.value);
        }
        for (std::int32_t call : lists.calls) {
            *at++ = call >= 0 ? PlanId(call) : ~PlanId(~call);
        }
        std::int32_t writes = 0;
        for (int local : m_nodes.written) {
            const mcmcNode& n = m_nodes.nodes[static_cast<std::size_t>(local)];
            const Write w{PlanId(local), PlanId(n.next), PlanId(n.prev), n.row, n.col};
            if (!AsCopied(local, w)) {
                at[0] = w.id;
                at[1] = w.next;
                at[2] = w.prev;
                std::memcpy(at + 3, &w.row, sizeof(w.row));
                std::memcpy(at + 5, &w.col, sizeof(w.col));
                at += kWriteWords;
                ++writes;
            }
        }
        for (const EndWrite& w : lists.end_writes) {
            *at++ = PlanId(w.id);
            *at++ = w.next ? 1 : 0;
            *at++ = PlanId(w.value);
        }
        packed.resize(static_cast<std::size_t>(at - packed.data()));
        plan.reads = static_cast<std::int32_t>(lists.reads.size()) - end_reads;
        plan.end_reads = end_reads;
        plan.end_checks = static_cast<std::int32_t>(lists.end_checks.size());
        plan.calls = static_cast<std::int32_t>(lists.calls.size());
        plan.writes = writes;
        plan.end_writes = static_cast<std::int32_t>(lists.end_writes.size());
        plan.taken = m_nodes.taken;
        plan.second_node = PlanId(s.second_node);
        plan.second_last_node = PlanId(s.second_last_node);
    }

private:
    bool IsEnd(int id) const { return id == m_first || id == m_last; }

    /// Whether w, the write of a node copied from the partition and never given back, leaves
    /// it as the partition holds it: its links written over with the values they held.
    /// Applying the plan need not write it, and a later plan that read it read what it holds.
    /// Plan ids stand for the partition's own but for nodes taken from the free list, which no
    /// link of a copied inner node names.
    bool AsCopied(int local, const Write& w) const
    {
        if (w.id >= m_capacity || m_nodes.held[static_cast<std::size_t>(local)].given) {
            return false;
        }
        const mcmcNode& real = *m_partition.Node(w.id);
        return w.next == real.next && w.prev == real.prev &&
               std::bit_cast<std::uint64_t>(w.row) == std::bit_cast<std::uint64_t>(real.row) &&
               std::bit_cast<std::uint64_t>(w.col) == std::bit_cast<std::uint64_t>(real.col);
    }

    /// The copy's id for a node id of the partition, copying the node on first sight; ids
    /// the partition has no node for stay as they are, but for those past the pool, which
    /// the copy cannot tell from its own.
    int Local(int id)
    {
        if (!mcmcLayerRegion::InPool(id, m_capacity)) {
            if (id >= m_capacity) {
                m_sound = false;
            }
            return id;
        }
        PrivateNodes::Entry& e = m_nodes.entries[static_cast<std::size_t>(id)];
        if (e.generation == m_nodes.generation) {
            return e.local;
        }
        return CopyNode(id, e);
    }

    /// Local's copy of a node seen first. Kept out of line, so that the lookups of nodes
    /// copied already, two of every three, stay inlined.
    [[gnu::noinline]] int CopyNode(int id, PrivateNodes::Entry& e)
    {
        const int local = m_nodes.Add(id);
        e = PrivateNodes::Entry{m_nodes.generation, local};
        const mcmcNode& real = *m_partition.Node(id);
        mcmcNode& n = m_nodes.nodes[static_cast<std::size_t>(local)];
        n.next = real.next;
        n.prev = real.prev;
        n.row = real.row;
        n.col = real.col;
        m_lists.reads.push_back(id);
        return local;
    }

    std::int32_t PlanId(int local) const
    {
        return local >= 0 ? m_nodes.held[static_cast<std::size_t>(local)].plan_id : local;
    }

    void MarkWritten(int local)
    {
        bool& dirty = m_nodes.held[static_cast<std::size_t>(local)].dirty;
        if (!dirty) {
            dirty = true;
            m_nodes.written.push_back(local);
        }
    }

    void Written(int id, bool next, int value)
    {
        if (!IsEnd(id)) {
            MarkWritten(id);
            return;
        }
        for (EndWrite& w : m_lists.end_writes) {
            if (w.id == id && w.next == next) {
                w.value = value;
                return;
            }
        }
        m_lists.end_writes.push_back(EndWrite{id, next, value});
    }

    bool Differs(int held, int id, bool next, int value)
    {
        if (!IsEnd(id)) {
            return held != value;
        }
        for (const EndWrite& w : m_lists.end_writes) {
            if (w.id == id && w.next == next) {
                return w.value != value;
            }
        }
        m_lists.end_checks.push_back(EndCheck{id, next, value});
        return false;
    }

    const mcmcLayerRegion& m_partition;
    int m_capacity;
    Plan& m_plan;
    Lists& m_lists;
    PrivateNodes& m_nodes;
    int m_first = -1;
    int m_last = -1;
    bool m_sound = true;
};

void mcmcSmoothingPlans::Begin(mcmcLayerRegion& partition, int count)
{
    m_partition = &partition;
    if (m_plans.size() < static_cast<std::size_t>(count)) {
        m_plans.resize(static_cast<std::size_t>(count));
    }
    const std::size_t capacity = static_cast<std::size_t>(std::max(0, partition.node_capacity));
    bool restart = false;
    if (m_written.size() != capacity) {
        m_written.assign(capacity, 0);
        m_end_written.assign(capacity, 0);
        m_read.assign(capacity, 0);
        m_serial = 0;
        restart = true;
    }
    // On wrapping every mark and plan is dropped, so none made before can look current.
    if (++m_round == 0 || restart) {
        std::fill(m_written.begin(), m_written.end(), 0);
        std::fill(m_end_written.begin(), m_end_written.end(), 0);
        for (Plan& plan : m_plans) {
            plan.prepared_round = 0;
        }
        m_round = 1;
    }
}

void mcmcSmoothingPlans::Prepare(int i, const mcmcContourSegment& s)
{
    Plan& plan = m_plans[static_cast<std::size_t>(i)];
    plan.prepared_round = m_round;
    plan.sound = false;
    plan.edits = false;
    plan.taken = 0;
    plan.reads = 0;
    plan.end_reads = 0;
    plan.end_checks = 0;
    plan.calls = 0;
    plan.writes = 0;
    plan.end_writes = 0;
    const std::int32_t ends[6] = {s.start,       s.end,       s.first_node,
                                  s.second_node, s.last_node, s.second_last_node};
    std::copy(std::begin(ends), std::end(ends), plan.ends);
    mcmcContourSegment copy;
    copy = s;
    // Kept from plan to plan, so that working one out allocates nothing.
    thread_local Lists lists;
    PrivateChain chain(*m_partition, plan, lists);
    if (!chain.Copy(copy)) {
        return;
    }
    ChainSmoothing<PrivateChain> smoothing(chain, copy);
    try {
        plan.edits = smoothing.Smooth();
    } catch (...) {
        // Smooth throws here as well: applied in place, it stops where it threw.
        return;
    }
    chain.Finish(copy);
    plan.sound = chain.Sound();
}

mcmcSmoothingPlans::Outcome mcmcSmoothingPlans::Apply(int i, mcmcContourSegment& s,
                                                      mcmcSmoothingReport* report)
{
    Plan& plan = m_plans[static_cast<std::size_t>(i)];
    mcmcLayerRegion& partition = *m_partition;
    const std::int32_t ends[6] = {s.start,       s.end,       s.first_node,
                                  s.second_node, s.last_node, s.second_last_node};
    if (plan.prepared_round != m_round || !plan.sound ||
        !std::equal(std::begin(ends), std::end(ends), plan.ends)) {
        return Outcome::Refused;
    }
    // Marks of this plan's reads, told apart from those of plans before by a serial; only a
    // plan that takes nodes from the free list looks at them.
    const bool takes = plan.taken > 0;
    if (takes && ++m_serial == 0) {
        std::fill(m_read.begin(), m_read.end(), 0);
        m_serial = 1;
    }
    const std::int32_t* at = plan.packed.data();
    // The plan was worked out from s's chain ends, so its end reads are those of s's ends.
    for (const std::int32_t* end = at + plan.reads; at != end; ++at) {
        if (!Unwritten(*at, false)) {
            return Outcome::Refused;
        }
        if (takes) {
            m_read[static_cast<std::size_t>(*at)] = m_serial;
        }
    }
    for (const std::int32_t* end = at + plan.end_reads; at != end; ++at) {
        if (!Unwritten(*at, true)) {
            return Outcome::Refused;
        }
        if (takes) {
            m_read[static_cast<std::size_t>(*at)] = m_serial;
        }
    }
    // The nodes the plan takes from the free list, which must hand out that many.
    const int capacity = partition.node_capacity;
    m_taken.clear();
    for (int k = 0, id = partition.free_node; k < plan.taken; ++k) {
        // A node both on the chain and on the free list, or twice on the free list (given
        // back twice): the copy took it for two.
        if (!mcmcLayerRegion::InPool(id, capacity) ||
            m_read[static_cast<std::size_t>(id)] == m_serial) {
            return Outcome::Refused;
        }
        m_read[static_cast<std::size_t>(id)] = m_serial;
        m_taken.push_back(id);
        id = partition.node_pool[static_cast<std::size_t>(id)].free_link;
    }
    auto pool_id = [&](std::int32_t id) {
        return id >= capacity ? m_taken[static_cast<std::size_t>(id - capacity)] : id;
    };
    // The end links the smoothing compared, before any of its writes.
    bool edits = plan.edits;
    for (const std::int32_t* end = at + 3 * plan.end_checks; at != end; at += 3) {
        const mcmcNode& n = *partition.Node(at[0]);
        edits = edits || (at[1] != 0 ? n.next : n.prev) != pool_id(at[2]);
    }
    // The pool's own calls, in the smoothing's order: the free list and the counts come out
    // as in place, and every taken node is the one the plan expected.
    for (const std::int32_t* end = at + plan.calls; at != end; ++at) {
        if (*at >= 0) {
            partition.DeleteNode(pool_id(*at));
        } else {
            partition.NewNode();
        }
    }
    // Without pool calls only links are written: compared bit for bit before they are.
    bool as_it_was = plan.calls == 0 && s.second_node == pool_id(plan.second_node) &&
                     s.second_last_node == pool_id(plan.second_last_node);
    for (const std::int32_t* end = at + kWriteWords * plan.writes; at != end; at += kWriteWords) {
        const std::int32_t id = pool_id(at[0]);
        const std::int32_t next = pool_id(at[1]);
        const std::int32_t prev = pool_id(at[2]);
        std::uint64_t row = 0;
        std::uint64_t col = 0;
        std::memcpy(&row, at + 3, sizeof(row));
        std::memcpy(&col, at + 5, sizeof(col));
        mcmcNode& n = *partition.Node(id);
        as_it_was = as_it_was && n.next == next && n.prev == prev &&
                    std::bit_cast<std::uint64_t>(n.row) == row &&
                    std::bit_cast<std::uint64_t>(n.col) == col;
        n.next = next;
        n.prev = prev;
        n.row = std::bit_cast<double>(row);
        n.col = std::bit_cast<double>(col);
        m_written[static_cast<std::size_t>(id)] = m_round;
    }
    const std::int32_t* const end_writes = at;
    for (const std::int32_t* end = at + 3 * plan.end_writes; at != end; at += 3) {
        mcmcNode& n = *partition.Node(at[0]);
        (at[1] != 0 ? n.next : n.prev) = pool_id(at[2]);
        m_end_written[static_cast<std::size_t>(at[0])] = m_round;
    }
    s.second_node = pool_id(plan.second_node);
    s.second_last_node = pool_id(plan.second_last_node);
    s.node_cursor = -1;
    if (report != nullptr) {
        report->as_it_was = as_it_was;
        report->end_links.clear();
        for (const std::int32_t* w = end_writes; w != at; w += 3) {
            report->end_links.push_back(mcmcEndLink{w[0], w[1] != 0, pool_id(w[2])});
        }
    }
    return edits ? Outcome::Changed : Outcome::Unchanged;
}

void mcmcSmoothingPlans::WriteEndLinks(const std::vector<mcmcEndLink>& links)
{
    ::WriteEndLinks(*m_partition, links);
    for (const mcmcEndLink& link : links) {
        if (static_cast<std::size_t>(link.node) < m_end_written.size()) {
            m_end_written[static_cast<std::size_t>(link.node)] = m_round;
        }
    }
}

bool SmoothReporting(mcmcContourSegment& s, mcmcSmoothingReport& report)
{
    report.as_it_was = true;
    report.end_links.clear();
    if (s.layer == nullptr || s.first_node == -1 || s.last_node == -1) {
        return false;
    }
    const std::int32_t second = s.second_node;
    const std::int32_t second_last = s.second_last_node;
    ReportingLayerChain pool(s.layer, s);
    const bool edits = ChainSmoothing<ReportingLayerChain>(pool, s).Smooth();
    report.as_it_was =
        pool.AsItWas() && s.second_node == second && s.second_last_node == second_last;
    pool.EndLinks(report.end_links);
    return edits;
}

void WriteEndLinks(mcmcLayerRegion& partition, const std::vector<mcmcEndLink>& links)
{
    for (const mcmcEndLink& link : links) {
        if (mcmcNode* n = partition.Node(link.node)) {
            (link.next ? n->next : n->prev) = link.value;
        }
    }
}

int mcmcContourSegment::Following(int node)
{
    LayerChain pool(layer);
    return ChainSmoothing<LayerChain>(pool, *this).Following(node);
}

void mcmcContourSegment::Subdivide(int a, int b, bool fine)
{
    if (layer == nullptr) {
        return;
    }
    LayerChain pool(layer);
    ChainSmoothing<LayerChain>(pool, *this).Subdivide(a, b, fine);
}

void mcmcContourSegment::RemoveNodesBetween(int a, int b)
{
    if (layer == nullptr) {
        return;
    }
    LayerChain pool(layer);
    ChainSmoothing<LayerChain>(pool, *this).RemoveNodesBetween(a, b);
}

int mcmcContourSegment::Simplify(int a, int b)
{
    if (layer == nullptr) {
        return a;
    }
    LayerChain pool(layer);
    return ChainSmoothing<LayerChain>(pool, *this).Simplify(a, b);
}

void mcmcContourSegment::SplitAtFarthest(int a, int b, std::vector<double>& distances)
{
    if (layer == nullptr) {
        return;
    }
    LayerChain pool(layer);
    ChainSmoothing<LayerChain>(pool, *this).SplitAtFarthest(a, b, &distances);
}

void mcmcContourSegment::DropCloseNodes()
{
    if (layer == nullptr) {
        return;
    }
    LayerChain pool(layer);
    ChainSmoothing<LayerChain>(pool, *this).DropCloseNodes();
}

bool mcmcContourSegment::Smooth()
{
    if (layer == nullptr || first_node == -1 || last_node == -1) {
        return false;
    }
    LayerChain pool(layer);
    return ChainSmoothing<LayerChain>(pool, *this).Smooth();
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
    LayerChain pool(layer);
    ChainSmoothing<LayerChain> chain(pool, *this);
    StepGuard guard;
    for (int p = first_node;;) {
        guard.Step();
        const int q = chain.Following(p);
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
