#pragma once

#include <cstdint>
#include <vector>

class mcmcContourSegment;

/// Segment lengths kept through one count of the boundary costs, in which each shared segment
/// is measured once from either side and a hole's boundary again for its container. Nothing
/// moves during a count, but a boundary walk may turn a segment over, which sums its steps the
/// other way round: a kept length serves only the chain ends it was measured between, and
/// leaves the cursor where that measuring walk left it.
class mcmcSegmentLengths {
public:
    /// Forgets every kept length; segments of ids below `capacity` can be kept.
    void Begin(int capacity);
    /// seg.Length() of segment `id`, measured once per chain ends.
    double Of(int id, mcmcContourSegment& seg);

private:
    struct Kept {
        std::uint32_t count = 0;
        std::int32_t first_node = -1;
        std::int32_t second_node = -1;
        std::int32_t second_last_node = -1;
        std::int32_t last_node = -1;
        std::int32_t cursor = -1;
        double length = 0;
    };
    std::vector<Kept> kept;
    /// Entries of other counts are stale.
    std::uint32_t count = 0;
};
