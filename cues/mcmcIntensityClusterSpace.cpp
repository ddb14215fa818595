#include "cues/mcmcIntensityClusterSpace.h"

#include "platform/Assert.h"
#include "platform/TextIO.h"

#include <cmath>
#include <vector>

namespace {

constexpr double kMergeDistance = 20.0;
constexpr int kReclusterPasses = 5;
constexpr int kMoveSteps = 100;
constexpr double kNoClusterBound = 1e10;

std::string LabelFileName(const char* name)
{
    return tessel::FormatString("%s.cst", name);
}

std::string MapFileName(const char* name, int i)
{
    return tessel::FormatString("%s_color_%d.smp", name, i);
}

}  // namespace

mcmcIntensityClusterSpace::~mcmcIntensityClusterSpace()
{
    mcmcIntensityClusterSpace::ReleaseMaps();
}

void mcmcIntensityClusterSpace::Init(mcmcImageFeatures* f, const Matrix<int>& initial_labels,
                                     const char* name)
{
    features = f;
    const int rows = features->Rows();
    const int cols = features->Cols();
    // Every per-pixel loop indexes the labels and the intensity over the working size, and
    // the means by label.
    const bool has_pixels = rows > 0 && cols > 0;
    TESSEL_ASSERT(!has_pixels || (initial_labels.rows == rows && initial_labels.cols == cols));
    TESSEL_ASSERT(!has_pixels ||
                  (features->intensity.rows >= rows && features->intensity.cols >= cols));
    TESSEL_ASSERT(!has_pixels || initial_labels.Min() >= 0);
    cluster_labels = initial_labels;
    num_clusters = tessel::LabelCount(cluster_labels);
    const int initial_count = num_clusters;
    ReleaseMaps();
    means.SetDimension(num_clusters, 1);

    if (name == nullptr || !ReadCache(name, initial_count)) {
        ComputeMeans();
        Recluster();
        Recluster();
        if (name != nullptr) {
            tessel::WriteCacheMatrix(cluster_labels, LabelFileName(name));
        }
        ComputeMaps();
        if (name != nullptr) {
            for (int i = 0; i < num_clusters; ++i) {
                WriteFloatMatrix(prob_maps[i], MapFileName(name, i).c_str());
            }
        }
    }
    // The maps keep the values of the unrounded means.
    RoundMeans();
}

bool mcmcIntensityClusterSpace::ReadCache(const char* name, int initial_count)
{
    const int rows = features->Rows();
    const int cols = features->Cols();
    Matrix<int> labels;
    if (!tessel::ReadCacheMatrix(LabelFileName(name), rows, cols, labels)) {
        return false;
    }
    // Merging only ever lowers the count, so a label at or above the initial count cannot
    // come from this image's labels; it would also size k maps from a foreign file.
    const int n = labels.rows * labels.cols;
    for (int i = 0; i < n; ++i) {
        if (labels.data[i] < 0 || labels.data[i] >= initial_count) {
            return false;
        }
    }
    const int k = tessel::LabelCount(labels);
    Matrix<float>* maps = new Matrix<float>[k];
    for (int i = 0; i < k; ++i) {
        if (!tessel::ReadCacheMatrix(MapFileName(name, i), rows, cols, maps[i])) {
            Matrix<float>::DeleteArray(maps);
            return false;
        }
    }
    cluster_labels = labels;
    num_clusters = k;
    ReleaseMaps();
    means.SetDimension(num_clusters, 1);
    ComputeMeans();
    prob_maps = maps;
    return true;
}

void mcmcIntensityClusterSpace::ComputeMaps()
{
    AllocateMaps(num_clusters);
    const int rows = features->Rows();
    const int cols = features->Cols();
    std::vector<double> w(static_cast<std::size_t>(num_clusters));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double value = features->intensity.Data(r, c);
            double sum = 0;
            for (int i = 0; i < num_clusters; ++i) {
                w[i] = tessel::InverseDistanceWeight(Distance(value, i));
                sum += w[i];
            }
            for (int i = 0; i < num_clusters; ++i) {
                prob_maps[i].Data(r, c) = static_cast<float>(w[i] / sum);
            }
        }
    }
}

