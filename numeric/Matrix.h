#pragma once

#include "numeric/Complex.h"

#include <concepts>
#include <cstdint>
#include <string>

// The original platform's `long` is 32 bits wide: the `Matrix<long>` and `ColumnVector<long>`
// of the rest of the system are the std::int32_t (= int) instances below, not separate ones.

/// Every element type Matrix<T> is instantiated for. Use with a macro taking one type, e.g.
///   #define TESSEL_INSTANTIATE(T) template T Matrix<T>::Sum() const;
///   TESSEL_MATRIX_ELEMENT_TYPES(TESSEL_INSTANTIATE)
#define TESSEL_MATRIX_ELEMENT_TYPES(X)                                                             \
    X(unsigned char)                                                                               \
    X(char)                                                                                        \
    X(short)                                                                                       \
    X(unsigned short)                                                                              \
    X(int)                                                                                         \
    X(unsigned int)                                                                                \
    X(float)                                                                                       \
    X(double)                                                                                      \
    X(Complex)

/// The element types ColumnVector<T> is instantiated for.
#define TESSEL_COLUMN_VECTOR_ELEMENT_TYPES(X)                                                      \
    X(char)                                                                                        \
    X(short)                                                                                       \
    X(int)                                                                                         \
    X(float)                                                                                       \
    X(double)

namespace tessel {

/// Storage for a matrix could not be obtained: writes "\n Memory allocation Error ! " to the
/// error stream and ends the process with exit code -1.
[[noreturn]] void MatrixStorageExhausted();

}  // namespace tessel

/// Dense row-major matrix with value semantics: `data` holds rows*cols elements in one block,
/// `row_ptrs[i]` points at row i inside it. An empty matrix is 0 x 0 with both pointers null.
/// Elements of new storage are undefined except for Complex, which starts at (0, 0).
/// The destructor is deliberately not virtual: derived classes add no storage.
template <class T>
class Matrix {
public:
    T* data;
    T** row_ptrs;
    std::int32_t rows;
    std::int32_t cols;

    Matrix();
    /// Storage when both are positive (exits on exhaustion); otherwise empty.
    Matrix(int rows, int cols);
    Matrix(const Matrix& other);
    ~Matrix();

    /// Reuses the target's blocks when the sizes are equal.
    Matrix& operator=(const Matrix& other);

    /// Keeps the contents when the size is unchanged, otherwise discards them; cols 0 means a
    /// square matrix; a negative size leaves it empty. Always 0 (storage exhaustion ends the
    /// process).
    int SetDimension(int rows, int cols = 0);

    T& Data(int row, int col) { return row_ptrs[row][col]; }
    const T& Data(int row, int col) const { return row_ptrs[row][col]; }
    T* operator[](int row) { return row_ptrs[row]; }
    const T* operator[](int row) const { return row_ptrs[row]; }

    /// Destroys an array made with `new Matrix[n]`, last element first.
    static void DeleteArray(Matrix* array);

    // The table of operations; derived classes append theirs after these, in this order.

    /// The matrix text file: rows, cols, then one element per line. False when the file
    /// cannot be created.
    virtual bool SaveText(const std::string& path) const;
    virtual int SetIdentity();
    virtual int Zero();
    virtual T Min() const;
    virtual T Max() const;
    virtual T Sum() const;
    virtual T SumOfSquares() const;
    virtual T Mean() const;
    virtual Matrix<T> Abs() const;
    virtual void IndexToRowCol(int index, int& row, int& col) const;
    virtual T CorrelateAt(const Matrix<T>& kernel, int row_offset, int col_offset) const;
    virtual T CorrelateAtCircular(const Matrix<T>& kernel, int row_offset, int col_offset) const;
    /// Squared distance of two n x 1 vectors of equal length; 0 for any other shapes.
    virtual T SquaredDistance(const Matrix<T>& v) const;
    virtual Matrix<T> Rotate(double degrees) const;
    virtual Matrix<T> Convolve(const Matrix<T>& kernel) const;
    virtual Matrix<Complex> ConvolveFFT(const Matrix<T>& kernel) const;
    virtual Matrix<T> ConvolveRows(const Matrix<T>& kernel) const;
    virtual Matrix<T> ConvolveColumns(const Matrix<T>& kernel) const;
    virtual Matrix<T> ConvolveSeparable(const Matrix<T>& kernel) const;
    virtual void SubtractMean();
    /// Stores element (0, col) through `first` when there is one; true for 0 or 1 rows.
    virtual bool ColumnIsConstant(T* first, int col) const;
    virtual void MakeGaussian(int dims, double sigma, int order);
    virtual void MakeDoG(double sigma1, double sigma2);
    virtual void MakeGabor(double frequency, double bandwidth, double degrees);
    virtual void MakeLoG(double sigma);
    virtual Matrix<Complex> FFT() const;
    virtual Matrix<Complex> InverseFFT() const;
    /// Storage for the size the caller has already stored: -1 for a negative size.
    virtual int Allocate(int rows, int cols);
    /// The two blocks; -1 when storage cannot be obtained. Does not release earlier storage.
    virtual int AllocateStorage(int size);
    /// Releases the storage; the matrix is 0 x 0 afterwards. Always 0.
    virtual int Free();

