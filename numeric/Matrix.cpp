/*
 * Manages the storage of matrices, column vectors and three-dimensional arrays. A matrix keeps its
 * elements row after row in one block, with a second table pointing at the start of each row, so
 * code can walk either data or row_ptrs. Constructors and resizing set rows and cols before
 * calling Allocate, because the row table is built from those members. When an allocation fails,
 * they end the process through MatrixStorageExhausted rather than carry on without storage.
 */
#include "numeric/Matrix.h"

#include "platform/Fatal.h"
#include "platform/Storage.h"
#include "platform/TextIO.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>

namespace tessel {

void MatrixStorageExhausted()
{
    FatalExit("\n Memory allocation Error ! ", -1);
}

}  // namespace tessel

namespace {

template <class T>
void WriteElement(std::ostream& out, const T& x)
{
    if constexpr (std::same_as<T, Complex>) {
        // Both parts share one line, so SaveText still writes one line per element.
        out << x.re << ' ' << x.im;
    } else if constexpr (std::same_as<T, float>) {
        out << static_cast<double>(x);
    } else {
        // char and unsigned char go out as the byte itself, the others as numbers.
        out << x;
    }
}

}  // namespace

template <class T>
Matrix<T>::Matrix()
    : data(nullptr)
    , row_ptrs(nullptr)
    , rows(0)
    , cols(0)
{}

template <class T>
Matrix<T>::Matrix(int rows, int cols)
    : data(nullptr)
    , row_ptrs(nullptr)
    , rows(0)
    , cols(0)
{
    // If either size is zero or negative the matrix stays 0 x 0 without storage, so a request for
    // 0 x 5 does not keep its 5 columns.
    if (rows > 0 && cols > 0) {
        this->rows = rows;
        this->cols = cols;
        if (Matrix<T>::Allocate(rows, cols) != 0) {
            tessel::MatrixStorageExhausted();
        }
    }
}

template <class T>
Matrix<T>::Matrix(const Matrix& other)
    : data(nullptr)
    , row_ptrs(nullptr)
    , rows(0)
    , cols(0)
{
    if (other.rows > 0 && other.cols > 0) {
        rows = other.rows;
        cols = other.cols;
        if (Matrix<T>::Allocate(rows, cols) != 0) {
            tessel::MatrixStorageExhausted();
        }
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                row_ptrs[i][j] = other.row_ptrs[i][j];
            }
        }
    }
}

template <class T>
Matrix<T>::~Matrix()
{
    // row_ptrs only points into data and owns no elements; both may be null, which delete[]
    // accepts.
    delete[] data;
    delete[] row_ptrs;
}

template <class T>
Matrix<T>& Matrix<T>::operator=(const Matrix& other)
{
    if (this == &other) {
        return *this;
    }
    // With equal shapes the existing block is reused, so pointers into this matrix stay valid;
    // otherwise they dangle after Free.
    if (rows != other.rows || cols != other.cols) {
        Free();
        rows = other.rows;
        cols = other.cols;
        if (rows > 0 && cols > 0 && Allocate(rows, cols) != 0) {
            tessel::MatrixStorageExhausted();
        }
    }
    if (rows > 0 && cols > 0) {
        // Rows lie end to end in data: one copy, not one call per row of a column vector.
        std::copy(other.data, other.data + static_cast<std::size_t>(rows) * cols, data);
    }
    return *this;
}

template <class T>
int Matrix<T>::SetDimension(int rows, int cols)
{
    // A zero column count asks for a square matrix: (3, 0) becomes 3 x 3.
    if (cols == 0) {
        cols = rows;
    }
    // An unchanged size keeps the contents; any other size discards them, as nothing is copied
    // across.
    if (rows == this->rows && cols == this->cols) {
        return 0;
    }
    Free();
    // A negative size would be stored without storage and trusted by every later walk:
    // it leaves the matrix empty instead.
    if (rows < 0 || cols < 0) {
        return 0;
    }
    this->rows = rows;
    this->cols = cols;
    if (rows > 0 && cols > 0 && Allocate(rows, cols) != 0) {
        tessel::MatrixStorageExhausted();
    }
    return 0;
}

template <class T>
void Matrix<T>::DeleteArray(Matrix* array)
{
    delete[] array;
}

template <class T>
bool Matrix<T>::SaveText(const std::string& path) const
{
    std::ofstream out = tessel::OpenTextOut(path);
    if (!out.is_open()) {
        return false;
    }
    // The sizes come first, then the elements row by row, one per line: a 2 x 2 matrix of doubles
    // gives six lines.
    out << rows << '\n' << cols << '\n';
    const int n = rows * cols;
    for (int k = 0; k < n; ++k) {
        WriteElement(out, data[k]);
        out << '\n';
    }
    out.close();
    return true;
}

// The size is checked in 64 bits before the int product is formed: 50000 x 50000 is 2,500,000,000,
// above 2,147,483,647, and is refused with -1.
template <class T>
int Matrix<T>::Allocate(int rows, int cols)
{
    if (rows < 0 || cols < 0) {
        return -1;
    }
    // A product beyond the int range would wrap to a small block that every walk overruns.
    if (static_cast<std::int64_t>(rows) * cols > std::numeric_limits<int>::max()) {
        return -1;
    }
    return AllocateStorage(rows * cols);
}

