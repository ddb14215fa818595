/*
 * Keeps the list of segment ids meeting at a vertex, and saves and restores it with the vertex's
 * position and links. The ids are resolved through the layer whenever a segment's ends or sides
 * are needed, so without a layer the queries find nothing. FirstSegment and NextSegment share one
 * stored cursor, which RemoveSegment also moves. The vector's size and segment_capacity change
 * together, while segment_count tells how many leading entries are in use.
 */
#include "partition/mcmcVertex.h"

#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"

#include <algorithm>

namespace {

constexpr int kFreshCapacity = 3;

}  // namespace

mcmcVertex::mcmcVertex()
{
    ClearList();
}

mcmcVertex& mcmcVertex::operator=(const mcmcVertex& other)
{
    if (this != &other) {
        contour_segment = other.contour_segment;
        segment_count = other.segment_count;
        segment_capacity = other.segment_capacity;
        row = other.row;
        col = other.col;
        segment_cursor = other.segment_cursor;
    }
    return *this;
}

bool mcmcVertex::Write(tessel::File& f) const
{
    // The capacity goes first so that Read can size the list before it meets the ids. With two
    // segments the record takes 36 + 8 = 44 bytes; unused slots, id and layer are not stored.
    if (!(f.WriteI32(segment_capacity) && f.WriteI32(segment_count) && f.WriteI32(next) &&
          f.WriteI32(prev) && f.WriteI32(segment_cursor) && f.WriteF64(row) && f.WriteF64(col))) {
        return false;
    }
    for (int i = 0; i < segment_count; ++i) {
        if (!f.WriteI32(contour_segment[i])) {
            return false;
        }
    }
    return true;
}

bool mcmcVertex::Read(tessel::File& f)
{
    std::int32_t capacity = 0;
    std::int32_t count = 0;
    if (!f.ReadI32(capacity) || capacity < 0 || capacity > kMaxSegmentCapacity) {
        return false;
    }
    // Reserve never shrinks, so the count is checked against the list's real size, which may
    // exceed the stored capacity.
    Reserve(capacity);
    if (!f.ReadI32(count) || count < 0 || count > segment_capacity) {
        return false;
    }
    if (!(f.ReadI32(next) && f.ReadI32(prev) && f.ReadI32(segment_cursor) && f.ReadF64(row) &&
          f.ReadF64(col))) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (!f.ReadI32(contour_segment[i])) {
            return false;
        }
    }
    // Set last, so a failed read leaves the former count, though links, position and some ids may
    // already be overwritten.
    segment_count = count;
    return true;
}

int mcmcVertex::Degree() const
{
    int degree = 0;
    for (int i = 0; i < segment_count; ++i) {
        const mcmcContourSegment* s =
            layer != nullptr ? layer->Segment(contour_segment[i]) : nullptr;
        // Ids the layer does not resolve add nothing; one open and one closed segment give 3.
        if (s != nullptr) {
            degree += s->IsClosed() ? 2 : 1;
        }
    }
    return degree;
}

int mcmcVertex::FirstSegment()
{
    if (segment_count <= 0) {
        return -1;
    }
    segment_cursor = 0;
    return contour_segment[0];
}

int mcmcVertex::NextSegment()
{
    // The cursor advances even past the end. From -1, as ClearList leaves it, the first step lands
    // on entry 0.
    ++segment_cursor;
    if (segment_cursor < 0 || segment_cursor >= segment_count) {
        return -1;
    }
    return contour_segment[segment_cursor];
}

bool mcmcVertex::AddSegment(int segment)
{
    if (segment < 0) {
        return false;
    }
    for (int i = 0; i < segment_count; ++i) {
        if (contour_segment[i] == segment) {
            return false;
        }
    }
    if (segment_count >= segment_capacity) {
        // A full list of 3 grows to 6, then 12; the lower bound lets a capacity of 0 grow too.
        Reserve(std::max(2 * segment_capacity, kFreshCapacity));
    }
    contour_segment[segment_count++] = segment;
    return true;
}

bool mcmcVertex::RemoveSegment(int segment)
{
    // The search uses the shared cursor, so it disturbs a walk in progress over this vertex.
    for (int s = FirstSegment(); s != -1; s = NextSegment()) {
        if (s != segment) {
            continue;
        }
        // Removing 7 from 4, 7, 9 copies 9 down and leaves a count of 2, with the cursor on 9,
        // which a following NextSegment would pass over.
        std::copy(contour_segment.begin() + segment_cursor + 1,
                  contour_segment.begin() + segment_count,
                  contour_segment.begin() + segment_cursor);
        --segment_count;
        if (segment_count == 0 && layer != nullptr) {
            // Comes last, as no member is touched after the layer deletes this vertex.
            layer->DeleteVertex(id);
        }
        return true;
    }
    return false;
}

void mcmcVertex::Reserve(int n)
{
    if (n <= segment_capacity) {
        return;
    }
    contour_segment.resize(static_cast<std::size_t>(n), -1);
    segment_capacity = n;
}

void mcmcVertex::ClearList()
{
    contour_segment.assign(kFreshCapacity, -1);
    segment_capacity = kFreshCapacity;
    segment_count = 0;
    segment_cursor = -1;
}

int mcmcVertex::VertexNode() const
{
    if (segment_count <= 0 || layer == nullptr) {
        return -1;
    }
    const mcmcContourSegment* s = layer->Segment(contour_segment[0]);
    if (s == nullptr) {
        return -1;
    }
    // The segment's first node lies at its start vertex and its last node at its end; a closed
    // segment takes the first.
    return s->start == id ? s->first_node : s->last_node;
}

Matrix<int> mcmcVertex::SegmentsOfRegion(int region, int mode) const
{
    std::vector<int> found;
    SegmentsOfRegion(region, mode, found);
    // The list holds at least the -1 entry, so the matrix always has a row.
    Matrix<int> result(static_cast<int>(found.size()), 1);
    for (std::size_t i = 0; i < found.size(); ++i) {
        result[static_cast<int>(i)][0] = found[i];
    }
    return result;
}

void mcmcVertex::SegmentsOfRegion(int region, int mode, std::vector<int>& found) const
{
    found.clear();
    for (int i = 0; i < segment_count && layer != nullptr && (mode == 0 || mode == 1); ++i) {
        const int sid = contour_segment[i];
        const mcmcContourSegment* s = layer->Segment(sid);
        if (s == nullptr || !s->Borders(region) || s->enclosing_region == region) {
            continue;
        }
        // Mode 0's pairing (the segment leaves with the region on its right), then mode 1
        // adds the other pairing, so a loop meets both and is listed twice.
        const bool leaves_right =
            (s->start == id && s->right == region) || (s->end == id && s->left == region);
        const bool leaves_left =
            (s->start == id && s->left == region) || (s->end == id && s->right == region);
        if (leaves_right) {
            found.push_back(sid);
        }
        if (mode == 1 && leaves_left) {
            found.push_back(sid);
        }
    }
    if (found.empty()) {
        found.push_back(-1);
    }
}
