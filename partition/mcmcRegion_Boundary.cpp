#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {

const mcmcNode& NodeOf(mcmcLayerRegion* layer, int id)
{
    const mcmcNode* node = layer != nullptr ? layer->Node(id) : nullptr;
    if (node == nullptr) {
        throw XPT_OutOfBound("pnode != NULL");
    }
    return *node;
}

// A walk longer than its pool can be only circles on a broken partition.
void CheckSteps(int steps, int capacity)
{
    if (steps > capacity + 1) {
        throw XPT_OutOfBound("segment id");
    }
}

}  // namespace

int mcmcRegion::ChooseNextSegment(int incoming, const Matrix<int>& candidates)
{
    return ChooseNextSegment(incoming, candidates.data, candidates.rows * candidates.cols);
}

int mcmcRegion::ChooseNextSegment(int incoming, const int* candidates, int n)
{
    if (n <= 0) {
        return -1;
    }
    mcmcContourSegment* in = layer != nullptr ? layer->Segment(incoming) : nullptr;
    if (n == 1 || in == nullptr) {
        return candidates[0];
    }
    if (in->left == id) {
        in->Reverse();
    }
    const mcmcNode& c = NodeOf(layer, in->last_node);
    const mcmcNode& b = NodeOf(layer, in->second_last_node);
    const double back = DirectionAngle(c.row, c.col, b.row, b.col);
    int chosen = -1;
    double best = 1e10;
    for (int k = 0; k < n; ++k) {
        const int sid = candidates[k];
        mcmcContourSegment* s = layer->Segment(sid);
        if (s == nullptr) {
            continue;
        }
        if (s->IsClosed() && sid != incoming) {
            continue;
        }
        if (s->left == s->right) {
            continue;
        }
        if (s->left == id) {
            s->Reverse();
        }
        const mcmcNode& u = NodeOf(layer, s->second_node);
        const double turn = NormalizeAngle(back - DirectionAngle(c.row, c.col, u.row, u.col));
        if (turn < best) {
            best = turn;
            chosen = sid;
        }
    }
    return chosen;
}

int mcmcRegion::FirstBoundaryVertex()
{
    node_walk_segment = -1;
    walk_steps = 0;
    const mcmcContourSegment* s = layer != nullptr ? layer->Segment(start_segment) : nullptr;
    if (start_segment == -1 || s == nullptr) {
        return -1;
    }
    walk_vertex = s->right == id ? s->start : s->end;
    walk_segment = -1;
    return walk_vertex;
}

int mcmcRegion::CurrentBoundarySegment()
{
    if (walk_vertex == -1) {
        return -1;
    }
    if (walk_segment == -1) {
        return start_segment;
    }
    const mcmcVertex* v = layer != nullptr ? layer->Vertex(walk_vertex) : nullptr;
    if (v == nullptr) {
        return -1;
    }
    v->SegmentsOfRegion(id, 0, walk_candidates);
    return ChooseNextSegment(walk_segment, walk_candidates.data(),
                             static_cast<int>(walk_candidates.size()));
}

int mcmcRegion::AdvanceBoundaryVertex(int& ahead)
{
    // A walk passes each segment at most once per side, so one this long circles on segments
    // that lead back into each other and never to the start: two segments joining the same
    // two vertices along the same line turn the walk round at either end. Walks that count
    // their nodes against the node pool stop at that count first, as each step gives a node.
    if (++walk_steps > 2 * mcmcLayerRegion::kNodeCapacity) {
        throw XPT_OutOfBound("segment id");
    }
    node_walk_segment = -1;
    ahead = -1;
    const int leaving = CurrentBoundarySegment();
    const mcmcContourSegment* s = layer != nullptr ? layer->Segment(leaving) : nullptr;
    if (s == nullptr) {
        return -1;
    }
    walk_segment = leaving;
    walk_vertex = s->OtherEnd(walk_vertex);
    ahead = CurrentBoundarySegment();
    if (ahead == start_segment || ahead < 0) {
        return -1;
    }
    return walk_vertex;
}

