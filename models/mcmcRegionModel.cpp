/*
 * Runs a batch fit over a label map and supplies the numeric helpers the model types share. A fit
 * sets the inputs, lets the derived type estimate and score all components together, then hands
 * each result to its region. Label k + 1 of the map, component k of the batch and ids[k] stand for
 * the same region throughout. The map, mask, window and cluster space stay set after the fit,
 * while the row bounds that narrow its passes are dropped when the passes end. The defaults that
 * return false leave the work to the slower general path.
 */
#include "models/mcmcRegionModel.h"

#include "cues/mcmcClusterSpace.h"
#include "models/Matrix3.h"
#include "models/RegionAccess.h"
#include "models/mcmcModelFactory.h"
#include "numeric/NumericalRoutines.h"
#include "partition/mcmcLayerRegion.h"

#include <cmath>
#include <numbers>
#include <utility>

// The map, mask and cluster space are copied as pointers, so both models then read the same
// objects.
mcmcRegionModel& mcmcRegionModel::operator=(const mcmcRegionModel& other)
{
    if (&other == this) {
        return *this;
    }
    mcmcModel::operator=(other);
    cluster_space = other.cluster_space;
    label_map = other.label_map;
    mask = other.mask;
    col0 = other.col0;
    col1 = other.col1;
    row0 = other.row0;
    row1 = other.row1;
    return *this;
}

void mcmcRegionModel::SetLabelMap(Matrix<int>* labels)
{
    label_map = labels;
}

// Both ends are inclusive, so an end below its start makes an empty window. Values outside the map
// are accepted here because the passes clip them.
void mcmcRegionModel::SetWindow(int c0, int c1, int r0, int r1)
{
    col0 = c0;
    col1 = c1;
    row0 = r0;
    row1 = r1;
}

void mcmcRegionModel::SetMask(Matrix<int>* m)
{
    mask = m;
}

void mcmcRegionModel::SetClusterSpace(mcmcClusterSpace* space)
{
    cluster_space = space;
}

// The histogram is zeroed before the checks, so a missing space or map, or a label of 0 or below,
// yields zeros and not the sums of an earlier call.
Matrix<float> mcmcRegionModel::ClusterHistogram(Matrix<float>& out, int label)
{
    if (cluster_histogram.rows * cluster_histogram.cols > 0) {
        cluster_histogram.Zero();
    }
    if (cluster_space != nullptr && label > 0 && label_map != nullptr &&
        cluster_histogram.rows * cluster_histogram.cols >= cluster_space->num_clusters) {
        mcmcClusterSpace* space = cluster_space;
        Matrix<float>& histogram = cluster_histogram;
        const Matrix<float>* maps = space->prob_maps;
        if (maps != nullptr && space->num_clusters > 0) {
            // The label is taken as a batch of one, so the component index is always 0 and is
            // ignored. The first map's size stands for all of them when the window is clipped.
            ForEachComponentRun(label, 1, maps[0].rows, maps[0].cols,
                                [&](int, int r, int first, int last) {
                                    space->AddRunProbabilities(histogram, r, first, last);
                                });
        }
    }
    out = cluster_histogram;
    return cluster_histogram;
}

// The window and cluster_histogram stay as they were. With no label map the component passes visit
// nothing.
void mcmcRegionModel::ClearBatch()
{
    label_map = nullptr;
    mask = nullptr;
    cluster_space = nullptr;
}

bool mcmcRegionModel::SetInputs(Matrix<int>* labels, int c0, int c1, int r0, int r1,
                                mcmcClusterSpace* space, Matrix<int>* m)
{
    // This must come before the assignments, since it nulls the same pointers. The call is
    // virtual, so a derived type can free the last batch's buffers here.
    ClearBatch();
    label_map = labels;
    mask = m;
    cluster_space = space;
    SetWindow(c0, c1, r0, r1);
    if (space == nullptr) {
        return true;
    }
    const int k = space->ClusterCount(0);
    // A histogram of the right size keeps its old values; ClusterHistogram clears them before it
    // adds anything.
    if (cluster_histogram.rows != k || cluster_histogram.cols != 1) {
        cluster_histogram.SetDimension(k, 1);
        if (k > 0) {
            cluster_histogram.Zero();
        }
    }
    return true;
}

