/*
 * Keeps the state behind a clustering of image pixels: a label per pixel, the cluster count and
 * one probability map per cluster. AdoptInitialLabels has to run before AllocateMaps, because it
 * sets the features whose size the maps take. The two Add methods then sum map values into
 * per-cluster accumulators, while SampleCluster and ClusterProbability work on per-cluster
 * weights. ClusterProbability and WalkTowardCluster both rest on NearestCluster to decide which
 * cluster a feature belongs to. The tessel functions write matrices to cache files and accept them
 * back only when length, dimensions and values fit, and also draw from plain weight arrays.
 */
#include "cues/mcmcClusterSpace.h"

#include "platform/Assert.h"
#include "platform/File.h"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

mcmcClusterSpace::~mcmcClusterSpace()
{
    // The derived part of the object is already destroyed here, so this frees the maps alone.
    mcmcClusterSpace::ReleaseMaps();
}

void mcmcClusterSpace::ReleaseMaps()
{
    Matrix<float>::DeleteArray(prob_maps);
    // AllocateMaps and the destructor both come through here, so the pointer must not keep the
    // freed array.
    prob_maps = nullptr;
}

int mcmcClusterSpace::ClusterCount(int) const
{
    return num_clusters;
}

int mcmcClusterSpace::SampleCluster(const Matrix<float>& weights)
{
    sampler.SetFromData(weights);
    return static_cast<int>(sampler.SampleFromTable());
}

// Adds to what acc already holds, so the caller clears it before the first pixel; acc needs at
// least num_clusters cells.
void mcmcClusterSpace::AddPixelProbabilities(Matrix<float>& acc, int row, int col, int)
{
    for (int i = 0; i < num_clusters; ++i) {
        acc.data[i] += prob_maps[i].Data(row, col);
    }
}

// Covers columns first up to but not including last; an empty run leaves acc as it was. The sum
// starts from the accumulator, so the additions come in the same order as with one
// AddPixelProbabilities call per column.
void mcmcClusterSpace::AddRunProbabilities(Matrix<float>& acc, int row, int first, int last)
{
    for (int i = 0; i < num_clusters; ++i) {
        const float* p = prob_maps[i].row_ptrs[row];
        float sum = acc.data[i];
        for (int c = first; c < last; ++c) {
            sum += p[c];
        }
        acc.data[i] = sum;
    }
}

double mcmcClusterSpace::ClusterProbability(const Matrix<float>& weights,
                                            const Matrix<double>& feature)
{
    // The bin the sampler would hold for c once normalised, without building its table: a
    // refit asks this of every region's model, and the shared sampler stays untouched.
    const int n = weights.rows * weights.cols;
    TESSEL_ASSERT(n > 0);
    const int c = NearestCluster(feature);
    // The weights may have fewer bins than there are clusters; a cluster beyond them has no
    // weight.
    if (c < 0 || c >= n) {
        return 0.0;
    }
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(weights.data[i]);
    }
    const auto w = static_cast<double>(weights.data[c]);
    // Weights 1 and 3 with nearest cluster 1 give 3 / 4 = 0.75. Without a positive sum the raw
    // weight is returned, which avoids dividing by zero.
    return sum > 0 ? w / sum : w;
}

int mcmcClusterSpace::ReservedOperation(int, int, int)
{
    return 0;
}

double mcmcClusterSpace::ClusterDistance(int, int) const
{
    return 0.0;
}

void mcmcClusterSpace::AllocateMaps(int k)
{
    // Only the maps: an implementation's ReleaseMaps also drops data the maps are built from.
    mcmcClusterSpace::ReleaseMaps();
    const int rows = features->Rows();
    const int cols = features->Cols();
    // A negative k gives an empty array; with an empty image the k maps exist but are never sized
    // here.
    prob_maps = new Matrix<float>[k > 0 ? k : 0];
    if (rows > 0 && cols > 0) {
        for (int i = 0; i < k; ++i) {
            prob_maps[i].SetDimension(rows, cols);
        }
    }
}

