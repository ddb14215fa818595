/*
 * Manages the single block behind a three-dimensional array: SetDimension releases the old block
 * and calls Allocate, which records the sizes, has AllocateStorage make the elements and falls
 * back to Free when that fails.
 */
#include "numeric/Matrix3D.h"

#include "numeric/Matrix.h"

template <class T>
Matrix3D<T>::~Matrix3D()
{
    Free();
}

template <class T>
int Matrix3D<T>::SetDimension(int d1, int d2, int d3)
{
    if (d1 <= 0 || d2 <= 0 || d3 <= 0) {
        return -1;
    }
    Free();
    return Allocate(d1, d2, d3);
}

template <class T>
int Matrix3D<T>::Zero()
{
    for (int i = 0; i < Dm1; ++i) {
        for (int j = 0; j < Dm2; ++j) {
            for (int k = 0; k < Dm3; ++k) {
                (*this)(i, j, k) = T(0.0);
            }
        }
    }
    return Dm1;
}

template <class T>
int Matrix3D<T>::FillOnes()
{
    for (int i = 0; i < Dm1; ++i) {
        for (int j = 0; j < Dm2; ++j) {
            for (int k = 0; k < Dm3; ++k) {
                (*this)(i, j, k) = T(1.0);
            }
        }
    }
    return Dm1;
}

template <class T>
int Matrix3D<T>::Free()
{
    Dm1 = Dm2 = Dm3 = 0;
    delete[] data;
    data = nullptr;
    return 0;
}

template <class T>
int Matrix3D<T>::AllocateStorage(int size)
{
    delete[] data;
    data = size >= 0 ? tessel::TryNewArray<T>(static_cast<std::size_t>(size)) : nullptr;
    return data != nullptr ? 0 : -1;
}

template <class T>
int Matrix3D<T>::Allocate(int d1, int d2, int d3)
{
    Dm1 = d1;
    Dm2 = d2;
    Dm3 = d3;
    // Multiplied in 64 bits so that the test below sees the real count: 2000 x 2000 x 2000 gives
    // 8000000000, above 2147483647, and is refused.
    const std::int64_t size = static_cast<std::int64_t>(d1) * d2 * d3;
    // A count beyond 32 bits would wrap and leave valid indices outside the block.
    const bool fits = size >= 0 && size <= std::numeric_limits<std::int32_t>::max() && d1 >= 0 &&
                      d2 >= 0 && d3 >= 0;
    if (!fits || AllocateStorage(static_cast<int>(size)) != 0) {
        // The sizes are already stored, so they must return to 0; otherwise operator() would
        // accept indices into a null block.
        Free();
        return -1;
    }
    return 0;
}

template class Matrix3D<double>;
