/*
 * Finds the eigenvalues and eigenvectors of a symmetric matrix by repeated plane rotations, and
 * supplies the offset arrays and fatal exit that this needs. The solver takes two scratch arrays
 * from the allocator, which ends the process through the error routine when storage runs out, so
 * the solver does not test for null. Each return path of the solver hands both arrays back with
 * the same lower index they were allocated with.
 */
#include "numeric/NumericalRoutines.h"

#include "platform/Fatal.h"
#include "platform/Storage.h"

#include <cmath>
#include <cstdio>
#include <string>

void nrerror(const char* message)
{
    std::string text = "Numerical Recipes run-time error...\n";
    text += message;
    text += "\n...now exiting to system...\n";
    tessel::FatalExit(text, 1);
}

double* vector(int nl, int nh)
{
    // One spare element before index nl; a reversed range still gets that one element.
    const long long count = static_cast<long long>(nh) - nl + 2;
    double* block = tessel::TryNewArray<double>(static_cast<std::size_t>(count > 0 ? count : 1));
    if (block == nullptr) {
        nrerror("allocation failure in vector()");
    }
    // Shifts the pointer so that p[nl] is block[1]: for nl = 1, nh = 3 the block has 4 elements
    // and p[3] is block[3].
    return block + 1 - nl;
}

void free_vector(double* p, int nl)
{
    // Undoes the shift made in vector(), since delete[] must receive the pointer that the
    // allocation returned.
    delete[](p + nl - 1);
}

namespace {

/// One Jacobi rotation of the pair (x, y).
inline void Rotate(double& x, double& y, double s, double tau)
{
    // Both old values are saved first because each result depends on both.
    const double g = x;
    const double h = y;
    x = g - s * (h + g * tau);
    y = h + s * (g - h * tau);
}

}  // namespace

int jacobi(double** a, int n, double* d, double** v, int& nrot)
{
    double* b = vector(1, n);
    double* z = vector(1, n);
    for (int p = 1; p <= n; ++p) {
        for (int q = 1; q <= n; ++q) {
            v[p][q] = p == q ? 1.0 : 0.0;
        }
        // b keeps the diagonal as of the start of a sweep, while z gathers the changes made during
        // it.
        b[p] = d[p] = a[p][p];
        z[p] = 0.0;
    }
    nrot = 0;
    if (n <= 1) {
        free_vector(z, 1);
        free_vector(b, 1);
        return 0;
    }
    for (int sweep = 1; sweep <= 50; ++sweep) {
        double sm = 0.0;
        for (int p = 1; p < n; ++p) {
            for (int q = p + 1; q <= n; ++q) {
                sm += std::fabs(a[p][q]);
            }
        }
        if (sm == 0.0) {
            free_vector(z, 1);
            free_vector(b, 1);
            return 0;
        }
        // Early sweeps only rotate the large elements; later ones every non-zero one.
        const double tresh = sweep < 4 ? 0.2 * sm / (n * n) : 0.0;
        for (int p = 1; p < n; ++p) {
            for (int q = p + 1; q <= n; ++q) {
                const double g = 100.0 * std::fabs(a[p][q]);
                if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) &&
                    std::fabs(d[q]) + g == std::fabs(d[q])) {
                    // Below the precision of both diagonal elements: drop it.
                    a[p][q] = 0.0;
                } else if (std::fabs(a[p][q]) > tresh) {
                    double h = d[q] - d[p];
                    double t;
                    if (std::fabs(h) + g == std::fabs(h)) {
                        // For a huge theta, t is close to 1 / (2 theta), which is this quotient;
                        // theta is never squared, so it cannot overflow.
                        t = a[p][q] / h;
                    } else {
                        const double theta = 0.5 * h / a[p][q];
                        // The smaller root keeps |t| at most 1, a turn of at most 45 degrees. With
                        // both diagonals 2 and a[p][q] = 1, theta is 0 and t is 1, giving 1 and 3.
                        t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                        if (theta < 0.0) {
                            t = -t;
                        }
                    }
                    const double c = 1.0 / std::sqrt(1.0 + t * t);
                    const double s = t * c;
                    const double tau = s / (1.0 + c);
                    h = t * a[p][q];
                    z[p] -= h;
                    z[q] += h;
                    d[p] -= h;
                    d[q] += h;
                    a[p][q] = 0.0;
                    // The three loops split at p and q so that only elements above the diagonal
                    // are touched.
                    for (int j = 1; j < p; ++j) {
                        Rotate(a[j][p], a[j][q], s, tau);
                    }
                    for (int j = p + 1; j < q; ++j) {
                        Rotate(a[p][j], a[j][q], s, tau);
                    }
                    for (int j = q + 1; j <= n; ++j) {
                        Rotate(a[p][j], a[q][j], s, tau);
                    }
                    for (int j = 1; j <= n; ++j) {
                        Rotate(v[j][p], v[j][q], s, tau);
                    }
                    ++nrot;
                }
            }
        }
        for (int p = 1; p <= n; ++p) {
            // Rebuilding d from the summed changes limits the rounding error left by many small
            // updates.
            b[p] += z[p];
            d[p] = b[p];
            z[p] = 0.0;
        }
    }
    free_vector(z, 1);
    free_vector(b, 1);
    std::fprintf(stderr, "jacobi():  Too many iterations!\n");
    return -1;
}
