#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"

#include <cmath>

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
    for (int s = FirstSegment(); s != -1; s = NextSegment()) {
        if (mcmcContourSegment* segment = Segment(s)) {
            segment->Smooth();
        }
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