Matrix<double> mcmcRegionModel::PullIntoCluster(Matrix<double>& out, mcmcClusterSpace* space,
                                                const Matrix<double>& value, int k)
{
    ColumnVector<double> moved(value);
    if (space != nullptr) {
        if (k < 0) {
            k = space->NearestCluster(value);
        }
        space->MoveTowardCluster(moved, k);
    }
    out = moved;
    return moved;
}

double mcmcRegionModel::GaussianMass(double m, double v)
{
    const double norm = std::sqrt(2.0 * std::numbers::pi * v);
    double mass = 0;
    for (int g = 0; g <= 260; ++g) {
        const double x = (g - m) * (g - m) / (2.0 * v);
        if (x <= 700) {
            mass += std::exp(-x) / norm;
        }
    }
    return mass;
}

void mcmcRegionModel::ClampVariance(double& variance)
{
    if (variance < 2) {
        variance = 2;
    }
}

void mcmcRegionModel::RegularizeCovariance(Matrix<double>& c)
{
    const int n = c.rows;
    if (n <= 0 || c.cols != n) {
        return;
    }
    double det = 0;
    if (n == 3) {
        det = tessel::Determinant3(c.data);
    } else {
        // The decomposition overwrites its argument, so it works on a copy. The determinant is the
        // product of the diagonal times the row-swap sign; if the decomposition fails it stays 0
        // and the matrix is replaced below.
        Matrix<double> lu(c);
        Matrix<double> indx(1, n);
        double sign = 1.0;
        if (ludcmp(lu, indx, sign) == 0) {
            det = sign;
            for (int i = 0; i < n; ++i) {
                det *= lu.row_ptrs[i][i];
            }
            det = std::fabs(det);
        }
    }
    // From 10 upwards the matrix is kept untouched; otherwise all its correlations are lost. For a
    // 2 x 2 matrix, determinant 4 gives a diagonal of 3.162 and determinant 10, while 0.001 gives
    // a diagonal of 2.154 and determinant 4.64.
    if (det >= 10) {
        return;
    }
    // Between the two bounds the scale keeps the determinant at 10; below them (or singular,
    // or not a number) the diagonal is 10^(1/3) whatever the size.
    const double diagonal = det >= 0.01 ? std::pow(10.0, 1.0 / n) : std::pow(10.0, 1.0 / 3.0);
    c.SetIdentity();
    for (int i = 0; i < n; ++i) {
        c.row_ptrs[i][i] = diagonal;
    }
}

// The comparison is written so that a value that is not a number also becomes 30. Negative
// energies pass unchanged.
double mcmcRegionModel::ClampEnergy(double x)
{
    return x <= 30 ? x : 30;
}

void mcmcRegionModel::OrthogonalBasis(Matrix<double>& e1, Matrix<double>& e2, Matrix<double>& v)
{
    e1.SetDimension(3, 1);
    e2.SetDimension(3, 1);
    if (v.rows * v.cols < 3) {
        return;
    }
    double* x = v.data;
    const double length = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    if (length == 0) {
        return;
    }
    x[0] /= length;
    x[1] /= length;
    x[2] /= length;
    // Picks a coordinate axis well away from the direction, so that neither vector built from it
    // comes near zero length: with a component below 0.9 both lengths exceed 0.43. At most one
    // component of a unit vector can reach 0.9.
    int axis = 2;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(x[i]) < 0.9) {
            axis = i;
            break;
        }
    }
    double a[3];
    if (axis == 0) {
        a[0] = 0;
        a[1] = x[2];
        a[2] = -x[1];
    } else if (axis == 1) {
        a[0] = x[2];
        a[1] = 0;
        a[2] = -x[0];
    } else {
        a[0] = x[1];
        a[1] = -x[0];
        a[2] = 0;
    }
    // This is the chosen axis less its projection on the direction, while a is at right angles to
    // both, so the three are mutually perpendicular. Direction (0, 0, 2) becomes (0, 0, 1), picks
    // axis 0 and gives e1 = (0, 1, 0), e2 = (1, 0, 0).
    double b[3] = {-x[axis] * x[0], -x[axis] * x[1], -x[axis] * x[2]};
    b[axis] += 1.0;
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    for (int i = 0; i < 3; ++i) {
        e1.data[i] = a[i] / la;
        e2.data[i] = b[i] / lb;
    }
}

