/*
 * Divides an image into texture clusters by comparing the filter-response histograms around a
 * pixel with those of each cluster, and turns the distances into per-cluster probability maps.
 * Init drives the work: it takes labels and maps from cache files, or alternates building
 * histograms with Cluster, which redraws the labels and merges similar clusters, and ends with
 * ComputeMaps. The steps share cluster_labels, num_clusters and filter_histograms, so the
 * histograms must be rebuilt whenever labelling changes the other two. When synthesis is on,
 * Synthesize then reads or learns a record per cluster and narrows the maps to the clusters that
 * have one.
 */
#include "cues/mcmcTextureClusterSpace.h"

#include "cues/mcmcTextureLearner.h"
#include "platform/Assert.h"
#include "platform/TextIO.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace tessel {

// One label file serves all clusters, so its name carries no cluster number; ReadCache works out
// from the labels how many map files to look for.
std::string TextureLabelFileName(const char* name)
{
    return FormatString("%s_texture.cls", name);
}

std::string TextureMapFileName(const char* name, int cluster)
{
    return FormatString("%s_texture_%d.smp", name, cluster);
}

std::string TextureReferenceFileName(const char* name)
{
    return FormatString("%s.ref", name);
}

std::string TextureEnergyFileName(const char* name, int cluster)
{
    return FormatString("%s_%d.eng", name, cluster);
}

std::string TexturePictureFileName(const char* name, int cluster)
{
    return FormatString("%s_syn_%d.ppm", name, cluster);
}

}  // namespace tessel

mcmcTextureClusterSpace::mcmcTextureClusterSpace(bool synthesize_)
    : synthesize(synthesize_)
{}

mcmcTextureClusterSpace::~mcmcTextureClusterSpace()
{
    // The qualified call picks this class's version, which frees the histograms and energy maps
    // and also runs the base class's release.
    mcmcTextureClusterSpace::ReleaseMaps();
}

// A null name turns the cache off for both reading and writing. Synthesis comes last because it
// needs the final labels, cluster count and maps.
void mcmcTextureClusterSpace::Init(mcmcImageFeatures* f, const Matrix<int>& start_labels,
                                   const char* name)
{
    if (f->is_color) {
        f->BuildColorFilters();
    } else {
        f->BuildGrayFilters();
    }
    // The responses are the banks' inputs' size, which is the working size.
    const int initial_count = AdoptInitialLabels(f, start_labels, true);
    ReleaseMaps();

    // The result is kept in a member because RecordCacheUsable later asks whether the labels came
    // from the cache.
    m_labels_from_cache = name != nullptr && ReadCache(name, initial_count);
    if (!m_labels_from_cache) {
        AllocateFilterHistograms();
        // Each Cluster call changes the labels and can lower num_clusters, so the histograms are
        // rebuilt after it, before the next distances are taken. The last rebuild serves
        // ComputeMaps.
        InitFilterHistograms(false);
        Cluster();
        InitFilterHistograms(true);
        Cluster();
        InitFilterHistograms(true);
        ComputeMaps();
        if (name != nullptr) {
            WriteCache(name);
        }
    }
    if (dump_filters) {
        for (int i = 0; i < filter_count; ++i) {
            filter_histograms[i].WriteClusterHistograms(
                tessel::FormatString("filter_%d", i).c_str());
        }
    }
    if (synthesize) {
        Synthesize(name);
    }
}

