#pragma once

#include "cues/EdgeLinker.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"
#include "partition/mcmcRegionImage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Partitions of photographs for the builder's thread tests: the regions as the edge cue finds
// them, each 4-connected piece a label of its own.
namespace tessel::testing {

/// Labels 1.. of the 4-connected pieces of the photograph's edge partition at this sigma.
inline Matrix<int> EdgePieces(const ColorRaster<unsigned char>& image, double sigma)
{
    const int rows = image.rows;
    const int cols = image.cols;
    std::vector<std::int32_t> values(static_cast<std::size_t>(rows) * cols * 4);
    std::vector<std::int32_t*> rows_of(static_cast<std::size_t>(rows) * 4);
    IntPlane planes[4];
    for (int k = 0; k < 4; ++k) {
        for (int r = 0; r < rows; ++r) {
            rows_of[static_cast<std::size_t>(k) * rows + r] =
                values.data() + (static_cast<std::size_t>(k) * rows + r) * cols;
        }
        planes[k] = IntPlane{rows, cols, rows_of.data() + static_cast<std::size_t>(k) * rows};
    }
    const Raster<unsigned char>* channels[3] = {&image.R, &image.G, &image.B};
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                planes[k].data[r][c] = channels[k]->Data(r, c);
            }
        }
    }
    int count = 0;
    ComputeEdgePartition(planes[0], planes[1], planes[2], sigma, planes[3], &count, 1, image);
    Raster<int> map(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            map.Data(r, c) = planes[3].data[r][c] + 1;
        }
    }
    mcmcRegionImage pieces;
    pieces.BuildFromComponents(map);
    for (int k = 0; k < pieces.count; ++k) {
        for (int i = 0; i < pieces.PixelCount(k); ++i) {
            map.Data(pieces.PixelY(k, i), pieces.PixelX(k, i)) = k + 1;
        }
    }
    return map;
}

}  // namespace tessel::testing
