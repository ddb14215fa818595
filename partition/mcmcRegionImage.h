#pragma once

#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"

#include <cstdint>
#include <vector>

/// One list of pixel positions per label (after Build: list k holds label k + 1) or per
/// connected component (after BuildFromComponents), so walkers of a region's pixels or boundary
/// points need not rescan the map. List k is an n_k x 2 matrix: row i holds the column (x) and
/// the row (y) of pixel i. Owned by the partition builder and the split and merge kernels.
class mcmcRegionImage {
public:
    mcmcRegionImage() = default;
    ~mcmcRegionImage() = default;

    /// Frees the lists; n empty lists when n > 0, none otherwise.
    void Allocate(int n);
    /// One list per label 1..n in raster order; n <= 0 takes the map's maximum. Labels outside
    /// 1..n are ignored.
    void Build(const Matrix<int>& map, int n);
    /// One list per 4-connected component of equal positive labels, numbered in raster order of
    /// the components' first pixels.
    void BuildFromComponents(const Raster<int>& map);

    // The accessors below throw XPT_OutOfBound ("mx<count") for a list index outside 0..count-1.

    int PixelCount(int mx) const;
    /// Column and row of pixel i of list mx, writable. The index is cyclic: -1 is the last pixel
    /// and n the first of a list of n; indexes from -n upward are valid. An empty list or an
    /// index below -n throws XPT_OutOfBound.
    int& PixelX(int mx, int i);
    int& PixelY(int mx, int i);
    /// n rows of two columns; unchanged when already that size, otherwise the contents go.
    void Resize(int mx, int n);

    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::int32_t count = 0;
    std::vector<Matrix<int>> lists;

private:
    void CheckList(int mx) const;
    int CyclicIndex(int mx, int i) const;
};
