/*
 * Keeps a learnt colour texture for each cluster in four parallel arrays indexed by cluster, next
 * to what the texture base class holds. AllocateOwnRecords sizes them by num_clusters;
 * LearnTextures then fills them, or ReadOwnRecords does so from the files WriteOwnRecords
 * produces. ComputeLogJacobian takes its bin widths from the potentials, so these must be filled
 * before it runs.
 */
#include "cues/mcmcColorTextureClusterSpace.h"

#include "cues/PPMFile.h"
#include "cues/mcmcTextureLearner.h"
#include "cues/mcmcTextureRecords.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

mcmcColorTextureClusterSpace::mcmcColorTextureClusterSpace(bool synthesize_)
    : mcmcTextureClusterSpace(synthesize_)
{
    // The member is inherited and so cannot stand in the initialiser list; it is set once the base
    // constructor has finished.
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
    // Setting each pointer to null makes a repeated release harmless, as when ReleaseMaps is
    // followed by the destructor.
    delete[] pictures;
    pictures = nullptr;
    delete[] l_potentials;
    l_potentials = nullptr;
    delete[] u_potentials;
    u_potentials = nullptr;
    delete[] v_potentials;
    v_potentials = nullptr;
}

void mcmcColorTextureClusterSpace::AllocateOwnRecords()
{
    // A negative count would convert to a huge size; zero instead gives empty arrays, which still
    // need delete[].
    const std::size_t n = static_cast<std::size_t>(num_clusters > 0 ? num_clusters : 0);
    ReleaseRecords();
    AllocateRecords();
    pictures = new ColorRaster<unsigned char>[n];
    l_potentials = new mcmcHistogram[n];
    u_potentials = new mcmcHistogram[n];
    v_potentials = new mcmcHistogram[n];
}

bool mcmcColorTextureClusterSpace::ReadOwnRecords(const char* name,
                                                  const std::vector<unsigned char>& expected)
{
    const int k = num_clusters;
    mcmcHistogram* arrays[3] = {l_potentials, u_potentials, v_potentials};
    // Failure does not undo earlier reads: if picture 2 is rejected, the potentials, the energy
    // maps and pictures 0 and 1 stay loaded.
    if (!tessel::ReadPotentialBlocks(tessel::TextureReferenceFileName(name), arrays, 3, k,
                                     expected) ||
        !ReadEnergyMaps(name, expected)) {
        return false;
    }
    // A colour picture takes the working size of the learning (its swatch, with the banks
    // padded), not the image's: every picture has that one size.
    int rows = -1;
    int cols = -1;
    for (int c = 0; c < k; ++c) {
        ColorRaster<unsigned char>& picture = pictures[c];
        if (!ReadPPM(picture, tessel::TexturePictureFileName(name, c).c_str())) {
            return false;
        }
        // A cluster with no expected texture still needs a readable picture file, and that picture
        // must be empty.
        if (expected[c] == 0) {
            if (picture.rows > 0 && picture.cols > 0) {
                return false;
            }
            continue;
        }
        // The first expected picture sets the size. If cluster 0 is not expected and cluster 1 has
        // 64 x 64, each later expected one must be 64 x 64 as well.
        if (rows < 0) {
            rows = picture.rows;
            cols = picture.cols;
        }
        if (picture.rows <= 0 || picture.cols <= 0 || picture.rows != rows ||
            picture.cols != cols) {
            return false;
        }
    }
    ValidFromEnergyMaps();
    return true;
}

void mcmcColorTextureClusterSpace::WriteOwnRecords(const char* name) const
{
    const int k = num_clusters;
    mcmcHistogram* arrays[3] = {l_potentials, u_potentials, v_potentials};
    // The array order must match the one in ReadOwnRecords, or potentials would return in the
    // wrong channel.
    tessel::WritePotentialBlocks(tessel::TextureReferenceFileName(name), arrays, 3, k);
    WriteEnergyMaps(name);
    for (int c = 0; c < k; ++c) {
        // Written for clusters without a texture too, because the reader opens one file per
        // cluster.
        WritePPM(pictures[c], tessel::TexturePictureFileName(name, c).c_str());
    }
}

void mcmcColorTextureClusterSpace::LearnTextures()
{
    const std::unique_ptr<mcmcTextureLearner> learner = MakeLearner();
    learner->LearnColor(l_potentials, u_potentials, v_potentials, energy_maps, pictures);
    // Has to follow the learning, while the learner still exists.
    TakeValidity(*learner);
}

void mcmcColorTextureClusterSpace::ComputeLogJacobian()
{
    const int rows = features->Rows();
    const int cols = features->Cols();
    log_jacobian.SetDimension(rows, cols);
    // The bin widths of the first cluster that has potentials: cluster 0's unless it has no
    // texture, whose empty potentials have no width to take the logarithm of.
    double c0 = 0;
    for (int c = 0; c < num_clusters; ++c) {
        if (l_potentials[c].d > 0 && u_potentials[c].d > 0 && v_potentials[c].d > 0) {
            // Widths 2, 4 and 4 give log 32, about 3.47; when no cluster qualifies, c0 stays 0.
            c0 = std::log(l_potentials[c].d) + std::log(u_potentials[c].d) +
                 std::log(v_potentials[c].d);
            break;
        }
    }
    const ColorRaster<unsigned char>& image = features->color_raster;
    for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < cols; ++col) {
            const double L = features->L_plane.Data(r, col);
            const double luv[3] = {L, features->u_plane.Data(r, col),
                                   features->v_plane.Data(r, col)};
            // L* steps down only above 100: 100.5 becomes 99.5, but 100 becomes 101. The direction
            // does not affect the sign, as absolute changes are used below.
            const double shifted[3] = {L > 100 ? L - 1 : L + 1, luv[1] + 1, luv[2] + 1};
            int a[3];
            int b[3];
            image.LuvToRgbPixel(luv, a, tessel::kLuvAllChannels);
            image.LuvToRgbPixel(shifted, b, tessel::kLuvAllChannels);
            double value = c0;
            for (int e = 0; e < 3; ++e) {
                double change = std::abs(a[e] - b[e]);
                // The RGB values are integers, so a one-unit step may change nothing, and log 0 is
                // minus infinity. Changes of 2, 3 and 0 add 0.69 + 1.10 - 6.91, about -5.12.
                if (change < 0.001) {
                    change = 0.001;
                }
                value += std::log(change);
            }
            log_jacobian.Data(r, col) = value;
        }
    }
}
