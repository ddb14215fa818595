#pragma once

#include "numeric/Matrix.h"

/// LU decomposition of the square matrix a in place (Crout, implicit row scaling, partial
/// pivoting). indx (1 x n) receives the row exchanged with row j at step j, d the sign of the
/// permutation. -1, with a message and a, indx left unchanged, when a row is entirely zero; a
/// zero pivot later on is replaced by 1e-20 without report.
int ludcmp(Matrix<double>& a, Matrix<double>& indx, double& d);

/// Solves A x = b in place for the LU form and pivot record of ludcmp; b is n x 1. Always 0.
int lubksb(Matrix<double>& a, Matrix<double>& indx, Matrix<double>& b);

/// Eigen-decomposition of the symmetric n x n matrix a by cyclic Jacobi rotations, in the
/// 1-based convention (indices 1..n): eigenvalues, unsorted, in d[1..n]; the normalised
/// eigenvector of d[k] in column k of v; nrot the number of rotations. The elements of a above
/// the diagonal are destroyed. -1, with a message, when 50 sweeps do not converge.
int jacobi(double** a, int n, double* d, double** v, int& nrot);

/// Fatal error of the numerical routines: writes the message framed by the routines' banner to
/// the error stream and ends the process with exit code 1.
[[noreturn]] void nrerror(const char* message);

/// A block of doubles whose valid indices are nl..nh; storage exhaustion goes to nrerror.
double* vector(int nl, int nh);

/// Returns a block from vector(nl, nh) to the heap; nl must be the same.
void free_vector(double* p, int nl);
