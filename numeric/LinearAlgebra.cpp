/*
 * Factors square double matrices into triangular factors with row pivoting, and builds the
 * determinant and the inverse on that. ludcmp overwrites its matrix with both factors, notes the
 * row swaps in indx and their parity in d; lubksb then needs exactly that matrix and indx to solve
 * for one right-hand side in place. Determinant and Inverse factor a copy, so the matrix they are
 * called on is unchanged.
 */
#include "numeric/Matrix.h"
#include "numeric/NumericalRoutines.h"

#include <cmath>
#include <cstdio>
#include <limits>

int ludcmp(Matrix<double>& a, Matrix<double>& indx, double& d)
{
    const int n = a.rows;
    Matrix<double> vv(1, n);  // implicit scale of each row
    d = 1.0;
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j) {
            const double x = std::fabs(a.row_ptrs[i][j]);
            if (x > big) {
                big = x;
            }
        }
        // A row of zeros has no scale to invert; stopping here leaves a untouched, because nothing
        // has been written to it yet.
        if (big == 0.0) {
            std::fprintf(stderr, "Singular matrix in routine LUDCMP\n");
            return -1;
        }
        vv.data[i] = 1.0 / big;
    }
    for (int j = 0; j < n; ++j) {
        // Entries above the diagonal: each uses the rows above it in the same column, so i must
        // ascend.
        for (int i = 0; i < j; ++i) {
            double s = a.row_ptrs[i][j];
            for (int k = 0; k < i; ++k) {
                s -= a.row_ptrs[i][k] * a.row_ptrs[k][j];
            }
            a.row_ptrs[i][j] = s;
        }
        double big = 0.0;
        int imax = j;  // stays on the diagonal should every candidate be NaN
        for (int i = j; i < n; ++i) {
            double s = a.row_ptrs[i][j];
            for (int k = 0; k < j; ++k) {
                s -= a.row_ptrs[i][k] * a.row_ptrs[k][j];
            }
            a.row_ptrs[i][j] = s;
            // Candidates are weighed relative to their row's largest original entry, so
            // multiplying a whole row by 1000 does not make it the preferred pivot.
            const double merit = vv.data[i] * std::fabs(s);
            if (merit >= big) {
                big = merit;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < n; ++k) {
                const double t = a.row_ptrs[imax][k];
                a.row_ptrs[imax][k] = a.row_ptrs[j][k];
                a.row_ptrs[j][k] = t;
            }
            d = -d;
            // One-way copy is enough: row j is finished, and its scale is not read again.
            vv.data[imax] = vv.data[j];
        }
        indx.row_ptrs[0][j] = imax;
        if (a.row_ptrs[j][j] == 0.0) {
            // Keeps the divisions finite, so a singular matrix without a zero row still returns 0.
            // Rows (1, 2) and (2, 4) swap, leave pivots 2 and 1e-20, and Determinant gives 2e-20.
            a.row_ptrs[j][j] = 1e-20;
        }
        if (j != n - 1) {
            const double inverse_pivot = 1.0 / a.row_ptrs[j][j];
            for (int i = j + 1; i < n; ++i) {
                a.row_ptrs[i][j] *= inverse_pivot;
            }
        }
    }
    return 0;
}

int lubksb(Matrix<double>& a, Matrix<double>& indx, Matrix<double>& b)
{
    const int n = a.rows;
    int first_nonzero = -1;  // leading zeros of b need no substitution
    for (int i = 0; i < n; ++i) {
        // Replays the swaps in the order ludcmp made them: the value due at i is taken from ip,
        // and the one at i moves there for a later step.
        const int ip = static_cast<int>(indx.row_ptrs[0][i]);
        double s = b.row_ptrs[ip][0];
        b.row_ptrs[ip][0] = b.row_ptrs[i][0];
        if (first_nonzero >= 0) {
            for (int k = first_nonzero; k < i; ++k) {
                s -= a.row_ptrs[i][k] * b.row_ptrs[k][0];
            }
        } else if (s != 0.0) {
            first_nonzero = i;
        }
        b.row_ptrs[i][0] = s;
    }
    // Runs upward from the last row because each unknown needs those below it already solved.
    for (int i = n - 1; i >= 0; --i) {
        double s = b.row_ptrs[i][0];
        for (int k = i + 1; k < n; ++k) {
            s -= a.row_ptrs[i][k] * b.row_ptrs[k][0];
        }
        b.row_ptrs[i][0] = s / a.row_ptrs[i][i];
    }
    return 0;
}

template <class T>
double Matrix<T>::Determinant() const requires std::same_as<T, double>
{
    Matrix<double> a(*this);
    Matrix<double> indx(1, rows);
    double d = 0.0;
    if (ludcmp(a, indx, d) != 0) {
        return 0.0;
    }
    for (int i = 0; i < rows; ++i) {
        d *= a.row_ptrs[i][i];
    }
    // Dropping the sign makes the swap parity held in d irrelevant to the result.
    return std::fabs(d);
}

template <class T>
double Matrix<T>::ClampedDeterminant() const requires std::same_as<T, double>
{
    const double det = Determinant();
    // A zero determinant becomes 1, whereas NaN fails the comparison and is passed on.
    return det < 1.0 ? 1.0 : det;
}

template <class T>
Matrix<double> Matrix<T>::Inverse() const requires std::same_as<T, double>
{
    Matrix<double> a(*this);
    ColumnVector<double> col(rows);
    Matrix<double> indx(1, rows);
    Matrix<double> y(rows, cols);
    double d = 0.0;
    if (ludcmp(a, indx, d) != 0) {
        std::fprintf(stderr, "\n\n\t Error Singluar matrix....\n");
        // No inverse exists; NaN keeps a caller that goes on from mistaking the result
        // for numbers (the storage would otherwise be left uninitialised).
        const int n = y.rows * y.cols;
        for (int k = 0; k < n; ++k) {
            y.data[k] = std::numeric_limits<double>::quiet_NaN();
        }
        return y;
    }
    for (int i = 0; i < rows; ++i) {
        // The whole column is reset each time, since lubksb left the previous solution in it.
        for (int j = 0; j < rows; ++j) {
            col.row_ptrs[j][0] = 0.0;
        }
        col.row_ptrs[i][0] = 1.0;
        lubksb(a, indx, col);
        for (int j = 0; j < rows; ++j) {
            y.row_ptrs[j][i] = col.row_ptrs[j][0];
        }
    }
    return y;
}

template double Matrix<double>::Determinant() const;
template double Matrix<double>::ClampedDeterminant() const;
template Matrix<double> Matrix<double>::Inverse() const;
