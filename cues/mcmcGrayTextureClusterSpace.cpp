#include "cues/mcmcGrayTextureClusterSpace.h"

mcmcGrayTextureClusterSpace::mcmcGrayTextureClusterSpace(bool synthesize_)
    : mcmcTextureClusterSpace(synthesize_)
{
    merge_threshold = kMergeThreshold;
}

mcmcGrayTextureClusterSpace::~mcmcGrayTextureClusterSpace()
{
    mcmcGrayTextureClusterSpace::ReleaseMaps();
}

void mcmcGrayTextureClusterSpace::ReleaseMaps()
{
    mcmcTextureClusterSpace::ReleaseMaps();
    ReleaseRecords();
}

void mcmcGrayTextureClusterSpace::ReleaseRecords()
{
    delete[] pictures;
    pictures = nullptr;
    delete[] potentials;
    potentials = nullptr;
}

void mcmcGrayTextureClusterSpace::Synthesize(const char*) {}

void mcmcGrayTextureClusterSpace::ComputeLogJacobian() {}