int mcmcRegion::NextBoundaryVertex()
{
    int ahead = -1;
    return AdvanceBoundaryVertex(ahead);
}

int mcmcRegion::FirstBoundarySegment()
{
    FirstBoundaryVertex();
    return CurrentBoundarySegment();
}

int mcmcRegion::NextBoundarySegment()
{
    int ahead = -1;
    if (AdvanceBoundaryVertex(ahead) == -1) {
        return -1;
    }
    // Choosing again at the same vertex would weigh the same candidates, already turned, and
    // pick the same one, unless the incoming segment has the region on both sides: each
    // choice turns that one over again.
    const mcmcContourSegment* in = layer->Segment(walk_segment);
    if (in != nullptr && in->left == id && in->right == id) {
        return CurrentBoundarySegment();
    }
    return ahead;
}

int mcmcRegion::BoundarySegmentCount()
{
    if (FirstBoundaryVertex() < 0) {
        return 0;
    }
    int count = 1;
    while (NextBoundaryVertex() != -1) {
        CheckSteps(++count, mcmcLayerRegion::kSegmentCapacity);
    }
    return count;
}

int mcmcRegion::FirstBoundaryNode()
{
    const int s = FirstBoundarySegment();
    mcmcContourSegment* seg = layer != nullptr ? layer->Segment(s) : nullptr;
    if (seg == nullptr) {
        return -1;
    }
    int node = -1;
    if (seg->start == walk_vertex) {
        node = seg->FirstNode();
        walk_forward = 1;
    } else {
        node = seg->LastNode();
        walk_forward = 0;
    }
    node_walk_segment = s;
    walk_node = node;
    walk_first_node = node;
    return node;
}

namespace {

// The step NextNode or PrevNode takes from an inner node of a chain of several nodes, done in
// place since most steps of a walk are such steps; -2 where the segment must step itself.
int StepFromInnerNode(mcmcContourSegment& seg, const mcmcLayerRegion& layer, bool forward)
{
    const int at = seg.node_cursor;
    if (at < 0 || at == seg.first_node || at == seg.second_node || at == seg.second_last_node ||
        at == seg.last_node) {
        return -2;
    }
    if (seg.first_node == seg.last_node && seg.second_node == seg.second_last_node &&
        seg.second_node == seg.first_node) {
        return -2;
    }
    const mcmcNode* node = layer.Node(at);
    if (node == nullptr) {
        return -2;
    }
    const int ahead = forward ? node->next : node->prev;
    const int behind = forward ? node->prev : node->next;
    const int came_from_end = forward ? seg.second_node : seg.second_last_node;
    seg.node_cursor = ahead == came_from_end ? behind : ahead;
    return seg.node_cursor;
}

}  // namespace

int mcmcRegion::NextBoundaryNode()
{
    mcmcContourSegment* seg = layer != nullptr ? layer->Segment(node_walk_segment) : nullptr;
    if (seg == nullptr) {
        return -1;
    }
    const bool forward = walk_forward == 1;
    int n = StepFromInnerNode(*seg, *layer, forward);
    if (n == -2) {
        n = forward ? seg->NextNode() : seg->PrevNode();
    }
    if (n == -1) {
        const int s = NextBoundarySegment();
        seg = layer->Segment(s);
        if (seg == nullptr) {
            return -1;
        }
        if (seg->first_node == walk_node) {
            walk_forward = 1;
            seg->FirstNode();
            n = seg->NextNode();
        } else if (seg->last_node == walk_node) {
            walk_forward = 0;
            seg->LastNode();
            n = seg->PrevNode();
        } else {
            throw XPT_OutOfBound("id_node == id_node_temp");
        }
        node_walk_segment = s;
        if (n == -1) {
            return -1;
        }
    }
    if (n == walk_first_node) {
        return -1;
    }
    walk_node = n;
    return n;
}

int mcmcRegion::BoundaryNodeCount()
{
    int count = 0;
    for (int n = FirstBoundaryNode(); n != -1; n = NextBoundaryNode()) {
        CheckSteps(++count, mcmcLayerRegion::kNodeCapacity);
    }
    return count;
}

