#include "partition/mcmcClosedContour.h"

#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <vector>

namespace {

// Records actually held: node_count can run ahead of the cache when ComputeArea recounts the
// boundary after an edit, and a lookup must never read past the cache.
int HeldCount(const mcmcClosedContour& c)
{
    return std::min<int>(c.node_count, static_cast<int>(c.node_cache.size()));
}

// The contour holding index i (this one or a hole) and the index inside it; null past the end.
const mcmcClosedContour* Locate(const mcmcClosedContour& c, int i, int& local)
{
    if (i < 0) {
        return nullptr;
    }
    if (i < c.node_count) {
        local = i;
        return i < HeldCount(c) ? &c : nullptr;
    }
    int base = c.node_count;
    for (const mcmcClosedContour* hole : c.ppcontour_nodes_holes) {
        if (hole == nullptr) {
            continue;
        }
        if (i - base < hole->node_count) {
            local = i - base;
            return local < HeldCount(*hole) ? hole : nullptr;
        }
        base += hole->node_count;
    }
    return nullptr;
}

}  // namespace

void mcmcClosedContour::BuildNodeCache()
{
    node_count = BoundaryNodeCount();
    node_cache.assign(static_cast<std::size_t>(std::max(node_count, 0)), mcmcBoundaryRecord{});
    ComputeOrientation();
    WalkIntoNodeCache();
}

void mcmcClosedContour::WalkIntoNodeCache()
{
    const bool forward = Orientation() == 1;
    // The count walk reversed every segment the walks need, so this walk takes the same path
    // as ComputeArea's would and ends in the same state: it gathers the positions for the area
    // on the way.
    mcmcLayerRegion* layer = GetLayer();
    // Every region's cache is rebuilt four times in a diffusion move: the positions go into
    // buffers kept from call to call.
    thread_local std::vector<double> rows;
    thread_local std::vector<double> cols;
    rows.clear();
    cols.clear();
    rows.reserve(node_cache.size());
    cols.reserve(node_cache.size());
    bool area_fault = false;
    int written = 0;
    for (int n = FirstBoundaryNode(); n != -1; n = NextBoundaryNode()) {
        if (written < node_count) {
            const int i = forward ? written : (written == 0 ? 0 : node_count - written);
            mcmcBoundaryRecord& r = node_cache[static_cast<std::size_t>(i)];
            r.node = n;
            r.vertex = VertexAtNode(n);
            r.segment = NodeWalkSegment();
            ++written;
        }
        if (!area_fault) {
            const mcmcNode* node = layer != nullptr ? layer->Node(n) : nullptr;
            area_fault = node == nullptr ||
                         rows.size() >= static_cast<std::size_t>(mcmcLayerRegion::kNodeCapacity);
            if (!area_fault) {
                rows.push_back(node->row);
                cols.push_back(node->col);
            }
        }
    }
    PointHoleContours();
    if (area_fault) {
        ComputeArea();  // walks again and throws where it finds the fault
        return;
    }
    node_count = static_cast<int>(rows.size());
    area = PolygonArea(rows.data(), cols.data(), node_count);
}

void mcmcClosedContour::PointHoleContours()
{
    mcmcLayerRegion* layer = GetLayer();
    ppcontour_nodes_holes.clear();
    if (HoleCount() > 0) {
        const int saved = HoleCursor();
        for (int h = FirstHole(); h != -1; h = NextHole()) {
            ppcontour_nodes_holes.push_back(layer != nullptr ? layer->Region(h) : nullptr);
        }
        SetHoleCursor(saved);
    }
}

int mcmcClosedContour::NodeWalkSegment()
{
    return CurrentBoundarySegment();
}

int mcmcClosedContour::IndexOfNode(int node) const
{
    const int total = CachedRecordCount();
    for (int i = 0; i < total; ++i) {
        if (NodeAt(i) == node) {
            return i;
        }
    }
    return -1;
}

int mcmcClosedContour::NextNodeAt(int i) const
{
    int local = 0;
    const mcmcClosedContour* c = Locate(*this, i, local);
    if (c == nullptr) {
        return -1;
    }
    if (c != this) {
        return c->PrevNodeAt(local);
    }
    return NodeAt((i + 1) % node_count);
}

