#include "cues/mcmcColorClusterSpace.h"

#include "platform/Assert.h"
#include "platform/TextIO.h"

#include <cmath>
#include <vector>

namespace {

constexpr double kMergeDistance = 10.0;
constexpr int kReclusterPasses = 10;
constexpr int kMoveSteps = 100;
constexpr double kNoClusterBound = 1e10;

std::string LabelFileName(const char* name)
{
    return tessel::FormatString("%s.cs2", name);
}

bool CoversPlane(const Matrix<double>& plane, int rows, int cols)
{
    return plane.rows >= rows && plane.cols >= cols;
}

}  // namespace

mcmcColorClusterSpace::~mcmcColorClusterSpace()
{
    mcmcColorClusterSpace::ReleaseMaps();
}

void mcmcColorClusterSpace::Init(mcmcImageFeatures* f, const Matrix<int>& initial_labels,
                                 const char* name)
{
    features = f;
    const int rows = features->Rows();
    const int cols = features->Cols();
    // Every per-pixel loop indexes the labels and the L*u*v* planes over the working size, and
    // the means by label.
    const bool has_pixels = rows > 0 && cols > 0;
    TESSEL_ASSERT(!has_pixels || (initial_labels.rows == rows && initial_labels.cols == cols));
    TESSEL_ASSERT(!has_pixels || (CoversPlane(features->L_plane, rows, cols) &&
                                  CoversPlane(features->u_plane, rows, cols) &&
                                  CoversPlane(features->v_plane, rows, cols)));
    TESSEL_ASSERT(!has_pixels || initial_labels.Min() >= 0);
    cluster_labels = initial_labels;
    num_clusters = tessel::LabelCount(cluster_labels);
    const int initial_count = num_clusters;
    ReleaseMaps();
    means = new ColumnVector<double>[static_cast<std::size_t>(num_clusters)];

    Matrix<int> cached;
    bool use_cache =
        name != nullptr && tessel::ReadCacheMatrix(LabelFileName(name), rows, cols, cached);
    // Merging only ever lowers the count: a label at or above the initial count cannot come
    // from this image's labels.
    for (int i = 0; use_cache && i < cached.rows * cached.cols; ++i) {
        use_cache = cached.data[i] >= 0 && cached.data[i] < initial_count;
    }
    if (use_cache) {
        cluster_labels = cached;
        num_clusters = tessel::LabelCount(cluster_labels);
        ReleaseMaps();
        ComputeMeans();
    } else {
        ComputeMeans();
        Recluster();
        if (name != nullptr) {
            tessel::WriteCacheMatrix(cluster_labels, LabelFileName(name));
        }
    }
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
    AllocateMaps(num_clusters);
    const int rows = features->Rows();
    const int cols = features->Cols();
    std::vector<double> w(static_cast<std::size_t>(num_clusters));
    ColumnVector<double> f(3);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            PixelFeature(r, c, f);
            double sum = 0;
            for (int i = 0; i < num_clusters; ++i) {
                w[i] = tessel::InverseDistanceWeight(Distance(f, i));
                sum += w[i];
            }
            for (int i = 0; i < num_clusters; ++i) {
                prob_maps[i].Data(r, c) = static_cast<float>(w[i] / sum);
            }
        }
    }
}

ColumnVector<double> mcmcColorClusterSpace::ClusterFeature(int k) const
{
    return means[k];
}

int mcmcColorClusterSpace::NearestCluster(const Matrix<double>& feature) const
{
    if (num_clusters <= 0) {
        return -1;
    }
    // Without a winner the caller still gets a cluster it can index with.
    int best = 0;
    double best_distance = kNoClusterBound;
    for (int i = 0; i < num_clusters; ++i) {
        const double d = Distance(feature, i);
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

int mcmcColorClusterSpace::IsCloser(const Matrix<double>&, const Matrix<double>&, int) const
{
    return 0;
}

void mcmcColorClusterSpace::MoveTowardCluster(ColumnVector<double>& feature, int k) const
{
    if (NearestCluster(feature) == k) {
        return;
    }
    ColumnVector<double> p(feature);
    double step[3];
    for (int e = 0; e < 3; ++e) {
        step[e] = (means[k].data[e] - p.data[e]) * 0.01;
    }
    for (int steps = 1;; ++steps) {
        for (int e = 0; e < 3; ++e) {
            p.data[e] += step[e];
        }
        if (NearestCluster(p) == k) {
            break;
        }
        if (steps >= kMoveSteps) {
            for (int e = 0; e < 3; ++e) {
                p.data[e] = means[k].data[e];
            }
            break;
        }
    }
    feature = p;
}

void mcmcColorClusterSpace::PaintClusters(ColorRaster<unsigned char>& out)
{
    const int rows = features->Rows();
    const int cols = features->Cols();
    out.SetSize(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int rgb[3];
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
            double* m = means[cluster_labels.Data(r, c)].data;
            m[0] += features->L_plane.Data(r, c);
            m[1] += features->u_plane.Data(r, c);
            m[2] += features->v_plane.Data(r, c);
            ++count[cluster_labels.Data(r, c)];
        }
    }
    for (int i = 0; i < k; ++i) {
        if (count[i] > 0) {
            for (int e = 0; e < 3; ++e) {
                means[i].data[e] /= count[i];
            }
        }
    }
}

void mcmcColorClusterSpace::Recluster()
{
    DiscretePdf pdf;
    const int k = num_clusters;
    if (k <= 0) {
        return;  // no pixel to reassign
    }
    pdf.Set(0, k - 1, 1.0);
    const int rows = features->Rows();
    const int cols = features->Cols();
    Matrix<int> next(rows, cols);
    ColumnVector<double> f(3);
    for (int pass = 0; pass < kReclusterPasses; ++pass) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                PixelFeature(r, c, f);
                // Bin i sits at i: the same as SetValue(i, w), without the bin search.
                for (int i = 0; i < k; ++i) {
                    pdf.bins.data[i] = tessel::InverseDistanceWeight(Distance(f, i));
                }
                next.Data(r, c) = static_cast<int>(pdf.Sample());
            }
        }
        cluster_labels = next;
        ComputeMeans();
    }

    int survivors = 0;
    const std::vector<int> number = tessel::MergeClusters(
        k, [this](int i, int j) { return Distance(means[i], j) < kMergeDistance; }, survivors);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            PixelFeature(r, c, f);
            int best = -1;
            double best_distance = 0;
            for (int i = 0; i < k; ++i) {
                if (number[i] < 0) {
                    continue;
                }
                const double d = Distance(f, i);
                if (best < 0 || d < best_distance) {
                    best = i;
                    best_distance = d;
                }
            }
            cluster_labels.Data(r, c) = number[best];
        }
    }
    ReleaseMaps();
    num_clusters = survivors;
    ComputeMeans();
}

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
    f.data[0] = features->L_plane.Data(r, c);
    f.data[1] = features->u_plane.Data(r, c);
    f.data[2] = features->v_plane.Data(r, c);
}
