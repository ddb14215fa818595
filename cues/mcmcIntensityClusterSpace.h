#pragma once

#include "cues/mcmcClusterSpace.h"

/// Clusters a grey image's pixels by intensity: stochastic reassignment from the initial
/// labels, clusters whose means lie within 20 grey levels merged, and a soft membership of
/// every pixel in every cluster by inverse distance to the cluster means. Caches its labels
/// (".cst") and maps ("%s_color_%d.smp") beside the image. Owned by the engine on grey images.
class mcmcIntensityClusterSpace : public mcmcClusterSpace {
public:
    mcmcIntensityClusterSpace() = default;
    ~mcmcIntensityClusterSpace() override;

    void Init(mcmcImageFeatures* features, const Matrix<int>& initial_labels,
              const char* name) override;
    /// The 1 x 1 vector of the cluster's mean.
    ColumnVector<double> ClusterFeature(int k) const override;
    /// Nearest mean to feature[0], scanning upward and keeping the first on ties; a distance
    /// of 1e10 or more never wins. When none wins (NaN or huge distances) the first cluster,
    /// 0; -1 when there is no cluster at all.
    int NearestCluster(const Matrix<double>& feature) const override;
    int IsCloser(const Matrix<double>& a, const Matrix<double>& b, int k) const override;
    /// Walks feature[0] toward the mean of k in steps of 1% until k is nearest; when the
    /// hundredth step still misses k, the mean itself.
    void MoveTowardCluster(ColumnVector<double>& feature, int k) const override;
    /// |means[a] - means[b]|.
    double ClusterDistance(int a, int b) const override;

    /// Mean intensity of every label; a cluster without pixels has the mean 0.
    virtual void ComputeMeans();
    /// Five passes of stochastic reassignment, then the merge of close means and the
    /// renumbering of the survivors.
    virtual void Recluster();
    /// |value - means[k]|.
    virtual double Distance(double value, int k) const;

    /// Every mean to the nearer of its floor and ceiling, the floor on a tie.
    void RoundMeans();

    /// k x 1.
    ColumnVector<double> means;

private:
    /// True when the whole cache set of `name` fits the working image; then the labels, k,
    /// means and maps are taken from it.
    bool ReadCache(const char* name, int initial_count);
    void ComputeMaps();
    void WriteCache(const char* name) const;
};
