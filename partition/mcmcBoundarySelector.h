#pragma once

#include "numeric/Matrix.h"

#include <cstdint>

class mcmcRegion;

/// Chooses the start segment of a merged region: keeps the segments that bordered either of the
/// two regions, tries the merge's candidate first and, when its walk leaves some of them out,
/// walks every remaining loop and takes the one enclosing the largest area. Lives for one merge.
class mcmcBoundarySelector {
public:
    mcmcBoundarySelector() = default;
    ~mcmcBoundarySelector() = default;
    mcmcBoundarySelector(const mcmcBoundarySelector&) = delete;
    mcmcBoundarySelector& operator=(const mcmcBoundarySelector&) = delete;

    /// Keeps the two regions and clears every flag; with collect, flags each active segment
    /// that has either region on a side.
    void Init(mcmcRegion* survivor_region, mcmcRegion* other_region, bool collect);
    /// Unflags a segment; only a flag that was set lowers the count.
    void Remove(int segment);
    void SetStart(int segment) { start_candidate = segment; }
    /// The segment the survivor's outer boundary should start from. Leaves the survivor's
    /// start segment on the last loop it tried; the caller sets it to the result. Without a
    /// loop of positive area the candidate (or the survivor's own start) is returned.
    int Choose();

    std::int32_t count = 0;
    /// One entry per segment of the pool; 1 for a flagged segment.
    Matrix<short> flags;
    mcmcRegion* survivor = nullptr;
    mcmcRegion* other = nullptr;
    std::int32_t start_candidate = -1;

private:
    bool Flagged(int segment) const;
};
