#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"

#include <cstdint>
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