ColumnVector<double> mcmcIntensityClusterSpace::ClusterFeature(int k) const
{
    ColumnVector<double> v(1);
    v.data[0] = means.data[k];
    return v;
}

int mcmcIntensityClusterSpace::NearestCluster(const Matrix<double>& feature) const
{
    if (num_clusters <= 0) {
        return -1;
    }
    // Without a winner the caller still gets a cluster it can index with.
    int best = 0;
    double best_distance = kNoClusterBound;
    for (int i = 0; i < num_clusters; ++i) {
        const double d = Distance(feature.data[0], i);
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

int mcmcIntensityClusterSpace::IsCloser(const Matrix<double>& a, const Matrix<double>& b,
                                        int k) const
{
    return Distance(b.data[0], k) < Distance(a.data[0], k) ? 1 : 0;
}

void mcmcIntensityClusterSpace::MoveTowardCluster(ColumnVector<double>& feature, int k) const
{
    if (NearestCluster(feature) == k) {
        return;
    }
    ColumnVector<double> p(feature);
    const double step = (means.data[k] - p.data[0]) * 0.01;
    for (int steps = 1;; ++steps) {
        p.data[0] += step;
        if (NearestCluster(p) == k) {
            break;
        }
        if (steps >= kMoveSteps) {
            p.data[0] = means.data[k];
            break;
        }
    }
    feature = p;
}

double mcmcIntensityClusterSpace::ClusterDistance(int a, int b) const
{
    return std::fabs(means.data[a] - means.data[b]);
}

void mcmcIntensityClusterSpace::ComputeMeans()
{
    const int k = num_clusters;
    means.SetDimension(k, 1);
    std::vector<int> count(static_cast<std::size_t>(k > 0 ? k : 0), 0);
    for (int i = 0; i < k; ++i) {
        means.data[i] = 0;
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int label = cluster_labels.Data(r, c);
            means.data[label] += features->intensity.Data(r, c);
            ++count[label];
        }
    }
    for (int i = 0; i < k; ++i) {
        if (count[i] > 0) {
            means.data[i] /= count[i];
        }
    }
}

void mcmcIntensityClusterSpace::Recluster()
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
    for (int pass = 0; pass < kReclusterPasses; ++pass) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const double value = features->intensity.Data(r, c);
                // Bin i sits at i: the same as SetValue(i, w), without the bin search.
                for (int i = 0; i < k; ++i) {
                    pdf.bins.data[i] = tessel::InverseDistanceWeight(Distance(value, i));
                }
                next.Data(r, c) = static_cast<int>(pdf.Sample());
            }
        }
        cluster_labels = next;
        ComputeMeans();
    }

    int survivors = 0;
    const std::vector<int> number = tessel::MergeClusters(
        k,
        [this](int i, int j) { return std::fabs(means.data[i] - means.data[j]) < kMergeDistance; },
        survivors);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double value = features->intensity.Data(r, c);
            int best = -1;
            double best_distance = 0;
            for (int i = 0; i < k; ++i) {
                if (number[i] < 0) {
                    continue;
                }
                const double d = Distance(value, i);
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

double mcmcIntensityClusterSpace::Distance(double value, int k) const
{
    const double d = value - means.data[k];
    return std::sqrt(d * d);
}

void mcmcIntensityClusterSpace::RoundMeans()
{
    for (int i = 0; i < means.rows * means.cols; ++i) {
        const double m = means.data[i];
        const double lower = std::floor(m);
        const double upper = std::ceil(m);
        means.data[i] = (m - lower <= upper - m) ? lower : upper;
    }
}
