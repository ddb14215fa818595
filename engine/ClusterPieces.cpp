#include "engine/ClusterPieces.h"

#include <algorithm>

namespace tessel {

namespace {

int Largest(const Matrix<int>& m, const IntBox& b)
{
    int largest = 0;
    for (int r = b.row0; r <= b.row1; ++r) {
        const int* row = m.row_ptrs[r];
        for (int c = b.col0; c <= b.col1; ++c) {
            largest = std::max(largest, row[c]);
        }
    }
    return largest;
}

bool Empty(const IntBox& b)
{
    return b.row0 > b.row1 || b.col0 > b.col1;
}

/// The zeros outside the box are one piece unless the box spans the image one way with room
/// on both sides of the other way.
bool OneOutsidePiece(const IntBox& b, int rows, int cols)
{
    const bool full_width = b.col0 == 0 && b.col1 == cols - 1;
    const bool full_height = b.row0 == 0 && b.row1 == rows - 1;
    return !(full_width && b.row0 > 0 && b.row1 < rows - 1) &&
           !(full_height && b.col0 > 0 && b.col1 < cols - 1);
}

/// A pixel of the box's zero margin on a side away from the image edge; false when the box is
/// the whole image.
bool MarginPixel(const IntBox& b, int rows, int cols, int& r, int& c)
{
    if (b.row0 > 0 || b.col0 > 0) {
        r = b.row0;
        c = b.col0;
        return true;
    }
    if (b.row1 < rows - 1 || b.col1 < cols - 1) {
        r = b.row1;
        c = b.col1;
        return true;
    }
    return false;
}

}  // namespace

int RelabelClusterPieces(const Matrix<int>& sides, const IntBox& box_in, Raster<int>& pieces,
                         Raster<int>& scratch, IntBox& written)
{
    const int rows = sides.rows;
    const int cols = sides.cols;
    IntBox box{std::max(box_in.col0, 0), std::min(box_in.col1, cols - 1), std::max(box_in.row0, 0),
               std::min(box_in.row1, rows - 1)};
    auto whole = [&] {
        pieces = sides;
        written = IntBox{0, cols - 1, 0, rows - 1};
        const int largest = pieces.RelabelRegions(false, nullptr);
        return largest == Raster<int>::kRelabelOverflow || rows <= 0 || cols <= 0
                   ? largest
                   : Largest(pieces, written);
    };
    if (rows <= 0 || cols <= 0 || Empty(box) || !OneOutsidePiece(box, rows, cols)) {
        return whole();
    }
    if (pieces.rows != rows || pieces.cols != cols) {
        pieces.SetDimension(rows, cols);
        pieces.Zero();
    } else if (!Empty(written)) {
        for (int r = written.row0; r <= written.row1; ++r) {
            std::fill(pieces.row_ptrs[r] + written.col0, pieces.row_ptrs[r] + written.col1 + 1, 0);
        }
    }
    const int h = box.row1 - box.row0 + 1;
    const int w = box.col1 - box.col0 + 1;
    scratch.SetDimension(h, w);
    for (int r = 0; r < h; ++r) {
        std::copy(sides.row_ptrs[box.row0 + r] + box.col0,
                  sides.row_ptrs[box.row0 + r] + box.col0 + w, scratch.row_ptrs[r]);
    }
    const int result = scratch.RelabelRegions(false, nullptr);
    // The zeros around the region must keep 0 in the box as they do in the image, where the
    // outside makes them larger still; a zero piece inside that outweighs their part of the box
    // (a large hole) would take 0 here only.
    int mr = 0;
    int mc = 0;
    if (result != Raster<int>::kRelabelOverflow && MarginPixel(box, rows, cols, mr, mc) &&
        scratch.Data(mr - box.row0, mc - box.col0) != 0) {
        return whole();
    }
    for (int r = 0; r < h; ++r) {
        std::copy(scratch.row_ptrs[r], scratch.row_ptrs[r] + w,
                  pieces.row_ptrs[box.row0 + r] + box.col0);
    }
    written = box;
    return result == Raster<int>::kRelabelOverflow ? result : Largest(pieces, box);
}

}  // namespace tessel
