#include "partition/mcmcSegmentLengths.h"

#include "partition/mcmcContourSegment.h"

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