int mcmcRegion::VertexAtNode(int node)
{
    const int s = node_walk_segment >= 0 ? node_walk_segment : CurrentBoundarySegment();
    const mcmcContourSegment* seg = layer != nullptr ? layer->Segment(s) : nullptr;
    if (seg == nullptr) {
        return -1;
    }
    if (node == seg->first_node) {
        return seg->start;
    }
    if (node == seg->last_node) {
        return seg->end;
    }
    return -1;
}

void mcmcRegion::ComputeOrientation()
{
    const int a = FirstBoundaryVertex();
    if (layer == nullptr || layer->Vertex(a) == nullptr) {
        return;
    }
    int b = NextBoundaryVertex();
    if (b == -1) {
        b = a;
    }
    const int s = FirstBoundarySegment();
    const mcmcContourSegment* seg = layer->Segment(s);
    if (seg == nullptr) {
        throw XPT_OutOfBound("segment id");
    }
    const bool a_to_b = seg->start == a && seg->end == b;
    const bool b_to_a = seg->start == b && seg->end == a;
    if (!a_to_b && !b_to_a) {
        throw XPT_OutOfBound("segment id");
    }
    if (a == b || a_to_b) {
        orientation = seg->right == id ? 1 : 0;
    } else {
        orientation = seg->right != id ? 1 : 0;
    }
}

void mcmcRegion::BuildNodeCache()
{
    // The count walk takes down what the contour's second walk would write. That walk steps
    // as this one did unless a segment it runs along was turned over after this walk stepped
    // along it (a turn at a later vertex, or the orientation's); turns only ever put the
    // region on a segment's right, so a segment this walk found as it is now was not turned,
    // except one with the region on both sides, which every turn at its end reverses.
    // Without a start segment in the pool a walk starts from the walk state the last walk
    // left, so the second walk need not repeat the first.
    if (start_segment == -1 || layer == nullptr || layer->Segment(start_segment) == nullptr) {
        mcmcClosedContour::BuildNodeCache();
        return;
    }
    struct Visit {
        std::int32_t segment;
        std::int32_t left;
    };
    struct Walked {
        std::int32_t node;
        std::int32_t vertex;
        std::int32_t segment;
    };
    thread_local std::vector<Walked> walked;
    thread_local std::vector<Visit> visits;
    thread_local std::vector<double> rows;
    thread_local std::vector<double> cols;
    walked.clear();
    visits.clear();
    rows.clear();
    cols.clear();
    bool repeats = true;
    int count = 0;
    for (int n = FirstBoundaryNode(); n != -1; n = NextBoundaryNode()) {
        // BoundaryNodeCount's guard against a walk circling on a broken partition.
        if (++count > mcmcLayerRegion::kNodeCapacity + 1) {
            throw XPT_OutOfBound("segment id");
        }
        if (!repeats) {
            continue;
        }
        const mcmcContourSegment* s =
            layer != nullptr ? layer->Segment(node_walk_segment) : nullptr;
        const mcmcNode* node = layer != nullptr ? layer->Node(n) : nullptr;
        // A segment with the region on both sides, and a position the area could not take,
        // go the contour's way.
        if (s == nullptr || s->left == s->right || node == nullptr ||
            rows.size() >= static_cast<std::size_t>(mcmcLayerRegion::kNodeCapacity)) {
            repeats = false;
            continue;
        }
        if (visits.empty() || visits.back().segment != node_walk_segment) {
            visits.push_back(Visit{node_walk_segment, s->left});
        }
        // VertexAtNode on the segment the walk stands on, which is in hand.
        const int vertex = n == s->first_node ? s->start : (n == s->last_node ? s->end : -1);
        walked.push_back(Walked{n, vertex, node_walk_segment});
        rows.push_back(node->row);
        cols.push_back(node->col);
    }
    // The walk state the second walk would leave; the orientation's walk overwrites it.
    const std::int32_t end_forward = walk_forward;
    const std::int32_t end_node = walk_node;
    const std::int32_t end_first_node = walk_first_node;
    const std::int32_t end_segment = walk_segment;
    const std::int32_t end_vertex = walk_vertex;
    const std::int32_t end_node_walk_segment = node_walk_segment;
    node_count = count;
    node_cache.assign(static_cast<std::size_t>(count), mcmcBoundaryRecord{});
    ComputeOrientation();
    for (const Visit& v : visits) {
        repeats = repeats && layer->Segment(v.segment)->left == v.left;
    }
    if (!repeats) {
        WalkIntoNodeCache();
        return;
    }
    const bool forward = Orientation() == 1;
    for (int w = 0; w < count; ++w) {
        const int i = forward ? w : (w == 0 ? 0 : count - w);
        const Walked& step = walked[static_cast<std::size_t>(w)];
        mcmcBoundaryRecord& r = node_cache[static_cast<std::size_t>(i)];
        r.node = step.node;
        r.vertex = step.vertex;
        r.segment = step.segment;
    }
    walk_forward = end_forward;
    walk_node = end_node;
    walk_first_node = end_first_node;
    walk_segment = end_segment;
    walk_vertex = end_vertex;
    node_walk_segment = end_node_walk_segment;
    PointHoleContours();
    area = PolygonArea(rows.data(), cols.data(), node_count);
}

