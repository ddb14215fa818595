#pragma once

#include "numeric/Matrix.h"

/// Determinant and inverse of 3 x 3 matrices held as nine doubles row by row, without the
/// general routines' working matrices: the same LU decomposition with the same pivots and the
/// same substitutions, step for step, so every result is theirs bit for bit. The models take
/// them for every covariance they regularise, invert or score.
namespace tessel {

/// Matrix::Determinant of the matrix.
double Determinant3(const double m[9]);

/// Matrix::ClampedDeterminant of the matrix.
inline double ClampedDeterminant3(const double m[9])
{
    const double det = Determinant3(m);
    return det < 1.0 ? 1.0 : det;
}

/// out := Matrix::Inverse of the matrix; out may be m.
void Inverse3(const double m[9], double out[9]);

/// out := m.Inverse(), through Inverse3 when m is 3 x 3.
void InverseInto(const Matrix<double>& m, Matrix<double>& out);

/// m.ClampedDeterminant(), through Determinant3 when m is 3 x 3.
double ClampedDeterminantOf(const Matrix<double>& m);

}  // namespace tessel
