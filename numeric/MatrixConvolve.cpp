#include "numeric/ElementCast.h"
#include "numeric/Matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

// Every operation here computes in the element type: integer sums and products wrap at the
// element width (the build's -fwrapv makes that defined), Complex uses the complex product.
// A float element is the one exception: products and sums are formed in double, and a
// convolution rounds the partial sum to float after each term, as its stored element would.

namespace {

template <class T>
constexpr bool kIsComplex = std::is_same_v<T, Complex>;

/// acc + a * k in the arithmetic the convolutions use for T.
template <class T>
inline void AddProduct(T& acc, const T& a, const T& k)
{
    if constexpr (std::is_same_v<T, float>) {
        acc = static_cast<float>(static_cast<double>(acc) +
                                 static_cast<double>(a) * static_cast<double>(k));
    } else if constexpr (kIsComplex<T>) {
        acc += a * k;
    } else {
        acc = static_cast<T>(acc + a * k);
    }
}

/// The running sum of a correlation: double for float elements, the element type otherwise.
template <class T>
using CorrelationSum = std::conditional_t<std::is_same_v<T, float>, double, T>;

template <class T>
inline void AddCorrelationTerm(CorrelationSum<T>& sum, const T& a, const T& b)
{
    if constexpr (std::is_same_v<T, float>) {
        sum += static_cast<double>(a) * static_cast<double>(b);
    } else {
        AddProduct(sum, a, b);
    }
}

/// Non-negative remainder; 64-bit so that an offset near the int range cannot overflow.
inline int WrapIndex(std::int64_t x, int n)
{
    const std::int64_t m = x % n;
    return static_cast<int>(m < 0 ? m + n : m);
}

/// Rotation weights: a real weight scales both parts of a Complex neighbour; every other
/// type keeps its weight and weight sum in the element type.
template <class T>
using RotationWeight = std::conditional_t<kIsComplex<T>, double, T>;

/// A rounded source coordinate within 0.0001 of an integer counts as that integer.
inline bool SnapCoordinate(double v, double& snapped)
{
    const double below = std::floor(v);
    if (std::fabs(below - v) < 0.0001) {
        snapped = below;
        return true;
    }
    const double above = std::ceil(v);
    if (std::fabs(above - v) < 0.0001) {
        snapped = above;
        return true;
    }
    return false;
}

/// Whether a whole-numbered coordinate names an index below n; NaN and far-off values do not.
inline bool IndexInside(double v, int n, int& index)
{
    if (!(v >= 0.0 && v < static_cast<double>(n))) {
        return false;
    }
    index = static_cast<int>(v);
    return true;
}

/// out[t] += source[t] * tap for t below count: one kernel tap over a run of a result row.
template <class T>
inline void AddScaledRun(T* out, const T* source, const T& tap, int count)
{
    for (int t = 0; t < count; ++t) {
        AddProduct(out[t], source[t], tap);
    }
}

template <class T>
Matrix<T> ZeroMatrix(int rows, int cols)
{
    Matrix<T> result(rows, cols);
    result.Zero();
    return result;
}

}  // namespace

template <class T>
T Matrix<T>::CorrelateAt(const Matrix<T>& kernel, int row_offset, int col_offset) const
{
    // Walking the overlap row by row visits the pairs in the same order whichever operand
    // is the smaller, so the sum does not depend on which one drives the loop.
    CorrelationSum<T> sum = CorrelationSum<T>(0);
    if (rows <= 0 || cols <= 0 || kernel.rows <= 0 || kernel.cols <= 0) {
        return static_cast<T>(sum);
    }
    const std::int64_t row_begin = std::max<std::int64_t>(0, row_offset);
    const std::int64_t row_end =
        std::min<std::int64_t>(rows, static_cast<std::int64_t>(kernel.rows) + row_offset);
    const std::int64_t col_begin = std::max<std::int64_t>(0, col_offset);
    const std::int64_t col_end =
        std::min<std::int64_t>(cols, static_cast<std::int64_t>(kernel.cols) + col_offset);
    for (std::int64_t i = row_begin; i < row_end; ++i) {
        const T* a = row_ptrs[i];
        const T* k = kernel.row_ptrs[i - row_offset];
        for (std::int64_t j = col_begin; j < col_end; ++j) {
            AddCorrelationTerm(sum, a[j], k[j - col_offset]);
        }
    }
    return static_cast<T>(sum);
}

