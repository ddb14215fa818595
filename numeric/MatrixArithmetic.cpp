/*
 * Computes the fills, reductions, scalar operations, differences and products of matrices and
 * column vectors. Some loops walk data as one run of rows*cols elements, others go through
 * row_ptrs; both reach the same row-major elements. Operators returning a new matrix size the
 * result first and loop over the result's own dimensions, so an empty result skips the loops.
 * Operand shapes are mostly left to the caller: SquaredDistance compares them and Dot stops at the
 * shorter operand. The double vector operators build their results with VectorOfShape to keep the
 * shape of empty vectors.
 */
#include "numeric/Matrix.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

// Arithmetic runs in the element type: the build's -fwrapv makes integer sums and products
// wrap at the element width, which is the intended result for the integer instances.

namespace {

// Selects `if constexpr` branches; the branch not taken is never instantiated, so uses of .re and
// .im compile only for Complex.
template <class T>
constexpr bool kIsComplex = std::same_as<T, Complex>;

// Quotient x / s in the element type. Integer types need a nonzero s, which the caller must
// ensure.
template <class T>
T DivideElement(const T& x, const T& s)
{
    if constexpr (kIsComplex<T>) {
        // A purely real divisor divides both parts, which gives the real instance's values;
        // otherwise the full quotient.
        if (s.im == 0.0) {
            return Complex(x.re / s.re, x.im / s.re);
        }
        // Multiplies by the conjugate of s and divides by its squared magnitude: (1, 2) / (3, 4)
        // has norm 25 and gives (11/25, 2/25) = (0.44, 0.08).
        const double norm = s.re * s.re + s.im * s.im;
        return Complex((x.re * s.re + x.im * s.im) / norm, (x.im * s.re - x.re * s.im) / norm);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        // Widened so that the most negative value divided by -1 wraps instead of trapping.
        return static_cast<T>(static_cast<std::int64_t>(x) / static_cast<std::int64_t>(s));
    } else {
        return static_cast<T>(x / s);
    }
}

// Product cut back to T. Types narrower than int are multiplied as int first, so for short 300 *
// 300 = 90000 is stored as 90000 - 65536 = 24464.
template <class T>
T MultiplyElement(const T& a, const T& b)
{
    return static_cast<T>(a * b);
}

/// A vector result of exactly the given shape, also when it holds no elements.
ColumnVector<double> VectorOfShape(int rows, int cols)
{
    ColumnVector<double> v;
    if (rows > 0 && cols > 0) {
        v.SetDimension(rows, cols);
    } else {
        // SetDimension cannot be used here, because it reads cols 0 as a request for a square
        // matrix: 3 x 0 would become 3 x 3. Setting the fields directly keeps 0 x 1 as 0 x 1, with
        // both pointers still null.
        v.rows = rows > 0 ? rows : 0;
        v.cols = cols > 0 ? cols : 0;
    }
    return v;
}

}  // namespace

// Works for any shape, with ones where row equals column: 2 x 3 becomes 1 0 0 / 0 1 0. Returns the
// row count.
template <class T>
int Matrix<T>::SetIdentity()
{
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            row_ptrs[i][j] = i == j ? T(1) : T(0);
        }
    }
    return rows;
}

template <class T>
int Matrix<T>::Zero()
{
    for (int i = 0; i < rows; ++i) {
        std::fill(row_ptrs[i], row_ptrs[i] + cols, T(0));
    }
    return rows;
}

// An empty matrix gives 0, which a caller cannot tell from a real minimum of 0. In floating-point
// matrices a NaN at element 0 stays the result, since no comparison with it is true, while a later
// NaN is passed over.
template <class T>
T Matrix<T>::Min() const
{
    const int n = rows * cols;
    if (n <= 0) {
        return T(0);
    }
    T m = data[0];
    for (int k = 1; k < n; ++k) {
        if (data[k] < m) {
            m = data[k];
        }
    }
    return m;
}

// Mirrors Min, with the same results for empty matrices and for NaN.
template <class T>
T Matrix<T>::Max() const
{
    const int n = rows * cols;
    if (n <= 0) {
        return T(0);
    }
    T m = data[0];
    for (int k = 1; k < n; ++k) {
        if (data[k] > m) {
            m = data[k];
        }
    }
    return m;
}

