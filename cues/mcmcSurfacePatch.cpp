#include "cues/mcmcSurfacePatch.h"

#include "cues/BatchLabels.h"
#include "numeric/NumericalRoutines.h"
#include "platform/Assert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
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

    /// The anchor positions of corner q (0 top left, 1 top right, 2 bottom left, 3 bottom
    /// right) whatever the labels: sorted, distinct linear indices.
    void Positions(int q, std::vector<int>& positions) const
    {
        positions.clear();
        const bool bottom = q >= 2;
        const bool right = q % 2 == 1;
        for (int i = 0; i < 7; ++i) {
            for (int j = 0; j < 7; ++j) {
                // Clamped for planes under 4 pixels, whose last cells lie past the edge.
                const int r = std::min(rowpos[i] + (bottom ? 3 * qr : 0), rows - 1);
                const int c = std::min(colpos[j] + (right ? 3 * qc : 0), cols - 1);
                positions.push_back(r * cols + c);
            }
        }
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }

    /// The grid cell of corner q.
    static int CornerRow(int q) { return q >= 2 ? 3 : 0; }
    static int CornerCol(int q) { return q % 2 == 1 ? 3 : 0; }

    /// The anchors of the corner cells without region pixels: sorted, distinct linear indices.
    void Anchors(const Matrix<int>& labels, int label, const Matrix<int>* mask,
                 const int grid[4][4], std::vector<int>& anchors) const
    {
        anchors.clear();
        std::vector<int> positions;
        for (int q = 0; q < 4; ++q) {
            if (grid[CornerRow(q)][CornerCol(q)] != 0) {
                continue;
            }
            Positions(q, positions);
            for (const int index : positions) {
                const int r = index / cols;
                const int c = index % cols;
                if (labels.Data(r, c) != label && (mask == nullptr || mask->Data(r, c) == 0)) {
                    anchors.push_back(index);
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

/// Upper bound on the condition number N's points may have for the eigen-decomposition to be
/// certain to find every direction determined (its threshold is 1e10, its error far smaller).
constexpr double kSureCondition = 1e7;

/// True when N is certainly well conditioned, with no eigen-decomposition: a Cholesky factor
/// L bounds the smallest eigenvalue from below by 1 / |L^-1|_F^2 and |N|_F bounds the largest.
/// L^-1 goes to inverse_factor (row-major, lower triangle) whatever the answer.
bool SurelyFullRank(const Matrix<double>& N, double inverse_factor[kControls][kControls])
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
        for (int i = 0; i < c; ++i) {
            inverse_factor[i][c] = 0.0;
        }
        for (int i = c; i < n; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int k = c; k < i; ++k) {
                s -= l[i][k] * inverse_factor[k][c];
            }
            inverse_factor[i][c] = s / l[i][i];
            inverse_norm += inverse_factor[i][c] * inverse_factor[i][c];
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
    // Zero until a point sets them: a patch of no points keeps no stale or unset values.
    basis_row.SetDimension(4, 1);
    basis_row.Zero();
    basis_col.SetDimension(4, 1);
    basis_col.Zero();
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

namespace {

/// The distinct products u_a u_b (a <= b) of a 4-vector: (0,0), (0,1), (0,2), (0,3), (1,1),
/// (1,2), (1,3), (2,2), (2,3), (3,3).
constexpr int kPairs = 10;
constexpr int kPairOf[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};

/// Rows of pair sums are padded to 12 so that they load as three vectors of four.
constexpr int kPairStride = 12;

void Pairs(const double u[4], double out[kPairStride])
{
    int n = 0;
    for (int a = 0; a < 4; ++a) {
        for (int b = a; b < 4; ++b) {
            out[n++] = u[a] * u[b];
        }
    }
    out[10] = 0.0;
    out[11] = 0.0;
}

/// Four doubles; the element-wise products and sums round exactly as scalar ones do.
using Lanes = double __attribute__((vector_size(32)));

constexpr int kPlaneGroup = 3;

/// SumRun's plane sums for Planes planes at once.
template <int Planes>
[[gnu::always_inline]] inline void SumPlanes(const double* col_basis, int begin, int end,
                                             const double* const* plane_rows, double* weighted,
                                             double* totals)
{
    double total[Planes];
    Lanes w[Planes];
    for (int p = 0; p < Planes; ++p) {
        total[p] = totals[p];
        w[p] = Lanes{};
    }
    for (int x = begin; x < end; ++x) {
        Lanes bc;
        __builtin_memcpy(&bc, col_basis + 4 * x, sizeof(Lanes));
        for (int p = 0; p < Planes; ++p) {
            const double t = plane_rows[p][x];
            total[p] += t;
            w[p] += bc * t;
        }
    }
    for (int p = 0; p < Planes; ++p) {
        totals[p] = total[p];
        __builtin_memcpy(weighted + 4 * p, &w[p], sizeof(Lanes));
    }
}

/// Over the columns begin .. end - 1 of one row: the sums of the columns' bc pairs into
/// pairs_out, and per plane the sum of bc t into weighted[4p ..] and of t onto totals[p].
__attribute__((target_clones("avx2", "default"))) void
SumRun(const double* col_pairs, const double* col_basis, int begin, int end,
       const double* const* plane_rows, int num_planes, double* pairs_out, double* weighted,
       double* totals)
{
    Lanes a0 = {};
    Lanes a1 = {};
    Lanes a2 = {};
    for (int x = begin; x < end; ++x) {
        const double* pairs = col_pairs + kPairStride * x;
        Lanes v0;
        Lanes v1;
        Lanes v2;
        __builtin_memcpy(&v0, pairs, sizeof(Lanes));
        __builtin_memcpy(&v1, pairs + 4, sizeof(Lanes));
        __builtin_memcpy(&v2, pairs + 8, sizeof(Lanes));
        a0 += v0;
        a1 += v1;
        a2 += v2;
    }
    __builtin_memcpy(pairs_out, &a0, sizeof(Lanes));
    __builtin_memcpy(pairs_out + 4, &a1, sizeof(Lanes));
    __builtin_memcpy(pairs_out + 8, &a2, sizeof(Lanes));
    // Planes in groups, so that the groups' value sums advance side by side.
    for (int p = 0; p < num_planes; p += kPlaneGroup) {
        switch (std::min(num_planes - p, kPlaneGroup)) {
        case 1:
            SumPlanes<1>(col_basis, begin, end, plane_rows + p, weighted + 4 * p, totals + p);
            break;
        case 2:
            SumPlanes<2>(col_basis, begin, end, plane_rows + p, weighted + 4 * p, totals + p);
            break;
        default:
            SumPlanes<3>(col_basis, begin, end, plane_rows + p, weighted + 4 * p, totals + p);
            break;
        }
    }
}

/// normal[12p + q] += row_pairs[p] * column_pairs[q].
__attribute__((target_clones("avx2", "default"))) void
AddOuter(const double* row_pairs, const double* column_pairs, double* normal)
{
    Lanes c0;
    Lanes c1;
    Lanes c2;
    __builtin_memcpy(&c0, column_pairs, sizeof(Lanes));
    __builtin_memcpy(&c1, column_pairs + 4, sizeof(Lanes));
    __builtin_memcpy(&c2, column_pairs + 8, sizeof(Lanes));
    for (int p = 0; p < kPairs; ++p) {
        double* row = normal + kPairStride * p;
        const double r = row_pairs[p];
        Lanes n0;
        Lanes n1;
        Lanes n2;
        __builtin_memcpy(&n0, row, sizeof(Lanes));
        __builtin_memcpy(&n1, row + 4, sizeof(Lanes));
        __builtin_memcpy(&n2, row + 8, sizeof(Lanes));
        n0 += c0 * r;
        n1 += c1 * r;
        n2 += c2 * r;
        __builtin_memcpy(row, &n0, sizeof(Lanes));
        __builtin_memcpy(row + 4, &n1, sizeof(Lanes));
        __builtin_memcpy(row + 8, &n2, sizeof(Lanes));
    }
}

/// A design row is br (x) bc, so D^T D is a sum of (br br^T) (x) (bc bc^T) and every element
/// of it is a product of one pair of br and one pair of bc. This holds the 10 x 10 sums of
/// those products (rows padded to 12).
struct TensorSums {
    double normal[kPairs * kPairStride] = {};

    /// Adds points of one row whose bc pairs sum to column_pairs.
    void Add(const double row_pairs[kPairStride], const double column_pairs[kPairStride])
    {
        AddOuter(row_pairs, column_pairs, normal);
    }

    void Add(const TensorSums& other)
    {
        for (int k = 0; k < kPairs * kPairStride; ++k) {
            normal[k] += other.normal[k];
        }
    }

    /// D^T D as a 16 x 16 matrix; element (4i + j, 4k + l) is br_i br_k bc_j bc_l summed.
    Matrix<double> Normal() const
    {
        Matrix<double> m(kControls, kControls);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                for (int k = 0; k < 4; ++k) {
                    for (int l = 0; l < 4; ++l) {
                        m.Data(4 * i + j, 4 * k + l) =
                            normal[kPairStride * kPairOf[i][k] + kPairOf[j][l]];
                    }
                }
            }
        }
        return m;
    }
};

/// What the batch keeps per label while it sweeps the map.
struct LabelSums {
    TensorSums tensor;
    int size = 0;
    /// The label's last pixel (linear index), -1 before its first.
    int last = -1;
    /// Whether the corner cells (0,0), (0,3), (3,0), (3,3) hold pixels of the label.
    bool corner[4] = {};
};

/// The anchors of one corner as every label without pixels there sees them, when no pixel of
/// the label or the mask lies on them: their sums, count and last position.
struct CornerAnchors {
    std::vector<int> positions;
    /// The labels on the positions (sorted, distinct), and whether the mask covers one: the
    /// positions are all free for a label not among them when none is masked.
    std::vector<int> labels;
    bool masked = false;
    TensorSums tensor;
    /// Sum of the design rows.
    double design[kControls] = {};
};

/// x := L^-T L^-1 b = N^-1 b, from the inverse Cholesky factor (row-major, lower).
void SolveWithInverseFactor(const double inverse_factor[kControls][kControls], const double* b,
                            double* x)
{
    double z[kControls];
    for (int i = 0; i < kControls; ++i) {
        double s = 0.0;
        for (int c = 0; c <= i; ++c) {
            s += inverse_factor[i][c] * b[c];
        }
        z[i] = s;
    }
    for (int c = 0; c < kControls; ++c) {
        double s = 0.0;
        for (int i = c; i < kControls; ++i) {
            s += inverse_factor[i][c] * z[i];
        }
        x[c] = s;
    }
}

/// The Bernstein bases of every position along a side of `size` pixels and their pairwise
/// products, kept per thread for the last size asked: a picture's fits share its two sides.
class SideTables {
public:
    void Make(int size)
    {
        if (size == m_size) {
            return;
        }
        // The size only once the tables stand, so that a failed allocation leaves no tables
        // named for a size they were not made for.
        m_size = -1;
        const auto n = static_cast<std::size_t>(std::max(size, 0));
        basis.resize(4 * n);
        pairs.resize(kPairStride * n);
        for (int k = 0; k < size; ++k) {
            Bernstein(Coordinate(k, size), &basis[4 * k]);
            Pairs(&basis[4 * k], &pairs[kPairStride * k]);
        }
        m_size = size;
    }

    std::vector<double> basis;
    std::vector<double> pairs;

private:
    int m_size = -1;
};

}  // namespace

// The least-squares solution N^-1 (D^T t) with the design's tensor structure: N and D^T t are
// summed run by run (a run's own pixels summed directly, so no prefix differences cancel),
// and the design matrix is never formed. The results agree with the single fit's to rounding.
void FitSurfacePatches(const Matrix<int>& labels, int first, int count, const Matrix<int>* mask,
                       std::span<const Matrix<double>* const> planes,
                       std::span<std::vector<mcmcSurfacePatch>* const> patches,
                       SurfaceBatchSums* batch_sums, int row_begin, int row_end)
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
            patch.basis_row.Zero();
            patch.basis_col.SetDimension(4, 1);
            patch.basis_col.Zero();
        }
    }
    if (batch_sums != nullptr) {
        batch_sums->counts.assign(n, 0);
        batch_sums->value_sums.assign(n * num_planes, 0.0);
    }
    if (n == 0 || num_planes == 0) {
        return;
    }
    const int rows = labels.rows;
    const int cols = labels.cols;
    const CornerCells cells(rows, cols);

    thread_local SideTables row_tables;
    thread_local SideTables col_tables;
    row_tables.Make(rows);
    col_tables.Make(cols);
    const std::vector<double>& row_basis = row_tables.basis;
    const std::vector<double>& row_pairs = row_tables.pairs;
    const std::vector<double>& col_basis = col_tables.basis;
    const std::vector<double>& col_pairs = col_tables.pairs;

    std::vector<LabelSums> sums(n);
    // Per label and plane: the value sum (in raster order, as the single fit's mean takes
    // it), then br (x) (sum of bc t) as 16 moments.
    std::vector<double> value_sums(n * num_planes, 0.0);
    std::vector<const double*> plane_rows(num_planes);
    std::vector<double> weighted(4 * num_planes);
    std::vector<double> moments(num_planes * n * kControls, 0.0);
    // The corner cells' column ranges; rows are checked per run.
    const int left_end = std::min(cells.qc, cols);
    const int right_begin = 3 * cells.qc;
    const int right_end = std::min(4 * cells.qc, cols);
    // The batch's labels first .. last as unsigned differences from first: one comparison per
    // label, exact for every int (the difference maps the ints one to one onto the unsigned).
    const long long last_label =
        std::min<long long>(static_cast<long long>(first) + static_cast<long long>(n) - 1,
                            std::numeric_limits<int>::max());
    const auto low = static_cast<unsigned>(first);
    const auto span = static_cast<unsigned>(last_label - first);
    for (int r = std::max(row_begin, 0); r < std::min(row_end, rows); ++r) {
        const int* row_labels = labels.row_ptrs[r];
        const int* row_mask = mask != nullptr ? mask->row_ptrs[r] : nullptr;
        const int row_cell = r / cells.qr;
        for (std::size_t p = 0; p < num_planes; ++p) {
            plane_rows[p] = planes[p]->row_ptrs[r];
        }
        int c = NextLabelInBatch(row_labels, 0, cols, low, span);
        while (c < cols) {
            // c holds a label of the batch.
            const int label = row_labels[c];
            const long long k = static_cast<long long>(label) - first;
            if (row_mask != nullptr && row_mask[c] != 0) {
                ++c;
                if (c < cols && !InLabelBatch(row_labels[c], low, span)) {
                    c = NextLabelInBatch(row_labels, c, cols, low, span);
                }
                continue;
            }
            const int begin = c;
            if (row_mask == nullptr) {
                c = LabelRunEnd(row_labels, c + 1, cols, label);
            } else {
                while (c < cols && row_labels[c] == label && row_mask[c] == 0) {
                    ++c;
                }
            }
            const auto label_index = static_cast<std::size_t>(k);
            LabelSums& s = sums[label_index];
            double column_pairs[kPairStride];
            SumRun(col_pairs.data(), col_basis.data(), begin, c, plane_rows.data(),
                   static_cast<int>(num_planes), column_pairs, weighted.data(),
                   &value_sums[num_planes * label_index]);
            s.tensor.Add(&row_pairs[kPairStride * r], column_pairs);
            const double* br = &row_basis[4 * r];
            for (std::size_t p = 0; p < num_planes; ++p) {
                double* m = &moments[kControls * (p * n + label_index)];
                for (int i = 0; i < 4; ++i) {
                    for (int j = 0; j < 4; ++j) {
                        m[4 * i + j] += br[i] * weighted[4 * p + j];
                    }
                }
            }
            s.size += c - begin;
            s.last = r * cols + c - 1;
            if (row_cell == 0 || row_cell == 3) {
                const int q = row_cell == 0 ? 0 : 2;
                if (begin < left_end) {
                    s.corner[q] = true;
                }
                if (begin < right_end && c > right_begin) {
                    s.corner[q + 1] = true;
                }
            }
            // A batch over the whole map mostly meets another of its labels next.
            if (c < cols && !InLabelBatch(row_labels[c], low, span)) {
                c = NextLabelInBatch(row_labels, c, cols, low, span);
            }
        }
    }

    if (batch_sums != nullptr) {
        for (std::size_t k = 0; k < n; ++k) {
            batch_sums->counts[k] = sums[k].size;
        }
        batch_sums->value_sums = value_sums;
    }

    // A point's contribution to the sums, and its design row.
    auto add_point = [&](int index, TensorSums& tensor, double design[kControls]) {
        const int r = index / cols;
        const int c = index % cols;
        tensor.Add(&row_pairs[kPairStride * r], &col_pairs[kPairStride * c]);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                design[4 * i + j] += row_basis[4 * r + i] * col_basis[4 * c + j];
            }
        }
    };
    CornerAnchors corners[4];
    bool disjoint = true;
    for (int q = 0; q < 4; ++q) {
        cells.Positions(q, corners[q].positions);
        for (const int index : corners[q].positions) {
            add_point(index, corners[q].tensor, corners[q].design);
            corners[q].labels.push_back(labels.Data(index / cols, index % cols));
            corners[q].masked = corners[q].masked ||
                                (mask != nullptr && mask->Data(index / cols, index % cols) != 0);
        }
        std::sort(corners[q].labels.begin(), corners[q].labels.end());
        corners[q].labels.erase(std::unique(corners[q].labels.begin(), corners[q].labels.end()),
                                corners[q].labels.end());
        for (int o = 0; o < q; ++o) {
            std::vector<int> common;
            std::set_intersection(corners[o].positions.begin(), corners[o].positions.end(),
                                  corners[q].positions.begin(), corners[q].positions.end(),
                                  std::back_inserter(common));
            disjoint = disjoint && common.empty();
        }
    }

    std::vector<int> anchors;
    std::vector<double> means(num_planes);
    std::vector<double> b(num_planes * kControls);
    std::vector<double> x(num_planes * kControls);
    std::vector<char> done(num_planes);
    for (std::size_t k = 0; k < n; ++k) {
        const LabelSums& s = sums[k];
        if (s.size == 0) {
            continue;
        }
        const int label = first + static_cast<int>(k);
        for (std::size_t p = 0; p < num_planes; ++p) {
            means[p] = value_sums[num_planes * k + p] / s.size;
        }
        auto usable = [&](int index) {
            const int r = index / cols;
            const int c = index % cols;
            return labels.Data(r, c) != label && (mask == nullptr || mask->Data(r, c) == 0);
        };
        // Anchors: a corner whose positions are all free adds its precomputed sums; the rest
        // (a label or mask on an anchor, or corners sharing positions on tiny planes) one by
        // one, each position once.
        TensorSums tensor = s.tensor;
        double anchor_design[kControls] = {};
        int num_anchors = 0;
        int last = s.last;
        anchors.clear();
        for (int q = 0; q < 4; ++q) {
            if (s.corner[q]) {
                continue;
            }
            const std::vector<int>& positions = corners[q].positions;
            const bool free =
                !corners[q].masked &&
                !std::binary_search(corners[q].labels.begin(), corners[q].labels.end(), label);
            if (disjoint && free) {
                tensor.Add(corners[q].tensor);
                for (int i = 0; i < kControls; ++i) {
                    anchor_design[i] += corners[q].design[i];
                }
                num_anchors += static_cast<int>(positions.size());
                last = std::max(last, positions.back());
                continue;
            }
            std::copy_if(positions.begin(), positions.end(), std::back_inserter(anchors), usable);
        }
        std::sort(anchors.begin(), anchors.end());
        anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
        for (const int index : anchors) {
            add_point(index, tensor, anchor_design);
            last = std::max(last, index);
        }
        num_anchors += static_cast<int>(anchors.size());

        const Matrix<double> normal = tensor.Normal();
        for (std::size_t p = 0; p < num_planes; ++p) {
            const double* m = &moments[kControls * (p * n + k)];
            for (int i = 0; i < kControls; ++i) {
                b[kControls * p + i] = m[i] + means[p] * anchor_design[i];
            }
        }
        // The eigen-decomposition is the costly step; a system sure to be well determined
        // goes without it, which is what it would decide.
        std::optional<NormalSystem> system;
        double inverse_factor[kControls][kControls];
        const bool sure = SurelyFullRank(normal, inverse_factor);
        bool full_rank = sure;
        if (!sure) {
            system.emplace(normal);
            full_rank = system->usable && system->full_rank;
        }
        std::fill(done.begin(), done.end(), 0);
        if (full_rank) {
            std::optional<Matrix<double>> inverse;
            if (!sure) {
                inverse = normal.Inverse();
            }
            for (std::size_t p = 0; p < num_planes; ++p) {
                double* xp = &x[kControls * p];
                const double* bp = &b[kControls * p];
                if (sure) {
                    SolveWithInverseFactor(inverse_factor, bp, xp);
                } else {
                    for (int i = 0; i < kControls; ++i) {
                        double v = 0.0;
                        for (int j = 0; j < kControls; ++j) {
                            v += inverse->Data(i, j) * bp[j];
                        }
                        xp[i] = v;
                    }
                }
                done[p] =
                    std::all_of(xp, xp + kControls, [](double v) { return std::isfinite(v); });
            }
        }
        for (std::size_t p = 0; p < num_planes; ++p) {
            mcmcSurfacePatch& patch = (*patches[p])[k];
            patch.num_points = static_cast<std::int32_t>(s.size + num_anchors);
            if (done[p]) {
                patch.control.SetDimension(kControls, 1);
                std::copy_n(&x[kControls * p], kControls, patch.control.data);
            } else {
                if (!system) {
                    system.emplace(normal);
                }
                patch.control = system->NearestToFlat(&b[kControls * p], means[p]);
            }
            // The single fit leaves the basis of its last point.
            std::copy_n(&row_basis[4 * (last / cols)], 4, patch.basis_row.data);
            std::copy_n(&col_basis[4 * (last % cols)], 4, patch.basis_col.data);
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

mcmcSurfaceRow::mcmcSurfaceRow(const mcmcSurfacePatch& patch, int row)
    : mcmcSurfaceRow(patch, row, {})
{}

mcmcSurfaceRow::mcmcSurfaceRow(const mcmcSurfacePatch& patch, int row,
                               const std::vector<double>& row_bases)
    : width(patch.patch_cols)
{
    if (patch.num_points == 0 || patch.control.rows * patch.control.cols < kControls) {
        return;
    }
    fitted = true;
    double br[4];
    const std::size_t table_rows = row_bases.size() / 4;
    if (static_cast<std::size_t>(std::max(patch.patch_rows, 0)) == table_rows && row >= 0 &&
        static_cast<std::size_t>(row) < table_rows) {
        for (std::size_t j = 0; j < 4; ++j) {
            br[j] = row_bases[j * table_rows + static_cast<std::size_t>(row)];
        }
    } else {
        Bernstein(Coordinate(row, patch.patch_rows), br);
    }
    const double* p = patch.control.data;
    for (int j = 0; j < 4; ++j) {
        coefficients[j] = p[j] * br[0] + p[4 + j] * br[1] + p[8 + j] * br[2] + p[12 + j] * br[3];
    }
}

void mcmcSurfaceRow::ColumnBasis(int col, int cols, double bc[4])
{
    Bernstein(Coordinate(col, cols), bc);
}

namespace {

/// out[x] := the row's value at column first + x from the column bases (one array per basis
/// function), each sum in ValueFromBasis's order.
__attribute__((target_clones("avx2", "default"))) void
ValuesFromBases(const double coefficients[4], const double* b0, const double* b1, const double* b2,
                const double* b3, int count, double* out)
{
    const double c0 = coefficients[0];
    const double c1 = coefficients[1];
    const double c2 = coefficients[2];
    const double c3 = coefficients[3];
    for (int x = 0; x < count; ++x) {
        out[x] = c0 * b0[x] + c1 * b1[x] + c2 * b2[x] + c3 * b3[x];
    }
}

}  // namespace

void mcmcSurfaceRow::Values(int first, int last, const std::vector<double>& bases,
                            double* out) const
{
    const int table_cols = static_cast<int>(bases.size() / 4);
    if (!fitted) {
        std::fill(out, out + std::max(last - first, 0), 0.0);
    } else if (width == table_cols && first >= 0 && last <= table_cols) {
        const double* b = bases.data() + first;
        const std::size_t stride = static_cast<std::size_t>(table_cols);
        ValuesFromBases(coefficients, b, b + stride, b + 2 * stride, b + 3 * stride, last - first,
                        out);
    } else {
        for (int c = first; c < last; ++c) {
            out[c - first] = Value(c);
        }
    }
}

std::vector<double> SurfaceBases(int size)
{
    const std::size_t n = static_cast<std::size_t>(std::max(size, 0));
    std::vector<double> bases(4 * n);
    for (int i = 0; i < size; ++i) {
        double b[4];
        Bernstein(Coordinate(i, size), b);
        for (std::size_t j = 0; j < 4; ++j) {
            bases[j * n + static_cast<std::size_t>(i)] = b[j];
        }
    }
    return bases;
}

const std::vector<double>& KeptSurfaceBases(int size)
{
    struct Kept {
        int size = -1;
        std::vector<double> bases;
    };
    // The slot asked for last is never the one replaced, so that the reference the call before
    // handed out holds.
    thread_local Kept kept[2];
    thread_local int last = 0;
    for (int k = 0; k < 2; ++k) {
        if (kept[k].size == size) {
            last = k;
            return kept[k].bases;
        }
    }
    Kept& slot = kept[1 - last];
    // The size only once the bases stand, so that a failed allocation leaves no slot naming
    // bases of another size.
    slot.size = -1;
    slot.bases = SurfaceBases(size);
    slot.size = size;
    last = 1 - last;
    return slot.bases;
}

double SurfaceRowValue(const mcmcSurfacePatch& patch, int row, int col)
{
    return mcmcSurfaceRow(patch, row).Value(col);
}