// Everything is read into locals first, so a false return leaves the members as they were and Init
// can go on clustering from the adopted labels.
bool mcmcTextureClusterSpace::ReadCache(const char* name, int initial_count)
{
    const int rows = features->Rows();
    const int cols = features->Cols();
    Matrix<int> labels;
    if (!tessel::ReadCachedLabels(tessel::TextureLabelFileName(name), rows, cols, initial_count,
                                  labels)) {
        return false;
    }
    // The set is taken whole or not at all: a missing or foreign map would leave a cluster
    // without probabilities while its pixels still carry its label.
    const int k = tessel::LabelCount(labels);
    std::vector<Matrix<float>> maps(static_cast<std::size_t>(k));
    for (int c = 0; c < k; ++c) {
        if (!tessel::ReadCacheMatrix(tessel::TextureMapFileName(name, c), rows, cols, maps[c])) {
            return false;
        }
        for (int i = 0; i < rows * cols; ++i) {
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused along with values outside 0 to 1.
            if (!(maps[c].data[i] >= 0.0f && maps[c].data[i] <= 1.0f)) {
                return false;
            }
        }
    }
    // Nothing can be refused from here on, so the members are now replaced together. The filter
    // histograms are only allocated, not filled by InitFilterHistograms, because the maps already
    // hold the probabilities.
    cluster_labels = labels;
    num_clusters = k;
    AllocateFilterHistograms();
    AllocateMaps(k);
    for (int c = 0; c < k; ++c) {
        prob_maps[c] = maps[c];
    }
    return true;
}

// Init calls this before Synthesize, so the files hold the maps as ComputeMaps left them. A run
// that reads them back applies RestrictMapsToRecords afresh.
void mcmcTextureClusterSpace::WriteCache(const char* name) const
{
    tessel::WriteCacheMatrix(cluster_labels, tessel::TextureLabelFileName(name));
    for (int c = 0; c < num_clusters; ++c) {
        tessel::WriteCacheMatrix(prob_maps[c], tessel::TextureMapFileName(name, c));
    }
}

void mcmcTextureClusterSpace::ReleaseMaps()
{
    mcmcClusterSpace::ReleaseMaps();
    filter_histograms.reset();
    filter_count = 0;
    ReleaseEnergyMaps();
}

void mcmcTextureClusterSpace::ReleaseEnergyMaps()
{
    Matrix<double>::DeleteArray(energy_maps);
    // Cleared because AllocateRecords, ReleaseMaps and the destructor all lead here, and a stale
    // pointer would be deleted twice.
    energy_maps = nullptr;
}

// Gives each filter weight 1, so that all count alike in CombineDistances. A negative filter count
// is treated as 0.
void mcmcTextureClusterSpace::AllocateFilterHistograms()
{
    filter_histograms.reset();
    filter_count = features->FilterCount();
    filter_histograms = std::make_unique<mcmcFilterHistograms[]>(
        static_cast<std::size_t>(filter_count > 0 ? filter_count : 0));
    filter_weights.SetDimension(filter_count > 0 ? filter_count : 0, 1);
    for (int i = 0; i < filter_count; ++i) {
        filter_weights.data[i] = 1.0;
    }
}

// Walks the filter bank's responses in step with filter_histograms: response i belongs to
// histogram set i, and bin_width is refreshed with each response. The walk ends at whichever runs
// out first.
void mcmcTextureClusterSpace::InitFilterHistograms(bool reuse)
{
    double bin_width = 0;
    Raster<double>* response = features->FirstResponse(&bin_width);
    for (int i = 0; i < filter_count && response != nullptr; ++i) {
        filter_histograms[i].Init(*response, cluster_labels, num_clusters, window, bin_width,
                                  reuse);
        response = features->NextResponse(&bin_width);
    }
}

// A feature here is just the cluster number in a one-element vector. ClusterFeature(3) holds 3,
// NearestCluster reads 3 back, and IsCloser on it gives 0 for k = 3 and 1 for k = 2.
ColumnVector<double> mcmcTextureClusterSpace::ClusterFeature(int k) const
{
    ColumnVector<double> v(1);
    v.data[0] = k;
    return v;
}

int mcmcTextureClusterSpace::NearestCluster(const Matrix<double>& feature) const
{
    return static_cast<int>(feature.data[0]);
}

// No distance is measured and the second feature is ignored; the answer depends only on whether
// the number stored in a differs from k.
int mcmcTextureClusterSpace::IsCloser(const Matrix<double>& a, const Matrix<double>&, int k) const
{
    return static_cast<int>(a.data[0]) != k ? 1 : 0;
}

// Does nothing, because the feature is a label: a value between two labels would name an unrelated
// cluster. The clusters move in Cluster instead, where their histograms are blended.
void mcmcTextureClusterSpace::MoveTowardCluster(ColumnVector<double>&, int) const {}

