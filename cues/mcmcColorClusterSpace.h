#pragma once

#include "cues/mcmcClusterSpace.h"
#include "numeric/ColorRaster.h"

/// Clusters a colour image's pixels in L*u*v*: stochastic reassignment from the initial
/// labels, clusters whose means lie closer than 10 units merged, and a soft membership of every
/// pixel in every cluster by inverse Euclidean distance to the cluster means. Caches its labels
/// (".cs2") beside the image; the maps are always recomputed. Owned by the engine on colour
/// images.
class mcmcColorClusterSpace : public mcmcClusterSpace {
public:
    mcmcColorClusterSpace() = default;
    ~mcmcColorClusterSpace() override;

    void Init(mcmcImageFeatures* features, const Matrix<int>& initial_labels,
              const char* name) override;
    /// The probability maps, then the means (null afterwards).
    void ReleaseMaps() override;
    /// A copy of the cluster's mean (L*, u*, v*).
    ColumnVector<double> ClusterFeature(int k) const override;
    /// Nearest mean to the feature's first three elements, scanning upward and keeping the
    /// first on ties; a distance of 1e10 or more never wins. When none wins (NaN or huge
    /// distances) the first cluster, 0; -1 when there is no cluster at all.
    int NearestCluster(const Matrix<double>& feature) const override;
    /// Always 0: the colour region models rely on this answer.
    int IsCloser(const Matrix<double>& a, const Matrix<double>& b, int k) const override;
    /// Walks the first three elements toward the mean of k in steps of 1% until k is
    /// nearest; when the hundredth step still misses k, the mean itself. Further elements
    /// are kept.
    void MoveTowardCluster(ColumnVector<double>& feature, int k) const override;

    /// out takes the working size; every pixel gets the RGB of its cluster's mean.
    virtual void PaintClusters(ColorRaster<unsigned char>& out);
    /// Mean L*u*v* of every label; a cluster without pixels has the mean (0, 0, 0).
    virtual void ComputeMeans();
    /// Ten passes of stochastic reassignment, then the merge of close means and the
    /// renumbering of the survivors.
    virtual void Recluster();
    /// Euclidean distance between the feature's first three elements and means[k].
    virtual double Distance(const Matrix<double>& feature, int k) const;

    /// Owned array of num_clusters 3 x 1 vectors, or null.
    ColumnVector<double>* means = nullptr;

private:
    /// f (3 x 1) = the pixel's (L*, u*, v*); the per-pixel loops measure it with Distance.
    void PixelFeature(int r, int c, ColumnVector<double>& f) const;
    void ComputeMaps();
};
