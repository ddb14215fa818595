/*
 * Keeps the synthesis results of a grey texture cluster space, a potential and a picture per
 * cluster, next to the energy maps handled by the base class. The records are filled either by
 * LearnTextures or by ReadOwnRecords from files that WriteOwnRecords made. Both arrays are sized
 * by num_clusters, so they have to be allocated again when that count changes.
 */
#include "cues/mcmcGrayTextureClusterSpace.h"

#include "cues/PPMFile.h"
#include "cues/mcmcTextureLearner.h"
#include "cues/mcmcTextureRecords.h"

#include <memory>
#include <vector>

// The two minimum pixel counts are declared in separate classes; compilation stops if one is
// changed alone.
static_assert(mcmcTextureClusterSpace::kMinRecordPixels == mcmcTextureLearner::kMinPixels);

mcmcGrayTextureClusterSpace::mcmcGrayTextureClusterSpace(bool synthesize_)
    : mcmcTextureClusterSpace(synthesize_)
{
    merge_threshold = kMergeThreshold;
}

mcmcGrayTextureClusterSpace::~mcmcGrayTextureClusterSpace()
{
    // The qualified name fixes the call to this class's version, which also runs the base class's
    // release.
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
    // Nulling the pointers makes a repeated release harmless, as when the destructor follows
    // ReleaseMaps.
    pictures = nullptr;
    delete[] potentials;
    potentials = nullptr;
}

void mcmcGrayTextureClusterSpace::AllocateOwnRecords()
{
    const std::size_t n = static_cast<std::size_t>(num_clusters > 0 ? num_clusters : 0);
    // The old arrays go first, since the assignments below would otherwise lose them.
    ReleaseRecords();
    AllocateRecords();
    pictures = new Raster<unsigned char>[n];
    potentials = new mcmcHistogram[n];
}

bool mcmcGrayTextureClusterSpace::ReadOwnRecords(const char* name,
                                                 const std::vector<unsigned char>& expected)
{
    const int k = num_clusters;
    mcmcHistogram* arrays[1] = {potentials};
    if (!tessel::ReadPotentialBlocks(tessel::TextureReferenceFileName(name), arrays, 1, k,
                                     expected) ||
        !ReadEnergyMaps(name, expected)) {
        return false;
    }
    // A grey picture takes the colour image's size.
    const int rows = features->color_raster.rows;
    const int cols = features->color_raster.cols;
    for (int c = 0; c < k; ++c) {
        Raster<unsigned char>& picture = pictures[c];
        if (!ReadPPMGray(picture, tessel::TexturePictureFileName(name, c).c_str())) {
            return false;
        }
        // A cluster expected to have a texture needs a full-size picture, and one without needs an
        // empty picture. Either mismatch rejects the whole set.
        const bool sized = expected[c] != 0 ? picture.rows == rows && picture.cols == cols
                                            : picture.rows == 0 || picture.cols == 0;
        if (!sized) {
            return false;
        }
    }
    // Validity is derived only once every file has passed; a failed read returns earlier, possibly
    // with some records already overwritten.
    ValidFromEnergyMaps();
    return true;
}

void mcmcGrayTextureClusterSpace::WriteOwnRecords(const char* name) const
{
    const int k = num_clusters;
    mcmcHistogram* arrays[1] = {potentials};
    tessel::WritePotentialBlocks(tessel::TextureReferenceFileName(name), arrays, 1, k);
    WriteEnergyMaps(name);
    for (int c = 0; c < k; ++c) {
        WritePPMGray(pictures[c], tessel::TexturePictureFileName(name, c).c_str());
    }
}

void mcmcGrayTextureClusterSpace::LearnTextures()
{
    const std::unique_ptr<mcmcTextureLearner> learner = MakeLearner();
    learner->LearnGray(potentials, energy_maps, pictures);
    TakeValidity(*learner);
}

void mcmcGrayTextureClusterSpace::ComputeLogJacobian() {}