namespace {

// The count walk and the orientation's walk of BuildNodeCache, stepped on locals instead of
// the region, its segments and their node cursors. Each step is the walk's own; where the walk
// would turn a segment over, or take a path the one-walk build does not, the plan gives up.
class PlannedWalk {
public:
    PlannedWalk(const mcmcLayerRegion& layer, int id, int start_segment,
                mcmcRegion::NodeCachePlan& plan)
        : m_layer(layer)
        , m_id(id)
        , m_start_segment(start_segment)
        , m_plan(plan)
    {}

    bool Run(std::vector<double>& rows, std::vector<double>& cols);
    /// The node walk of ComputeArea alone, with the state it leaves.
    bool RunArea(std::vector<double>& rows, std::vector<double>& cols);
    /// RunArea's walk without the area, which a polygon's walk does not take.
    bool RunAreaWalk(std::vector<double>& rows, std::vector<double>& cols);

private:
    const mcmcContourSegment* Read(int sid)
    {
        const mcmcContourSegment* s = m_layer.Segment(sid);
        if (s != nullptr) {
            m_plan.sides.push_back(mcmcRegion::NodeCachePlan::Side{sid, s->left, s->start});
        }
        return s;
    }
    int Fail()
    {
        m_failed = true;
        return -1;
    }

    int Choose(int incoming, const std::vector<int>& candidates);
    int FirstVertex();
    int Current();
    int Advance(int& ahead);
    int FirstNode();
    /// Keeps in the plan the walk state and node cursor of a walk closed back at its first
    /// node; true.
    bool Closed();
    /// Walks the nodes into rows and cols, reading each segment the walk enters, and keeps in
    /// the plan where the walk ends; `step(n, s, segment, count)` refuses a node the caller cannot
    /// plan. False where a node is refused or the walk fails or does not close.
    template <class Step>
    bool WalkNodes(std::vector<double>& rows, std::vector<double>& cols, int& count, Step&& step);