template <class T>
T Matrix<T>::Sum() const
{
    const int n = rows * cols;
    T s = T(0);
    for (int k = 0; k < n; ++k) {
        // Each step is cut back to T, so small integer types wrap as they go: unsigned char 200 +
        // 100 gives 44.
        s = static_cast<T>(s + data[k]);
    }
    return s;
}

template <class T>
T Matrix<T>::SumOfSquares() const
{
    const int n = rows * cols;
    T s = T(0);
    for (int k = 0; k < n; ++k) {
        s = static_cast<T>(s + MultiplyElement(data[k], data[k]));
    }
    return s;
}

// Divides the result of Sum, which for integer types may already have wrapped. Integer division
// drops the fraction toward zero: a signed sum of -7 over 2 elements gives -3.
template <class T>
T Matrix<T>::Mean() const
{
    const int n = rows * cols;
    if (n <= 0) {
        return T(0);
    }
    const T s = Sum();
    if constexpr (kIsComplex<T>) {
        return s / static_cast<double>(n);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<T>(static_cast<std::int64_t>(s) / n);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(static_cast<std::uint64_t>(s) / static_cast<std::uint64_t>(n));
    } else {
        return s / static_cast<T>(n);
    }
}

template <class T>
Matrix<T> Matrix<T>::Abs() const
{
    Matrix<T> result(rows, cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            const T x = row_ptrs[i][j];
            if constexpr (kIsComplex<T> || std::is_unsigned_v<T>) {
                // Nothing is below 0: complex values are ordered by magnitude.
                result.row_ptrs[i][j] = x;
            } else {
                // Negating the most negative integer wraps back to itself, so a short of -32768
                // stays -32768. Callers cannot assume that every signed result is nonnegative.
                result.row_ptrs[i][j] = x < T(0) ? static_cast<T>(-x) : x;
            }
        }
    }
    return result;
}

// Turns a position in data into its row and column: with 3 columns, index 7 gives row 2, column 1.
// The matrix must have at least one column, and index is not checked against the size.
template <class T>
void Matrix<T>::IndexToRowCol(int index, int& row, int& col) const
{
    row = index / cols;
    col = index - row * cols;
}

template <class T>
T Matrix<T>::SquaredDistance(const Matrix<T>& v) const
{
    if (cols != 1 || v.cols != 1 || rows != v.rows) {
        return T(0);
    }
    // The single element of Transpose(d) * d with d = this - v, summed in T in row order.
    T s = T(0);
    for (int k = 0; k < rows; ++k) {
        const T d = static_cast<T>(row_ptrs[k][0] - v.row_ptrs[k][0]);
        s = static_cast<T>(s + MultiplyElement(d, d));
    }
    return s;
}

template <class T>
void Matrix<T>::SubtractMean()
{
    const int n = rows * cols;
    if (n <= 0) {
        return;
    }
    const T s = Sum();
    if constexpr (kIsComplex<T>) {
        if (s.re == 0.0 || s.im == 0.0) {
            return;
        }
        const Complex mean(s.re / n, s.im / n);
        for (int k = 0; k < n; ++k) {
            data[k] = data[k] - mean;
        }
    } else {
        if (s == T(0)) {
            return;
        }
        // Divided in double, even for integer types, and only then converted to T.
        const double mean = static_cast<double>(s) / n;
        if constexpr (std::is_floating_point_v<T>) {
            const T m = static_cast<T>(mean);
            for (int k = 0; k < n; ++k) {
                data[k] = data[k] - m;
            }
        } else {
            // |mean| <= |sum|, so the truncated mean is a value of T.
            const T m = static_cast<T>(static_cast<std::int64_t>(mean));
            for (int k = 0; k < n; ++k) {
                data[k] = static_cast<T>(data[k] - m);
            }
        }
    }
}

template <class T>
bool Matrix<T>::ColumnIsConstant(T* first, int col) const
{
    if (rows > 0 && col < cols) {
        *first = row_ptrs[0][col];
    }
    if (rows <= 1) {
        return true;
    }
    // From two rows on, col must be a valid column. The comparison is exact, without tolerance, so
    // a column containing NaN is reported as not constant.
    const T value = row_ptrs[0][col];
    for (int i = 1; i < rows; ++i) {
        if (row_ptrs[i][col] != value) {
            return false;
        }
    }
    return true;
}

