#pragma once

#include "cues/mcmcImageFeatures.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"

#include <cstdint>
#include <string>
#include <vector>

/// Abstract clustering of an image's pixels in some feature space: a cluster label per pixel,
/// the cluster count k and, per cluster, a per-pixel probability map (the k values of a pixel
/// sum to 1). The engine owns one per image kind; the model selector and the region models
/// query it. Results are cached beside the image (see the cache helpers below).
class mcmcClusterSpace {
public:
    /// Empty: no maps, empty labels, k = 0, no features. The sampler's construction consumes
    /// two draws of the system generator.
    mcmcClusterSpace() = default;
    virtual ~mcmcClusterSpace();
    mcmcClusterSpace(const mcmcClusterSpace&) = delete;
    mcmcClusterSpace& operator=(const mcmcClusterSpace&) = delete;

    // The table of operations; implementations append theirs after these, in this order.

    /// Clusters the features' working image starting from `initial_labels` (a copy becomes the
    /// starting cluster labels; labels 0 and above, of the working size) or reads the cache
    /// named after `name`; a null name reads and writes no cache. Afterwards k, the labels and
    /// k probability maps of the working size are valid.
    virtual void Init(mcmcImageFeatures* features, const Matrix<int>& initial_labels,
                      const char* name) = 0;
    /// Releases the probability maps (null afterwards).
    virtual void ReleaseMaps();
    /// k; the argument is not used.
    virtual int ClusterCount(int) const;
    /// Draws a cluster with probability proportional to its weight (one element per cluster)
    /// through the sampler's fine table; -1 when the draw falls outside the table.
    virtual int SampleCluster(const Matrix<float>& weights);
    /// Element i of acc (linear index) += the pixel's probability under cluster i, i < k; later
    /// elements are left alone. The last argument is not used.
    virtual void AddPixelProbabilities(Matrix<float>& acc, int row, int col, int);
    /// The feature vector that represents cluster k.
    virtual ColumnVector<double> ClusterFeature(int k) const = 0;
    /// The normalised weight of the cluster nearest to the feature (the raw weight when the
    /// weights do not sum to a positive value); 0 when that cluster lies outside the weights.
    /// The weights must not be empty. Changes nothing, the sampler included.
    virtual double ClusterProbability(const Matrix<float>& weights, const Matrix<double>& feature);
    /// The cluster the feature belongs to; the first cluster on ties.
    virtual int NearestCluster(const Matrix<double>& feature) const = 0;
    /// 1 when b belongs to cluster k more than a does, else 0.
    virtual int IsCloser(const Matrix<double>& a, const Matrix<double>& b, int k) const = 0;
    /// Changes the feature so that NearestCluster gives k for it (or leaves it unchanged).
    virtual void MoveTowardCluster(ColumnVector<double>& feature, int k) const = 0;
    /// 0. No space gives it a meaning; it stays in the interface because callers may invoke it
    /// on any space.
    virtual int ReservedOperation(int, int, int);
    /// A distance between clusters a and b in the feature space; 0.0 here.
    virtual double ClusterDistance(int a, int b) const;
    /// AddPixelProbabilities for the pixels first .. last - 1 of the row in turn: element i
    /// of acc takes the same float sums in the same order, a map row at a time. A space that
    /// changes AddPixelProbabilities changes this alike.
    virtual void AddRunProbabilities(Matrix<float>& acc, int row, int first, int last);

    /// Owned array of num_clusters maps, or null.
    Matrix<float>* prob_maps = nullptr;
    /// 0 .. k - 1 per pixel.
    Matrix<int> cluster_labels;
    /// Not owned.
    mcmcImageFeatures* features = nullptr;
    std::int32_t num_clusters = 0;
    /// Scratch distribution of SampleCluster.
    DiscretePdf sampler;

protected:
    /// prob_maps = k maps of the working size, contents undefined (earlier maps released,
    /// nothing else); 0 rows or columns give empty maps.
    void AllocateMaps(int k);

    // The implementations measure a pixel with their own Distance operation. The per-pixel
    // helpers below take that measure as a pair: `load_pixel(r, c)` makes (r, c) the current
    // pixel, once per pixel, and `distance_to(i)` gives its distance to cluster i.

    /// Init's first steps: takes the features, checks the initial labels against the working
    /// size (`planes_cover`: the implementation's feature planes span it) and adopts them;
    /// returns their count, k before any merge.
    int AdoptInitialLabels(mcmcImageFeatures* f, const Matrix<int>& initial_labels,
                           bool planes_cover);