    const mcmcLayerRegion& m_layer;
    const int m_id;
    const int m_start_segment;
    mcmcRegion::NodeCachePlan& m_plan;
    bool m_failed = false;
    std::int32_t m_walk_forward = 1;
    std::int32_t m_walk_node = -1;
    std::int32_t m_walk_first_node = -1;
    std::int32_t m_walk_segment = -1;
    std::int32_t m_walk_vertex = -1;
    std::int32_t m_node_walk_segment = -1;
    /// The node cursor of the segment the node walk is on.
    std::int32_t m_cursor = -1;
    /// Calls of Advance, the walk's vertex steps.
    std::int32_t m_advances = 0;
    /// The last choice made at a vertex, the candidates it left being the plan's.
    std::int32_t m_chose_at_vertex = -1;
    std::int32_t m_chose_after_segment = -1;
    std::int32_t m_chosen = -1;
};

// ChooseNextSegment where it turns nothing over.
int PlannedWalk::Choose(int incoming, const std::vector<int>& candidates)
{
    const int n = static_cast<int>(candidates.size());
    if (n <= 0) {
        return -1;
    }
    const mcmcContourSegment* in = m_layer.Segment(incoming);
    if (n == 1 || in == nullptr) {
        return candidates[0];
    }
    in = Read(incoming);
    const mcmcNode* c = m_layer.Node(in->last_node);
    const mcmcNode* b = m_layer.Node(in->second_last_node);
    if (in->left == m_id || c == nullptr || b == nullptr) {
        return Fail();
    }
    const double back = DirectionAngle(c->row, c->col, b->row, b->col);
    int chosen = -1;
    double best = 1e10;
    for (int k = 0; k < n; ++k) {
        const int sid = candidates[static_cast<std::size_t>(k)];
        const mcmcContourSegment* s = Read(sid);
        if (s == nullptr) {
            continue;
        }
        if (s->IsClosed() && sid != incoming) {
            continue;
        }
        if (s->left == s->right) {
            continue;
        }
        const mcmcNode* u = m_layer.Node(s->second_node);
        if (s->left == m_id || u == nullptr) {
            return Fail();
        }
        const double turn = NormalizeAngle(back - DirectionAngle(c->row, c->col, u->row, u->col));
        if (turn < best) {
            best = turn;
            chosen = sid;
        }
    }
    return chosen;
}

int PlannedWalk::FirstVertex()
{
    m_node_walk_segment = -1;
    const mcmcContourSegment* s = Read(m_start_segment);
    m_walk_vertex = s->right == m_id ? s->start : s->end;
    m_walk_segment = -1;
    return m_walk_vertex;
}

int PlannedWalk::Current()
{
    if (m_walk_vertex == -1) {
        return -1;
    }
    if (m_walk_segment == -1) {
        return m_start_segment;
    }
    // A vertex step chooses again where the step before looked ahead, from the same vertex
    // and segment; nothing has turned since, so that choice and the candidates it left stand.
    if (m_walk_vertex == m_chose_at_vertex && m_walk_segment == m_chose_after_segment) {
        return m_chosen;
    }
    const mcmcVertex* v = m_layer.Vertex(m_walk_vertex);
    if (v == nullptr) {
        return -1;
    }
    v->SegmentsOfRegion(m_id, 0, m_plan.candidates);
    m_plan.chose = true;
    m_chosen = Choose(m_walk_segment, m_plan.candidates);
    m_chose_at_vertex = m_walk_vertex;
    m_chose_after_segment = m_walk_segment;
    return m_chosen;
}

int PlannedWalk::Advance(int& ahead)
{
    ++m_advances;
    m_node_walk_segment = -1;
    ahead = -1;
    const int leaving = Current();
    const mcmcContourSegment* s = m_failed ? nullptr : Read(leaving);
    if (s == nullptr) {
        return -1;
    }
    m_walk_segment = leaving;
    m_walk_vertex = s->OtherEnd(m_walk_vertex);
    ahead = Current();
    if (ahead == m_start_segment || ahead < 0) {
        return -1;
    }
    return m_walk_vertex;
}

int PlannedWalk::FirstNode()
{
    if (FirstVertex() == -1) {
        return Fail();
    }
    const mcmcContourSegment& seg = *m_layer.Segment(m_start_segment);
    if (seg.start == m_walk_vertex) {
        m_cursor = seg.first_node;
        m_walk_forward = 1;
    } else {
        m_cursor = seg.last_node;
        m_walk_forward = 0;
    }
    m_node_walk_segment = m_start_segment;
    m_walk_node = m_cursor;
    m_walk_first_node = m_cursor;
    return m_cursor == -1 ? Fail() : m_cursor;
}

template <class Step>
bool PlannedWalk::WalkNodes(std::vector<double>& rows, std::vector<double>& cols, int& count,
                            Step&& step)
{
    int n = FirstNode();
    if (n == -1) {
        return false;
    }
    // The walk's hot state in locals, which the writes to the rows and records cannot alias.
    const mcmcNode* const pool = m_layer.node_pool.get();
    const int capacity = m_layer.node_capacity;
    const int first = m_walk_first_node;
    int walk_node = m_walk_node;
    int cursor = m_cursor;
    // One segment at a time: what holds for the whole segment is looked at once, then its
    // nodes are stepped as NextBoundaryNode steps them, in a loop that reads each node once.
    for (;;) {
        const int segment = m_node_walk_segment;
        const mcmcContourSegment* s = m_layer.Segment(segment);
        if (s == nullptr || s->left == s->right || s->IsClosed() || s->first_node == s->last_node) {
            return false;
        }
        Read(segment);
        const bool backward = m_walk_forward != 1;
        const int start = backward ? s->last_node : s->first_node;
        const int start_second = backward ? s->second_last_node : s->second_node;
        const int end_second = backward ? s->second_node : s->second_last_node;
        const int end = backward ? s->first_node : s->last_node;
        for (;;) {
            const mcmcNode* node = mcmcLayerRegion::InPool(n, capacity) ? &pool[n] : nullptr;
            ++count;
            if (node == nullptr || !step(n, *s, segment, count)) {
                return false;
            }
            rows.push_back(node->row);
            cols.push_back(node->col);
            walk_node = n;
            // The segment's NextNode or PrevNode, from the node in hand.
            if (n == start) {
                cursor = start_second;
            } else if (n == end_second) {
                cursor = end;
            } else if (n == end) {
                cursor = -1;
            } else {
                const int ahead = backward ? node->prev : node->next;
                const int behind = backward ? node->next : node->prev;
                cursor = ahead == start_second ? behind : ahead;
            }
            if (cursor == -1) {
                break;
            }
            n = cursor;
            if (n == first) {
                m_walk_node = walk_node;
                m_cursor = cursor;
                return Closed();
            }
        }
        // Off the segment's end: on to the next segment at the vertex, stepping past the node
        // the two share.
        m_plan.cursors.push_back(mcmcRegion::NodeCachePlan::Cursor{segment, cursor});
        int ahead = -1;
        if (Advance(ahead) == -1 || m_failed) {
            return false;
        }
        const mcmcContourSegment* in = m_layer.Segment(m_walk_segment);
        if (in != nullptr && in->left == m_id && in->right == m_id) {
            return false;
        }
        const mcmcContourSegment* next = Read(ahead);
        if (next == nullptr || next->IsClosed() || next->first_node == next->last_node) {
            return false;
        }
        if (next->first_node == walk_node) {
            m_walk_forward = 1;
            n = next->second_node;
        } else if (next->last_node == walk_node) {
            m_walk_forward = 0;
            n = next->second_last_node;
        } else {
            return false;
        }
        cursor = n;
        m_node_walk_segment = ahead;
        if (n == -1) {
            return false;
        }
        if (n == first) {
            m_walk_node = walk_node;
            m_cursor = cursor;
            return Closed();
        }
    }
}

bool PlannedWalk::Closed()
{
    m_plan.cursors.push_back(mcmcRegion::NodeCachePlan::Cursor{m_node_walk_segment, m_cursor});
    m_plan.walk_forward = m_walk_forward;
    m_plan.walk_node = m_walk_node;
    m_plan.walk_first_node = m_walk_first_node;
    m_plan.walk_segment = m_walk_segment;
    m_plan.walk_vertex = m_walk_vertex;
    m_plan.node_walk_segment = m_node_walk_segment;
    return true;
}

bool PlannedWalk::Run(std::vector<double>& rows, std::vector<double>& cols)
{
    // The records go down in walk order; the orientation, known only after the walk, decides
    // whether all but the first are turned round.
    std::vector<mcmcBoundaryRecord>& records = m_plan.records;
    records.clear();
    int count = 0;
    // Copied in whole, which is cheaper than clearing each record afresh.
    mcmcBoundaryRecord fresh;
    const auto keep = [&](int n, const mcmcContourSegment& s, int segment, int walked_count) {
        // The rows hold walked_count - 1 positions: BuildNodeCache's bound on them.
        if (walked_count > mcmcLayerRegion::kNodeCapacity) {
            return false;
        }
        fresh.node = n;
        fresh.vertex = n == s.first_node ? s.start : (n == s.last_node ? s.end : -1);
        fresh.segment = segment;
        records.push_back(fresh);
        return true;
    };
    if (!WalkNodes(rows, cols, count, keep)) {
        return false;
    }

    // ComputeOrientation.
    const int a = FirstVertex();
    if (m_layer.Vertex(a) == nullptr) {
        return false;
    }
    int ahead = -1;
    int b = Advance(ahead);
    if (m_failed) {
        return false;
    }
    if (b == -1) {
        b = a;
    }
    FirstVertex();
    const mcmcContourSegment& seg = *m_layer.Segment(m_start_segment);
    const bool a_to_b = seg.start == a && seg.end == b;
    const bool b_to_a = seg.start == b && seg.end == a;
    if (!a_to_b && !b_to_a) {
        return false;
    }
    if (a == b || a_to_b) {
        m_plan.orientation = seg.right == m_id ? 1 : 0;
    } else {
        m_plan.orientation = seg.right != m_id ? 1 : 0;
    }

    m_plan.count = count;
    if (m_plan.orientation != 1) {
        // Only the walk's fields differ between records: the points are all fresh.
        for (int i = 1, j = count - 1; i < j; ++i, --j) {
            mcmcBoundaryRecord& a = records[static_cast<std::size_t>(i)];
            mcmcBoundaryRecord& b = records[static_cast<std::size_t>(j)];
            std::swap(a.node, b.node);
            std::swap(a.vertex, b.vertex);
            std::swap(a.segment, b.segment);
        }
    }
    m_plan.area = PolygonArea(rows.data(), cols.data(), count);
    return true;
}

bool PlannedWalk::RunAreaWalk(std::vector<double>& rows, std::vector<double>& cols)
{
    int count = 0;
    // Where ComputeArea would throw, or the walk goes as Run does not plan, the area is
    // computed the usual way.
    const auto bounded = [this](int, const mcmcContourSegment&, int, int walked_count) {
        return walked_count <= mcmcLayerRegion::kNodeCapacity &&
               m_advances <= 2 * mcmcLayerRegion::kNodeCapacity;
    };
    if (!WalkNodes(rows, cols, count, bounded)) {
        return false;
    }
    m_plan.walk_steps = m_advances;
    m_plan.count = count;
    return true;
}

bool PlannedWalk::RunArea(std::vector<double>& rows, std::vector<double>& cols)
{
    if (!RunAreaWalk(rows, cols)) {
        return false;
    }
    m_plan.area = PolygonArea(rows.data(), cols.data(), m_plan.count);
    return true;
}

/// The plan emptied and filled by `run` of the walk of region `id` from `start_segment`;
/// unusable where there is no boundary to walk.
void PlanWalk(const mcmcLayerRegion* layer, int id, int start_segment,
              mcmcRegion::NodeCachePlan& plan,
              bool (PlannedWalk::*run)(std::vector<double>&, std::vector<double>&))
{
    plan.usable = false;
    plan.chose = false;
    plan.sides.clear();
    plan.cursors.clear();
    if (start_segment == -1 || layer == nullptr || layer->Segment(start_segment) == nullptr) {
        return;
    }
    thread_local std::vector<double> rows;
    thread_local std::vector<double> cols;
    rows.clear();
    cols.clear();
    PlannedWalk walk(*layer, id, start_segment, plan);
    plan.usable = (walk.*run)(rows, cols);
}

/// Whether a usable plan still holds, and then the node cursors its walk leaves set. Turning
/// a segment over swaps its sides and its ends, so a segment with two sides and two ends runs
/// as it did when both still read the same; twice turned, it is as it was.
bool TakePlannedCursors(mcmcLayerRegion* layer, const mcmcRegion::NodeCachePlan& plan)
{
    bool current = plan.usable;
    for (std::size_t k = 0; current && k < plan.sides.size(); ++k) {
        const mcmcRegion::NodeCachePlan::Side& side = plan.sides[k];
        const mcmcContourSegment* s = layer->Segment(side.segment);
        current = s->left == side.left && s->start == side.start;
    }
    if (!current) {
        return false;
    }
    for (const mcmcRegion::NodeCachePlan::Cursor& c : plan.cursors) {
        layer->Segment(c.segment)->node_cursor = c.cursor;
    }
    return true;
}

}  // namespace

