#pragma once

#include "cues/mcmcTextureClusterSpace.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/zelt_Raster.h"

#include <vector>

/// The texture cluster space of grey images, on the grey filter bank; with its synthesis flag
/// it learns a grey texture per cluster and keeps, per cluster, the learnt potential of the
/// first filter and a synthesised picture. The engine owns one on grey images.
class mcmcGrayTextureClusterSpace : public mcmcTextureClusterSpace {
public:
    static constexpr double kMergeThreshold = 0.15;

    explicit mcmcGrayTextureClusterSpace(bool synthesize);
    ~mcmcGrayTextureClusterSpace() override;

    /// The base class's, then the synthesis records.
    void ReleaseMaps() override;
    /// Does nothing: grey textures need no change of variables.
    void ComputeLogJacobian() override;

    /// Owned arrays of num_clusters entries, or null.
    Raster<unsigned char>* pictures = nullptr;
    mcmcHistogram* potentials = nullptr;

protected:
    void LearnTextures() override;
    void AllocateOwnRecords() override;
    /// A picture takes the colour image's size.
    bool ReadOwnRecords(const char* name, const std::vector<unsigned char>& expected) override;
    void WriteOwnRecords(const char* name) const override;

private:
    void ReleaseRecords();
};
