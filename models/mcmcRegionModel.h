#pragma once

#include "cues/BatchLabels.h"
#include "models/mcmcModel.h"
#include "numeric/WorkPool.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

/// The abstract region model: the inputs of a batch (label map, exclusion mask, window, cluster
/// space) and the routines the types share. A pixel belongs to component i of a batch over the
/// labels a .. a + b - 1 when it lies in the window, its label is positive and equals a + i, and
/// it is not masked.
class mcmcRegionModel : public mcmcModel {
public:
    mcmcRegionModel() = default;
    ~mcmcRegionModel() override = default;
    /// The root's copy, then the cluster space, label map, mask and window.
    mcmcRegionModel& operator=(const mcmcRegionModel& other);

    void SetLabelMap(Matrix<int>* labels) override;
    void SetWindow(int col0, int col1, int row0, int row1) override;
    void SetMask(Matrix<int>* mask) override;
    void SetClusterSpace(mcmcClusterSpace* space) override;
    void FitToRegions(const int* ids, int count, mcmcLayerRegion* partition,
                      mcmcClusterSpace* space, Matrix<int>* labels, Matrix<int>* mask) override;
    Matrix<float> ClusterHistogram(Matrix<float>& out, int label) override;
    int Size() override { return 0; }
    /// For the next FitToRegions alone: first[k] .. last[k] bound the rows of its label map that
    /// hold label k + 1 (first above last for a label it lacks), as the caller knows them from
    /// the fills it wrote there. The fit narrows its passes to them instead of searching the
    /// map; lists of another length than its count are dropped.
    void KnowComponentRows(std::vector<int> first, std::vector<int> last);

    // Operations added to the root's table, in this order.

    /// Drops the inputs (label map, mask, cluster space); the types free their own
    /// per-component buffers.
    virtual void ClearBatch();
    /// Starts a batch: ClearBatch, then the inputs; with a cluster space cluster_histogram
    /// becomes k x 1 (kept when it already is). Always true.
    virtual bool SetInputs(Matrix<int>* labels, int col0, int col1, int row0, int row1,
                           mcmcClusterSpace* space, Matrix<int>* mask);
    /// A copy of value moved into cluster k by the space (k < 0: the value's nearest cluster);
    /// out receives it too. Without a space the copy is unchanged.
    virtual Matrix<double> PullIntoCluster(Matrix<double>& out, mcmcClusterSpace* space,
                                           const Matrix<double>& value, int k);
    /// Mass of a Gaussian over the grey levels 0..260; terms whose exponent exceeds 700
    /// count 0.
    virtual double GaussianMass(double mean, double variance);
    /// A variance below 2 becomes 2.
    virtual void ClampVariance(double& variance);
    /// A covariance with |det| in [0.01, 10) becomes the identity scaled to determinant 10;
    /// below 0.01 or singular, 10^(1/3) times the identity whatever its size.
    virtual void RegularizeCovariance(Matrix<double>& c);
    /// Per-pixel energy clamp: min(x, 30).
    virtual double ClampEnergy(double x);
    /// First pass over the labels 1 .. count of a scratch map, seeded from the listed regions'
    /// current models.
    virtual void EstimateFromRegions(const int* ids, int count, mcmcLayerRegion* partition) = 0;
    /// EstimateFromRegions, then EstimateCovariances(1, count) and ComputeEnergies(1, count),
    /// leaving every field as they would, with the three passes taken together so that a
    /// thread passes over its components once for all three. False, with nothing done, where
    /// the type does not take them so (the default).
    virtual bool FitBatchFolded(const int* ids, int count, mcmcLayerRegion* partition);
    /// e1, e2 (3 x 1): unit vectors at right angles to direction, which is normalised in
    /// place; nothing beyond the sizing for a zero direction.
    virtual void OrthogonalBasis(Matrix<double>& e1, Matrix<double>& e2, Matrix<double>& direction);
    /// Synthesize at the pixels first .. last - 1 of one row, left to right, with the same draws
    /// and values: pixel first + j's three values at values[3j ..], its result at
    /// final_values[j]. `work` (at least 3 x 1) is scratch.
    virtual void SynthesizeRun(int row, int first, int last, Matrix<double>& work, double* values,
                               bool* final_values);
    /// SynthesizeRun of a run whose every pixel is an L*u*v* colour, with the same draws, one
    /// array per component: pixel first + j's values at luv[k][j]. False, with nothing drawn,
    /// where the model does not draw a run so (SynthesizeRun then draws it); so by default. The
    /// render tries this first, so a model derived from one that draws runs so, and that
    /// draws its pixels or runs otherwise, overrides this too (false at the least).
    virtual bool SynthesizeLuvRun(int row, int first, int last, double* const luv[3]);
    /// Writes component i of the last batch straight into `held`, a model of this type, and
    /// makes no model: held ends as a clone of the component copied into it as created would
    /// leave it, with the same draws in the same order (the clone's creation, then held's new
    /// samplers). False, with nothing drawn or changed, where held is this model or of another
    /// type, where CloneComponent(i) would give no model, or where the type does not offer it
    /// (the default).
    virtual bool GiveComponentInPlace(int i, mcmcRegionModel& held);
    /// GiveComponentInPlace in two steps, so that a batch's components may be copied in on
    /// the pool: the first takes the draws, in the components' order; the second leaves held
    /// as created and copies component i in, drawing nothing and writing held alone, and
    /// follows a first that gave true for the same held model, nothing reading or changing
    /// held in between. False from the first, with nothing drawn or changed, where
    /// GiveComponentInPlace would give false, for a negative i, or where the type does not
    /// split it (the default).
    virtual bool StartComponentInPlace(int i, mcmcRegionModel& held);
    virtual void FinishComponentInPlace(int i, mcmcRegionModel& held);