void mcmcRegion::TakePlannedWalkEnd(const NodeCachePlan& plan)
{
    walk_forward = plan.walk_forward;
    walk_node = plan.walk_node;
    walk_first_node = plan.walk_first_node;
    walk_segment = plan.walk_segment;
    walk_vertex = plan.walk_vertex;
    node_walk_segment = plan.node_walk_segment;
}

void mcmcRegion::TakePlannedWalk(NodeCachePlan& plan)
{
    TakePlannedWalkEnd(plan);
    if (plan.chose) {
        walk_candidates.swap(plan.candidates);
    }
}

void mcmcRegion::PlanNodeCache(NodeCachePlan& plan) const
{
    PlanWalk(layer, id, start_segment, plan, &PlannedWalk::Run);
}

bool mcmcRegion::ApplyNodeCachePlan(NodeCachePlan& plan)
{
    if (!TakePlannedCursors(layer, plan)) {
        BuildNodeCache();
        return false;
    }
    node_count = plan.count;
    node_cache.swap(plan.records);
    orientation = plan.orientation;
    TakePlannedWalk(plan);
    PointHoleContours();
    area = plan.area;
    return true;
}

void mcmcRegion::PlanArea(NodeCachePlan& plan) const
{
    PlanWalk(layer, id, start_segment, plan, &PlannedWalk::RunArea);
}

