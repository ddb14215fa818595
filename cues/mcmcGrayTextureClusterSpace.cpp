#include "cues/mcmcGrayTextureClusterSpace.h"

#include "cues/PPMFile.h"
#include "cues/mcmcTextureLearner.h"
#include "cues/mcmcTextureRecords.h"

#include <memory>
#include <vector>

static_assert(mcmcTextureClusterSpace::kMinRecordPixels == mcmcTextureLearner::kMinPixels);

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

void mcmcGrayTextureClusterSpace::Synthesize(const char* name)
{
    const int k = num_clusters;
    ReleaseRecords();
    AllocateRecords();
    pictures = new Raster<unsigned char>[static_cast<std::size_t>(k > 0 ? k : 0)];
    potentials = new mcmcHistogram[static_cast<std::size_t>(k > 0 ? k : 0)];

    const std::vector<unsigned char> expected = ClustersWithRecords();
    if (!RecordCacheUsable(name) || !ReadRecords(name, expected)) {
        Learn(name);
    }
    ComputeLogJacobian();
    RestrictMapsToRecords();
}

bool mcmcGrayTextureClusterSpace::ReadRecords(const char* name,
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
        const bool sized = expected[c] != 0 ? picture.rows == rows && picture.cols == cols
                                            : picture.rows == 0 || picture.cols == 0;
        if (!sized) {
            return false;
        }
    }
    for (int c = 0; c < k; ++c) {
        valid.Data(c, 0) = energy_maps[c].rows * energy_maps[c].cols > 0 ? 1 : 0;
    }
    return true;
}

void mcmcGrayTextureClusterSpace::Learn(const char* name)
{
    const int k = num_clusters;
    // A failed read may have left some records filled: learning starts from empty ones.
    ReleaseRecords();
    AllocateRecords();
    pictures = new Raster<unsigned char>[static_cast<std::size_t>(k > 0 ? k : 0)];
    potentials = new mcmcHistogram[static_cast<std::size_t>(k > 0 ? k : 0)];

    LearnTextures();
    if (name == nullptr) {
        return;
    }
    mcmcHistogram* arrays[1] = {potentials};
    tessel::WritePotentialBlocks(tessel::TextureReferenceFileName(name), arrays, 1, k);
    WriteEnergyMaps(name);
    for (int c = 0; c < k; ++c) {
        WritePPMGray(pictures[c], tessel::TexturePictureFileName(name, c).c_str());
    }
}

void mcmcGrayTextureClusterSpace::LearnTextures()
{
    features->BuildGrayFilters();
    auto learner = std::make_unique<mcmcTextureLearner>();
    learner->Setup(cluster_labels, features);
    learner->LearnGray(potentials, energy_maps, pictures);
    for (int c = 0; c < num_clusters && c < learner->label_count; ++c) {
        valid.Data(c, 0) = learner->valid.Data(c, 0);
    }
}

void mcmcGrayTextureClusterSpace::ComputeLogJacobian() {}