// Twice the root mean square of the weighted distances. With two filters of weight 1 and distances
// 0.3 and 0.4 the sum is 0.25, and sqrt(4 * 0.25 / 2) is about 0.71. Dividing by the filter count
// keeps the scale, and so the meaning of merge_threshold, independent of how many filters there
// are.
double mcmcTextureClusterSpace::CombineDistances(const double* distances) const
{
    const int n = filter_count;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double wd = filter_weights.data[i] * distances[i];
        sum += wd * wd;
    }
    return n > 0 ? std::sqrt(4 * sum / n) : 0.0;
}

double mcmcTextureClusterSpace::PixelClusterDistance(int row, int col, int k) const
{
    std::vector<double> d(static_cast<std::size_t>(filter_count));
    for (int i = 0; i < filter_count; ++i) {
        d[i] = filter_histograms[i].PixelDistance(row, col, k);
    }
    return CombineDistances(d.data());
}

// out must have room for num_clusters values. It first collects the squared sums and is turned
// into distances only in the last loop.
void mcmcTextureClusterSpace::PixelClusterDistances(int row, int col, double* out) const
{
    // The same sums as PixelClusterDistance, filter by filter for all clusters at once.
    const int k = num_clusters;
    const int n = filter_count;
    std::vector<double>& per_filter = m_per_filter;
    per_filter.assign(static_cast<std::size_t>(k), 0.0);
    for (int c = 0; c < k; ++c) {
        out[c] = 0;
    }
    for (int i = 0; i < n; ++i) {
        const mcmcFilterHistograms& fh = filter_histograms[i];
        // The bulk call is used only when the filter's cluster count equals k, the length of the
        // buffer. Otherwise clusters are asked one by one, and a filter without pixel histograms
        // adds 0 while still counting in n.
        if (fh.HasPixelHistograms() && fh.cluster_count == k) {
            fh.PixelDistances(row, col, per_filter.data());
        } else {
            for (int c = 0; c < k; ++c) {
                per_filter[c] = fh.HasPixelHistograms() ? fh.PixelDistance(row, col, c) : 0.0;
            }
        }
        const double w = filter_weights.data[i];
        for (int c = 0; c < k; ++c) {
            const double wd = w * per_filter[c];
            out[c] += wd * wd;
        }
    }
    for (int c = 0; c < k; ++c) {
        out[c] = n > 0 ? std::sqrt(4 * out[c] / n) : 0.0;
    }
}

// out holds columns times clusters values, all clusters of one pixel side by side: cluster c of
// column col is at col * k + c. With k = 3, index 7 is column 2, cluster 1. Cluster and
// ComputeMaps step through it in the same layout.
void mcmcTextureClusterSpace::RowClusterDistances(int row, double* out) const
{
    // The sums of PixelClusterDistances, a row of pixels per filter.
    const int k = num_clusters;
    const int n = filter_count;
    const std::size_t size = static_cast<std::size_t>(features->Cols()) * k;
    std::vector<double>& per_filter = m_per_filter;
    per_filter.assign(size, 0.0);
    std::fill(out, out + size, 0.0);
    for (int i = 0; i < n; ++i) {
        const mcmcFilterHistograms& fh = filter_histograms[i];
        if (fh.HasPixelHistograms() && fh.cluster_count == k) {
            fh.RowDistances(row, features->Cols(), per_filter.data());
        } else {
            for (std::size_t j = 0; j < size; ++j) {
                const int col = static_cast<int>(j / k);
                const int c = static_cast<int>(j % k);
                per_filter[j] = fh.HasPixelHistograms() ? fh.PixelDistance(row, col, c) : 0.0;
            }
        }
        const double w = filter_weights.data[i];
        for (std::size_t j = 0; j < size; ++j) {
            const double wd = w * per_filter[j];
            out[j] += wd * wd;
        }
    }
    for (std::size_t j = 0; j < size; ++j) {
        out[j] = n > 0 ? std::sqrt(4 * out[j] / n) : 0.0;
    }
}