template <class T>
Matrix<T> Matrix<T>::operator/(T s) const
{
    Matrix<T> result(rows, cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = DivideElement(row_ptrs[i][j], s);
        }
    }
    return result;
}

// Takes m by value, so multiplying a matrix by itself reads from an unchanged copy. Elements are
// paired by position in the block, not by row and column, so m needs at least rows*cols elements
// but may have another shape.
template <class T>
Matrix<T>& Matrix<T>::ElementMultiply(Matrix<T> m)
{
    const int n = rows * cols;
    for (int k = 0; k < n; ++k) {
        data[k] = MultiplyElement(data[k], m.data[k]);
    }
    return *this;
}

template <class T>
Matrix<T> Matrix<T>::Transpose() const
{
    // Sizes are swapped, so the loops over the result read every source element once, including
    // when the matrix is not square.
    Matrix<T> result(cols, rows);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = row_ptrs[j][i];
        }
    }
    return result;
}

// The size comes from a alone, so b needs at least as many rows and columns. Unsigned types wrap
// below zero: unsigned char 3 - 5 gives 254.
template <class T>
Matrix<T> operator-(const Matrix<T>& a, const Matrix<T>& b)
{
    Matrix<T> result(a.rows, a.cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = static_cast<T>(a.row_ptrs[i][j] - b.row_ptrs[i][j]);
        }
    }
    return result;
}

// Each result element is row i of a times column j of b, so b needs at least a.cols rows: the row
// (1, 2) times the column (3, 4) gives 1*3 + 2*4 = 11.
template <class T>
Matrix<T> operator*(const Matrix<T>& a, const Matrix<T>& b)
{
    Matrix<T> result(a.rows, b.cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            T s = T(0);
            for (int k = 0; k < a.cols; ++k) {
                s = static_cast<T>(s + MultiplyElement(a.row_ptrs[i][k], b.row_ptrs[k][j]));
            }
            result.row_ptrs[i][j] = s;
        }
    }
    return result;
}

// Takes its size from a; b must cover at least the same rows and columns.
Matrix<double> operator+(const Matrix<double>& a, const Matrix<double>& b)
{
    Matrix<double> result(a.rows, a.cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = a.row_ptrs[i][j] + b.row_ptrs[i][j];
        }
    }
    return result;
}

template <class T>
Matrix<T> Matrix<T>::operator*(double s) const requires std::same_as<T, double>
{
    // The constraint makes T double, so Matrix<double> is the declared return type.
    Matrix<double> result(this->rows, this->cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = this->row_ptrs[i][j] * s;
        }
    }
    return result;
}

template <class T>
Matrix<T> Matrix<T>::operator-(double s) const requires std::same_as<T, double>
{
    Matrix<double> result(this->rows, this->cols);
    const int n = result.rows * result.cols;
    // One flat loop is enough because source and result have the same shape and both are stored
    // row by row.
    for (int k = 0; k < n; ++k) {
        result.data[k] = this->data[k] - s;
    }
    return result;
}

template <class T>
double Matrix<T>::Dot(const Matrix<double>& b) const requires std::same_as<T, double>
{
    // Vectors of unequal lengths are a caller's slip; the shorter one bounds the sum rather
    // than a read past its end.
    const int n = std::min(rows * cols, b.rows * b.cols);
    double s = 0.0;
    // Pairs elements by position, so a 1 x 3 row can be combined with a 3 x 1 column without
    // transposing.
    for (int k = 0; k < n; ++k) {
        s += data[k] * b.data[k];
    }
    return s;
}

// Overwrites the first count elements in row-major order and leaves the shape alone. Both blocks
// must hold at least count elements, since neither size is consulted.
template <class T>
int Matrix<T>::CopyValues(const Matrix<double>& b, int count) requires std::same_as<T, double>
{
    for (int k = 0; k < count; ++k) {
        data[k] = b.data[k];
    }
    return count;
}

