/*
 * Measures a region's outline and derives costs, boxes, angles and forces from it. Lengths come
 * from walking boundary segments and boxes from walking boundary nodes, with ids resolved through
 * the layer. The cost is stored in the region, so it must be computed for a region and its
 * siblings before their sum is read. Forces combine the angle and curvature at a node with the
 * energy of the pixel beneath it.
 */
#include "numeric/PlaneGeometry.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"
#include "partition/mcmcSegmentLengths.h"

#include <algorithm>
#include <cmath>

double mcmcRegion::BoundaryLength(mcmcSegmentLengths* lengths)
{
    double length = 0;
    int steps = 0;
    for (int s = FirstBoundarySegment(); s != -1; s = NextBoundarySegment()) {
        // Bounds the walk, so a segment chain that loops without reaching -1 ends in an exception
        // instead of hanging.
        if (++steps > mcmcLayerRegion::kSegmentCapacity + 1) {
            throw XPT_OutOfBound("segment id");
        }
        if (mcmcContourSegment* seg = layer->Segment(s)) {
            length += lengths != nullptr ? lengths->Of(s, *seg) : seg->Length();
        }
    }
    return length;
}

double mcmcRegion::TotalBoundaryLength(mcmcSegmentLengths* lengths)
{
    double length = BoundaryLength(lengths);
    // NextHole takes no position, so the walk's place is kept outside this loop; avoid restarting
    // this region's hole walk inside it.
    for (int h = FirstHole(); h != -1; h = NextHole()) {
        if (mcmcRegion* hole = layer != nullptr ? layer->Region(h) : nullptr) {
            length += hole->BoundaryLength(lengths);
        }
    }
    return length;
}

double mcmcRegion::ComputeBoundaryCost(mcmcSegmentLengths* lengths)
{
    // Holes count towards the length: a total of 100 gives 0.4 * 100 + 35 = 75.
    boundary_cost = 0.4 * TotalBoundaryLength(lengths) + 35;
    return boundary_cost;
}

double mcmcRegion::SumBoundaryCostWithSiblings() const
{
    double sum = boundary_cost;
    for (int i = 0; i < num_siblings; ++i) {
        const mcmcRegion* s =
            layer != nullptr ? layer->Region(siblings[static_cast<std::size_t>(i)]) : nullptr;
        if (s != nullptr) {
            sum += s->boundary_cost;
        }
    }
    return sum;
}

IntBox mcmcRegion::BoundingBox(const IntBox* start)
{
    // Low edges start high and high edges at 0, so the first node replaces them: column 10 gives 8
    // to 12 with the two-pixel margin.
    IntBox box = start != nullptr ? *start : IntBox{9999, 0, 9999, 0};
    for (int n = FirstBoundaryNode(); n != -1; n = NextBoundaryNode()) {
        const mcmcNode* node = layer->Node(n);
        if (node == nullptr) {
            throw XPT_OutOfBound("pnode != NULL");
        }
        const int c = static_cast<int>(node->col);
        const int r = static_cast<int>(node->row);
        box.col0 = std::min(box.col0, c - 2);
        box.col1 = std::max(box.col1, c + 2);
        box.row0 = std::min(box.row0, r - 2);
        box.row1 = std::max(box.row1, r + 2);
    }
    // The margin can leave the map: column 1 gives -1, raised to 0 here. The upper edges can be
    // limited only when a layer supplies the size.
    box.col0 = std::max(box.col0, 0);
    box.row0 = std::max(box.row0, 0);
    if (layer != nullptr) {
        box.col1 = std::min(box.col1, layer->Cols() - 1);
        box.row1 = std::min(box.row1, layer->Rows() - 1);
    }
    return box;
}

IntBox mcmcRegion::GroupBoundingBox(const IntBox* start)
{
    IntBox box = BoundingBox(start);
    for (int i = 0; i < num_siblings; ++i) {
        if (mcmcRegion* s = layer->Region(siblings[static_cast<std::size_t>(i)])) {
            // Passing the running box as the start makes each sibling widen it, giving the union.
            box = s->BoundingBox(&box);
        }
    }
    return box;
}

double mcmcRegion::NodeAngle(int prev_node, int node, int next_node, double* curvature,
                             double* min_distance)
{
    const mcmcNode* p = layer != nullptr ? layer->Node(prev_node) : nullptr;
    const mcmcNode* n = layer != nullptr ? layer->Node(node) : nullptr;
    const mcmcNode* q = layer != nullptr ? layer->Node(next_node) : nullptr;
    // When a node can't be resolved, angle and curvature become 0 but min_distance keeps the
    // caller's value.
    if (n == nullptr || p == nullptr || q == nullptr) {
        if (curvature != nullptr) {
            *curvature = 0;
        }
        return 0;
    }
    // Row is the first coordinate, so the angle is measured in row, column order.
    const Point2D a(p->row, p->col);
    const Point2D v(n->row, n->col);
    const Point2D b(q->row, q->col);
    const double angle = BisectorDirection(a, v, b, curvature);
    if (min_distance != nullptr) {
        *min_distance = std::min(PointDistance(v, a), PointDistance(v, b));
    }
    return angle;
}

double mcmcRegion::BoundaryNodeAngle(int i, double* curvature, double* min_distance)
{
    return NodeAngle(PrevNodeAt(i), NodeAt(i), NextNodeAt(i), curvature, min_distance);
}

bool mcmcRegion::NodePixel(const ColorRaster<unsigned char>& image, const mcmcNode& node, int& row,
                           int& col)
{
    // Floor keeps positions just outside negative: -0.5 becomes -1, where a plain cast would give
    // 0.
    row = static_cast<int>(std::floor(node.row));
    col = static_cast<int>(std::floor(node.col));
    return image.IsInside(row, col);
}

double mcmcRegion::NodePixelEnergy(const ColorRaster<unsigned char>& image, int node, int flag)
{
    const mcmcNode* n = layer != nullptr ? layer->Node(node) : nullptr;
    int r = 0;
    int c = 0;
    if (n == nullptr || !NodePixel(image, *n, r, c)) {
        return 100.0;
    }
    return PixelEnergy(r, c, flag);
}

Point2D mcmcRegion::NodeForce(const ColorRaster<unsigned char>& image, int prev_node, int node,
                              int next_node, Point2D* energy_part, Point2D* curvature_part,
                              int flag)
{
    // Both parts are cleared before the id check, so the early return leaves zeros, not old
    // values.
    if (energy_part != nullptr) {
        energy_part->SetXY(0, 0);
    }
    if (curvature_part != nullptr) {
        curvature_part->SetXY(0, 0);
    }
    if (prev_node < 0 || node < 0 || next_node < 0) {
        return Point2D(0, 0);
    }
    double kappa = 0;
    const double theta = NodeAngle(prev_node, node, next_node, &kappa, nullptr);
    const double e = NodePixelEnergy(image, node, flag);
    return ForceAlong(theta, kappa, e, energy_part, curvature_part);
}

Point2D mcmcRegion::BoundaryNodeForce(const ColorRaster<unsigned char>& image, int i,
                                      Point2D* energy_part, Point2D* curvature_part, int flag)
{
    // Here i is a boundary position, turned into three node ids; a negative id gives zero force.
    return NodeForce(image, PrevNodeAt(i), NodeAt(i), NextNodeAt(i), energy_part, curvature_part,
                     flag);
}
