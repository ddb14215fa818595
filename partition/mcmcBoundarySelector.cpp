/*
 * Picks where a merged region's outer boundary walk should begin. Init flags the segments touching
 * either region, Remove and SetStart adjust that state, and Choose compares the candidate's walk
 * with the flag count before consuming the flags loop by loop. Choose therefore answers once per
 * Init, and it walks by moving the survivor's own start segment.
 */
#include "partition/mcmcBoundarySelector.h"

#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegion.h"

#include <vector>

void mcmcBoundarySelector::Init(mcmcRegion* survivor_region, mcmcRegion* other_region, bool collect)
{
    survivor = survivor_region;
    other = other_region;
    count = 0;
    start_candidate = -1;
    mcmcLayerRegion* layer = survivor != nullptr ? survivor->GetLayer() : nullptr;
    if (layer == nullptr) {
        flags.SetDimension(0, 1);
        return;
    }
    flags.SetDimension(layer->segment_capacity, 1);
    flags.Zero();
    if (!collect || other == nullptr) {
        return;
    }
    const int a = survivor->id;
    const int b = other->id;
    for (int s = layer->segment_head; s != -1; s = layer->Segment(s)->next) {
        const mcmcContourSegment& seg = *layer->Segment(s);
        // A segment between the two regions matches twice but counts once, so count equals the
        // number of set flags.
        if (seg.left == a || seg.left == b || seg.right == a || seg.right == b) {
            flags.data[s] = 1;
            ++count;
        }
    }
}

bool mcmcBoundarySelector::Flagged(int segment) const
{
    // Without a layer the matrix has no rows, so every index reads as unflagged.
    return segment >= 0 && segment < flags.rows * flags.cols && flags.data[segment] != 0;
}

void mcmcBoundarySelector::Remove(int segment)
{
    if (Flagged(segment)) {
        flags.data[segment] = 0;
        --count;
    }
}

int mcmcBoundarySelector::Choose()
{
    if (survivor == nullptr || survivor->GetLayer() == nullptr) {
        return -1;
    }
    // Absorbing a hole leaves the outer boundary as it was, so the present start still holds.
    if (other != nullptr && survivor->IsHole(other->id)) {
        return survivor->start_segment;
    }
    const int capacity = survivor->GetLayer()->segment_capacity;
    if (start_candidate == -1) {
        start_candidate = survivor->start_segment;
    }
    const int previous = survivor->start_segment;
    survivor->start_segment = start_candidate;
    int walked = 0;
    for (int s = survivor->FirstBoundarySegment(); s != -1 && walked < capacity;
         s = survivor->NextBoundarySegment()) {
        ++walked;
    }
    // Only the totals are compared: with 7 flagged, a walk of 7 accepts the candidate, a walk of 4
    // starts the search.
    if (walked == count) {
        survivor->start_segment = previous;
        return start_candidate;
    }

    // Several loops remain: the one enclosing the largest area is the outer boundary.
    int best = -1;
    double best_area = 0;
    std::vector<int> loop;
    int lowest = 0;
    while (count > 0) {
        // Flags are only ever cleared here, so the scan never has to move back.
        while (lowest < flags.rows && flags.data[lowest] == 0) {
            ++lowest;
        }
        if (lowest >= flags.rows) {
            break;
        }
        const int k = lowest;
        survivor->start_segment = k;
        loop.clear();
        bool closed = false;
        for (int s = survivor->FirstBoundarySegment(); s != -1;
             s = survivor->NextBoundarySegment()) {
            if (static_cast<int>(loop.size()) >= capacity) {
                break;
            }
            loop.push_back(s);
        }
        closed = static_cast<int>(loop.size()) < capacity;
        // Unflagged even when the walk failed, so every round lowers count and the search ends.
        Remove(k);
        if (!closed) {
            continue;
        }
        for (int s : loop) {
            Remove(s);
        }
        mcmcBoundaryPolygon polygon;
        polygon.FromRegion(*survivor);
        const double area = polygon.Area();
        // Strict comparison: of areas 12, 40 and 40 the second loop wins.
        if (area > best_area) {
            best_area = area;
            best = k;
        }
    }
    return best >= 0 ? best : start_candidate;
}