    /// prob_maps = k maps of the working size; a pixel's share of cluster i is its
    /// InverseDistanceWeight(distance_to(i)) over the sum of the k weights.
    template <class LoadPixel, class DistanceTo>
    void ComputeMapsByDistance(LoadPixel load_pixel, DistanceTo distance_to);

    /// The reclustering: a fresh distribution (its two draws), then `passes` passes in which
    /// every pixel draws its cluster with the weights InverseDistanceWeight(distance_to(i)),
    /// each pass followed by recompute_means(); then the merge of the clusters for which
    /// close(i, j) holds (see tessel::MergeClusters), every pixel relabelled to its nearest
    /// surviving cluster (the first on ties) under the survivors' numbering, the maps
    /// released and the means recomputed once more. Without clusters only the distribution
    /// is made (its two draws are still taken).
    template <class LoadPixel, class DistanceTo, class RecomputeMeans, class Close>
    void ReclusterByDistance(int passes, LoadPixel load_pixel, DistanceTo distance_to,
                             RecomputeMeans recompute_means, Close close);
    /// ReclusterByDistance with the passes' weights of pixel (r, c) from `weigh(r, c, w)`,
    /// which must fill w[0 .. k - 1] with exactly InverseDistanceWeight(distance_to(i)).
    template <class WeighPixel, class LoadPixel, class DistanceTo, class RecomputeMeans,
              class Close>
    void ReclusterByWeights(int passes, WeighPixel weigh, LoadPixel load_pixel,
                            DistanceTo distance_to, RecomputeMeans recompute_means, Close close);

    /// The cluster at the smallest distance_to(i), scanning upward and keeping the first on
    /// ties; a distance of 1e10 or more never wins. When none wins (NaN or huge distances) the
    /// first cluster, 0; -1 when there is no cluster at all.
    template <class DistanceTo>
    int NearestByDistance(DistanceTo distance_to) const;

    /// For a feature not yet nearest to k: walks its first `width` elements (3 at most)
    /// toward `mean` in steps of 1% until NearestCluster gives k, keeping the walked value;
    /// when the hundredth step still misses k, the mean itself. Further elements are kept.
    void WalkTowardCluster(ColumnVector<double>& feature, int k, const double* mean,
                           int width) const;
};

/// Writes m in the cache layout with float32 cells; false when the file cannot be created (or
/// written).
bool WriteFloatMatrix(const Matrix<float>& m, const char* path);

namespace tessel {

/// Cache files: one matrix, little-endian, no header beyond its size, no padding:
///   offset 0  int32  rows
///   offset 4  int32  cols
///   offset 8  rows * cols cells of sizeof(T) bytes in row-major order (int32, float32 or
///             float64 for T = int, float, double)
/// Creates or truncates the file; false when it cannot be created or written.
template <class T>
bool WriteCacheMatrix(const Matrix<T>& m, const std::string& path);

/// Reads a cache file into out only when it holds exactly a rows x cols matrix: the header
/// gives that size, the length is exactly 8 + rows * cols * sizeof(T) and, for real cells,
/// every value is finite. Otherwise false and out is left unchanged, so a stale, short or
/// foreign file is never trusted.
template <class T>
bool ReadCacheMatrix(const std::string& path, int rows, int cols, Matrix<T>& out);

extern template bool WriteCacheMatrix(const Matrix<int>&, const std::string&);
extern template bool WriteCacheMatrix(const Matrix<float>&, const std::string&);
extern template bool WriteCacheMatrix(const Matrix<double>&, const std::string&);
extern template bool ReadCacheMatrix(const std::string&, int, int, Matrix<int>&);
extern template bool ReadCacheMatrix(const std::string&, int, int, Matrix<float>&);
extern template bool ReadCacheMatrix(const std::string&, int, int, Matrix<double>&);

/// The merge of close clusters: every cluster starts as surviving; for i upward, a surviving
/// i drops every later surviving j with close(i, j). Returns each cluster's number among the
/// survivors in index order, -1 for a dropped one; `survivors` receives their count.
template <class Close>
std::vector<int> MergeClusters(int k, Close close, int& survivors)
{
    std::vector<int> number(k > 0 ? static_cast<std::size_t>(k) : 0, 0);
    for (int i = 0; i < k; ++i) {
        if (number[i] < 0) {
            continue;
        }
        for (int j = i + 1; j < k; ++j) {
            if (number[j] >= 0 && close(i, j)) {
                number[j] = -1;
            }
        }
    }
    survivors = 0;
    for (int i = 0; i < k; ++i) {
        if (number[i] >= 0) {
            number[i] = survivors++;
        }
    }
    return number;
}

/// Largest element + 1 of a label map, 0 for an empty one.
int LabelCount(const Matrix<int>& labels);

/// Reads a label cache (see ReadCacheMatrix) into out only when it holds a rows x cols
/// matrix whose labels all lie in 0 .. initial_count - 1; otherwise false and out is left
/// unchanged.
bool ReadCachedLabels(const std::string& path, int rows, int cols, int initial_count,
                      Matrix<int>& out);

/// What DiscretePdf::Sample returns, as an index, for k bins of width 1 from 0 holding the
/// weights w, with the same one or two draws of the system
/// generator: w is normalised in place as the distribution normalises its bins, and the index
/// is the first whose cumulative weight reaches the draw, or the last; when that bin is
/// empty, a second draw decides. k > 0.
int SampleWeights(double* w, int k);

/// The weight of a feature at distance d from a cluster centre: 1 / d, and 1e6 for a
/// distance of 1e-6 or less.
inline double InverseDistanceWeight(double d)
{
    return d > 1e-6 ? 1.0 / d : 1e6;
}

}  // namespace tessel