// Unlike the matrix operator, which turns an empty operand into 0 x 0, this keeps a 0 x 1 vector
// as 0 x 1. A zero divisor follows floating-point rules, giving infinities or NaN.
template <class T>
ColumnVector<double> ColumnVector<T>::operator/(double s) const requires std::same_as<T, double>
{
    ColumnVector<double> result = VectorOfShape(this->rows, this->cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = this->row_ptrs[i][j] / s;
        }
    }
    return result;
}

template <class T>
ColumnVector<double> ColumnVector<T>::operator*(double s) const requires std::same_as<T, double>
{
    ColumnVector<double> result = VectorOfShape(this->rows, this->cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = this->row_ptrs[i][j] * s;
        }
    }
    return result;
}

// Chosen over the matrix version when both operands are double vectors, so the sum stays a
// ColumnVector. The shape is a's, and b must cover it.
ColumnVector<double> operator+(const ColumnVector<double>& a, const ColumnVector<double>& b)
{
    ColumnVector<double> result = VectorOfShape(a.rows, a.cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = a.row_ptrs[i][j] + b.row_ptrs[i][j];
        }
    }
    return result;
}

ColumnVector<double> operator-(const ColumnVector<double>& a, const ColumnVector<double>& b)
{
    ColumnVector<double> result = VectorOfShape(a.rows, a.cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            result.row_ptrs[i][j] = a.row_ptrs[i][j] - b.row_ptrs[i][j];
        }
    }
    return result;
}

// The result has a.rows rows and v's column count, normally 1; v needs at least a.cols rows.
// Accumulating in s means each result element is written once, after its sum is complete.
ColumnVector<double> operator*(const Matrix<double>& a, const ColumnVector<double>& v)
{
    ColumnVector<double> result = VectorOfShape(a.rows, v.cols);
    for (int i = 0; i < result.rows; ++i) {
        for (int j = 0; j < result.cols; ++j) {
            double s = 0.0;
            for (int k = 0; k < a.cols; ++k) {
                s += a.row_ptrs[i][k] * v.row_ptrs[k][j];
            }
            result.row_ptrs[i][j] = s;
        }
    }
    return result;
}

// The header declares these templates extern, so other source files rely on the instantiations
// made here. A member defined in this file must also be listed, or its callers may fail to link.
#define TESSEL_INSTANTIATE(T)                                                                      \
    template int Matrix<T>::SetIdentity();                                                         \
    template int Matrix<T>::Zero();                                                                \
    template T Matrix<T>::Min() const;                                                             \
    template T Matrix<T>::Max() const;                                                             \
    template T Matrix<T>::Sum() const;                                                             \
    template T Matrix<T>::SumOfSquares() const;                                                    \
    template T Matrix<T>::Mean() const;                                                            \
    template Matrix<T> Matrix<T>::Abs() const;                                                     \
    template void Matrix<T>::IndexToRowCol(int, int&, int&) const;                                 \
    template T Matrix<T>::SquaredDistance(const Matrix<T>&) const;                                 \
    template void Matrix<T>::SubtractMean();                                                       \
    template bool Matrix<T>::ColumnIsConstant(T*, int) const;                                      \
    template Matrix<T> Matrix<T>::operator/(T) const;                                              \
    template Matrix<T>& Matrix<T>::ElementMultiply(Matrix<T>);                                     \
    template Matrix<T> Matrix<T>::Transpose() const;                                               \
    template Matrix<T> operator-(const Matrix<T>&, const Matrix<T>&);                              \
    template Matrix<T> operator*(const Matrix<T>&, const Matrix<T>&);
TESSEL_MATRIX_ELEMENT_TYPES(TESSEL_INSTANTIATE)
#undef TESSEL_INSTANTIATE

template Matrix<double> Matrix<double>::operator*(double) const;
// The double-only members stay outside the macro, because their constraint fails for the other
// element types.
template Matrix<double> Matrix<double>::operator-(double) const;
template double Matrix<double>::Dot(const Matrix<double>&) const;
template int Matrix<double>::CopyValues(const Matrix<double>&, int);
template ColumnVector<double> ColumnVector<double>::operator/(double) const;
template ColumnVector<double> ColumnVector<double>::operator*(double) const;
