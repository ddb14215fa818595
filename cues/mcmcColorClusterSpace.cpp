#include "cues/mcmcColorClusterSpace.h"

#include "platform/TextIO.h"

#include <cmath>
#include <vector>

namespace {

constexpr double kMergeDistance = 10.0;
constexpr int kReclusterPasses = 10;

std::string LabelFileName(const char* name)
{
    return tessel::FormatString("%s.cs2", name);
}

bool CoversPlane(const Matrix<double>& plane, int rows, int cols)
{
    return plane.rows >= rows && plane.cols >= cols;
}

}  // namespace

mcmcColorClusterSpace::~mcmcColorClusterSpace()
{
    mcmcColorClusterSpace::ReleaseMaps();
}

void mcmcColorClusterSpace::Init(mcmcImageFeatures* f, const Matrix<int>& initial_labels,
                                 const char* name)
{
    const int rows = f->Rows();
    const int cols = f->Cols();
    const bool planes_cover = CoversPlane(f->L_plane, rows, cols) &&
                              CoversPlane(f->u_plane, rows, cols) &&
                              CoversPlane(f->v_plane, rows, cols);
    const int initial_count = AdoptInitialLabels(f, initial_labels, planes_cover);
    ReleaseMaps();
    means = new ColumnVector<double>[static_cast<std::size_t>(num_clusters)];

    Matrix<int> cached;
    if (name != nullptr &&
        tessel::ReadCachedLabels(LabelFileName(name), rows, cols, initial_count, cached)) {
        cluster_labels = cached;
        num_clusters = tessel::LabelCount(cluster_labels);
        ReleaseMaps();
        ComputeMeans();
    } else {
        ComputeMeans();
        Recluster();
        if (name != nullptr) {
            tessel::WriteCacheMatrix(cluster_labels, LabelFileName(name));
        }
    }
    ComputeMaps();
}

void mcmcColorClusterSpace::ReleaseMaps()
{
    mcmcClusterSpace::ReleaseMaps();
    delete[] means;
    means = nullptr;
}

void mcmcColorClusterSpace::ComputeMaps()
{
    ColumnVector<double> f(3);
    ComputeMapsByDistance([&](int r, int c) { PixelFeature(r, c, f); },
                          [&](int i) { return Distance(f, i); });
}

ColumnVector<double> mcmcColorClusterSpace::ClusterFeature(int k) const
{
    return means[k];
}

int mcmcColorClusterSpace::NearestCluster(const Matrix<double>& feature) const
{
    return NearestByDistance([&](int i) { return Distance(feature, i); });
}

int mcmcColorClusterSpace::IsCloser(const Matrix<double>&, const Matrix<double>&, int) const
{
    return 0;
}

void mcmcColorClusterSpace::MoveTowardCluster(ColumnVector<double>& feature, int k) const
{
    if (NearestCluster(feature) != k) {
        WalkTowardCluster(feature, k, means[k].data, 3);
    }
}

void mcmcColorClusterSpace::PaintClusters(ColorRaster<unsigned char>& out)
{
    const int rows = features->Rows();
    const int cols = features->Cols();
    out.SetSize(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int rgb[3];
            out.LuvToRgbPixel(means[cluster_labels.Data(r, c)].data, rgb, tessel::kLuvAllChannels);
            out.R.Data(r, c) = static_cast<unsigned char>(rgb[0]);
            out.G.Data(r, c) = static_cast<unsigned char>(rgb[1]);
            out.B.Data(r, c) = static_cast<unsigned char>(rgb[2]);
        }
    }
}

void mcmcColorClusterSpace::ComputeMeans()
{
    const int k = num_clusters;
    delete[] means;
    means = new ColumnVector<double>[static_cast<std::size_t>(k)];
    std::vector<int> count(static_cast<std::size_t>(k), 0);
    for (int i = 0; i < k; ++i) {
        means[i].SetDimension(3, 1);
        means[i].Zero();
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            double* m = means[cluster_labels.Data(r, c)].data;
            m[0] += features->L_plane.Data(r, c);
            m[1] += features->u_plane.Data(r, c);
            m[2] += features->v_plane.Data(r, c);
            ++count[cluster_labels.Data(r, c)];
        }
    }
    for (int i = 0; i < k; ++i) {
        if (count[i] > 0) {
            for (int e = 0; e < 3; ++e) {
                means[i].data[e] /= count[i];
            }
        }
    }
}

void mcmcColorClusterSpace::Recluster()
{
    ColumnVector<double> f(3);
    ReclusterByDistance(
        kReclusterPasses, [&](int r, int c) { PixelFeature(r, c, f); },
        [&](int i) { return Distance(f, i); }, [this] { ComputeMeans(); },
        [this](int i, int j) { return Distance(means[i], j) < kMergeDistance; });
}

double mcmcColorClusterSpace::Distance(const Matrix<double>& feature, int k) const
{
    const double* f = feature.data;
    const double* m = means[k].data;
    const double d0 = f[0] - m[0];
    const double d1 = f[1] - m[1];
    const double d2 = f[2] - m[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

void mcmcColorClusterSpace::PixelFeature(int r, int c, ColumnVector<double>& f) const
{
    f.data[0] = features->L_plane.Data(r, c);
    f.data[1] = features->u_plane.Data(r, c);
    f.data[2] = features->v_plane.Data(r, c);
}
