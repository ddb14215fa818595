#pragma once

#include "numeric/mcmcHistogram.h"
#include "platform/Assert.h"
#include "platform/Storage.h"

#include <cstdint>
#include <limits>

/// Two-dimensional array of objects: the layout of Matrix<T> (data, row_ptrs, rows, cols,
/// row-major) without its arithmetic, whose elements are built by T's default constructor and
/// destroyed by its destructor. Holds grids of histograms and byte buffers. Owns its storage;
/// not copyable.
template <class T>
class Array2D {
public:
    Array2D() = default;
    Array2D(const Array2D&) = delete;
    Array2D& operator=(const Array2D&) = delete;
    /// Destroys the elements, last to first, and releases the row table.
    ~Array2D() { Release(); }

    /// Storage for the size the caller has already stored in rows and cols: -1 when either is
    /// negative (nothing changes) or the element count does not fit 32 bits.
    virtual int Allocate(int rows_, int cols_)
    {
        if (rows_ < 0 || cols_ < 0) {
            return -1;
        }
        const std::int64_t size = static_cast<std::int64_t>(rows_) * cols_;
        if (size > std::numeric_limits<std::int32_t>::max()) {
            return -1;
        }
        return AllocateStorage(static_cast<int>(size));
    }

    /// size default-built elements and the table of `rows` row pointers, replacing any earlier
    /// storage; -1 when storage cannot be obtained (the array then has none).
    virtual int AllocateStorage(int size)
    {
        Release();
        if (size < 0 || rows < 0) {
            return -1;
        }
        data = tessel::TryNewArray<T>(static_cast<std::size_t>(size));
        if (data == nullptr) {
            return -1;
        }
        row_ptrs = tessel::TryNewArray<T*>(static_cast<std::size_t>(rows));
        if (row_ptrs == nullptr) {
            Release();
            return -1;
        }
        for (int i = 0; i < rows; ++i) {
            row_ptrs[i] = data + static_cast<std::int64_t>(i) * cols;
        }
        return 0;
    }

    /// Destroys the elements and the row table; 0 x 0 afterwards. Always 0.
    virtual int Free()
    {
        Release();
        rows = 0;
        cols = 0;
        return 0;
    }

    /// Resizes as Matrix<T>::SetDimension does: an unchanged size keeps the elements; otherwise
    /// they are discarded, cols 0 means a square array, and storage is made when both are
    /// positive. 0, or -1 when storage cannot be obtained (the array is then left empty).
    int SetDimension(int rows_, int cols_ = 0)
    {
        if (rows_ == rows && cols_ == cols) {
            return 0;
        }
        Free();
        rows = rows_;
        cols = cols_ == 0 ? rows_ : cols_;
        if (rows > 0 && cols > 0 && Allocate(rows, cols) != 0) {
            Free();
            return -1;
        }
        return 0;
    }

    T& Data(int row, int col) { return row_ptrs[row][col]; }
    const T& Data(int row, int col) const { return row_ptrs[row][col]; }
    T* operator[](int row) { return row_ptrs[row]; }
    const T* operator[](int row) const { return row_ptrs[row]; }

    T* data = nullptr;
    T** row_ptrs = nullptr;
    std::int32_t rows = 0;
    std::int32_t cols = 0;

private:
    void Release()
    {
        delete[] data;
        delete[] row_ptrs;
        data = nullptr;
        row_ptrs = nullptr;
    }
};

extern template class Array2D<double>;
extern template class Array2D<mcmcHistogram>;
extern template class Array2D<mcmcHistogramCell>;
extern template class Array2D<unsigned char>;

/// Stack of ndim1 slices of ndim2 x ndim3 each; element (dim1, row, col) is element (row, col)
/// of slice dim1. The grid of the three-dimensional distribution. Owns its slices.
template <class T>
class Array3D {
public:
    Array3D() = default;
    Array3D(const Array3D&) = delete;
    Array3D& operator=(const Array3D&) = delete;
    ~Array3D() { Destroy(); }

    /// Gives every slice the size d2 x d3 with storage (a new slice array when d1 changes);
    /// sizes must not be negative. Returns d1*d2*d3. Storage exhaustion ends the process.
    int Resize(int d1, int d2, int d3);
    /// No slices, all dimensions 0.
    void Destroy();

    /// Only the slice index is checked.
    T& At(int dim1, int row, int col)
    {
        // The assertion reports its text as written.
        // clang-format off
        TESSEL_ASSERT(dim1>=0 && dim1<ndim1);
        // clang-format on
        return slices[dim1].Data(row, col);
    }

    Array2D<T>* slices = nullptr;
    std::int32_t ndim1 = 0;
    std::int32_t ndim2 = 0;
    std::int32_t ndim3 = 0;
};

extern template class Array3D<double>;

/// Three-dimensional array of numbers in one block, the third index varying fastest, with
/// every element access checked. The colour grids of mean-shift clustering. Not copyable.
template <class T>
class Matrix3D {
public:
    Matrix3D() = default;
    Matrix3D(const Matrix3D&) = delete;
    Matrix3D& operator=(const Matrix3D&) = delete;
    ~Matrix3D();

    /// -1 when any dimension is not positive or storage cannot be obtained (nothing changes
    /// for the first; the array is left empty for the second); otherwise the old storage is
    /// released and new, undefined elements made; 0.
    virtual int SetDimension(int d1, int d2, int d3);
    /// Every element 0; returns Dm1.
    virtual int Zero();
    /// Every element 1; returns Dm1.
    virtual int FillOnes();
    /// Dimensions 0, storage released. Always 0.
    virtual int Free();
    /// A block of size elements replacing any earlier one; -1 when it cannot be obtained.
    virtual int AllocateStorage(int size);
    /// Stores the dimensions, then the block for d1*d2*d3 elements; -1 when that cannot be
    /// obtained or does not fit 32 bits (the dimensions are then 0).
    virtual int Allocate(int d1, int d2, int d3);

    T& operator()(int D1, int D2, int D3)
    {
        TESSEL_ASSERT(D1 >= 0 && D1 < Dm1 && D2 >= 0 && D2 < Dm2 && D3 >= 0 && D3 < Dm3);
        return data[D3 + (D2 + static_cast<std::int64_t>(D1) * Dm2) * Dm3];
    }

    std::int32_t Dm1 = 0;
    std::int32_t Dm2 = 0;
    std::int32_t Dm3 = 0;
    T* data = nullptr;
};

extern template class Matrix3D<double>;
