#pragma once

#include "numeric/Matrix.h"
#include "platform/Assert.h"
#include "platform/Storage.h"

#include <cstdint>
#include <limits>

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
