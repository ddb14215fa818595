#pragma once

#include "cues/mcmcClusterSpace.h"
#include "cues/mcmcFilterHistograms.h"
#include "numeric/Matrix.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class mcmcTextureLearner;

/// Clusters pixels by the windowed histograms of their filter responses: stochastic
/// relabelling from the start labels against per-cluster histograms that follow the labels, a
/// merge of clusters that have become alike, and soft memberships exp(-distance) normalised
/// over the clusters. Caches its labels ("%s_texture.cls") and maps ("%s_texture_%d.smp")
/// beside the image. The grey and colour spaces add the synthesis of a texture per cluster;
/// the engine owns a grey one on grey images.
class mcmcTextureClusterSpace : public mcmcClusterSpace {
public:
    static constexpr int kWindow = 12;
    static constexpr int kClusterRounds = 5;
    /// The share of the way each cluster histogram moves toward its pixels' after a round.
    static constexpr double kHistogramRate = 0.1;
    /// Clusters of fewer pixels get no texture.
    static constexpr int kMinRecordPixels = 3600;

    explicit mcmcTextureClusterSpace(bool synthesize);
    ~mcmcTextureClusterSpace() override;

    /// Builds the active banks' filters (the colour set on colour images, the texture set on
    /// grey ones), then takes the cache set when every file of it checks out, otherwise
    /// clusters from the start labels and rewrites the set; with dump_filters writes every
    /// filter's cluster histograms ("filter_%d_%d.his" in the current folder); with the
    /// synthesis flag ends with Synthesize(name).
    void Init(mcmcImageFeatures* features, const Matrix<int>& start_labels,
              const char* name) override;
    /// The probability maps, the filter histograms and the energy maps.
    void ReleaseMaps() override;
    /// 1 x 1: a texture cluster is named by its index.
    ColumnVector<double> ClusterFeature(int k) const override;
    /// The feature's first element, truncated.
    int NearestCluster(const Matrix<double>& feature) const override;
    /// 1 when a's first element, truncated, is not k; b is not looked at.
    int IsCloser(const Matrix<double>& a, const Matrix<double>& b, int k) const override;
    /// Does nothing.
    void MoveTowardCluster(ColumnVector<double>& feature, int k) const override;

    /// Five rounds of drawing every pixel's cluster with weights exp(-distance), each round
    /// moving the cluster histograms a tenth of the way to those of their new pixels; then the
    /// merge below merge_threshold (lower numbers absorb higher ones), the survivors numbered
    /// in order and every pixel given its nearest survivor (the lowest on ties).
    virtual void Cluster();
    /// CombineDistances of every filter's PixelDistance to cluster k; 0 after a cache load.
    virtual double PixelClusterDistance(int row, int col, int k) const;
    /// sqrt(4 * sum((w_i d_i)^2) / n) over the n filters: twice the weighted RMS.
    virtual double CombineDistances(const double* distances) const;
    /// Per filter i, the text file "<prefix>_<i>.his": the filter's range and bin width, then
    /// the pixel's bins, one "%.2f" value a line. Nothing outside the colour image or without
    /// pixel histograms.
    virtual void WritePixelHistograms(int row, int col, const char* prefix) const;
    /// The probability maps from the filter histograms, through a discrete distribution.
    virtual void BuildProbabilityMaps();
    /// A texture per cluster of at least kMinRecordPixels pixels: the cached records when the
    /// clustering came from the cache and they check out as a set, else learnt afresh (and,
    /// with a name, written); then the log Jacobian and the maps restricted to the clusters
    /// with a record.
    virtual void Synthesize(const char* name);
    virtual void ComputeLogJacobian() = 0;

    int FilterCount() const { return filter_count; }

    std::int32_t window = kWindow;
    /// Rows x Cols; filled by the colour space.
    Matrix<double> log_jacobian;
    /// Owned array of num_clusters maps (empty for a cluster without a texture), or null.
    Matrix<double>* energy_maps = nullptr;
    /// num_clusters x 1: 1 for a cluster with a texture.
    Array2D<unsigned char> valid;
    /// One per filter of the active banks, in their walk order.
    std::unique_ptr<mcmcFilterHistograms[]> filter_histograms;
    std::int32_t filter_count = 0;
    ColumnVector<double> filter_weights;
    double merge_threshold = 0.2;
    bool dump_filters = false;
    bool synthesize = false;

protected:
    /// out[c] = PixelClusterDistance(row, col, c) for every cluster c, all at once.
    void PixelClusterDistances(int row, int col, double* out) const;
    /// PixelClusterDistances(row, col, out + col * k) for every column of the working size.
    void RowClusterDistances(int row, double* out) const;
    /// Every filter histogram re-initialised from its response, the labels and k.
    void InitFilterHistograms(bool reuse);
    /// Frees the energy maps (the records of a subclass are its own).
    void ReleaseEnergyMaps();

    // Synthesis records, shared by the grey and colour spaces.

    /// The cached records may be used: the clustering itself came from the cache under the
    /// same name, so the records were made from these very clusters.
    bool RecordCacheUsable(const char* name) const;
    /// Per cluster, whether the learner gives it a texture: at least kMinPixels pixels.
    std::vector<unsigned char> ClustersWithRecords() const;
    /// energy_maps = k empty maps; valid sized k x 1, all 0.
    void AllocateRecords();
    /// Reads every energy map ("%s_%d.eng"): Rows x Cols for a cluster with a record, 0 x 0
    /// for one without; false at the first that is missing or of another shape.
    bool ReadEnergyMaps(const char* name, const std::vector<unsigned char>& expected);
    void WriteEnergyMaps(const char* name) const;
    /// Zeroes the maps of clusters without a record and renormalises the others per pixel;
    /// a pixel where they sum to 0 goes to the highest-numbered cluster with a record.
    /// Without any record every map stays 0.
    void RestrictMapsToRecords();

    // The records of the grey and colour spaces, beside the energy maps and valid.

    /// Runs the texture learner over the clusters into the (empty) records and sets valid.
    virtual void LearnTextures() = 0;
    /// Every record released, then empty ones for the k clusters (AllocateRecords included).
    virtual void AllocateOwnRecords() = 0;
    /// The cached records, validated as a set against the clusters.
    virtual bool ReadOwnRecords(const char* name, const std::vector<unsigned char>& expected) = 0;
    /// Writes every record, the energy maps included.
    virtual void WriteOwnRecords(const char* name) const = 0;
    /// A cluster is valid when its energy map is not empty.
    void ValidFromEnergyMaps();
    /// The grey filters built and a learner set up on the clusters.
    std::unique_ptr<mcmcTextureLearner> MakeLearner();
    /// valid of the clusters the learner knows, as it left them.
    void TakeValidity(const mcmcTextureLearner& learner);

    /// Set by Init: the labels and maps were read from the cache, not clustered afresh.
    bool m_labels_from_cache = false;

private:
    void AllocateFilterHistograms();
    bool ReadCache(const char* name, int initial_count);
    void WriteCache(const char* name) const;
    void ComputeMaps();
    /// Learns every cluster's texture from empty records and, with a name, writes them.
    void LearnRecords(const char* name);

    /// Scratch of PixelClusterDistances and RowClusterDistances.
    mutable std::vector<double> m_per_filter;
};

namespace tessel {

std::string TextureLabelFileName(const char* name);
std::string TextureMapFileName(const char* name, int cluster);
std::string TextureReferenceFileName(const char* name);
std::string TextureEnergyFileName(const char* name, int cluster);
std::string TexturePictureFileName(const char* name, int cluster);

}  // namespace tessel