    // Arithmetic; every matrix result is a new matrix by value.

    Matrix<T> operator/(T s) const;
    /// Multiplies element k by element k of m for every k of this matrix.
    Matrix<T>& ElementMultiply(Matrix<T> m);
    Matrix<T> Transpose() const;

    Matrix<T> operator*(double s) const requires std::same_as<T, double>;
    /// Every element minus s.
    Matrix<T> operator-(double s) const requires std::same_as<T, double>;
    double Dot(const Matrix<double>& b) const requires std::same_as<T, double>;
    int CopyValues(const Matrix<double>& b, int count) requires std::same_as<T, double>;

    // Linear algebra of square double matrices, through an LU decomposition of a copy.

    /// |det|; 0 when the decomposition rejects the matrix (a zero row); 1 when empty.
    double Determinant() const requires std::same_as<T, double>;
    /// Determinant(), but 1.0 when that is below 1.0.
    double ClampedDeterminant() const requires std::same_as<T, double>;
    /// The inverse; for a matrix with a zero row, a matrix of the same size filled with NaN.
    Matrix<double> Inverse() const requires std::same_as<T, double>;
};

/// Size of a; element-wise difference in T.
template <class T>
Matrix<T> operator-(const Matrix<T>& a, const Matrix<T>& b);
/// a.rows x b.cols, summed over a.cols in T.
template <class T>
Matrix<T> operator*(const Matrix<T>& a, const Matrix<T>& b);

Matrix<double> operator+(const Matrix<double>& a, const Matrix<double>& b);

/// An n x 1 Matrix<T>; nothing enforces the shape: built or assigned from a matrix it takes
/// that matrix's shape.
template <class T>
class ColumnVector : public Matrix<T> {
public:
    ColumnVector() = default;
    /// n x 1; n = 0 gives 0 rows, 1 column and no storage.
    explicit ColumnVector(int n);
    ColumnVector(const Matrix<T>& m);
    ColumnVector(const ColumnVector& other)
        : ColumnVector(static_cast<const Matrix<T>&>(other))
    {}

    ColumnVector& operator=(const Matrix<T>& m);
    ColumnVector& operator=(const ColumnVector& other)
    {
        return operator=(static_cast<const Matrix<T>&>(other));
    }

    // The double vector's scalar operators keep the vector type; the others are the matrix's.
    using Matrix<T>::operator/;
    using Matrix<T>::operator*;
    ColumnVector<double> operator/(double s) const requires std::same_as<T, double>;
    ColumnVector<double> operator*(double s) const requires std::same_as<T, double>;
};

ColumnVector<double> operator+(const ColumnVector<double>& a, const ColumnVector<double>& b);
ColumnVector<double> operator-(const ColumnVector<double>& a, const ColumnVector<double>& b);
ColumnVector<double> operator*(const Matrix<double>& a, const ColumnVector<double>& v);

#define TESSEL_MATRIX_EXTERN(T)                                                                    \
    extern template class Matrix<T>;                                                               \
    extern template Matrix<T> operator-(const Matrix<T>& a, const Matrix<T>& b);                   \
    extern template Matrix<T> operator*(const Matrix<T>& a, const Matrix<T>& b);
TESSEL_MATRIX_ELEMENT_TYPES(TESSEL_MATRIX_EXTERN)
#undef TESSEL_MATRIX_EXTERN

#define TESSEL_COLUMN_VECTOR_EXTERN(T) extern template class ColumnVector<T>;
TESSEL_COLUMN_VECTOR_ELEMENT_TYPES(TESSEL_COLUMN_VECTOR_EXTERN)
#undef TESSEL_COLUMN_VECTOR_EXTERN