// Runs a fixed number of rounds that redraw every label at random, then merges clusters that lie
// close together and gives each pixel the nearest survivor. It needs histograms built for the
// current num_clusters.
void mcmcTextureClusterSpace::Cluster()
{
    // The rounds once drew through a distribution of their own, whose making took two draws.
    RandomInt();
    RandomInt();
    const int k = num_clusters;
    if (k <= 0) {
        return;
    }
    // One set of k histograms per filter collects the round's new clusters, so the distances of
    // later rows are still measured against the old ones.
    std::vector<Array2D<mcmcHistogram>> scratch(static_cast<std::size_t>(filter_count));
    for (Array2D<mcmcHistogram>& s : scratch) {
        s.SetDimension(k, 1);
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    // A row's distances at a time: the cluster histograms change only between rounds. The
    // round's new cluster histograms take each row as soon as it is labelled, while its pixel
    // histograms are still in the cache; the rows come in order, so the sums are the same.
    std::vector<double> row_distances(static_cast<std::size_t>(cols) * k);
    for (int round = 0; round < kClusterRounds; ++round) {
        for (int i = 0; i < filter_count; ++i) {
            filter_histograms[i].StartClusterHistograms(scratch[i]);
        }
        for (int r = 0; r < rows; ++r) {
            RowClusterDistances(r, row_distances.data());
            for (int c = 0; c < cols; ++c) {
                double* d = row_distances.data() + static_cast<std::size_t>(c) * k;
                for (int i = 0; i < k; ++i) {
                    // Distances become weights in place. Distances 0 and 1 give weights 1 and
                    // 0.37, or shares of about 0.73 and 0.27, so a farther cluster can still be
                    // drawn.
                    d[i] = std::exp(-d[i]);
                }
                cluster_labels.Data(r, c) = tessel::SampleWeights(d, k);
            }
            for (int i = 0; i < filter_count; ++i) {
                filter_histograms[i].AddClusterHistogramRows(scratch[i], cluster_labels, r, r + 1);
            }
        }
        for (int i = 0; i < filter_count; ++i) {
            filter_histograms[i].FinishClusterHistograms(scratch[i]);
            filter_histograms[i].BlendClusterHistograms(scratch[i], kHistogramRate);
        }
    }

    std::vector<double> pair(static_cast<std::size_t>(filter_count));
    int survivors = 0;
    // number maps each old cluster to its new number, with a negative entry for one that was
    // merged away. If cluster 1 of three goes, the entries 0, -1, 1 leave two survivors numbered
    // without a gap.
    const std::vector<int> number = tessel::MergeClusters(
        k,
        [&](int a, int b) {
            for (int i = 0; i < filter_count; ++i) {
                pair[i] = filter_histograms[i].ClusterPairDistance(a, b);
            }
            return CombineDistances(pair.data()) < merge_threshold;
        },
        survivors);
    for (int r = 0; r < rows; ++r) {
        RowClusterDistances(r, row_distances.data());
        for (int c = 0; c < cols; ++c) {
            const double* d = row_distances.data() + static_cast<std::size_t>(c) * k;
            // Cluster 0 always survives: a pixel whose distances are all NaN still gets it.
            int best = 0;
            double best_distance = 1e90;
            for (int i = 0; i < k; ++i) {
                // The strict comparison gives a tie to the lower cluster number, and NaN never
                // wins.
                if (number[i] >= 0 && d[i] < best_distance) {
                    best = i;
                    best_distance = d[i];
                }
            }
            cluster_labels.Data(r, c) = number[best];
        }
    }
    // Set only now, because RowClusterDistances takes its row layout from num_clusters and the
    // loop above still needs the old count. The filter histograms still describe the old
    // numbering, so InitFilterHistograms must run before distances are taken again.
    num_clusters = survivors;
}

// Each pixel's probabilities are exp(-distance) divided by their sum over the clusters, the same
// weights Cluster draws with.
void mcmcTextureClusterSpace::ComputeMaps()
{
    const int k = num_clusters;
    AllocateMaps(k);
    const int rows = features->Rows();
    const int cols = features->Cols();
    std::vector<double> row_distances(static_cast<std::size_t>(cols) * k);
    for (int r = 0; r < rows; ++r) {
        RowClusterDistances(r, row_distances.data());
        for (int c = 0; c < cols; ++c) {
            double* p = row_distances.data() + static_cast<std::size_t>(c) * k;
            double sum = 0;
            for (int i = 0; i < k; ++i) {
                p[i] = std::exp(-p[i]);
                sum += p[i];
            }
            for (int i = 0; i < k; ++i) {
                prob_maps[i].Data(r, c) = static_cast<float>(p[i] / sum);
            }
        }
    }
}

// Fills the maps with the same exp(-distance) shares as ComputeMaps, but pixel by pixel and
// normalized through a DiscretePdf.
void mcmcTextureClusterSpace::BuildProbabilityMaps()
{
    const int k = num_clusters;
    AllocateMaps(k);
    DiscretePdf pdf;
    if (k <= 0) {
        return;
    }
    pdf.Set(0, k - 1, 1.0);
    const int rows = features->Rows();
    const int cols = features->Cols();
    std::vector<double> d(static_cast<std::size_t>(k));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            PixelClusterDistances(r, c, d.data());
            for (int i = 0; i < k; ++i) {
                pdf.SetValue(i, std::exp(-d[i]));
            }
            pdf.Normalize();
            for (int i = 0; i < k; ++i) {
                prob_maps[i].Data(r, c) = static_cast<float>(pdf.Value(i));
            }
        }
    }
}