template <class T>
T Matrix<T>::CorrelateAtCircular(const Matrix<T>& kernel, int row_offset, int col_offset) const
{
    CorrelationSum<T> sum = CorrelationSum<T>(0);
    const std::int64_t own_count =
        rows > 0 && cols > 0 ? static_cast<std::int64_t>(rows) * cols : 0;
    const std::int64_t kernel_count = kernel.rows > 0 && kernel.cols > 0
                                          ? static_cast<std::int64_t>(kernel.rows) * kernel.cols
                                          : 0;
    if (own_count == 0 || kernel_count == 0) {
        return static_cast<T>(sum);
    }
    if (own_count < kernel_count) {
        // The kernel is the periodic operand.
        for (int i = 0; i < rows; ++i) {
            const T* a = row_ptrs[i];
            const T* k = kernel.row_ptrs[WrapIndex(std::int64_t{i} - row_offset, kernel.rows)];
            for (int j = 0; j < cols; ++j) {
                AddCorrelationTerm(sum, a[j],
                                   k[WrapIndex(std::int64_t{j} - col_offset, kernel.cols)]);
            }
        }
    } else {
        for (int a = 0; a < kernel.rows; ++a) {
            const T* k = kernel.row_ptrs[a];
            const T* x = row_ptrs[WrapIndex(std::int64_t{a} + row_offset, rows)];
            for (int b = 0; b < kernel.cols; ++b) {
                AddCorrelationTerm(sum, k[b], x[WrapIndex(std::int64_t{b} + col_offset, cols)]);
            }
        }
    }
    return static_cast<T>(sum);
}

template <class T>
Matrix<T> Matrix<T>::Rotate(double degrees) const
{
    Matrix<T> result(rows, cols);
    if (result.rows == 0) {
        return result;
    }
    const double theta = degrees * 0.017453292519943295;
    const double cos_theta = std::cos(theta);
    const double sin_theta = std::sin(theta);
    const double half_rows = rows * 0.5;
    const double half_cols = cols * 0.5;
    using Weight = RotationWeight<T>;

    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double f = r + 0.5 - half_rows;
            const double g = c + 0.5 - half_cols;
            const double x = g * cos_theta - f * sin_theta + half_cols - 0.5;
            const double y = g * sin_theta + f * cos_theta + half_rows - 0.5;
            T& out = result.row_ptrs[r][c];

            double exact_row = 0.0;
            double exact_col = 0.0;
            if (SnapCoordinate(y, exact_row) && SnapCoordinate(x, exact_col)) {
                int i = 0;
                int j = 0;
                out = IndexInside(exact_row, rows, i) && IndexInside(exact_col, cols, j)
                          ? row_ptrs[i][j]
                          : T(0);
                continue;
            }

            // Inverse-distance mix of the (up to) four neighbours. A coordinate that is a
            // whole number yields the same candidate twice, and that neighbour counts twice.
            out = T(0);
            Weight weight_sum = Weight(0);
            const double candidate_rows[2] = {std::floor(y), std::ceil(y)};
            const double candidate_cols[2] = {std::floor(x), std::ceil(x)};
            for (const double cr : candidate_rows) {
                int i = 0;
                if (!IndexInside(cr, rows, i)) {
                    continue;
                }
                for (const double cc : candidate_cols) {
                    int j = 0;
                    if (!IndexInside(cc, cols, j)) {
                        continue;
                    }
                    const double d = std::sqrt((cr - y) * (cr - y) + (cc - x) * (cc - x));
                    const T& neighbour = row_ptrs[i][j];
                    if constexpr (kIsComplex<T>) {
                        const double w = 1.0 / d;
                        out = out + neighbour * w;
                        weight_sum += w;
                    } else {
                        // The weight is stored in T; a float product is then formed in
                        // double and rounded only as it is added into the element.
                        const Weight w = tessel::ToElement<T>(1.0 / d);
                        AddProduct(out, w, neighbour);
                        weight_sum = static_cast<T>(weight_sum + w);
                    }
                }
            }
            if constexpr (kIsComplex<T>) {
                // No complex quotient exists; the real weight sum divides both parts, which
                // gives what the real instances give on each part.
                if (Complex(weight_sum) > Complex()) {
                    out = out / weight_sum;
                }
            } else if (weight_sum > Weight(0)) {
                out = static_cast<T>(out / weight_sum);
            }
        }
    }
    return result;
}

// The convolutions run tap by tap over whole rows of the result. Each result element still
// receives its terms in the defined order (kernel rows, then kernel columns), and the terms
// whose source lies outside, which add nothing, are skipped rather than tested; the inner
// loops then walk contiguous rows with no dependence between neighbouring elements.

