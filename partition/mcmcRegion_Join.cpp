/*
 * Walks a region's boundary and offers each pair of neighbouring segments to the layer's
 * JoinSegments. A successful join ends that walk and starts a new one from FirstBoundarySegment,
 * so no id from before the join is reused. The work ends with a walk that joins nothing.
 */
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"

void mcmcRegion::JoinBoundarySegments()
{
    if (layer == nullptr) {
        return;
    }
    const int capacity = layer->segment_capacity;
    // Each join removes a segment, so the walk restarts at most once per segment.
    for (int round = 0; round <= capacity; ++round) {
        const int first = FirstBoundarySegment();
        if (first < 0) {
            return;
        }
        int previous = first;
        bool joined = false;
        int steps = 0;
        for (int s = NextBoundarySegment(); s != -1; s = NextBoundarySegment()) {
            // Bounds a walk that never returns -1.
            if (++steps > capacity + 1) {
                throw XPT_OutOfBound("segment id");
            }
            if (layer->JoinSegments(previous, s, id)) {
                joined = true;
                break;
            }
            previous = s;
        }
        if (joined) {
            continue;
        }
        // The boundary is cyclic, so the last segment also meets the first; a lone segment has no
        // such pair.
        if (previous != first) {
            layer->JoinSegments(previous, first, id);
        }
        return;
    }
}