// Writes one text file per filter: smallest response, largest response and bin width, then the
// bins, one number per line with two decimals. Skipped filters leave gaps in the file numbers,
// since i stays the filter's index.
void mcmcTextureClusterSpace::WritePixelHistograms(int row, int col, const char* prefix) const
{
    if (features == nullptr || !features->color_raster.IsInside(row, col)) {
        return;
    }
    for (int i = 0; i < filter_count; ++i) {
        const mcmcFilterHistograms& fh = filter_histograms[i];
        if (!fh.HasPixelHistograms() || row >= fh.response.rows || col >= fh.response.cols) {
            continue;
        }
        std::string text = tessel::FormatString("%.2f\n%.2f\n%.2f\n", fh.min_response,
                                                fh.max_response, fh.bin_width);
        const double* bins = fh.PixelBins(row, col);
        for (int b = 0; b < fh.BinCount(); ++b) {
            text += tessel::FormatString("%.2f\n", bins[b]);
        }
        std::FILE* f = std::fopen(tessel::FormatString("%s_%d.his", prefix, i).c_str(), "w+");
        if (f != nullptr) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }
}

// Expects num_clusters, the labels and the maps to be final. The validity flags must be settled by
// reading or learning before RestrictMapsToRecords uses them.
void mcmcTextureClusterSpace::Synthesize(const char* name)
{
    AllocateOwnRecords();
    const std::vector<unsigned char> expected = ClustersWithRecords();
    if (!RecordCacheUsable(name) || !ReadOwnRecords(name, expected)) {
        LearnRecords(name);
    }
    ComputeLogJacobian();
    RestrictMapsToRecords();
}

void mcmcTextureClusterSpace::LearnRecords(const char* name)
{
    // A failed read may have left some records filled: learning starts from empty ones.
    AllocateOwnRecords();
    LearnTextures();
    if (name != nullptr) {
        WriteOwnRecords(name);
    }
}

// A cluster without a record has an empty energy map, so validity can be recovered from the map
// sizes alone.
void mcmcTextureClusterSpace::ValidFromEnergyMaps()
{
    for (int c = 0; c < num_clusters; ++c) {
        valid.Data(c, 0) = energy_maps[c].rows * energy_maps[c].cols > 0 ? 1 : 0;
    }
}

std::unique_ptr<mcmcTextureLearner> mcmcTextureClusterSpace::MakeLearner()
{
    // The learner is set up after the gray filters are built, even if Init clustered with the
    // color ones.
    features->BuildGrayFilters();
    auto learner = std::make_unique<mcmcTextureLearner>();
    learner->Setup(cluster_labels, features);
    return learner;
}