template <class T>
Matrix<T> Matrix<T>::Convolve(const Matrix<T>& kernel) const
{
    Matrix<T> result = ZeroMatrix<T>(rows, cols);
    if (result.rows == 0 || kernel.rows <= 0 || kernel.cols <= 0) {
        return result;
    }
    const int centre_row = (kernel.rows - 1) / 2;
    const int centre_col = (kernel.cols - 1) / 2;
    for (int r = 0; r < rows; ++r) {
        T* out = result.row_ptrs[r];
        // Kernel rows i whose source row r + centre_row - i lies inside.
        const int i_begin = std::max(0, r + centre_row - (rows - 1));
        const int i_end = std::min(kernel.rows - 1, r + centre_row);
        for (int i = i_begin; i <= i_end; ++i) {
            const T* source = row_ptrs[r + centre_row - i];
            const T* taps = kernel.row_ptrs[i];
            for (int k = 0; k < kernel.cols; ++k) {
                // Result columns c whose source column c + centre_col - k lies inside.
                const int shift = centre_col - k;
                const int c_begin = std::max(0, -shift);
                const int c_end = std::min(cols, cols - shift);
                if (c_begin < c_end) {
                    AddScaledRun(out + c_begin, source + (c_begin + shift), taps[k],
                                 c_end - c_begin);
                }
            }
        }
    }
    return result;
}

template <class T>
Matrix<T> Matrix<T>::ConvolveRows(const Matrix<T>& kernel) const
{
    Matrix<T> result = ZeroMatrix<T>(rows, cols);
    if (result.rows == 0 || kernel.rows <= 0 || kernel.cols <= 0) {
        return result;
    }
    const int centre = (kernel.cols - 1) / 2;
    const T* taps = kernel.row_ptrs[0];
    for (int r = 0; r < rows; ++r) {
        const T* source = row_ptrs[r];
        T* out = result.row_ptrs[r];
        for (int l = 0; l < kernel.cols; ++l) {
            const int shift = centre - l;
            const int c_begin = std::max(0, -shift);
            const int c_end = std::min(cols, cols - shift);
            if (c_begin < c_end) {
                AddScaledRun(out + c_begin, source + (c_begin + shift), taps[l], c_end - c_begin);
            }
        }
    }
    return result;
}

template <class T>
Matrix<T> Matrix<T>::ConvolveColumns(const Matrix<T>& kernel) const
{
    // The row pass of the transposed matrix with the transposed kernel, transposed back:
    // every column convolved with the kernel's first column. Computed in place of the three
    // transpositions, with the same terms in the same order for every element.
    Matrix<T> result = ZeroMatrix<T>(rows, cols);
    if (result.rows == 0 || kernel.rows <= 0 || kernel.cols <= 0) {
        return result;
    }
    const int centre = (kernel.rows - 1) / 2;
    for (int r = 0; r < rows; ++r) {
        T* out = result.row_ptrs[r];
        const int l_begin = std::max(0, r + centre - (rows - 1));
        const int l_end = std::min(kernel.rows - 1, r + centre);
        for (int l = l_begin; l <= l_end; ++l) {
            AddScaledRun(out, row_ptrs[r + centre - l], kernel.row_ptrs[l][0], cols);
        }
    }
    return result;
}

template <class T>
Matrix<T> Matrix<T>::ConvolveSeparable(const Matrix<T>& kernel) const
{
    // The row pass through the table of operations, the column pass as this class's own.
    const Matrix<T> rows_done = ConvolveRows(kernel);
    return rows_done.Matrix<T>::ConvolveColumns(kernel.Transpose());
}

#define TESSEL_INSTANTIATE(T)                                                                      \
    template T Matrix<T>::CorrelateAt(const Matrix<T>&, int, int) const;                           \
    template T Matrix<T>::CorrelateAtCircular(const Matrix<T>&, int, int) const;                   \
    template Matrix<T> Matrix<T>::Rotate(double) const;                                            \
    template Matrix<T> Matrix<T>::Convolve(const Matrix<T>&) const;                                \
    template Matrix<T> Matrix<T>::ConvolveRows(const Matrix<T>&) const;                            \
    template Matrix<T> Matrix<T>::ConvolveColumns(const Matrix<T>&) const;                         \
    template Matrix<T> Matrix<T>::ConvolveSeparable(const Matrix<T>&) const;
TESSEL_MATRIX_ELEMENT_TYPES(TESSEL_INSTANTIATE)
#undef TESSEL_INSTANTIATE
