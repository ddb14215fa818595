#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"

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
