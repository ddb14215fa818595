/*
 * Factors a 3 x 3 matrix into triangular factors with scaled partial pivoting, then multiplies the
 * diagonal for a determinant or solves for one unit column at a time for an inverse. Factors,
 * pivot rows and sign pass between the steps in the caller's local arrays, so no state outlives a
 * call. Matrices the factoring refuses, and those of another size, go to Matrix's own routines.
 */
#include "models/Matrix3.h"

#include <cmath>

namespace {

/// ludcmp for n = 3 on a copy of m: a's rows become the factors, indx the pivot rows and d the
/// sign. False, with the work only begun, for a matrix with a row of zeros (or of values that
/// are not numbers), which the general routine reports: the caller hands those to it.
bool Decompose3(const double m[9], double a[3][3], int indx[3], double& d)
{
    constexpr int n = 3;
    double vv[n];
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j) {
            a[i][j] = m[3 * i + j];
            const double x = std::fabs(a[i][j]);
            // A comparison with NaN is false, so a row of nothing but NaNs leaves big at 0, just
            // as zeros do.
            if (x > big) {
                big = x;
            }
        }
        if (big == 0.0) {
            return false;
        }
        vv[i] = 1.0 / big;
    }
    d = 1.0;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) {
            double s = a[i][j];
            for (int k = 0; k < i; ++k) {
                s -= a[i][k] * a[k][j];
            }
            a[i][j] = s;
        }
        double big = 0.0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            double s = a[i][j];
            for (int k = 0; k < j; ++k) {
                s -= a[i][k] * a[k][j];
            }
            a[i][j] = s;
            // Candidates are weighed against their row's largest entry: 2 in a row {2, 100, 0}
            // counts as 0.02 and loses to 1 in {1, 1, 0}.
            const double merit = vv[i] * std::fabs(s);
            if (merit >= big) {
                big = merit;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < n; ++k) {
                const double t = a[imax][k];
                a[imax][k] = a[j][k];
                a[j][k] = t;
            }
            d = -d;
            // Row j is settled and its scale is not read again, so only the displaced row's scale
            // moves.
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        // A zero pivot becomes tiny, which keeps the divisions here and in Substitute3 from
        // dividing by zero.
        if (a[j][j] == 0.0) {
            a[j][j] = 1e-20;
        }
        if (j != n - 1) {
            const double inverse_pivot = 1.0 / a[j][j];
            for (int i = j + 1; i < n; ++i) {
                a[i][j] *= inverse_pivot;
            }
        }
    }
    return true;
}

/// lubksb for n = 3 in place on b.
void Substitute3(const double a[3][3], const int indx[3], double b[3])
{
    constexpr int n = 3;
    int first_nonzero = -1;
    for (int i = 0; i < n; ++i) {
        const int ip = indx[i];
        // Replays the row swaps on b as it goes; the displaced b[i] waits at ip for its own turn.
        double s = b[ip];
        b[ip] = b[i];
        if (first_nonzero >= 0) {
            for (int k = first_nonzero; k < i; ++k) {
                s -= a[i][k] * b[k];
            }
        } else if (s != 0.0) {
            first_nonzero = i;
        }
        b[i] = s;
    }
    // Runs upwards because each unknown needs those below it already solved.
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int k = i + 1; k < n; ++k) {
            s -= a[i][k] * b[k];
        }
        b[i] = s / a[i][i];
    }
}

Matrix<double> AsMatrix(const double m[9])
{
    Matrix<double> out(3, 3);
    for (int k = 0; k < 9; ++k) {
        out.data[k] = m[k];
    }
    return out;
}

}  // namespace

namespace tessel {

double Determinant3(const double m[9])
{
    double a[3][3];
    int indx[3];
    double d = 0.0;
    if (!Decompose3(m, a, indx, d)) {
        return AsMatrix(m).Determinant();
    }
    for (int i = 0; i < 3; ++i) {
        d *= a[i][i];
    }
    // The sign is dropped: swapping the first two rows of the identity gives d = -1 and returns 1.
    return std::fabs(d);
}

void Inverse3(const double m[9], double out[9])
{
    double a[3][3];
    int indx[3];
    double d = 0.0;
    if (!Decompose3(m, a, indx, d)) {
        const Matrix<double> y = AsMatrix(m).Inverse();
        for (int k = 0; k < 9; ++k) {
            out[k] = y.data[k];
        }
        return;
    }
    for (int i = 0; i < 3; ++i) {
        double col[3] = {0.0, 0.0, 0.0};
        col[i] = 1.0;
        Substitute3(a, indx, col);
        for (int j = 0; j < 3; ++j) {
            // Solution i fills column i of out; m was copied into a beforehand, so overwriting it
            // is harmless.
            out[3 * j + i] = col[j];
        }
    }
}

void InverseInto(const Matrix<double>& m, Matrix<double>& out)
{
    if (m.rows != 3 || m.cols != 3) {
        out = m.Inverse();
        return;
    }
    // When out is m it is already 3 x 3, and Inverse3 still has to read its values.
    if (&out != &m) {
        out.SetDimension(3, 3);
    }
    Inverse3(m.data, out.data);
}

double ClampedDeterminantOf(const Matrix<double>& m)
{
    return m.rows == 3 && m.cols == 3 ? ClampedDeterminant3(m.data) : m.ClampedDeterminant();
}

}  // namespace tessel