int mcmcClosedContour::PrevNodeAt(int i) const
{
    int local = 0;
    const mcmcClosedContour* c = Locate(*this, i, local);
    if (c == nullptr) {
        return -1;
    }
    if (c != this) {
        return c->NextNodeAt(local);
    }
    return NodeAt((i - 1 + node_count) % node_count);
}

int mcmcClosedContour::NodeAt(int i) const
{
    int local = 0;
    const mcmcClosedContour* c = Locate(*this, i, local);
    return c != nullptr ? c->node_cache[static_cast<std::size_t>(local)].node : -1;
}

int mcmcClosedContour::VertexAt(int i) const
{
    int local = 0;
    const mcmcClosedContour* c = Locate(*this, i, local);
    return c != nullptr ? c->node_cache[static_cast<std::size_t>(local)].vertex : -1;
}

int mcmcClosedContour::SegmentAt(int i) const
{
    int local = 0;
    const mcmcClosedContour* c = Locate(*this, i, local);
    return c != nullptr ? c->node_cache[static_cast<std::size_t>(local)].segment : -1;
}

Point2D mcmcClosedContour::PointsAt(int i, Point2D* p2, Point2D* p3) const
{
    int local = 0;
    const mcmcClosedContour* c = Locate(*this, i, local);
    if (c == nullptr) {
        return Point2D();
    }
    const mcmcBoundaryRecord& r = c->node_cache[static_cast<std::size_t>(local)];
    if (p2 != nullptr) {
        *p2 = r.points[1];
    }
    if (p3 != nullptr) {
        *p3 = r.points[2];
    }
    return r.points[0];
}

void mcmcClosedContour::SetPointsAt(int i, const Point2D& p1, const Point2D& p2, const Point2D& p3)
{
    if (mcmcBoundaryRecord* r = RecordAt(i)) {
        r->points[0] = p1;
        r->points[1] = p2;
        r->points[2] = p3;
    }
}

mcmcBoundaryRecord* mcmcClosedContour::RecordAt(int i)
{
    int local = 0;
    const mcmcClosedContour* c = Locate(*this, i, local);
    if (c == nullptr) {
        return nullptr;
    }
    // The hole contours are regions of the same partition, reached through their pointers.
    return const_cast<mcmcBoundaryRecord*>(&c->node_cache[static_cast<std::size_t>(local)]);
}

int mcmcClosedContour::ResetCursor()
{
    cache_cursor = 0;
    return 0;
}

int mcmcClosedContour::NextRecord()
{
    ++cache_cursor;
    return cache_cursor < CachedRecordCount() ? cache_cursor : -1;
}

void mcmcClosedContour::ClearCache()
{
    node_count = 0;
    node_cache.clear();
    ppcontour_nodes_holes.clear();
}

double mcmcClosedContour::ComputeArea()
{
    // Every region's area is recomputed after each regeneration: the positions go into
    // buffers kept from call to call rather than vectors grown afresh.
    thread_local std::vector<double> rows;
    thread_local std::vector<double> cols;
    rows.clear();
    cols.clear();
    mcmcLayerRegion* layer = GetLayer();
    for (int n = FirstBoundaryNode(); n != -1; n = NextBoundaryNode()) {
        const mcmcNode* node = layer != nullptr ? layer->Node(n) : nullptr;
        if (node == nullptr) {
            throw XPT_OutOfBound("pnode != NULL");
        }
        rows.push_back(node->row);
        cols.push_back(node->col);
        if (rows.size() > static_cast<std::size_t>(mcmcLayerRegion::kNodeCapacity)) {
            throw XPT_OutOfBound("Out of nodes");
        }
    }
    node_count = static_cast<int>(rows.size());
    area = PolygonArea(rows.data(), cols.data(), node_count);
    return area;
}

int mcmcClosedContour::CachedRecordCount() const
{
    int total = node_count;
    for (const mcmcClosedContour* hole : ppcontour_nodes_holes) {
        if (hole != nullptr) {
            total += hole->node_count;
        }
    }
    return total;
}

void mcmcClosedContour::ReleaseCache()
{
    node_count = 0;
    std::vector<mcmcBoundaryRecord>().swap(node_cache);
    std::vector<mcmcClosedContour*>().swap(ppcontour_nodes_holes);
}
