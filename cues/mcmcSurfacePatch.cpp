#include "cues/mcmcSurfacePatch.h"

#include "numeric/NumericalRoutines.h"
#include "platform/Assert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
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

/// B_0 .. B_3 at s.
inline void Bernstein(double s, double* b)
{
    const double z = 1.0 - s;
    b[0] = z * z * z;
    b[1] = 3.0 * s * z * z;
    b[2] = 3.0 * s * s * z;
    b[3] = s * s * s;
}

/// The surface coordinate of a pixel position; a plane one pixel across has 0 throughout.
inline double Coordinate(int position, int size)
{
    return size > 1 ? position / (size - 1.0) : 0.0;
}

/// The 4 x 4 grid of cells that decides which corners get anchors, and the anchor positions
/// inside a cell.
struct CornerCells {
    CornerCells(int rows, int cols)
        : rows(rows)
        , cols(cols)
    {
        // Planes under 4 pixels high or wide get cells of one pixel rather than none.
        qr = std::max(rows / 4, 1);
        qc = std::max(cols / 4, 1);
        const int sr = std::max(static_cast<int>(std::floor(rows * 0.25 / 7)), 1);
        const int sc = std::max(static_cast<int>(std::floor(cols * 0.25 / 7)), 1);
        for (int i = 0; i < 7; ++i) {
            rowpos[i] = std::min(i * sr, qr - 1);
            colpos[i] = std::min(i * sc, qc - 1);
        }
    }

    /// Counts a region pixel in its cell, when it lies in one.
    void Count(int r, int c, int grid[4][4]) const
    {
        if (r / qr <= 3 && c / qc <= 3) {
            ++grid[r / qr][c / qc];
        }
    }

    /// The anchors of the corner cells without region pixels: sorted, distinct linear indices.
    void Anchors(const Matrix<int>& labels, int label, const Matrix<int>* mask,
                 const int grid[4][4], std::vector<int>& anchors) const
    {
        anchors.clear();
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
    }

    int rows;
    int cols;
    int qr;
    int qc;
    int rowpos[7];
    int colpos[7];
};

Matrix<double> FlatControls(double mean)
{
    Matrix<double> x(kControls, 1);
    for (int i = 0; i < kControls; ++i) {
        x.Data(i, 0) = mean;
    }
    return x;
}

/// The eigen-decomposition of the normal matrix N = D^T D, which tells whether the points
/// determine every control value. A well-determined system is solved as N^-1 D^T t by the
/// caller; otherwise (or when that gives no finite answer) NearestToFlat takes the
/// least-squares solution nearest to the flat surface at the region's mean, leaving the
/// undetermined directions at the mean.
class NormalSystem {
public:
    explicit NormalSystem(const Matrix<double>& N)
        : normal(N)
    {
        constexpr int n = kControls;
        // The eigen routine counts from 1.
        std::array<std::array<double, n + 1>, n + 1> a_store{};
        std::array<double*, n + 1> a{};
        std::array<double*, n + 1> v{};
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
        if (jacobi(a.data(), n, eigen.data(), v.data(), rotations) != 0) {
            return;
        }
        double largest = 0.0;
        for (int k = 1; k <= n; ++k) {
            largest = std::max(largest, eigen[k]);
        }
        if (!(largest > 0.0) || !std::isfinite(largest)) {
            return;
        }
        usable = true;
        tolerance = kRankTolerance * largest;
        full_rank = true;
        for (int k = 1; k <= n; ++k) {
            full_rank = full_rank && eigen[k] > tolerance;
        }
    }

    /// From b = D^T t; the flat surface when the decomposition is not usable.
    Matrix<double> NearestToFlat(const double* b, double mean) const
    {
        constexpr int n = kControls;
        Matrix<double> x = FlatControls(mean);
        if (!usable) {
            return x;
        }
        // Residual of the flat surface: b - N * (mean, ..., mean).
        std::array<double, n> residual{};
        for (int i = 0; i < n; ++i) {
            double s = b[i];
            for (int j = 0; j < n; ++j) {
                s -= normal.Data(i, j) * mean;
            }
            residual[i] = s;
        }
        for (int k = 1; k <= n; ++k) {
            if (!(eigen[k] > tolerance)) {
                continue;
            }
            double projection = 0.0;
            for (int i = 0; i < n; ++i) {
                projection += v_store[i + 1][k] * residual[i];
            }
            const double step = projection / eigen[k];
            for (int i = 0; i < n; ++i) {
                x.Data(i, 0) += v_store[i + 1][k] * step;
            }
        }
        return AllFinite(x) ? x : FlatControls(mean);
    }

