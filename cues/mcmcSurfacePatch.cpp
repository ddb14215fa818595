#include "cues/mcmcSurfacePatch.h"

#include "numeric/NumericalRoutines.h"
#include "platform/Assert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr int kControls = 16;

/// Below this fraction of the largest eigenvalue a direction of the normal matrix counts as
/// undetermined by the points.
constexpr double kRankTolerance = 1e-10;

bool AllFinite(const Matrix<double>& m)
{
    for (int i = 0; i < m.rows * m.cols; ++i) {
        if (!std::isfinite(m.data[i])) {
            return false;
        }
    }
    return true;
}

/// The control values from the normal equations N x = D^T t, with N = D^T D. A well-determined
/// system is solved as N^-1 D^T t, the products taken left to right; otherwise (or when that
/// gives no finite answer) the least-squares solution nearest to the flat surface at `mean` is
/// taken, by an eigen-decomposition that leaves the undetermined directions at the mean.
Matrix<double> SolveNormalEquations(const Matrix<double>& N, const Matrix<double>& dt,
                                    const Matrix<double>& t, double mean)
{
    constexpr int n = kControls;
    // The eigen routine counts from 1.
    std::array<std::array<double, n + 1>, n + 1> a_store{};
    std::array<std::array<double, n + 1>, n + 1> v_store{};
    std::array<double*, n + 1> a{};
    std::array<double*, n + 1> v{};
    std::array<double, n + 1> eigen{};
    for (int i = 0; i <= n; ++i) {
        a[i] = a_store[i].data();
        v[i] = v_store[i].data();
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            a[i + 1][j + 1] = N.Data(i, j);
        }
    }
    int rotations = 0;
    Matrix<double> x(n, 1);
    for (int i = 0; i < n; ++i) {
        x.Data(i, 0) = mean;
    }
    if (jacobi(a.data(), n, eigen.data(), v.data(), rotations) != 0) {
        return x;
    }
    double largest = 0.0;
    for (int k = 1; k <= n; ++k) {
        largest = std::max(largest, eigen[k]);
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) {
        return x;
    }
    const double tolerance = kRankTolerance * largest;
    bool full_rank = true;
    for (int k = 1; k <= n; ++k) {
        full_rank = full_rank && eigen[k] > tolerance;
    }
    if (full_rank) {
        Matrix<double> solved = N.Inverse() * dt * t;
        if (AllFinite(solved)) {
            return solved;
        }
    }
    const Matrix<double> b = dt * t;
    // Residual of the flat surface: b - N * (mean, ..., mean).
    std::array<double, n> residual{};
    for (int i = 0; i < n; ++i) {
        double s = b.Data(i, 0);
        for (int j = 0; j < n; ++j) {
            s -= N.Data(i, j) * mean;
        }
        residual[i] = s;
    }
    for (int k = 1; k <= n; ++k) {
        if (!(eigen[k] > tolerance)) {
            continue;
        }
        double projection = 0.0;
        for (int i = 0; i < n; ++i) {
            projection += v[i + 1][k] * residual[i];
        }
        const double step = projection / eigen[k];
        for (int i = 0; i < n; ++i) {
            x.Data(i, 0) += v[i + 1][k] * step;
        }
    }
    if (!AllFinite(x)) {
        for (int i = 0; i < n; ++i) {
            x.Data(i, 0) = mean;
        }
    }
    return x;
}

}  // namespace

mcmcSurfacePatch::mcmcSurfacePatch(const mcmcSurfacePatch& other)
{
    *this = other;
}

mcmcSurfacePatch& mcmcSurfacePatch::operator=(const mcmcSurfacePatch& other)
{
    if (this == &other) {
        return *this;
    }
    patch_rows = other.patch_rows;
    patch_cols = other.patch_cols;
    control = other.control;
    basis_row = other.basis_row;
    basis_col = other.basis_col;
    num_points = other.num_points;
    // A pending system of this patch belongs to another fit; solving it later would replace
    // the copied surface.
    design.reset();
    targets.Free();
    return *this;
}

