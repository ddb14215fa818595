/*
 * Turns the grey plane into clusters, with means, labels and soft maps that have to agree with one
 * another. Init adopts the starting labels, then either loads the cached labels and maps or
 * computes the means, reclusters twice and derives the maps. Both paths end by rounding the means,
 * so later distance queries use whole grey levels. The pixel loops cover the working size of the
 * features and read their intensity plane, which must stay alive as long as the cluster space uses
 * it.
 */
#include "cues/mcmcIntensityClusterSpace.h"

#include "platform/TextIO.h"

#include <cmath>
#include <vector>

namespace {

// The comparison is strict: means 100 and 119.5 merge, while 100 and 120 stay apart.
constexpr double kMergeDistance = 20.0;
// Passes per Recluster call; Init calls it twice, so a fresh run makes ten, with a merge after the
// fifth and the tenth.
constexpr int kReclusterPasses = 5;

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
    // The working size can come from a filter bank's input and so differ from the intensity plane,
    // which the loops below index up to that size.
    const bool planes_cover = f->intensity.rows >= f->Rows() && f->intensity.cols >= f->Cols();
    const int initial_count = AdoptInitialLabels(f, initial_labels, planes_cover);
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
    if (!tessel::ReadCachedLabels(LabelFileName(name), rows, cols, initial_count, labels)) {
        return false;
    }
    const int k = tessel::LabelCount(labels);
    // Loaded into a separate array so that a missing or misfitting map leaves the current labels,
    // count and maps untouched; the caller then computes them afresh.
    Matrix<float>* maps = new Matrix<float>[k];
    for (int i = 0; i < k; ++i) {
        if (!tessel::ReadCacheMatrix(MapFileName(name, i), rows, cols, maps[i])) {
            Matrix<float>::DeleteArray(maps);
            return false;
        }
    }
    // From here on nothing can fail. The old maps are released before the new array is attached,
    // and the object takes ownership of it.
    cluster_labels = labels;
    num_clusters = k;
    ReleaseMaps();
    means.SetDimension(num_clusters, 1);
    // The means are not cached; they follow from the cached labels and the intensity plane.
    ComputeMeans();
    prob_maps = maps;
    return true;
}

void mcmcIntensityClusterSpace::ComputeMaps()
{
    // Carries the current pixel's intensity from the first callback to the second, so the pixel
    // callback has to run before the distances are asked for.
    double value = 0;
    ComputeMapsByDistance([&](int r, int c) { value = features->intensity.Data(r, c); },
                          [&](int i) { return Distance(value, i); });
}

ColumnVector<double> mcmcIntensityClusterSpace::ClusterFeature(int k) const
{
    ColumnVector<double> v(1);
    v.data[0] = means.data[k];
    return v;
}

int mcmcIntensityClusterSpace::NearestCluster(const Matrix<double>& feature) const
{
    return NearestByDistance([&](int i) { return Distance(feature.data[0], i); });
}

int mcmcIntensityClusterSpace::IsCloser(const Matrix<double>& a, const Matrix<double>& b,
                                        int k) const
{
    // A tie gives 0: b must be strictly nearer to the mean of k than a is.
    return Distance(b.data[0], k) < Distance(a.data[0], k) ? 1 : 0;
}

void mcmcIntensityClusterSpace::MoveTowardCluster(ColumnVector<double>& feature, int k) const
{
    // A feature that already belongs to k is left exactly as it is.
    if (NearestCluster(feature) != k) {
        WalkTowardCluster(feature, k, &means.data[k], 1);
    }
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
            // Used as an index without a check, so labels must lie in 0 to k - 1.
            const int label = cluster_labels.Data(r, c);
            means.data[label] += features->intensity.Data(r, c);
            ++count[label];
        }
    }
    for (int i = 0; i < k; ++i) {
        // Skipping empty clusters avoids 0 / 0, which would put a NaN into later distances.
        if (count[i] > 0) {
            means.data[i] /= count[i];
        }
    }
}

void mcmcIntensityClusterSpace::Recluster()
{
    double value = 0;
    ReclusterByDistance(
        kReclusterPasses, [&](int r, int c) { value = features->intensity.Data(r, c); },
        [&](int i) { return Distance(value, i); }, [this] { ComputeMeans(); },
        [this](int i, int j) { return std::fabs(means.data[i] - means.data[j]) < kMergeDistance; });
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
        // 87.5 becomes 87 and 87.6 becomes 88; a whole number is its own floor and ceiling and
        // stays put.
        means.data[i] = (m - lower <= upper - m) ? lower : upper;
    }
}