void mcmcRegionModel::FitToRegions(const int* ids, int count, mcmcLayerRegion* partition,
                                   mcmcClusterSpace* space, Matrix<int>* labels, Matrix<int>* m)
{
    // Known rows hold for this fit's map alone, whether or not it runs.
    std::vector<int> known_first = std::move(m_known_first_rows);
    std::vector<int> known_last = std::move(m_known_last_rows);
    // A moved-from vector has no guaranteed content, so both are emptied explicitly; otherwise old
    // rows could reach a later fit.
    m_known_first_rows.clear();
    m_known_last_rows.clear();
    if (image == nullptr || ids == nullptr || count <= 0 || partition == nullptr) {
        return;
    }
    SetInputs(labels, 0, partition->Cols() - 1, 0, partition->Rows() - 1, space, m);
    {
        // The rows found are forgotten however the passes end.
        struct Forget {
            mcmcRegionModel& model;
            ~Forget() { model.ForgetComponentRows(); }
        } const forget{*this};
        const auto n = static_cast<std::size_t>(count);
        if (known_first.size() == n && known_last.size() == n) {
            ForgetComponentRows();
            m_first_rows = std::move(known_first);
            m_last_rows = std::move(known_last);
        } else {
            FindComponentRows(count);
        }
        // Folded, the passes read the same runs of each component in the same order.
        if (!FitBatchFolded(ids, count, partition)) {
            // A false return promises that nothing was done, so the separate passes start from an
            // unchanged state.
            EstimateFromRegions(ids, count, partition);
            EstimateCovariances(1, count);
            ComputeEnergies(1, count);
        }
    }
    if (!batch_energies.empty()) {
        // The model's own energy becomes that of the first component, which for a batch of one is
        // the region's energy.
        energy = batch_energies[0];
    }
    int i = 0;
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    if (pool.Threads() > 1 && !pool.Busy()) {
        // The draws, and the held models made as created, go here in the components' order.
        // The copies draw nothing and each writes the model of its own region (the regions
        // are distinct, one label each), so they run on the pool. From the first region that
        // cannot take its component in place, the loop below goes on one by one.
        std::vector<mcmcRegionModel*> held;
        held.reserve(static_cast<std::size_t>(count));
        for (; i < count; ++i) {
            mcmcRegionModel* h = tessel::StartComponentToHeldModel(partition, ids[i], *this, i);
            if (h == nullptr) {
                // The refused component has drawn nothing and i still points to it, so the last
                // loop takes it up with the random sequence intact.
                break;
            }
            held.push_back(h);
        }
        // The held models were collected from component 0 without gaps, so held[j] belongs to
        // component j.
        ForComponentRanges(1, static_cast<int>(held.size()), [&](int lo, int hi) {
            for (int j = lo; j < hi; ++j) {
                FinishComponentInPlace(j, *held[static_cast<std::size_t>(j)]);
            }
        });
    }
    for (; i < count; ++i) {
        if (tessel::GiveComponentToHeldModel(partition, ids[i], *this, i)) {
            continue;
        }
        // The clone belongs to this loop and is deleted once the group has been given its model.
        mcmcRegionModel* clone = CloneComponent(i);
        tessel::GiveModelToGroup(partition, ids[i], clone);
        DeleteModel(clone);
    }
}

// Nothing checks the bounds against the map: a range too narrow would drop pixels from the fit,
// one too wide only costs time.
void mcmcRegionModel::KnowComponentRows(std::vector<int> first, std::vector<int> last)
{
    m_known_first_rows = std::move(first);
    m_known_last_rows = std::move(last);
}

