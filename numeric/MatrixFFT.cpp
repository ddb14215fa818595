#include "numeric/Matrix.h"
#include "platform/Assert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

// Two-dimensional radix-2 transforms with the positive exponent forward and no scaling in
// either direction: InverseFFT(FFT(x)) is Nr * Nc times the zero-padded x.

namespace {

constexpr double kTwoPi = 6.283185307179586;

/// Smallest power of two not below n (n >= 1), by integer doubling so powers of two stay
/// exactly as they are.
int PaddedSize(int n)
{
    std::int64_t p = 1;
    while (p < n) {
        p *= 2;
    }
    if (p > std::numeric_limits<int>::max()) {
        // The work matrix could never be allocated.
        tessel::MatrixStorageExhausted();
    }
    return static_cast<int>(p);
}

template <class T>
Complex ToComplex(const T& x)
{
    if constexpr (std::is_same_v<T, Complex>) {
        return x;
    } else {
        // Each type enters with its own signedness: an unsigned 2^32 - 1 stays positive.
        return Complex(static_cast<double>(x), 0.0);
    }
}

/// In-place transform of one row of n1 values: X[k] = sum x[n] exp(sign 2 pi i n k / n1).
void TransformRow(Complex* x, int n1, int sign)
{
    using std::pow;
    int k1 = 0;
    while ((std::int64_t{1} << (k1 + 1)) <= n1) {
        ++k1;
    }
    TESSEL_ASSERT_TEXT(n1 == pow(2, k1), "n1==pow(2,k1)");

    // Bit-reversal order: j runs as i with its k1 bits reversed.
    int j = 0;
    for (int i = 0; i < n1; ++i) {
        if (j > i) {
            std::swap(x[i], x[j]);
        }
        int m = n1 / 2;
        while (m >= 1 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }

    for (int half = 1; half < n1; half *= 2) {
        const int span = 2 * half;
        const double theta = sign * kTwoPi / span;
        // Two sines per stage; the other twiddle factors follow from w = w * wp + w.
        const double wtemp = std::sin(0.5 * theta);
        const Complex wp(-2.0 * wtemp * wtemp, std::sin(theta));
        Complex w(1.0, 0.0);
        for (int m = 0; m < half; ++m) {
            for (int i = m; i < n1; i += span) {
                const int partner = i + half;
                const Complex t = w * x[partner];
                x[partner] = x[i] - t;
                x[i] = x[i] + t;
            }
            w = w * wp + w;
        }
    }
}

/// Rows, transpose, rows again, transpose back: both passes run along contiguous rows.
template <class T>
Matrix<Complex> Transform(const Matrix<T>& x, int sign)
{
    if (x.rows <= 0 || x.cols <= 0) {
        return Matrix<Complex>();
    }
    const int padded_rows = PaddedSize(x.rows);
    const int padded_cols = PaddedSize(x.cols);
    Matrix<Complex> work(padded_rows, padded_cols);
    for (int r = 0; r < x.rows; ++r) {
        for (int c = 0; c < x.cols; ++c) {
            work.row_ptrs[r][c] = ToComplex(x.row_ptrs[r][c]);
        }
    }
    for (int r = 0; r < work.rows; ++r) {
        TransformRow(work.row_ptrs[r], work.cols, sign);
    }
    work = work.Transpose();
    for (int r = 0; r < work.rows; ++r) {
        TransformRow(work.row_ptrs[r], work.cols, sign);
    }
    work = work.Transpose();
    return work;
}

/// Copies a matrix into the top-left corner of a zeroed work matrix.
template <class T>
void PlaceTopLeft(const Matrix<T>& source, Matrix<Complex>& work)
{
    if (source.cols <= 0) {
        return;
    }
    for (int r = 0; r < source.rows; ++r) {
        for (int c = 0; c < source.cols; ++c) {
            work.row_ptrs[r][c] = ToComplex(source.row_ptrs[r][c]);
        }
    }
}

}  // namespace

template <class T>
Matrix<Complex> Matrix<T>::FFT() const
{
    return Transform(*this, +1);
}

template <class T>
Matrix<Complex> Matrix<T>::InverseFFT() const
{
    return Transform(*this, -1);
}

template <class T>
Matrix<Complex> Matrix<T>::ConvolveFFT(const Matrix<T>& kernel) const
{
    if (rows <= 0 || cols <= 0) {
        return Matrix<Complex>();
    }
    // Padded only to the larger operand, not their sum: the result wraps around, and it is
    // left scaled by Nr * Nc.
    const int padded_rows = PaddedSize(std::max(rows, kernel.rows));
    const int padded_cols = PaddedSize(std::max(cols, kernel.cols));
    Matrix<Complex> result(rows, cols);
    Matrix<Complex> a(padded_rows, padded_cols);
    Matrix<Complex> b(padded_rows, padded_cols);
    PlaceTopLeft(*this, a);
    PlaceTopLeft(kernel, b);

    a = a.FFT();
    b = b.FFT();
    a.ElementMultiply(b);
    a = a.InverseFFT();

    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            result.row_ptrs[r][c] = a.row_ptrs[r][c];
        }
    }
    return result;
}

#define TESSEL_INSTANTIATE(T)                                                                      \
    template Matrix<Complex> Matrix<T>::ConvolveFFT(const Matrix<T>&) const;                       \
    template Matrix<Complex> Matrix<T>::FFT() const;                                               \
    template Matrix<Complex> Matrix<T>::InverseFFT() const;
TESSEL_MATRIX_ELEMENT_TYPES(TESSEL_INSTANTIATE)
#undef TESSEL_INSTANTIATE
