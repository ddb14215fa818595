#pragma once

#include "numeric/Complex.h"
#include "numeric/mcmcHistogram.h"
#include "platform/Assert.h"
#include "platform/Storage.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>

// Integer matrices stored in the system's files hold 32-bit elements: the `Matrix<long>` and
// `ColumnVector<long>` of the rest of the system are the std::int32_t (= int) instances below,
// not separate ones, so that their layout does not change with the build machine's `long`.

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
    /// Sum of the products of the elements, over the shorter of the two; 0 when one is empty.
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
        TESSEL_ASSERT_TEXT(dim1 >= 0 && dim1 < ndim1, "dim1>=0 && dim1<ndim1");
        return slices[dim1].Data(row, col);
    }

    Array2D<T>* slices = nullptr;
    std::int32_t ndim1 = 0;
    std::int32_t ndim2 = 0;
    std::int32_t ndim3 = 0;
};

extern template class Array3D<double>;