int mcmcClusterSpace::AdoptInitialLabels(mcmcImageFeatures* f, const Matrix<int>& initial_labels,
                                         bool planes_cover)
{
    features = f;
    const int rows = features->Rows();
    const int cols = features->Cols();
    // Every per-pixel loop indexes the labels and the feature planes over the working size,
    // and the means by label.
    const bool has_pixels = rows > 0 && cols > 0;
    TESSEL_ASSERT(!has_pixels || (initial_labels.rows == rows && initial_labels.cols == cols));
    TESSEL_ASSERT(!has_pixels || planes_cover);
    TESSEL_ASSERT(!has_pixels || initial_labels.Min() >= 0);
    cluster_labels = initial_labels;
    // The count is the largest label plus one, so unused labels in between count too: labels 0 and
    // 2 give 3 clusters.
    num_clusters = tessel::LabelCount(cluster_labels);
    return num_clusters;
}

// Moves the feature along the straight line to the mean until NearestCluster first answers k. The
// first step comes before the first test, so a feature already nearest to k still moves.
void mcmcClusterSpace::WalkTowardCluster(ColumnVector<double>& feature, int k, const double* mean,
                                         int width) const
{
    constexpr int kMoveSteps = 100;
    constexpr int kMaxWidth = 3;
    TESSEL_ASSERT(width >= 0 && width <= kMaxWidth);
    ColumnVector<double> p(feature);
    double step[kMaxWidth];
    for (int e = 0; e < width; ++e) {
        // The step is fixed at a hundredth of the starting distance and doesn't shrink on the way:
        // from 0 to a mean of 10 it is 0.1, so 30 steps reach about 3.
        step[e] = (mean[e] - p.data[e]) * 0.01;
    }
    for (int steps = 1;; ++steps) {
        for (int e = 0; e < width; ++e) {
            p.data[e] += step[e];
        }
        if (NearestCluster(p) == k) {
            break;
        }
        // Bounds the walk when k never becomes the nearest, for instance when another cluster has
        // the same mean. Copying the mean also removes the rounding error of the repeated
        // additions.
        if (steps >= kMoveSteps) {
            for (int e = 0; e < width; ++e) {
                p.data[e] = mean[e];
            }
            break;
        }
    }
    feature = p;
}

bool WriteFloatMatrix(const Matrix<float>& m, const char* path)
{
    return tessel::WriteCacheMatrix(m, path);
}