    /// Not owned.
    Matrix<int>* label_map = nullptr;
    /// Not owned; null = no mask.
    Matrix<int>* mask = nullptr;
    std::int32_t col0 = 0;
    std::int32_t col1 = -1;
    std::int32_t row0 = 0;
    std::int32_t row1 = -1;
    /// Not owned.
    mcmcClusterSpace* cluster_space = nullptr;

protected:
    /// Calls fn(i, row, col) for every pixel of component i of the batch a .. a + b - 1, row by
    /// row and within a row by column. The window is clipped to the label map, the mask and
    /// the plane the caller reads (rows x cols), so no pass reads outside them.
    template <class Fn>
    void ForEachComponentPixel(int a, int b, int plane_rows, int plane_cols, Fn fn) const;
    /// The same pixels in the same order as runs: fn(i, row, first, last) for the columns
    /// first .. last - 1 of one row, all of component i, so a pass can keep its sums in
    /// registers along a run.
    template <class Fn>
    void ForEachComponentRun(int a, int b, int plane_rows, int plane_cols, Fn fn) const;
    /// body(lo, hi) for consecutive ranges lo .. hi - 1 that cover the components 0 .. b - 1
    /// of the batch a .. a + b - 1, on the shared pool's threads. A pass over the window takes
    /// a range's labels a + lo .. a + hi - 1 in a pass of its own (ForEachComponentRun): a
    /// component's runs are the same and come in the same raster order whichever labels a
    /// pass takes, so its sums do not depend on the split. A body writes only its components'
    /// entries and scratch of its own. One range, in place, for a batch too small to share.
    template <class Body>
    static void ForComponentRanges(int a, int b, Body body);
    /// ForEachComponentRun with the components shared among threads by ForComponentRanges:
    /// fn(i, row, first, last) as there, for a fn that writes component i's entries only.
    template <class Fn>
    void ForEachComponentRunShared(int a, int b, int plane_rows, int plane_cols, Fn fn) const
    {
        ForComponentRanges(a, b, [&](int lo, int hi) {
            ForEachComponentRun(
                a + lo, hi - lo, plane_rows, plane_cols,
                [&](int j, int r, int first, int last) { fn(lo + j, r, first, last); });
        });
    }

