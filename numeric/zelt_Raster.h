#pragma once

#include "numeric/Matrix.h"

#include <cstdint>

/// The image plane and label map of the system: a Matrix<T> with byte conversion, smoothing
/// and the normalisation of label maps into one label value per 4-connected region.
/// Instantiated for unsigned char, int, float and double; adds no field to Matrix<T>.
template <class T>
class Raster : public Matrix<T> {
public:
    /// Number of entries of the value-indexed tables of RelabelRegions: values 0..1199.
    static constexpr int kMaxLabelValues = 1200;
    /// RelabelRegions' result when a value falls outside its tables.
    static constexpr int kRelabelOverflow = 1201;
    /// Components below this size may merge into a kept neighbour in RelabelRegions.
    static constexpr int kSmallRegionSize = 900;
    /// Bands of rows of RelabelRegionsInBands (fewer on rasters of fewer rows).
    static constexpr int kRelabelBands = 16;

    Raster() = default;
    /// Storage when both are positive (exits on exhaustion); otherwise empty.
    Raster(int rows, int cols)
        : Matrix<T>(rows, cols)
    {}
    Raster(const Raster& other)
        : Matrix<T>(other)
    {}
    /// A raster with the matrix's size and elements.
    explicit Raster(const Matrix<T>& m)
        : Matrix<T>(m)
    {}

    Raster& operator=(const Raster& other)
    {
        Matrix<T>::operator=(other);
        return *this;
    }
    Raster& operator=(const Matrix<T>& m)
    {
        Matrix<T>::operator=(m);
        return *this;
    }

    /// Every element 0 when there is storage; returns rows (0 when empty).
    int Zero() override;

    // Own operations, appended to the table of Matrix<T> in this order.

    /// Display image of the same size. Thresholded: 255 where the value is above 0, else 0.
    /// Otherwise (v - min) / (max - min) * 255 truncated; a constant raster gives all 0.
    virtual Raster<unsigned char> ToByteRaster(bool thresholded) const;
    /// Replaces the raster by its same-size convolution with the square Gaussian (mode 0) or
    /// Laplacian-of-Gaussian (mode 2) kernel of this sigma, mean removed; other modes give
    /// an all-zero kernel. Sigma must be above -1.
    virtual void Smooth(double sigma, int mode);
    /// Copies a value down where equal values touch only diagonally, so that they become
    /// 4-connected (unless the pixel below is a bridge pixel).
    virtual void RemoveDiagonalLinks();
    /// Makes every value name exactly one 4-connected component: the largest component of a
    /// value keeps it, others get fresh labels above the largest value, or with `merge_small`
    /// and under 900 pixels take the value of an adjacent kept component. With `map`
    /// (resized to 1200 x 1, -1 where unused) entry k gives the value fresh label k replaced.
    /// Returns the largest value afterwards (-1 for an empty raster), or 1201 when a value
    /// below 0 or of 1200 and more is met at the start of a pass, or at once when a fresh
    /// label does not fit the element type (above 255 on byte rasters).
    virtual int RelabelRegions(bool merge_small, Matrix<short>* map);
    /// RelabelRegions with the diagonal links removed, the rows cut into runs and the pieces
    /// inside each band joined, in bands on the shared work pool (the bands the regeneration's
    /// fills write): the same raster, map and result on any thread count.
    int RelabelRegionsInBands(bool merge_small, Matrix<short>* map);
    /// True when (row, col) is inside, has no 4-neighbour of its value and at least two
    /// diagonal neighbours of its value.
    virtual bool IsBridgePixel(int row, int col) const;
    /// Union-find of the equal-value 4-connected components (union by rank, no path
    /// compression): `parent` holds the parent's linear index, or at a root the negated rank;
    /// `size` the component's pixel count at its root, 0 elsewhere. Returns the largest value
    /// (-1 for an empty raster; truncated for the floating instances).
    virtual int BuildUnionFind(Matrix<std::int32_t>& parent, Matrix<std::int32_t>& size) const;
    /// Follows `parent` from (row, col) to its root; stores the root's position and returns
    /// the root's entry (the negated rank). Does not read the raster.
    virtual std::int32_t FindRoot(const Matrix<std::int32_t>& parent, int row, int col,
                                  int& root_row, int& root_col) const;
};

extern template class Raster<unsigned char>;
extern template class Raster<int>;
extern template class Raster<float>;
extern template class Raster<double>;
