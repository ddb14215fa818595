/*
 * Groups an image's pixels by L*u*v* colour and gives each pixel a share in every group. Init
 * either takes cached labels or runs Recluster from the initial ones; both paths leave labels,
 * means and num_clusters in step before ComputeMaps turns distances into shares. The means array
 * is the state the methods share: ComputeMeans rebuilds it from cluster_labels, and the sampling,
 * merging and nearest-cluster search all measure against it. A change of labels or of num_clusters
 * therefore needs ComputeMeans before the next distance is taken.
 */
#include "cues/mcmcColorClusterSpace.h"

#include "platform/TextIO.h"

#include <cmath>
#include <emmintrin.h>
#include <typeinfo>
#include <vector>

namespace {

// In L*u*v* units, with a strict test: means (50, 0, 0) and (56, 8, 0) lie exactly 10 apart and
// stay separate, while (50, 0, 0) and (56, 7, 0), about 9.2 apart, merge.
constexpr double kMergeDistance = 10.0;
constexpr int kReclusterPasses = 10;

std::string LabelFileName(const char* name)
{
    return tessel::FormatString("%s.cs2", name);
}

bool CoversPlane(const Matrix<double>& plane, int rows, int cols)
{
    // A larger plane passes too, since pixels are addressed by row and column.
    return plane.rows >= rows && plane.cols >= cols;
}

/// w[i] = InverseDistanceWeight of the distance Distance takes from x to mean i (channels
/// m0, m1, m2), i < k, the same operations two clusters at a time: the square roots and
/// divisions of a pixel's weights are most of the reclustering's time.
void WeighByDistance(const double x[3], const double* m0, const double* m1, const double* m2, int k,
                     double* w)
{
    const __m128d x0 = _mm_set1_pd(x[0]);
    const __m128d x1 = _mm_set1_pd(x[1]);
    const __m128d x2 = _mm_set1_pd(x[2]);
    const __m128d near = _mm_set1_pd(1e-6);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d cap = _mm_set1_pd(1e6);
    int i = 0;
    // Takes whole pairs only: with k = 5 it handles clusters 0 to 3 and leaves cluster 4 to the
    // scalar loop.
    for (; i + 2 <= k; i += 2) {
        const __m128d d0 = _mm_sub_pd(x0, _mm_loadu_pd(m0 + i));
        const __m128d d1 = _mm_sub_pd(x1, _mm_loadu_pd(m1 + i));
        const __m128d d2 = _mm_sub_pd(x2, _mm_loadu_pd(m2 + i));
        // Added in the same order as in Distance; another order could round differently and change
        // which cluster a draw picks.
        const __m128d squares =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(d0, d0), _mm_mul_pd(d1, d1)), _mm_mul_pd(d2, d2));
        const __m128d d = _mm_sqrt_pd(squares);
        // d > 1e-6 is false for NaN, which takes the cap as the scalar test does.
        const __m128d far = _mm_cmpgt_pd(d, near);
        // Both lanes divide even when d is 0; the mask discards the resulting infinity and puts
        // 1e6 in its place.
        const __m128d weight =
            _mm_or_pd(_mm_and_pd(far, _mm_div_pd(one, d)), _mm_andnot_pd(far, cap));
        _mm_storeu_pd(w + i, weight);
    }
    for (; i < k; ++i) {
        const double d0 = x[0] - m0[i];
        const double d1 = x[1] - m1[i];
        const double d2 = x[2] - m2[i];
        w[i] = tessel::InverseDistanceWeight(std::sqrt(d0 * d0 + d1 * d1 + d2 * d2));
    }
}

}  // namespace

mcmcColorClusterSpace::~mcmcColorClusterSpace()
{
    // Runs this class's own version, the one a virtual call would also reach here, because any
    // derived part is already destroyed.
    mcmcColorClusterSpace::ReleaseMaps();
}

void mcmcColorClusterSpace::Init(mcmcImageFeatures* f, const Matrix<int>& initial_labels,
                                 const char* name)
{
    const int rows = f->Rows();
    const int cols = f->Cols();
    const bool planes_cover = CoversPlane(f->L_plane, rows, cols) &&
                              CoversPlane(f->u_plane, rows, cols) &&
                              CoversPlane(f->v_plane, rows, cols);
    const int initial_count = AdoptInitialLabels(f, initial_labels, planes_cover);
    // Must precede the allocation below, because this release also deletes means.
    ReleaseMaps();
    means = new ColumnVector<double>[static_cast<std::size_t>(num_clusters)];

    Matrix<int> cached;
    if (name != nullptr &&
        tessel::ReadCachedLabels(LabelFileName(name), rows, cols, initial_count, cached)) {
        cluster_labels = cached;
        // Cached labels are those left after a merge, so k is counted again and may be smaller
        // than initial_count: a largest label of 3 gives 4 clusters.
        num_clusters = tessel::LabelCount(cluster_labels);
        ReleaseMaps();
        ComputeMeans();
    } else {
        // Recluster weighs pixels against the means from its first pass on, so they have to exist
        // for the initial labels first.
        ComputeMeans();
        Recluster();
        if (name != nullptr) {
            tessel::WriteCacheMatrix(cluster_labels, LabelFileName(name));
        }
    }
    // Comes last because the maps are sized by the final k and measured from the final means.
    ComputeMaps();
}

void mcmcColorClusterSpace::ReleaseMaps()
{
    mcmcClusterSpace::ReleaseMaps();
    delete[] means;
    means = nullptr;
}