    /// One run of a component as ForEachComponentRun meets it: component i of the batch, its
    /// row and its columns first .. last - 1.
    struct ComponentRun {
        int i;
        int row;
        int first;
        int last;
    };
    using ComponentRuns = std::vector<ComponentRun>;
    /// fn(i, row, first, last) for the runs of components lo .. hi - 1 of the batch a .., as
    /// ForEachComponentRun(a + lo, hi - lo, ...) gives them: from `listed` where a pass over
    /// the same map, mask, window and plane size listed them, otherwise searched for and,
    /// with `record`, listed there, so that the passes after need not search the rows again.
    template <class Fn>
    void ForEachRangeRun(int a, int lo, int hi, int plane_rows, int plane_cols,
                         const ComponentRuns* listed, ComponentRuns* record, Fn fn) const
    {
        if (listed != nullptr) {
            for (const ComponentRun& run : *listed) {
                fn(run.i, run.row, run.first, run.last);
            }
            return;
        }
        ForEachComponentRun(a + lo, hi - lo, plane_rows, plane_cols,
                            [&](int j, int r, int first, int last) {
                                if (record != nullptr) {
                                    record->push_back({lo + j, r, first, last});
                                }
                                fn(lo + j, r, first, last);
                            });
    }

    /// Adds a run's per-pixel energies and split terms to one component's sums, pixel by pixel
    /// in run order, so that the sums are those of a pass that adds each pixel as it meets it.
    static void AddRunTerms(const double* energies, const double* split_terms, int length,
                            double& sum, double& split)
    {
        double s = sum;
        double t = split;
        for (int x = 0; x < length; ++x) {
            s += energies[x];
            t += split_terms[x];
        }
        sum = s;
        split = t;
    }

    /// The window rows r0 .. r1 narrowed to those that hold a label lowest .. highest, where
    /// the rows of every such label are known; left as they are otherwise.
    void NarrowToComponentRows(long long lowest, long long highest, int& r0, int& r1) const
    {
        const auto known = static_cast<long long>(m_first_rows.size());
        if (known == 0 || lowest < 1 || highest > known) {
            return;
        }
        int first = std::numeric_limits<int>::max();
        int last = -1;
        for (long long k = lowest - 1; k < highest; ++k) {
            first = std::min(first, m_first_rows[static_cast<std::size_t>(k)]);
            last = std::max(last, m_last_rows[static_cast<std::size_t>(k)]);
        }
        r0 = std::max(r0, first);
        r1 = std::min(r1, last);
    }

private:
    /// Fewer components than this to a range cost more in passes over the window than the
    /// threads save.
    static constexpr int kComponentsPerRange = 8;

    /// Finds the rows of the label map that hold each label 1 .. count, when the passes over
    /// the batch will share its components among threads; nothing otherwise.
    void FindComponentRows(int count);
    /// Forgets the rows found: they hold for the map only while its batch is fitted.
    void ForgetComponentRows();

    /// The window rows r0 .. r1, columns c0 .. c1 clipped to the label map (present), the
    /// mask and the plane.
    void ClipWindow(int plane_rows, int plane_cols, int& r0, int& r1, int& c0, int& c1) const
    {
        int rows = label_map->rows < plane_rows ? label_map->rows : plane_rows;
        int cols = label_map->cols < plane_cols ? label_map->cols : plane_cols;
        if (mask != nullptr) {
            rows = mask->rows < rows ? mask->rows : rows;
            cols = mask->cols < cols ? mask->cols : cols;
        }
        r0 = row0 > 0 ? row0 : 0;
        r1 = row1 < rows - 1 ? row1 : rows - 1;
        c0 = col0 > 0 ? col0 : 0;
        c1 = col1 < cols - 1 ? col1 : cols - 1;
    }

    /// While FitToRegions passes over a batch on the pool: the first and last row of the
    /// label map holding label k + 1 (first above last for a label it lacks). A pass over a
    /// range of the batch then reads the rows of its labels, not the whole map once a range.
    /// Not copied.
    std::vector<int> m_first_rows;
    std::vector<int> m_last_rows;
    /// Rows made known for the next fit, held apart until it starts. Not copied.
    std::vector<int> m_known_first_rows;
    std::vector<int> m_known_last_rows;
};

