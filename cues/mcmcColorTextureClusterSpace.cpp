#include "cues/mcmcColorTextureClusterSpace.h"

mcmcColorTextureClusterSpace::mcmcColorTextureClusterSpace(bool synthesize_)
    : mcmcTextureClusterSpace(synthesize_)
{
    merge_threshold = kMergeThreshold;
}

mcmcColorTextureClusterSpace::~mcmcColorTextureClusterSpace()
{
    mcmcColorTextureClusterSpace::ReleaseMaps();
}

void mcmcColorTextureClusterSpace::ReleaseMaps()
{
    mcmcTextureClusterSpace::ReleaseMaps();
    ReleaseRecords();
}

void mcmcColorTextureClusterSpace::ReleaseRecords()
{
    delete[] pictures;
    pictures = nullptr;
    delete[] l_potentials;
    l_potentials = nullptr;
    delete[] u_potentials;
    u_potentials = nullptr;
    delete[] v_potentials;
    v_potentials = nullptr;
}

void mcmcColorTextureClusterSpace::Synthesize(const char*) {}

void mcmcColorTextureClusterSpace::ComputeLogJacobian() {}
