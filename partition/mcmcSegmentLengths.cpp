#include "partition/mcmcSegmentLengths.h"

#include "numeric/PlaneGeometry.h"
#include "numeric/WorkPool.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>

void mcmcSegmentLengths::Begin(int capacity)
{
    if (kept.size() < static_cast<std::size_t>(std::max(capacity, 0))) {
        kept.resize(static_cast<std::size_t>(capacity));
    }
    if (++count == 0) {
        // After a wrap every old stamp could match again.
        std::fill(kept.begin(), kept.end(), Kept{});
        count = 1;
    }
}

double mcmcSegmentLengths::Of(int id, mcmcContourSegment& seg)
{
    if (id < 0 || static_cast<std::size_t>(id) >= kept.size()) {
        return seg.Length();
    }
    Kept& k = kept[static_cast<std::size_t>(id)];
    // Within a count a segment is as it was or turned over; the two have different chain
    // ends unless both ends and both second nodes coincide, and then they walk the same nodes.
    if (k.count == count && k.first_node == seg.first_node && k.second_node == seg.second_node &&
        k.second_last_node == seg.second_last_node && k.last_node == seg.last_node) {
        seg.node_cursor = k.cursor;
        return k.length;
    }
    k.length = seg.Length();
    k.count = count;
    k.first_node = seg.first_node;
    k.second_node = seg.second_node;
    k.second_last_node = seg.second_last_node;
    k.last_node = seg.last_node;
    k.cursor = seg.node_cursor;
    return k.length;
}

bool mcmcSegmentLengths::Measure(const mcmcLayerRegion& layer, const mcmcContourSegment& seg,
                                 Kept& k)
{
    // Length's steps and sums, term for term, with the cursor it leaves kept aside. Every
    // inner node must link back to the node before it (and on to the one after, which the
    // steps take), and the steps must reach the far end through the second last node: then
    // turning the segment over and back visits the same nodes and leaves every link as it
    // was, so the length serves the segment until its chain ends change, as one measured in
    // place.
    if (seg.layer != &layer || seg.first_node == -1) {
        return false;
    }
    const mcmcNode* const pool = layer.node_pool.get();
    const unsigned capacity = static_cast<unsigned>(layer.node_capacity);
    const int first = seg.first_node;
    const int second = seg.second_node;
    const int second_last = seg.second_last_node;
    const int last = seg.last_node;
    if (static_cast<unsigned>(first) >= capacity) {
        return false;
    }
    const mcmcNode* node = pool + first;
    const bool one_node = first == last && second == second_last && second == first;
    const bool loop = first == last;
    double length = 0;
    int at = first;
    int behind = -1;
    int steps = 0;
    for (;;) {
        if (++steps > mcmcLayerRegion::kNodeCapacity + 1) {
            return false;
        }
        int ahead = -1;
        if (one_node) {
            break;
        }
        if (at == first) {
            ahead = second;
        } else if (at == second_last) {
            // Turned over, the segment steps from this node by its link back.
            if (node->prev != behind) {
                return false;
            }
            if (loop) {
                break;
            }
            ahead = last;
        } else if (at == last) {
            // Reached other than from the second last node, the chain turned over walks
            // nodes these steps never passed, and turned back steps through links left
            // swapped.
            if (behind != second_last) {
                return false;
            }
            at = -1;
            break;
        } else {
            if (node->next == second || node->prev != behind) {
                return false;
            }
            ahead = node->next;
        }
        if (ahead == -1) {
            // A chain cut short, for the same reason.
            return false;
        }
        if (static_cast<unsigned>(ahead) >= capacity) {
            return false;
        }
        const mcmcNode* following = pool + ahead;
        length += Distance(node->row, node->col, following->row, following->col);
        node = following;
        behind = at;
        at = ahead;
    }
    const mcmcNode* vertex = pool + first;
    if (seg.IsClosed() && node != vertex) {
        length += Distance(node->row, node->col, vertex->row, vertex->col);
    }
    k.first_node = first;
    k.second_node = second;
    k.second_last_node = second_last;
    k.last_node = last;
    k.cursor = at;
    k.length = length;
    return true;
}

void mcmcSegmentLengths::MeasureAhead(const mcmcLayerRegion& layer)
{
    // Each listed segment is stamped as it is listed, so a list that circles is listed once;
    // the stamp is taken back where the segment cannot be measured ahead.
    listed.clear();
    for (int s = layer.segment_head; s != -1;) {
        const mcmcContourSegment* seg = layer.Segment(s);
        if (seg == nullptr || static_cast<std::size_t>(s) >= kept.size() ||
            kept[static_cast<std::size_t>(s)].count == count) {
            break;
        }
        kept[static_cast<std::size_t>(s)].count = count;
        listed.push_back(s);
        s = seg->next;
    }
    // Each entry is its segment's own, and is made only where Of would make the same.
    tessel::WorkPool::Shared().For(
        static_cast<int>(listed.size()),
        [&](int i) {
            const int s = listed[static_cast<std::size_t>(i)];
            Kept& k = kept[static_cast<std::size_t>(s)];
            if (!Measure(layer, *layer.Segment(s), k)) {
                k.count = 0;
            }
        },
        16);
}
