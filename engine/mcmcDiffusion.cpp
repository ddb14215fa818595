#include "engine/mcmcDiffusion.h"

#include "engine/LayerAccess.h"
#include "engine/mcmcEngineHost.h"
#include "engine/mcmcMove.h"
#include "partition/mcmcLayerRegion.h"

#include <cmath>
#include <vector>

namespace {

/// Length of the force a border node gets along its turn direction, before the step limit.
constexpr double kBorderForce = 100.0;

void Add(Point2D& to, const Point2D& p)
{
    to.SetXY(to.x + p.x, to.y + p.y);
}

}  // namespace

double mcmcDiffusion::ClampedPosition(double x, double step, int n)
{
    if (x <= 1 || x >= n - 1) {
        step = 0;
    }
    double moved = x + step;
    if (moved < 1) {
        moved = 0;
    }
    if (moved > n - 1) {
        moved = n;
    }
    return moved;
}

double mcmcDiffusion::StepLimit(double t)
{
    if (t > 1000) {
        return 0.3;
    }
    if (t > 100) {
        return 0.2;
    }
    if (t > 10) {
        return 0.1;
    }
    return 0.05;
}

void mcmcDiffusion::Bind(mcmcLayerSeg* layer_, ColorRaster<unsigned char>* image_,
                         mcmcClusterSpace*)
{
    layer = layer_;
    image = image_;
}

mcmcLayerRegion* mcmcDiffusion::Partition() const
{
    return tessel::LayerPartition(layer);
}

void mcmcDiffusion::IndexRegion(mcmcLayerRegion& partition, int id)
{
    mcmcRegion* r = partition.Region(id);
    if (r == nullptr || !r->Valid()) {
        return;
    }
    for (int c = r->ResetCursor(); c >= 0; c = r->NextRecord()) {
        const mcmcBoundaryRecord* record = r->RecordAt(c);
        if (record == nullptr) {
            break;
        }
        mcmcDiffusionRecord entry;
        entry.value = c;
        entry.id_region = id;
        entry.id_node = record->node;
        const int b = record->node >= 0 ? record->node % kBuckets : 0;
        buckets[b].Append(entry);
    }
}

void mcmcDiffusion::BuildNodeIndex(LinkList<int>* regions)
{
    mcmcLayerRegion* partition = Partition();
    if (partition == nullptr) {
        return;
    }
    if (regions != nullptr) {
        m_ids.SetDimension(regions->count, 1);
        int i = 0;
        for (const LinkNode<int>* n = regions->head; n != nullptr && i < m_ids.rows; n = n->next) {
            m_ids.data[i++] = n->value;
        }
        partition->RebuildContourCaches(&m_ids);
    } else {
        partition->RebuildContourCaches(nullptr);
    }
    for (auto& bucket : buckets) {
        bucket.Clear();
    }
    if (regions != nullptr) {
        for (const LinkNode<int>* n = regions->head; n != nullptr; n = n->next) {
            IndexRegion(*partition, n->value);
        }
        return;
    }
    for (int id = partition->FirstRegion(); id >= 0; id = partition->NextRegion()) {
        IndexRegion(*partition, id);
    }
}

int mcmcDiffusion::Lookup(int region, int node)
{
    if (node < 0) {
        return -1;
    }
    for (const LinkNode<mcmcDiffusionRecord>* n = buckets[node % kBuckets].head; n != nullptr;
         n = n->next) {
        if (n->value.id_region == region && n->value.id_node == node) {
            return n->value.value;
        }
    }
    return -1;
}