double mcmcRegion::ApplyAreaPlan(NodeCachePlan& plan)
{
    if (!TakePlannedCursors(layer, plan)) {
        return ComputeArea();
    }
    TakePlannedWalk(plan);
    walk_steps = plan.walk_steps;
    node_count = plan.count;
    area = plan.area;
    return area;
}

void mcmcRegion::PlanBoundaryWalk(NodeCachePlan& plan, std::vector<double>& rows,
                                  std::vector<double>& cols) const
{
    plan.usable = false;
    plan.chose = false;
    plan.sides.clear();
    plan.cursors.clear();
    rows.clear();
    cols.clear();
    if (start_segment == -1 || layer == nullptr || layer->Segment(start_segment) == nullptr) {
        return;
    }
    // The polygon's walk is ComputeArea's: the same steps, bounded where either would throw.
    PlannedWalk walk(*layer, id, start_segment, plan);
    plan.usable = walk.RunAreaWalk(rows, cols);
}

bool mcmcRegion::PlannedWalkHolds(const NodeCachePlan& plan) const
{
    if (!plan.usable || layer == nullptr) {
        return false;
    }
    for (const NodeCachePlan::Side& side : plan.sides) {
        const mcmcContourSegment* s = layer->Segment(side.segment);
        if (s == nullptr || s->left != side.left || s->start != side.start) {
            return false;
        }
    }
    return true;
}

void mcmcRegion::TakePlannedBoundaryWalk(const NodeCachePlan& plan)
{
    for (const NodeCachePlan::Cursor& c : plan.cursors) {
        layer->Segment(c.segment)->node_cursor = c.cursor;
    }
    TakePlannedWalkEnd(plan);
    walk_steps = plan.walk_steps;
    if (plan.chose) {
        walk_candidates.assign(plan.candidates.begin(), plan.candidates.end());
    }
}