void mcmcTextureClusterSpace::TakeValidity(const mcmcTextureLearner& learner)
{
    // Bounded by both counts; a cluster the learner does not know keeps its present flag.
    for (int c = 0; c < num_clusters && c < learner.label_count; ++c) {
        valid.Data(c, 0) = learner.valid.Data(c, 0);
    }
}

// Records are stored by cluster number, so they fit only the labelling they were learned from.
// After a fresh clustering the same number may mean another texture, and older files must not be
// read.
bool mcmcTextureClusterSpace::RecordCacheUsable(const char* name) const
{
    return name != nullptr && m_labels_from_cache;
}

// Marks the clusters with at least kMinRecordPixels pixels; labels outside 0 to num_clusters - 1
// are not counted. The result tells the readers which records to expect.
std::vector<unsigned char> mcmcTextureClusterSpace::ClustersWithRecords() const
{
    std::vector<int> count(static_cast<std::size_t>(num_clusters > 0 ? num_clusters : 0), 0);
    const int n = cluster_labels.rows * cluster_labels.cols;
    for (int i = 0; i < n; ++i) {
        const int label = cluster_labels.data[i];
        if (label >= 0 && label < num_clusters) {
            ++count[label];
        }
    }
    std::vector<unsigned char> has(count.size());
    for (std::size_t c = 0; c < count.size(); ++c) {
        has[c] = count[c] >= kMinRecordPixels ? 1 : 0;
    }
    return has;
}

// Starts every cluster with an empty map and validity 0, so a cluster that is never filled counts
// as having no record.
void mcmcTextureClusterSpace::AllocateRecords()
{
    ReleaseEnergyMaps();
    energy_maps = new Matrix<double>[static_cast<std::size_t>(num_clusters > 0 ? num_clusters : 0)];
    valid.Free();
    valid.SetDimension(num_clusters, 1);
    for (int c = 0; c < num_clusters; ++c) {
        valid.Data(c, 0) = 0;
    }
}

// A cluster expected to have a record must supply a map of the full image size, any other an empty
// one. The first failure ends the reading with earlier maps already filled, so the caller must not
// use them.
bool mcmcTextureClusterSpace::ReadEnergyMaps(const char* name,
                                             const std::vector<unsigned char>& expected)
{
    for (int c = 0; c < num_clusters; ++c) {
        const int rows = expected[c] != 0 ? features->Rows() : 0;
        const int cols = expected[c] != 0 ? features->Cols() : 0;
        if (!tessel::ReadCacheMatrix(tessel::TextureEnergyFileName(name, c), rows, cols,
                                     energy_maps[c])) {
            return false;
        }
    }
    return true;
}

void mcmcTextureClusterSpace::WriteEnergyMaps(const char* name) const
{
    for (int c = 0; c < num_clusters; ++c) {
        tessel::WriteCacheMatrix(energy_maps[c], tessel::TextureEnergyFileName(name, c));
    }
}

void mcmcTextureClusterSpace::RestrictMapsToRecords()
{
    const int k = num_clusters;
    int last = -1;
    for (int c = 0; c < k; ++c) {
        if (valid.Data(c, 0) != 0) {
            last = c;
        } else {
            prob_maps[c].Zero();
        }
    }
    if (last < 0) {
        return;  // no cluster to give any pixel to: every map stays 0
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < cols; ++col) {
            double s = 0;
            for (int c = 0; c < k; ++c) {
                s += prob_maps[c].Data(r, col);
            }
            if (s > 0) {
                for (int c = 0; c < k; ++c) {
                    if (valid.Data(c, 0) != 0) {
                        prob_maps[c].Data(r, col) =
                            static_cast<float>(prob_maps[c].Data(r, col) / s);
                    }
                }
            } else {
                // The pixel's whole probability lay with clusters that were zeroed, so there is
                // nothing to rescale. The highest-numbered cluster with a record takes it, which
                // keeps the sum at 1.
                prob_maps[last].Data(r, col) = 1.0f;
            }
        }
    }
}
