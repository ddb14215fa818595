#include "numeric/WorkPool.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"

#include <cmath>
#include <vector>

namespace {

/// Fewer segments than this are smoothed one after the other.
constexpr int kParallelSmoothings = 16;
/// Segments a thread plans at a time: a smoothing is a few microseconds of work.
constexpr int kSmoothingsPerClaim = 8;

}  // namespace

int RoundNearest(double x)
{
    constexpr double kLimit = 1 << 30;
    if (std::isnan(x)) {
        return 0;
    }
    const double r = std::ceil(x - 0.5);
    return static_cast<int>(std::fmax(-kLimit, std::fmin(kLimit, r)));
}

bool mcmcLayerRegion::IsImageCorner(double at_row, double at_col) const
{
    return (at_row <= 0 || at_row >= rows) && (at_col <= 0 || at_col >= cols);
}

void mcmcLayerRegion::SmoothAllSegments()
{
    thread_local std::vector<mcmcContourSegment*> segments;
    segments.clear();
    for (int s = FirstSegment(); s != -1; s = NextSegment()) {
        if (mcmcContourSegment* segment = Segment(s)) {
            segments.push_back(segment);
        }
    }
    const int n = static_cast<int>(segments.size());
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    if (pool.Threads() == 1 || n < kParallelSmoothings) {
        for (mcmcContourSegment* segment : segments) {
            segment->Smooth();
        }
        return;
    }
    // Planned side by side on copies of the nodes, applied in the old order, so the pool
    // hands out the old ids.
    thread_local std::vector<mcmcContourSegment::SmoothPlan> plans;
    if (plans.size() < segments.size()) {
        plans.resize(segments.size());
    }
    // The workers reach the caller's buffers through pointers: the names would be their own.
    mcmcContourSegment* const* planned = segments.data();
    mcmcContourSegment::SmoothPlan* plan = plans.data();
    pool.For(
        n, [planned, plan](int i) { planned[i]->PlanSmooth(plan[i]); }, kSmoothingsPerClaim);
    for (int i = 0; i < n; ++i) {
        segments[static_cast<std::size_t>(i)]->ApplySmoothPlan(plans[static_cast<std::size_t>(i)]);
    }
}

void mcmcLayerRegion::DrawSegments(Matrix<int>& map)
{
    for (int s = FirstSegment(); s != -1; s = NextSegment()) {
        if (mcmcContourSegment* segment = Segment(s)) {
            segment->Rasterize(map, s + 1);
        }
    }
    if (map.rows <= 0 || map.cols <= 0) {
        return;
    }
    for (int c = 0; c < map.cols; ++c) {
        map.Data(map.rows - 1, c) = 1;
    }
    for (int r = 0; r < map.rows; ++r) {
        map.Data(r, map.cols - 1) = 1;
    }
}

void mcmcLayerRegion::FillLabelMap(Matrix<int>& map)
{
    // One scan converter for all regions (each region's own fill makes one): its buffers and
    // crossing heap are then made once per map instead of once per region.
    mcmcBlock block;
    for (int r = FirstRegion(); r != -1; r = NextRegion()) {
        if (mcmcRegion* region = Region(r)) {
            block.Fill(*region, map, r);
        }
    }
}