void mcmcColorClusterSpace::ComputeMaps()
{
    // One vector serves both lambdas: the first fills it for the current pixel, the second
    // measures it against each cluster.
    ColumnVector<double> f(3);
    ComputeMapsByDistance([&](int r, int c) { PixelFeature(r, c, f); },
                          [&](int i) { return Distance(f, i); });
}

ColumnVector<double> mcmcColorClusterSpace::ClusterFeature(int k) const
{
    // The index is not checked, and after ReleaseMaps there is no array to read.
    return means[k];
}

int mcmcColorClusterSpace::NearestCluster(const Matrix<double>& feature) const
{
    return NearestByDistance([&](int i) { return Distance(feature, i); });
}

int mcmcColorClusterSpace::IsCloser(const Matrix<double>&, const Matrix<double>&, int) const
{
    return 0;
}

void mcmcColorClusterSpace::MoveTowardCluster(ColumnVector<double>& feature, int k) const
{
    if (NearestCluster(feature) != k) {
        WalkTowardCluster(feature, k, means[k].data, 3);
    }
}

void mcmcColorClusterSpace::PaintClusters(ColorRaster<unsigned char>& out)
{
    const int rows = features->Rows();
    const int cols = features->Cols();
    out.SetSize(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int rgb[3];
            // The label indexes means directly, so both must come from the same clustering.
            out.LuvToRgbPixel(means[cluster_labels.Data(r, c)].data, rgb, tessel::kLuvAllChannels);
            out.R.Data(r, c) = static_cast<unsigned char>(rgb[0]);
            out.G.Data(r, c) = static_cast<unsigned char>(rgb[1]);
            out.B.Data(r, c) = static_cast<unsigned char>(rgb[2]);
        }
    }
}

void mcmcColorClusterSpace::ComputeMeans()
{
    const int k = num_clusters;
    // Rebuilt rather than cleared, since a merge may have lowered num_clusters since the last
    // call.
    delete[] means;
    means = new ColumnVector<double>[static_cast<std::size_t>(k)];
    std::vector<int> count(static_cast<std::size_t>(k), 0);
    for (int i = 0; i < k; ++i) {
        means[i].SetDimension(3, 1);
        means[i].Zero();
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Collects sums first; each label must lie in 0 .. k - 1, as nothing checks it here.
            double* m = means[cluster_labels.Data(r, c)].data;
            m[0] += features->L_plane.Data(r, c);
            m[1] += features->u_plane.Data(r, c);
            m[2] += features->v_plane.Data(r, c);
            ++count[cluster_labels.Data(r, c)];
        }
    }
    for (int i = 0; i < k; ++i) {
        // Two pixels with L* 10 and 30 give 40 / 2 = 20. An empty cluster skips the division and
        // keeps (0, 0, 0), so two empty clusters lie 0 apart and count as close in the merge.
        if (count[i] > 0) {
            for (int e = 0; e < 3; ++e) {
                means[i].data[e] /= count[i];
            }
        }
    }
}

void mcmcColorClusterSpace::Recluster()
{
    ColumnVector<double> f(3);
    // Compares the exact type; a dynamic_cast would also accept a derived object and send it to
    // the path whose weights bypass its Distance.
    if (typeid(*this) != typeid(mcmcColorClusterSpace)) {
        // A derived space may measure otherwise: every weight goes through its Distance.
        ReclusterByDistance(
            kReclusterPasses, [&](int r, int c) { PixelFeature(r, c, f); },
            [&](int i) { return Distance(f, i); }, [this] { ComputeMeans(); },
            [this](int i, int j) { return Distance(means[i], j) < kMergeDistance; });
        return;
    }
    // The means by channel, so that the passes weigh two clusters in one step.
    std::vector<double> by_channel[3];
    // Resizes on each call because the last one follows the merge, when num_clusters has dropped
    // to the survivors.
    auto split_means = [&] {
        for (std::vector<double>& channel : by_channel) {
            channel.resize(static_cast<std::size_t>(num_clusters));
        }
        for (int i = 0; i < num_clusters; ++i) {
            for (int e = 0; e < 3; ++e) {
                by_channel[e][i] = means[i].data[e];
            }
        }
    };
    // The first pass weighs pixels before any recomputation, so the copies must already hold the
    // current means.
    split_means();
    ReclusterByWeights(
        kReclusterPasses,
        [&](int r, int c, double* w) {
            const double x[3] = {features->L_plane.Data(r, c), features->u_plane.Data(r, c),
                                 features->v_plane.Data(r, c)};
            WeighByDistance(x, by_channel[0].data(), by_channel[1].data(), by_channel[2].data(),
                            num_clusters, w);
        },
        [&](int r, int c) { PixelFeature(r, c, f); }, [&](int i) { return Distance(f, i); },
        [&] {
            // The copy has to follow the rebuild, otherwise each pass would weigh against the
            // means of the pass before.
            ComputeMeans();
            split_means();
        },
        [this](int i, int j) { return Distance(means[i], j) < kMergeDistance; });
}

// WeighByDistance repeats this formula, so the two must change together; otherwise the passes
// would weigh by one measure and the merge and relabelling would use another.
double mcmcColorClusterSpace::Distance(const Matrix<double>& feature, int k) const
{
    const double* f = feature.data;
    const double* m = means[k].data;
    const double d0 = f[0] - m[0];
    const double d1 = f[1] - m[1];
    const double d2 = f[2] - m[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

void mcmcColorClusterSpace::PixelFeature(int r, int c, ColumnVector<double>& f) const
{
    // Overwrites f in place without sizing it, so the caller supplies three elements.
    f.data[0] = features->L_plane.Data(r, c);
    f.data[1] = features->u_plane.Data(r, c);
    f.data[2] = features->v_plane.Data(r, c);
}
