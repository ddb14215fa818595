#pragma once

#include "numeric/Matrix.h"
#include "partition/IntBox.h"

#include <algorithm>

// Boxes of label maps that the kernels clear and count in place of whole maps.
namespace tessel {

/// The box clipped to the map; empty rows or columns when it misses it.
inline IntBox ClipToMap(const IntBox& box, const Matrix<int>& map)
{
    return IntBox{std::max(box.col0, 0), std::min(box.col1, map.cols - 1), std::max(box.row0, 0),
                  std::min(box.row1, map.rows - 1)};
}

inline void ZeroBox(Matrix<int>& map, const IntBox& box)
{
    const IntBox b = ClipToMap(box, map);
    for (int r = b.row0; r <= b.row1 && b.col0 <= b.col1; ++r) {
        std::fill(map.row_ptrs[r] + b.col0, map.row_ptrs[r] + b.col1 + 1, 0);
    }
}

/// The cells of the box, clipped to the map, that hold a positive label.
inline int PositivesIn(const Matrix<int>& map, const IntBox& box)
{
    const IntBox b = ClipToMap(box, map);
    int found = 0;
    for (int r = b.row0; r <= b.row1 && b.col0 <= b.col1; ++r) {
        const int* row = map.row_ptrs[r];
        for (int c = b.col0; c <= b.col1; ++c) {
            found += row[c] > 0 ? 1 : 0;
        }
    }
    return found;
}

}  // namespace tessel