template <class Fn>
void mcmcRegionModel::ForEachComponentPixel(int a, int b, int plane_rows, int plane_cols,
                                            Fn fn) const
{
    if (label_map == nullptr || b <= 0) {
        return;
    }
    int r0 = 0;
    int r1 = 0;
    int c0 = 0;
    int c1 = 0;
    ClipWindow(plane_rows, plane_cols, r0, r1, c0, c1);
    const unsigned count = static_cast<unsigned>(b);
    for (int r = r0; r <= r1; ++r) {
        const int* labels = label_map->row_ptrs[r];
        const int* masked = mask != nullptr ? mask->row_ptrs[r] : nullptr;
        for (int c = c0; c <= c1; ++c) {
            const int v = labels[c];
            if (v <= 0) {
                continue;
            }
            const unsigned i = static_cast<unsigned>(v) - static_cast<unsigned>(a);
            if (i >= count || (masked != nullptr && masked[c] != 0)) {
                continue;
            }
            fn(static_cast<int>(i), r, c);
        }
    }
}

template <class Body>
void mcmcRegionModel::ForComponentRanges(int a, int b, Body body)
{
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    // Inside another loop the ranges would run one after the other, each a pass of its own.
    const int threads = pool.Busy() ? 1 : pool.Threads();
    // Ranges of labels beyond the ints stay with the one pass, which clips them.
    const bool in_range =
        a > 0 && static_cast<long long>(a) + b - 1 <= std::numeric_limits<int>::max();
    const int ranges = in_range ? std::min(2 * threads, b / kComponentsPerRange) : 1;
    if (threads <= 1 || ranges <= 1) {
        body(0, b);
        return;
    }
    // Twice as many ranges as threads, so that a thread done early takes another.
    pool.For(ranges, [&](int k) {
        const int lo = static_cast<int>(static_cast<long long>(b) * k / ranges);
        const int hi = static_cast<int>(static_cast<long long>(b) * (k + 1) / ranges);
        body(lo, hi);
    });
}

template <class Fn>
void mcmcRegionModel::ForEachComponentRun(int a, int b, int plane_rows, int plane_cols, Fn fn) const
{
    if (label_map == nullptr || b <= 0) {
        return;
    }
    int r0 = 0;
    int r1 = 0;
    int c0 = 0;
    int c1 = 0;
    ClipWindow(plane_rows, plane_cols, r0, r1, c0, c1);
    // The batch's labels as a range of positive ints: labels 0 and below are in no batch.
    const long long lowest = a > 1 ? a : 1;
    const long long sum = static_cast<long long>(a) + b - 1;
    const long long highest =
        sum < std::numeric_limits<int>::max() ? sum : std::numeric_limits<int>::max();
    if (highest < lowest) {
        return;
    }
    NarrowToComponentRows(lowest, highest, r0, r1);
    const auto low = static_cast<unsigned>(lowest);
    const auto span = static_cast<unsigned>(highest - lowest);
    const int end = c1 + 1;
    for (int r = r0; r <= r1; ++r) {
        const int* labels = label_map->row_ptrs[r];
        const int* masked = mask != nullptr ? mask->row_ptrs[r] : nullptr;
        // Labels outside the batch (a scratch map's long unlabelled stretches) are passed over
        // several at a time; a run's end is found with the library's search, which does best on
        // the short runs of a batch over a whole map.
        int c = c0 < end ? NextLabelInBatch(labels, c0, end, low, span) : end;
        while (c < end) {
            const int v = labels[c];
            if (masked != nullptr && masked[c] != 0) {
                ++c;
            } else {
                const int first = c;
                if (masked == nullptr) {
                    c = static_cast<int>(
                        std::find_if(labels + c + 1, labels + end, [v](int x) { return x != v; }) -
                        labels);
                } else {
                    while (c < end && labels[c] == v && masked[c] == 0) {
                        ++c;
                    }
                }
                fn(static_cast<int>(static_cast<unsigned>(v) - static_cast<unsigned>(a)), r, first,
                   c);
            }
            if (c < end && !InLabelBatch(labels[c], low, span)) {
                c = NextLabelInBatch(labels, c, end, low, span);
            }
        }
    }
}