namespace tessel {

namespace {

// Two 32-bit integers, rows then cols, precede the cells.
constexpr std::int64_t kHeaderBytes = 8;

template <class T>
void EncodeCell(std::uint8_t* p, T value)
{
    if constexpr (std::is_same_v<T, int>) {
        StoreI32(p, value);
    } else if constexpr (std::is_same_v<T, float>) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        StoreU32(p, bits);
    } else {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        // The low half goes first; DecodeCell joins the halves in the same order, so both must
        // change together.
        StoreU32(p, static_cast<std::uint32_t>(bits));
        StoreU32(p + 4, static_cast<std::uint32_t>(bits >> 32));
    }
}

template <class T>
T DecodeCell(const std::uint8_t* p)
{
    if constexpr (std::is_same_v<T, int>) {
        return LoadI32(p);
    } else if constexpr (std::is_same_v<T, float>) {
        const std::uint32_t bits = LoadU32(p);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    } else {
        // Each half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
        const std::uint64_t bits = static_cast<std::uint64_t>(LoadU32(p)) |
                                   (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
}

}  // namespace

template <class T>
bool WriteCacheMatrix(const Matrix<T>& m, const std::string& path)
{
    File file;
    if (!file.Open(path, File::Mode::Create)) {
        return false;
    }
    // The cells are encoded into one buffer: field by field, but one write for the lot.
    const std::size_t n = m.rows > 0 && m.cols > 0 ? static_cast<std::size_t>(m.rows) * m.cols : 0;
    // An empty matrix is written as the header alone; a 2 x 3 float matrix takes 8 + 6 * 4 = 32
    // bytes.
    std::vector<std::uint8_t> bytes(kHeaderBytes + n * sizeof(T));
    StoreI32(bytes.data(), m.rows);
    StoreI32(bytes.data() + 4, m.cols);
    for (std::size_t i = 0; i < n; ++i) {
        EncodeCell<T>(bytes.data() + kHeaderBytes + i * sizeof(T), m.data[i]);
    }
    return file.Write(bytes.data(), bytes.size());
}

template <class T>
bool ReadCacheMatrix(const std::string& path, int rows, int cols, Matrix<T>& out)
{
    File file;
    if (rows < 0 || cols < 0 || !file.Open(path, File::Mode::Read)) {
        return false;
    }
    // The expected size is checked against the file's length before anything is allocated,
    // so a foreign file can neither overrun the matrix nor ask for its own size.
    const std::int64_t n = static_cast<std::int64_t>(rows) * cols;
    const std::int64_t length = kHeaderBytes + n * static_cast<std::int64_t>(sizeof(T));
    std::int32_t file_rows = 0;
    std::int32_t file_cols = 0;
    // Length alone can't tell 2 x 3 from 3 x 2, so the stored dimensions are compared as well.
    if (file.Length() != length || !file.ReadI32(file_rows) || !file.ReadI32(file_cols) ||
        file_rows != rows || file_cols != cols) {
        return false;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) * sizeof(T));
    if (!file.ReadExact(bytes.data(), bytes.size())) {
        return false;
    }
    Matrix<T> m(rows, cols);
    for (std::int64_t i = 0; i < n; ++i) {
        const T value = DecodeCell<T>(bytes.data() + i * sizeof(T));
        // One NaN or infinity rejects the whole file, as it would spread through every sum it
        // enters.
        if constexpr (!std::is_same_v<T, int>) {
            if (!std::isfinite(value)) {
                return false;
            }
        }
        m.data[i] = value;
    }
    // Assigned only after every cell has passed, so a failed read leaves out untouched.
    out = m;
    return true;
}

// The template bodies are visible only in this file, so other files can link just these types. A
// new cell type needs its lines here and a fitting branch in EncodeCell and DecodeCell.
template bool WriteCacheMatrix(const Matrix<int>&, const std::string&);
template bool WriteCacheMatrix(const Matrix<float>&, const std::string&);
template bool WriteCacheMatrix(const Matrix<double>&, const std::string&);
template bool ReadCacheMatrix(const std::string&, int, int, Matrix<int>&);
template bool ReadCacheMatrix(const std::string&, int, int, Matrix<float>&);
template bool ReadCacheMatrix(const std::string&, int, int, Matrix<double>&);

// Normalises w in place, then returns the first index whose running sum reaches a uniform draw.
// Weights 1 and 3 become 0.25 and 0.75, and a draw of 0.5 picks index 1. k must be at least 1,
// because the result indexes w.
int SampleWeights(double* w, int k)
{
    double sum = 0;
    for (int i = 0; i < k; ++i) {
        sum += w[i];
    }
    if (sum > 0) {
        for (int i = 0; i < k; ++i) {
            w[i] /= sum;
        }
    }
    auto draw = [w, k] {
        const double u = UniformOfDraw(RandomInt());
        double s = 0;
        int j = 0;
        for (; j < k; ++j) {
            s += w[j];
            if (s >= u) {
                break;
            }
        }
        // Rounding can leave the full sum just below u; the last index then stands in.
        return j < k ? j : k - 1;
    };
    const int j = draw();
    // A draw of exactly 0 stops at index 0 even if its weight is 0, hence one more try. The second
    // result stands whatever its weight, so all-zero weights still end the call.
    return w[j] != 0 ? j : draw();
}

int LabelCount(const Matrix<int>& labels)
{
    const int n = labels.rows > 0 && labels.cols > 0 ? labels.rows * labels.cols : 0;
    // Starting at -1 makes an empty matrix count 0 labels.
    int largest = -1;
    for (int i = 0; i < n; ++i) {
        if (labels.data[i] > largest) {
            largest = labels.data[i];
        }
    }
    return largest + 1;
}

bool ReadCachedLabels(const std::string& path, int rows, int cols, int initial_count,
                      Matrix<int>& out)
{
    Matrix<int> labels;
    if (!ReadCacheMatrix(path, rows, cols, labels)) {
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
    out = labels;
    return true;
}

}  // namespace tessel