    bool usable = false;
    bool full_rank = false;

private:
    const Matrix<double>& normal;
    double tolerance = 0;
    std::array<double, kControls + 1> eigen{};
    std::array<std::array<double, kControls + 1>, kControls + 1> v_store{};
};

/// Four doubles; the element-wise products and sums round exactly as scalar ones do.
using Lanes = double __attribute__((vector_size(32)));

/// Points whose design rows are staged at once.
constexpr int kChunk = 64;

/// Adds d[i] * d[j] of every staged point, in order, to the sums of rows i and i + 1 from
/// column 4 * Block on (the upper triangle and the diagonal blocks).
template <int Block>
[[gnu::always_inline]] inline void NormalRowPair(int i, const double* rows, int count, double* sums)
{
    constexpr int kBlocks = 4 - Block;
    Lanes a0[kBlocks];
    Lanes a1[kBlocks];
    for (int b = 0; b < kBlocks; ++b) {
        __builtin_memcpy(&a0[b], sums + kControls * i + 4 * (Block + b), sizeof(Lanes));
        __builtin_memcpy(&a1[b], sums + kControls * (i + 1) + 4 * (Block + b), sizeof(Lanes));
    }
    for (int m = 0; m < count; ++m) {
        const double* d = rows + kControls * m;
        const Lanes d0 = {d[i], d[i], d[i], d[i]};
        const Lanes d1 = {d[i + 1], d[i + 1], d[i + 1], d[i + 1]};
        for (int b = 0; b < kBlocks; ++b) {
            Lanes dj;
            __builtin_memcpy(&dj, d + 4 * (Block + b), sizeof(Lanes));
            a0[b] += d0 * dj;
            a1[b] += d1 * dj;
        }
    }
    for (int b = 0; b < kBlocks; ++b) {
        __builtin_memcpy(sums + kControls * i + 4 * (Block + b), &a0[b], sizeof(Lanes));
        __builtin_memcpy(sums + kControls * (i + 1) + 4 * (Block + b), &a1[b], sizeof(Lanes));
    }
}

/// sums(i, j) += d[i] * d[j] for the staged design rows, point by point: the sums of D^T D.
/// Only the upper triangle is complete.
__attribute__((target_clones("avx2", "default"))) void AccumulateNormal(const double* rows,
                                                                        int count, double* sums)
{
    NormalRowPair<0>(0, rows, count, sums);
    NormalRowPair<0>(2, rows, count, sums);
    NormalRowPair<1>(4, rows, count, sums);
    NormalRowPair<1>(6, rows, count, sums);
    NormalRowPair<2>(8, rows, count, sums);
    NormalRowPair<2>(10, rows, count, sums);
    NormalRowPair<3>(12, rows, count, sums);
    NormalRowPair<3>(14, rows, count, sums);
}

/// For each staged point k, its column of N^-1 D^T (each element summed over j from 0, as the
/// matrix product does), times its target of each plane, added to x: (N^-1 D^T) t.
/// inverse_t(j, i) = N^-1(i, j); targets holds num_planes values per point; x 16 per plane.
__attribute__((target_clones("avx2", "default"))) void
AccumulateSolution(const double* inverse_t, const double* rows, const double* targets, int count,
                   int num_planes, double* x)
{
    for (int m = 0; m < count; ++m) {
        const double* d = rows + kControls * m;
        Lanes column[4] = {};
        for (int j = 0; j < kControls; ++j) {
            const Lanes dj = {d[j], d[j], d[j], d[j]};
            for (int q = 0; q < 4; ++q) {
                Lanes w;
                __builtin_memcpy(&w, inverse_t + kControls * j + 4 * q, sizeof(Lanes));
                column[q] += w * dj;
            }
        }
        for (int p = 0; p < num_planes; ++p) {
            const double t = targets[num_planes * m + p];
            const Lanes tp = {t, t, t, t};
            double* xp = x + kControls * p;
            for (int q = 0; q < 4; ++q) {
                Lanes sum;
                __builtin_memcpy(&sum, xp + 4 * q, sizeof(Lanes));
                sum += column[q] * tp;
                __builtin_memcpy(xp + 4 * q, &sum, sizeof(Lanes));
            }
        }
    }
}

