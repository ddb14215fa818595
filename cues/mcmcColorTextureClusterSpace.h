#pragma once

#include "cues/mcmcTextureClusterSpace.h"
#include "numeric/ColorRaster.h"
#include "numeric/mcmcHistogram.h"

#include <vector>

/// The texture cluster space of colour images, on the six colour-marginal filter banks; with
/// its synthesis flag it learns a colour texture per cluster and keeps, per cluster, the learnt
/// potentials of the first L*, u* and v* filters and a synthesised picture. Built by the
/// document's texture commands.
class mcmcColorTextureClusterSpace : public mcmcTextureClusterSpace {
public:
    static constexpr double kMergeThreshold = 0.35;

    explicit mcmcColorTextureClusterSpace(bool synthesize);
    ~mcmcColorTextureClusterSpace() override;

    /// The base class's, then the synthesis records.
    void ReleaseMaps() override;
    /// Rows x Cols: per pixel, the log of the first potentials' bin widths plus the log of the
    /// RGB change over one L*u*v* unit.
    void ComputeLogJacobian() override;

    /// Owned arrays of num_clusters entries, or null.
    ColorRaster<unsigned char>* pictures = nullptr;
    mcmcHistogram* l_potentials = nullptr;
    mcmcHistogram* u_potentials = nullptr;
    mcmcHistogram* v_potentials = nullptr;

protected:
    void LearnTextures() override;
    void AllocateOwnRecords() override;
    /// Every picture takes the one working size of the learning.
    bool ReadOwnRecords(const char* name, const std::vector<unsigned char>& expected) override;
    void WriteOwnRecords(const char* name) const override;

private:
    void ReleaseRecords();
};
