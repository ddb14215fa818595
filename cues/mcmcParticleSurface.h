#pragma once

#include "cues/mcmcClusterSpace.h"
#include "cues/mcmcSurfacePatch.h"
#include "numeric/zelt_Raster.h"

#include <memory>

/// A cluster space whose clusters are smooth intensity surfaces: each cluster's bicubic patch
/// is fitted to the intensities of its pixels, and a pixel belongs to a cluster the more, the
/// closer its intensity lies to that surface. Made by the document's surface-clustering
/// command, which takes the cluster labels back; owns its patches and evaluated surfaces.
class mcmcParticleSurface : public mcmcClusterSpace {
public:
    mcmcParticleSurface() = default;
    ~mcmcParticleSurface() override = default;

    /// Relabels from initial_labels (labels 0 and above, of the working size) in three
    /// sampling passes, merges clusters whose surfaces lie within 10 grey levels, writes each
    /// final surface to "a_%d.ppm" in the current folder and builds the maps. The name is not
    /// used.
    void Init(mcmcImageFeatures* features, const Matrix<int>& initial_labels,
              const char* name) override;
    /// Nothing: the maps are rebuilt by BuildProbabilityMaps.
    void ReleaseMaps() override;
    /// Empty: a surface has no single feature.
    ColumnVector<double> ClusterFeature(int k) const override;
    int NearestCluster(const Matrix<double>& feature) const override;
    int IsCloser(const Matrix<double>& a, const Matrix<double>& b, int k) const override;
    void MoveTowardCluster(ColumnVector<double>& feature, int k) const override;
    /// The smaller of the mean |surface a - surface b| over a's pixels and over b's pixels; a
    /// cluster without pixels gives 100000 for its side.
    double ClusterDistance(int a, int b) const override;

    /// Fresh patches fitted to the intensities of each cluster's pixels, and their surfaces
    /// evaluated over the working size.
    virtual void FitSurfaces();
    /// |surface k at (row, col) - value|.
    virtual double SurfaceDistance(double value, int k, int row, int col) const;
    virtual void Cluster();
    virtual void BuildProbabilityMaps();

    /// num_clusters patches, or null.
    std::unique_ptr<mcmcSurfacePatch[]> patches;
    /// num_clusters planes of the working size, or null.
    std::unique_ptr<Raster<float>[]> surfaces;
};