/// Upper bound on the condition number N's points may have for the eigen-decomposition to be
/// certain to find every direction determined (its threshold is 1e10, its error far smaller).
constexpr double kSureCondition = 1e7;

/// True when N is certainly well conditioned, with no eigen-decomposition: a Cholesky factor
/// L bounds the smallest eigenvalue from below by 1 / |L^-1|_F^2 and |N|_F bounds the largest.
bool SurelyFullRank(const Matrix<double>& N)
{
    constexpr int n = kControls;
    double l[n][n] = {};
    double frobenius = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double v = N.Data(i, j);
            if (!std::isfinite(v)) {
                return false;
            }
            frobenius += v * v;
        }
    }
    for (int j = 0; j < n; ++j) {
        double diagonal = N.Data(j, j);
        for (int k = 0; k < j; ++k) {
            diagonal -= l[j][k] * l[j][k];
        }
        if (!(diagonal > 0)) {
            return false;
        }
        l[j][j] = std::sqrt(diagonal);
        for (int i = j + 1; i < n; ++i) {
            double s = N.Data(i, j);
            for (int k = 0; k < j; ++k) {
                s -= l[i][k] * l[j][k];
            }
            l[i][j] = s / l[j][j];
        }
    }
    // L^-1 by forward substitution, column by column, and its squared Frobenius norm.
    double inverse_norm = 0;
    for (int c = 0; c < n; ++c) {
        double y[n] = {};
        for (int i = c; i < n; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int k = c; k < i; ++k) {
                s -= l[i][k] * y[k];
            }
            y[i] = s / l[i][i];
            inverse_norm += y[i] * y[i];
        }
    }
    return std::isfinite(inverse_norm) && std::sqrt(frobenius) * inverse_norm <= kSureCondition;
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

    const CornerCells cells(rows, cols);
    int grid[4][4] = {};
    double sum = 0.0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (!in_region(r, c)) {
                continue;
            }
            cells.Count(r, c, grid);
            sum += values.Data(r, c);
            ++num_points;
        }
    }
    if (num_points == 0) {
        return;
    }
    const double mean = sum / num_points;

    std::vector<int> anchors;  // linear indices
    cells.Anchors(labels, label, mask, grid, anchors);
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
    const double mean = control.Data(0, 0);
    const NormalSystem system(normal);
    bool solved = false;
    if (system.usable && system.full_rank) {
        Matrix<double> x = normal.Inverse() * dt * targets;
        if (AllFinite(x)) {
            control = x;
            solved = true;
        }
    }
    if (!solved) {
        const Matrix<double> b = dt * targets;
        control = system.NearestToFlat(b.data, mean);
    }
    design.reset();
}

void FitSurfacePatches(const Matrix<int>& labels, int first, int count, const Matrix<int>* mask,
                       const Matrix<double>& values, std::vector<mcmcSurfacePatch>& patches)
{
    const Matrix<double>* planes[1] = {&values};
    std::vector<mcmcSurfacePatch>* out[1] = {&patches};
    FitSurfacePatches(labels, first, count, mask, planes, out);
}