void mcmcSurfacePatch::Fit(const Matrix<int>& labels, int label, const Matrix<int>* mask,
                           const Matrix<double>& values)
{
    TESSEL_ASSERT(values.rows == labels.rows && values.cols == labels.cols);
    TESSEL_ASSERT(mask == nullptr || (mask->rows == labels.rows && mask->cols == labels.cols));
    const int rows = labels.rows;
    const int cols = labels.cols;
    patch_rows = values.rows;
    patch_cols = values.cols;
    basis_row.SetDimension(4, 1);
    basis_col.SetDimension(4, 1);
    design.reset();
    num_points = 0;

    auto in_region = [&](int r, int c) {
        return labels.Data(r, c) == label && (mask == nullptr || mask->Data(r, c) == 0);
    };

    // Planes under 4 pixels high or wide get cells of one pixel rather than none.
    const int qr = std::max(rows / 4, 1);
    const int qc = std::max(cols / 4, 1);
    int grid[4][4] = {};
    double sum = 0.0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (!in_region(r, c)) {
                continue;
            }
            if (r / qr <= 3 && c / qc <= 3) {
                ++grid[r / qr][c / qc];
            }
            sum += values.Data(r, c);
            ++num_points;
        }
    }
    if (num_points == 0) {
        return;
    }
    const double mean = sum / num_points;

    const int sr = std::max(static_cast<int>(std::floor(rows * 0.25 / 7)), 1);
    const int sc = std::max(static_cast<int>(std::floor(cols * 0.25 / 7)), 1);
    int rowpos[7];
    int colpos[7];
    for (int i = 0; i < 7; ++i) {
        rowpos[i] = std::min(i * sr, qr - 1);
        colpos[i] = std::min(i * sc, qc - 1);
    }
    std::vector<int> anchors;  // linear indices
    const int corners[4][2] = {{0, 0}, {0, 3}, {3, 0}, {3, 3}};
    for (const auto& corner : corners) {
        if (grid[corner[0]][corner[1]] != 0) {
            continue;
        }
        for (int i = 0; i < 7; ++i) {
            for (int j = 0; j < 7; ++j) {
                // Clamped for planes under 4 pixels, whose last cells lie past the edge.
                const int r = std::min(rowpos[i] + (corner[0] == 3 ? 3 * qr : 0), rows - 1);
                const int c = std::min(colpos[j] + (corner[1] == 3 ? 3 * qc : 0), cols - 1);
                if (labels.Data(r, c) != label && (mask == nullptr || mask->Data(r, c) == 0)) {
                    anchors.push_back(r * cols + c);
                }
            }
        }
    }
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    num_points += static_cast<int>(anchors.size());

    control.SetDimension(kControls, 1);
    design = std::make_unique<Matrix<double>>(num_points, kControls);
    targets.SetDimension(num_points, 1);
    // Anchors take their place in the row-major order of the points.
    auto next_anchor = anchors.begin();
    int n = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const bool anchor = next_anchor != anchors.end() && *next_anchor == r * cols + c;
            if (anchor) {
                ++next_anchor;
            } else if (!in_region(r, c)) {
                continue;
            }
            Basis(r, c);
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    design->Data(n, 4 * i + j) = basis_row.Data(i, 0) * basis_col.Data(j, 0);
                }
            }
            targets.Data(n, 0) = anchor ? mean : values.Data(r, c);
            ++n;
        }
    }
    for (int k = 0; k < kControls; ++k) {
        control.Data(k, 0) = mean;
    }
}

void mcmcSurfacePatch::Solve()
{
    if (num_points == 0 || !design) {
        return;
    }
    const Matrix<double> dt = design->Transpose();
    const Matrix<double> normal = dt * *design;
    control = SolveNormalEquations(normal, dt, targets, control.Data(0, 0));
    design.reset();
}

double mcmcSurfacePatch::Evaluate(int row, int col)
{
    if (num_points == 0) {
        return 0.0;
    }
    Basis(row, col);
    double s = 0.0;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            s += control.Data(4 * i + j, 0) * basis_row.Data(i, 0) * basis_col.Data(j, 0);
        }
    }
    return s;
}

int mcmcSurfacePatch::DataSize()
{
    if (num_points == 0) {
        return 0;
    }
    return 2 * basis_row.rows * basis_row.cols * basis_col.rows * basis_col.cols;
}

void mcmcSurfacePatch::Basis(int row, int col)
{
    if (num_points == 0) {
        return;
    }
    auto bernstein = [](double s, ColumnVector<double>& b) {
        const double z = 1.0 - s;
        b.Data(0, 0) = z * z * z;
        b.Data(1, 0) = 3.0 * s * z * z;
        b.Data(2, 0) = 3.0 * s * s * z;
        b.Data(3, 0) = s * s * s;
    };
    bernstein(patch_rows > 1 ? row / (patch_rows - 1.0) : 0.0, basis_row);
    bernstein(patch_cols > 1 ? col / (patch_cols - 1.0) : 0.0, basis_col);
}