// size covers only the element block; the row table takes its length and stride from the members
// rows and cols, which must already agree with size. The old pointers are overwritten without
// being released, so the caller must have freed them.
template <class T>
int Matrix<T>::AllocateStorage(int size)
{
    if (size < 0 || rows < 0) {
        return -1;
    }
    data = tessel::TryNewArray<T>(static_cast<std::size_t>(size));
    if (data == nullptr) {
        return -1;
    }
    row_ptrs = tessel::TryNewArray<T*>(static_cast<std::size_t>(rows));
    if (row_ptrs == nullptr) {
        // Gives the first block back, so that a failure leaves no matrix with elements but no row
        // table.
        delete[] data;
        data = nullptr;
        return -1;
    }
    for (int i = 0; i < rows; ++i) {
        // With 4 columns, row 2 starts at element 8.
        row_ptrs[i] = data + static_cast<std::ptrdiff_t>(i) * cols;
    }
    return 0;
}

template <class T>
int Matrix<T>::Free()
{
    delete[] data;
    delete[] row_ptrs;
    // Null pointers and zero sizes make a second Free, or the destructor after it, harmless.
    data = nullptr;
    row_ptrs = nullptr;
    rows = 0;
    cols = 0;
    return 0;
}

template <class T>
ColumnVector<T>::ColumnVector(int n)
    : Matrix<T>(n, 1)
{
    // The base constructor turns 0 x 1 into 0 x 0; this restores the single column of an empty
    // vector.
    if (n == 0) {
        this->cols = 1;
    }
}

template <class T>
ColumnVector<T>::ColumnVector(const Matrix<T>& m)
    : Matrix<T>(m)
{
    // Keep an empty source's shape too (a 0 x 1 vector stays 0 x 1).
    if (m.rows >= 0 && m.cols >= 0 && (m.rows == 0 || m.cols == 0)) {
        // The base copy leaves 0 x 0 for any empty source, so the shape is set again here; there
        // is no storage to match.
        this->rows = m.rows;
        this->cols = m.cols;
    }
}

template <class T>
ColumnVector<T>& ColumnVector<T>::operator=(const Matrix<T>& m)
{
    if (this == &m) {
        return *this;
    }
    if (this->rows != m.rows || this->cols != m.cols) {
        if (m.rows > 0 && m.cols > 0) {
            this->SetDimension(m.rows, m.cols);
        } else {
            // SetDimension would read a zero column count as "square"; an empty source
            // gives an empty target of the same shape.
            this->Free();
            // Negative sizes are stored as 0, which also keeps the element count below from going
            // wrong.
            this->rows = m.rows > 0 ? m.rows : 0;
            this->cols = m.cols > 0 ? m.cols : 0;
        }
    }
    const int n = this->rows * this->cols;
    for (int k = 0; k < n; ++k) {
        this->data[k] = m.data[k];
    }
    return *this;
}

#define TESSEL_INSTANTIATE(T) template class Matrix<T>;
// The member definitions live in this file, so an element type must be in this list for other
// files to link against them.
TESSEL_MATRIX_ELEMENT_TYPES(TESSEL_INSTANTIATE)
#undef TESSEL_INSTANTIATE

#define TESSEL_INSTANTIATE(T) template class ColumnVector<T>;
TESSEL_COLUMN_VECTOR_ELEMENT_TYPES(TESSEL_INSTANTIATE)
#undef TESSEL_INSTANTIATE

template <class T>
int Array3D<T>::Resize(int d1, int d2, int d3)
{
    TESSEL_ASSERT(d1 >= 0 && d2 >= 0 && d3 >= 0);
    // Slices are rebuilt only when their number changes. With the same d1 they stay in place, and
    // those already d2 x d3 keep their contents.
    if (d1 != ndim1) {
        delete[] slices;
        slices = nullptr;
        // The count drops to 0 together with the slices, so it does not describe an array that is
        // gone.
        ndim1 = 0;
        slices = tessel::TryNewArray<Array2D<T>>(static_cast<std::size_t>(d1));
        if (slices == nullptr) {
            tessel::MatrixStorageExhausted();
        }
        ndim1 = d1;
    }
    ndim2 = d2;
    ndim3 = d3;
    for (int i = 0; i < ndim1; ++i) {
        Array2D<T>& slice = slices[i];
        if ((slice.rows != d2 || slice.cols != d3) && slice.SetDimension(d2, d3) != 0) {
            tessel::MatrixStorageExhausted();
        }
    }
    return d1 * d2 * d3;
}

template <class T>
void Array3D<T>::Destroy()
{
    // A zero ndim1 makes the next Resize to a positive d1 allocate slices afresh.
    ndim1 = ndim2 = ndim3 = 0;
    delete[] slices;
    slices = nullptr;
}

template class Array2D<double>;
template class Array2D<mcmcHistogram>;
template class Array2D<mcmcHistogramCell>;
template class Array2D<unsigned char>;
// Resize and Destroy are defined above, so an Array3D of another element type needs its own line
// here.
template class Array3D<double>;