// The single fit's arithmetic, streamed: the normal matrix D^T D and the solution
// (N^-1 D^T) t are summed point by point in the points' raster order, each element exactly
// as the matrix products sum it, so the design matrix is never stored.
void FitSurfacePatches(const Matrix<int>& labels, int first, int count, const Matrix<int>* mask,
                       std::span<const Matrix<double>* const> planes,
                       std::span<std::vector<mcmcSurfacePatch>* const> patches)
{
    TESSEL_ASSERT(planes.size() == patches.size());
    TESSEL_ASSERT(mask == nullptr || (mask->rows == labels.rows && mask->cols == labels.cols));
    for (const Matrix<double>* plane : planes) {
        TESSEL_ASSERT(plane->rows == labels.rows && plane->cols == labels.cols);
    }
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t num_planes = planes.size();
    for (std::vector<mcmcSurfacePatch>* out : patches) {
        out->clear();
        out->resize(n);
        for (mcmcSurfacePatch& patch : *out) {
            patch.patch_rows = labels.rows;
            patch.patch_cols = labels.cols;
            patch.basis_row.SetDimension(4, 1);
            patch.basis_col.SetDimension(4, 1);
        }
    }
    if (n == 0 || num_planes == 0) {
        return;
    }
    const int rows = labels.rows;
    const int cols = labels.cols;
    const CornerCells cells(rows, cols);
    auto component = [&](int r, int c) -> long long {
        const long long k = static_cast<long long>(labels.Data(r, c)) - first;
        if (k < 0 || k >= static_cast<long long>(n) || (mask != nullptr && mask->Data(r, c) != 0)) {
            return -1;
        }
        return k;
    };

    // Pass 1: sizes, corner counts and value sums per label; pass 2: each label's pixels.
    std::vector<int> sizes(n, 0);
    struct Grid {
        int counts[4][4] = {};
    };
    std::vector<Grid> grids(n);
    std::vector<double> sums(num_planes * n, 0.0);
    // The corner cell of each row and column; past 3 lies outside the grid.
    std::vector<int> row_cells(static_cast<std::size_t>(rows));
    std::vector<int> col_cells(static_cast<std::size_t>(cols));
    for (int r = 0; r < rows; ++r) {
        row_cells[r] = r / cells.qr;
    }
    for (int c = 0; c < cols; ++c) {
        col_cells[c] = c / cells.qc;
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const long long k = component(r, c);
            if (k < 0) {
                continue;
            }
            if (row_cells[r] <= 3 && col_cells[c] <= 3) {
                ++grids[k].counts[row_cells[r]][col_cells[c]];
            }
            for (std::size_t p = 0; p < num_planes; ++p) {
                sums[p * n + k] += planes[p]->row_ptrs[r][c];
            }
            ++sizes[k];
        }
    }
    std::vector<int> starts(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        starts[k + 1] = starts[k] + sizes[k];
    }
    std::vector<int> pixels(static_cast<std::size_t>(starts[n]));
    {
        std::vector<int> fill(starts.begin(), starts.end() - 1);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const long long k = component(r, c);
                if (k >= 0) {
                    pixels[fill[k]++] = r * cols + c;
                }
            }
        }
    }

    std::vector<double> row_basis(4 * static_cast<std::size_t>(rows));
    std::vector<double> col_basis(4 * static_cast<std::size_t>(cols));
    for (int r = 0; r < rows; ++r) {
        Bernstein(Coordinate(r, rows), &row_basis[4 * r]);
    }
    for (int c = 0; c < cols; ++c) {
        Bernstein(Coordinate(c, cols), &col_basis[4 * c]);
    }
    struct Point {
        int row;
        int col;
        /// -1 for a region pixel, else the anchor's linear index.
        int anchor;
    };
    // A point's design row.
    auto design_row = [&](const Point& point, double d[kControls]) {
        const double* br = &row_basis[4 * point.row];
        const double* bc = &col_basis[4 * point.col];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                d[4 * i + j] = br[i] * bc[j];
            }
        }
    };

    std::vector<int> anchors;
    // A label's points in raster order.
    std::vector<Point> points;
    std::vector<double> means(num_planes);
    std::vector<double> x(num_planes * kControls);
    std::vector<char> done(num_planes);
    std::vector<double> staged_rows;
    std::vector<double> staged_targets;
    for (std::size_t k = 0; k < n; ++k) {
        if (sizes[k] == 0) {
            continue;
        }
        const int label = first + static_cast<int>(k);
        for (std::size_t p = 0; p < num_planes; ++p) {
            means[p] = sums[p * n + k] / sizes[k];
        }
        cells.Anchors(labels, label, mask, grids[k].counts, anchors);
        points.clear();
        {
            const int* own = pixels.data() + starts[k];
            const int* own_end = pixels.data() + starts[k + 1];
            auto next_anchor = anchors.begin();
            while (own != own_end || next_anchor != anchors.end()) {
                if (next_anchor != anchors.end() && (own == own_end || *next_anchor < *own)) {
                    const int index = *next_anchor++;
                    points.push_back({index / cols, index % cols, index});
                } else {
                    const int index = *own++;
                    points.push_back({index / cols, index % cols, -1});
                }
            }
        }
        // The design rows and targets of the label's points, as the single fit stores them.
        staged_rows.resize(kControls * points.size());
        staged_targets.resize(num_planes * points.size());
        for (std::size_t m = 0; m < points.size(); ++m) {
            const Point& point = points[m];
            design_row(point, &staged_rows[kControls * m]);
            for (std::size_t p = 0; p < num_planes; ++p) {
                staged_targets[num_planes * m + p] =
                    point.anchor >= 0 ? means[p] : planes[p]->row_ptrs[point.row][point.col];
            }
        }
        auto chunk = [&](std::size_t from) {
            return static_cast<int>(std::min<std::size_t>(kChunk, points.size() - from));
        };

        // In chunks, so that the rows swept once per pair of normal rows stay in cache.
        double normal_sums[kControls * kControls] = {};
        for (std::size_t from = 0; from < points.size(); from += kChunk) {
            AccumulateNormal(&staged_rows[kControls * from], chunk(from), normal_sums);
        }
        Matrix<double> normal(kControls, kControls);
        for (int i = 0; i < kControls; ++i) {
            for (int j = 0; j < kControls; ++j) {
                normal.Data(i, j) =
                    i <= j ? normal_sums[kControls * i + j] : normal_sums[kControls * j + i];
            }
        }
        // The eigen-decomposition is the costly step; a system sure to be well determined
        // goes without it, which is what it would decide.
        std::optional<NormalSystem> system;
        bool full_rank = SurelyFullRank(normal);
        if (!full_rank) {
            system.emplace(normal);
            full_rank = system->usable && system->full_rank;
        }
        std::fill(done.begin(), done.end(), 0);
        if (full_rank) {
            const Matrix<double> inverse = normal.Inverse();
            // Transposed, so that a point's column of N^-1 D^T is summed across i at once.
            double inverse_t[kControls * kControls];
            for (int i = 0; i < kControls; ++i) {
                for (int j = 0; j < kControls; ++j) {
                    inverse_t[kControls * j + i] = inverse.Data(i, j);
                }
            }
            std::fill(x.begin(), x.end(), 0.0);
            AccumulateSolution(inverse_t, staged_rows.data(), staged_targets.data(),
                               static_cast<int>(points.size()), static_cast<int>(num_planes),
                               x.data());
            for (std::size_t p = 0; p < num_planes; ++p) {
                const double* xp = &x[p * kControls];
                done[p] =
                    std::all_of(xp, xp + kControls, [](double v) { return std::isfinite(v); });
            }
        }
        for (std::size_t p = 0; p < num_planes; ++p) {
            mcmcSurfacePatch& patch = (*patches[p])[k];
            patch.num_points = static_cast<std::int32_t>(points.size());
            if (done[p]) {
                patch.control.SetDimension(kControls, 1);
                std::copy_n(&x[p * kControls], kControls, patch.control.data);
                continue;
            }
            double b[kControls] = {};
            for (std::size_t m = 0; m < points.size(); ++m) {
                const double* d = &staged_rows[kControls * m];
                const double t = staged_targets[num_planes * m + p];
                for (int i = 0; i < kControls; ++i) {
                    b[i] += d[i] * t;
                }
            }
            if (!system) {
                system.emplace(normal);
            }
            patch.control = system->NearestToFlat(b, means[p]);
        }
        // The single fit leaves the basis of its last point.
        const Point& last = points.back();
        for (std::size_t p = 0; p < num_planes; ++p) {
            mcmcSurfacePatch& patch = (*patches[p])[k];
            std::copy_n(&row_basis[4 * last.row], 4, patch.basis_row.data);
            std::copy_n(&col_basis[4 * last.col], 4, patch.basis_col.data);
        }
    }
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
    Bernstein(Coordinate(row, patch_rows), basis_row.data);
    Bernstein(Coordinate(col, patch_cols), basis_col.data);
}