// Scans blocks of rows in parallel and merges their bounds. Fewer than 16 components make at most
// one range, so the lists then stay empty and the passes read the whole window.
void mcmcRegionModel::FindComponentRows(int count)
{
    ForgetComponentRows();
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    // One range, or ranges one after the other, read the whole map at most once: nothing to
    // save there.
    if (label_map == nullptr || count / kComponentsPerRange <= 1 || pool.Busy() ||
        pool.Threads() <= 1) {
        return;
    }
    const Matrix<int>& map = *label_map;
    const auto n = static_cast<std::size_t>(count);
    const int blocks = std::min(map.rows, pool.Threads());
    if (blocks <= 0) {
        return;
    }
    // Each block of rows its own first and last rows; the least and greatest of the blocks'
    // are the same whatever the split.
    std::vector<int> first(n * static_cast<std::size_t>(blocks), std::numeric_limits<int>::max());
    // The greatest int and -1 mark a label not yet seen. They lose every minimum and maximum, so a
    // label absent from all blocks ends with first above last.
    std::vector<int> last(first.size(), -1);
    const auto span = static_cast<unsigned>(count - 1);
    pool.For(blocks, [&](int k) {
        // Each block writes its own stretch of n entries, so the threads need no locking.
        int* f = &first[n * static_cast<std::size_t>(k)];
        int* l = &last[n * static_cast<std::size_t>(k)];
        // The product is taken in 64 bits so that it cannot overflow. Ten rows in four blocks
        // split at 0, 2, 5, 7 and 10, leaving no gap or overlap.
        const int r_end = static_cast<int>(static_cast<long long>(map.rows) * (k + 1) / blocks);
        for (int r = static_cast<int>(static_cast<long long>(map.rows) * k / blocks); r < r_end;
             ++r) {
            const int* row = map.row_ptrs[r];
            for (int c = NextLabelInBatch(row, 0, map.cols, 1, span); c < map.cols;
                 c = NextLabelInBatch(row, c, map.cols, 1, span)) {
                const int v = row[c];
                const auto i = static_cast<std::size_t>(v - 1);
                f[i] = std::min(f[i], r);
                // Rows are read in rising order, so the latest write is the block's last row for
                // the label.
                l[i] = r;
                c = LabelRunEnd(row, c + 1, map.cols, v);
            }
        }
    });
    m_first_rows.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n));
    m_last_rows.assign(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(n));
    for (int k = 1; k < blocks; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            m_first_rows[i] = std::min(m_first_rows[i], first[n * static_cast<std::size_t>(k) + i]);
            m_last_rows[i] = std::max(m_last_rows[i], last[n * static_cast<std::size_t>(k) + i]);
        }
    }
}

// Empty lists turn the narrowing off, so passes made outside a fit read every row of the window.
void mcmcRegionModel::ForgetComponentRows()
{
    m_first_rows.clear();
    m_last_rows.clear();
}

bool mcmcRegionModel::SynthesizeLuvRun(int, int, int, double* const[3])
{
    return false;
}

bool mcmcRegionModel::GiveComponentInPlace(int, mcmcRegionModel&)
{
    return false;
}

bool mcmcRegionModel::FitBatchFolded(const int*, int, mcmcLayerRegion*)
{
    return false;
}

bool mcmcRegionModel::StartComponentInPlace(int, mcmcRegionModel&)
{
    return false;
}

// The default first step refuses every component, so there is nothing to finish. A type that
// overrides one step needs the other too.
void mcmcRegionModel::FinishComponentInPlace(int, mcmcRegionModel&) {}

void mcmcRegionModel::SynthesizeRun(int row, int first, int last, Matrix<double>& work,
                                    double* values, bool* final_values)
{
    for (int c = first; c < last; ++c) {
        // Synthesize reuses work for each pixel, so its three values are copied out before the
        // next call. With first = 5, column 7 fills values[6] to values[8] and final_values[2].
        final_values[c - first] = Synthesize(work, row, c);
        for (int k = 0; k < 3; ++k) {
            values[3 * (c - first) + k] = work.data[k];
        }
    }
}