void mcmcDiffusion::DiffuseRegion(int id)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    if (r == nullptr || !r->Valid() || image == nullptr) {
        return;
    }
    const double limit = StepLimit(tessel::LayerTemperature(layer));
    const int rows = partition->rows;
    const int cols = partition->cols;
    for (int i = r->ResetCursor(); i >= 0; i = r->NextRecord()) {
        if (r->RecordAt(i) == nullptr) {
            break;
        }
        const int node = r->NodeAt(i);
        const int vertex = r->VertexAt(i);
        Point2D f(0, 0);
        Point2D g(0, 0);
        Point2D h(0, 0);
        if (vertex < 0) {
            f = r->BoundaryNodeForce(*image, i, &g, &h, 0);
            const mcmcContourSegment* segment = partition->Segment(r->SegmentAt(i));
            const int other = segment != nullptr ? segment->OtherRegion(id) : -1;
            mcmcRegion* o = partition->Region(other);
            if (o != nullptr) {
                Point2D g2;
                Point2D h2;
                Add(f, o->NodeForce(*image, r->NextNodeAt(i), node, r->PrevNodeAt(i), &g2, &h2, 0));
                Add(g, g2);
                Add(h, h2);
            } else {
                const double a = r->BoundaryNodeAngle(i, nullptr, nullptr);
                f.SetXY(-kBorderForce * std::cos(-a), -kBorderForce * std::sin(-a));
            }
        } else if (mcmcVertex* v = partition->Vertex(vertex)) {
            m_seen.clear();
            auto visit = [&](int side) {
                for (const int k : m_seen) {
                    if (k == side) {
                        return;
                    }
                }
                m_seen.push_back(side);
                mcmcRegion* s = partition->Region(side);
                const int k = s != nullptr ? Lookup(side, node) : -1;
                if (k >= 0) {
                    Point2D g2;
                    Point2D h2;
                    Add(f, s->BoundaryNodeForce(*image, k, &g2, &h2, 0));
                    Add(g, g2);
                    Add(h, h2);
                }
            };
            for (int s = v->FirstSegment(); s >= 0; s = v->NextSegment()) {
                const mcmcContourSegment* segment = partition->Segment(s);
                if (segment != nullptr) {
                    visit(segment->left);
                    visit(segment->right);
                }
            }
        }
        const double length = std::sqrt(f.x * f.x + f.y * f.y);
        if (length > limit) {
            f.SetXY(limit * f.x / length, limit * f.y / length);
        }
        const mcmcNode* n = partition->Node(node);
        if (n == nullptr) {
            continue;
        }
        const Point2D p(ClampedPosition(n->row, f.x, rows), ClampedPosition(n->col, f.y, cols));
        r->SetPointsAt(i, p, g, h);
    }
}

void mcmcDiffusion::CommitRegionNodes(int id)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    if (r == nullptr || !r->Valid()) {
        return;
    }
    for (int i = r->ResetCursor(); i >= 0; i = r->NextRecord()) {
        if (r->RecordAt(i) == nullptr) {
            break;
        }
        mcmcNode* n = partition->Node(r->NodeAt(i));
        if (n == nullptr) {
            continue;
        }
        const Point2D p = r->PointsAt(i, nullptr, nullptr);
        n->row = p.x;
        n->col = p.y;
        if (mcmcVertex* v = partition->Vertex(r->VertexAt(i))) {
            v->row = n->row;
            v->col = n->col;
        }
    }
}

void mcmcDiffusion::Run(LinkList<int>& regions)
{
    tessel::mcmcEngineHost& host = tessel::RunningEngineHost();
    host.UpdateAllViewsNow();
    mcmcLayerRegion* partition = Partition();
    if (partition == nullptr) {
        return;
    }
    for (int pass = 0; pass < kPasses; ++pass) {
        if (pass < kPassesOverAll) {
            if (pass == 0) {
                partition->SmoothAllSegments();
                BuildNodeIndex(nullptr);
            }
            for (int id = partition->FirstRegion(); id >= 0; id = partition->NextRegion()) {
                DiffuseRegion(id);
                CommitRegionNodes(id);
            }
        } else {
            if (pass == 5 || pass == 12 || pass == 19) {
                partition->SmoothAllSegments();
                BuildNodeIndex(nullptr);
            }
            for (const LinkNode<int>* n = regions.head; n != nullptr; n = n->next) {
                DiffuseRegion(n->value);
                CommitRegionNodes(n->value);
            }
        }
        host.UpdateAllViewsNow();
    }
}
