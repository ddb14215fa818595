#pragma once

#include <cstdint>
#include <vector>

class mcmcContourSegment;
class mcmcLayerRegion;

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
    /// Keeps, on the shared pool's threads, what Of would keep of every segment of the layer's
    /// list as the segment lies now, touching nothing of the partition. A segment whose chain
    /// does not step plainly (links that do not run both ways, a chain cut short of its far
    /// end, a node outside the pool, a walk past the node capacity) is left for Of to measure
    /// in place. Call right after Begin.
    void MeasureAhead(const mcmcLayerRegion& layer);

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
    /// The entry Of would make for seg as it lies; false, and k untouched, where the chain
    /// does not step plainly.
    static bool Measure(const mcmcLayerRegion& layer, const mcmcContourSegment& seg, Kept& k);

    std::vector<Kept> kept;
    /// Entries of other counts are stale.
    std::uint32_t count = 0;
    /// The segment ids MeasureAhead hands to the pool.
    std::vector<int> listed;
};
