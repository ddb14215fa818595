/*
 * Divides an image into clusters that are each described by a smooth intensity surface instead of
 * one mean value. Init adopts the starting labels, fits a surface per label, lets Cluster resample
 * and merge the labels, and finally turns pixel-to-surface distances into per-pixel probabilities.
 * The steps share cluster_labels, num_clusters and the evaluated surfaces, so distances are
 * meaningful only after FitSurfaces has run for the current labels.
 */
#include "cues/mcmcParticleSurface.h"

#include "cues/PPMFile.h"
#include "numeric/ElementCast.h"
#include "platform/TextIO.h"

#include <cmath>

namespace {

constexpr int kSamplingPasses = 3;
constexpr double kMergeDistance = 10.0;
constexpr double kNoPixelDistance = 100000.0;

}  // namespace

void mcmcParticleSurface::Init(mcmcImageFeatures* f, const Matrix<int>& initial_labels,
                               const char* /*name*/)
{
    // Fitting and the later pixel loops index the intensity plane by the working size, so the
    // label adoption is told whether the two sizes agree.
    const bool planes_cover = f->intensity.rows == f->Rows() && f->intensity.cols == f->Cols();
    AdoptInitialLabels(f, initial_labels, planes_cover);
    patches = std::make_unique<mcmcSurfacePatch[]>(num_clusters > 0 ? num_clusters : 0);
    FitSurfaces();
    Cluster();
    BuildProbabilityMaps();
}

void mcmcParticleSurface::ReleaseMaps() {}

ColumnVector<double> mcmcParticleSurface::ClusterFeature(int) const
{
    return ColumnVector<double>();
}

int mcmcParticleSurface::NearestCluster(const Matrix<double>&) const
{
    return 0;
}

int mcmcParticleSurface::IsCloser(const Matrix<double>&, const Matrix<double>&, int) const
{
    return 0;
}

void mcmcParticleSurface::MoveTowardCluster(ColumnVector<double>&, int) const {}

void mcmcParticleSurface::FitSurfaces()
{
    const int k = num_clusters > 0 ? num_clusters : 0;
    const int rows = features->Rows();
    const int cols = features->Cols();
    // Both arrays are replaced on every call, sized by the current cluster count; references into
    // the old ones do not survive a refit.
    patches = std::make_unique<mcmcSurfacePatch[]>(k);
    surfaces = std::make_unique<Raster<float>[]>(k);
    for (int i = 0; i < k; ++i) {
        // Fit only gathers the points and leaves a flat surface at their mean; Solve then makes
        // the least-squares surface. A label without pixels evaluates to 0 everywhere.
        patches[i].Fit(cluster_labels, i, nullptr, features->intensity);
        patches[i].Solve();
        surfaces[i].SetDimension(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                surfaces[i].Data(r, c) = tessel::ToElement<float>(patches[i].Evaluate(r, c));
            }
        }
    }
}

double mcmcParticleSurface::SurfaceDistance(double value, int k, int row, int col) const
{
    return std::fabs(surfaces[k].Data(row, col) - value);
}

double mcmcParticleSurface::ClusterDistance(int a, int b) const
{
    const int rows = features->Rows();
    const int cols = features->Cols();
    auto mean_over = [&](int label) {
        double sum = 0;
        int n = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (cluster_labels.Data(r, c) == label) {
                    sum += std::fabs(static_cast<double>(surfaces[a].Data(r, c)) -
                                     surfaces[b].Data(r, c));
                    ++n;
                }
            }
        }
        return n > 0 ? sum / n : kNoPixelDistance;
    };
    // The smaller side decides: means of 4 over a's pixels and 30 over b's give 4, below the merge
    // distance. With one cluster empty, the other's pixels decide, measured against a surface of
    // 0; with both empty the result is 100000 and they stay apart.
    return std::min(mean_over(a), mean_over(b));
}

void mcmcParticleSurface::Cluster()
{
    int row = 0;
    int col = 0;
    double value = 0;
    // Stores the pixel in the locals that distance_to reads, so it must run before the distances
    // for that pixel are asked.
    auto load_pixel = [&](int r, int c) {
        row = r;
        col = c;
        value = features->intensity.Data(r, c);
    };
    auto distance_to = [&](int i) { return SurfaceDistance(value, i, row, col); };
    auto refit = [this] { FitSurfaces(); };
    auto close = [this](int i, int j) { return ClusterDistance(i, j) < kMergeDistance; };
    ReclusterByDistance(kSamplingPasses, load_pixel, distance_to, refit, close);

    const int rows = features->Rows();
    const int cols = features->Cols();
    Raster<unsigned char> picture(rows, cols);
    for (int i = 0; i < num_clusters; ++i) {
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                picture.Data(r, c) = tessel::ToElement<unsigned char>(surfaces[i].Data(r, c));
            }
        }
        // A picture that cannot be written is left out.
        WritePPMGray(picture, tessel::FormatString("a_%d.ppm", i).c_str());
    }
}

void mcmcParticleSurface::BuildProbabilityMaps()
{
    AllocateMaps(num_clusters);
    // Without clusters the bin range below would end at -1.
    if (num_clusters <= 0) {
        return;
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    DiscretePdf pdf;
    pdf.Set(0, num_clusters - 1, 1.0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double value = features->intensity.Data(r, c);
            for (int i = 0; i < num_clusters; ++i) {
                pdf.bins.data[i] = tessel::InverseDistanceWeight(SurfaceDistance(value, i, r, c));
            }
            pdf.Normalize();
            for (int i = 0; i < num_clusters; ++i) {
                prob_maps[i].Data(r, c) = static_cast<float>(pdf.bins.data[i]);
            }
        }
    }
}