template <class LoadPixel, class DistanceTo>
void mcmcClusterSpace::ComputeMapsByDistance(LoadPixel load_pixel, DistanceTo distance_to)
{
    AllocateMaps(num_clusters);
    const int rows = features->Rows();
    const int cols = features->Cols();
    std::vector<double> w(static_cast<std::size_t>(num_clusters));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            load_pixel(r, c);
            double sum = 0;
            for (int i = 0; i < num_clusters; ++i) {
                w[i] = tessel::InverseDistanceWeight(distance_to(i));
                sum += w[i];
            }
            for (int i = 0; i < num_clusters; ++i) {
                prob_maps[i].Data(r, c) = static_cast<float>(w[i] / sum);
            }
        }
    }
}

template <class LoadPixel, class DistanceTo, class RecomputeMeans, class Close>
void mcmcClusterSpace::ReclusterByDistance(int passes, LoadPixel load_pixel, DistanceTo distance_to,
                                           RecomputeMeans recompute_means, Close close)
{
    ReclusterByWeights(
        passes,
        [&](int r, int c, double* w) {
            load_pixel(r, c);
            for (int i = 0; i < num_clusters; ++i) {
                w[i] = tessel::InverseDistanceWeight(distance_to(i));
            }
        },
        load_pixel, distance_to, recompute_means, close);
}

template <class WeighPixel, class LoadPixel, class DistanceTo, class RecomputeMeans, class Close>
void mcmcClusterSpace::ReclusterByWeights(int passes, WeighPixel weigh, LoadPixel load_pixel,
                                          DistanceTo distance_to, RecomputeMeans recompute_means,
                                          Close close)
{
    // The pass once drew through a distribution of its own, whose making took two draws.
    RandomInt();
    RandomInt();
    const int k = num_clusters;
    if (k <= 0) {
        return;  // no pixel to reassign
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    Matrix<int> next(rows, cols);
    std::vector<double> w(static_cast<std::size_t>(k));
    for (int pass = 0; pass < passes; ++pass) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                weigh(r, c, w.data());
                next.Data(r, c) = tessel::SampleWeights(w.data(), k);
            }
        }
        cluster_labels = next;
        recompute_means();
    }

    int survivors = 0;
    const std::vector<int> number = tessel::MergeClusters(k, close, survivors);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            load_pixel(r, c);
            int best = -1;
            double best_distance = 0;
            for (int i = 0; i < k; ++i) {
                if (number[i] < 0) {
                    continue;
                }
                const double d = distance_to(i);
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
    recompute_means();
}

template <class DistanceTo>
int mcmcClusterSpace::NearestByDistance(DistanceTo distance_to) const
{
    constexpr double kNoClusterBound = 1e10;
    if (num_clusters <= 0) {
        return -1;
    }
    // Without a winner the caller still gets a cluster it can index with.
    int best = 0;
    double best_distance = kNoClusterBound;
    for (int i = 0; i < num_clusters; ++i) {
        const double d = distance_to(i);
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}
