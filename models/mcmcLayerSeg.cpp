#include "models/mcmcLayerSeg.h"

#include "cues/mcmcImageFeatures.h"
#include "models/mcmcRegionModel.h"
#include "numeric/ElementCast.h"
#include "platform/File.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

void FillWith(Matrix<int>& m, int value)
{
    std::fill(m.data, m.data + static_cast<std::ptrdiff_t>(m.rows) * m.cols, value);
}

template <class T>
void ZeroPlane(Matrix<T>& m)
{
    std::fill(m.data, m.data + static_cast<std::ptrdiff_t>(m.rows) * m.cols, T(0));
}

/// The model of the region whose id a pixel carries, when that region is in use.
mcmcRegionModel* ModelAtId(mcmcLayerRegion& partition, int id)
{
    mcmcRegion* region = partition.Region(id);
    return region != nullptr && region->Valid() ? region->model : nullptr;
}

/// Remembers the bytes SetPixelLuv wrote for recent L*u*v* values (direct-mapped); values
/// outside the packed range always convert afresh.
class LuvColourCache {
public:
    void Set(ColorRaster<unsigned char>& out, int r, int c, int l, int u, int v)
    {
        if (l < -kHalf || l >= kHalf || u < -kHalf || u >= kHalf || v < -kHalf || v >= kHalf) {
            out.SetPixelLuv(r, c, l, u, v);
            return;
        }
        const std::uint32_t key = (static_cast<std::uint32_t>(l + kHalf) << 20) |
                                  (static_cast<std::uint32_t>(u + kHalf) << 10) |
                                  static_cast<std::uint32_t>(v + kHalf);
        Entry& e = m_entries[(key * 2654435761u) >> (32 - kBits)];
        if (e.key != key) {
            out.SetPixelLuv(r, c, l, u, v);
            e.key = key;
            e.rgb[0] = out.R[r][c];
            e.rgb[1] = out.G[r][c];
            e.rgb[2] = out.B[r][c];
            return;
        }
        out.R[r][c] = e.rgb[0];
        out.G[r][c] = e.rgb[1];
        out.B[r][c] = e.rgb[2];
    }

private:
    static constexpr int kHalf = 512;
    static constexpr int kBits = 14;
    struct Entry {
        std::uint32_t key = 0xffffffffu;
        unsigned char rgb[3] = {0, 0, 0};
    };
    std::vector<Entry> m_entries = std::vector<Entry>(std::size_t{1} << kBits);
};

}  // namespace

namespace tessel {

void FillRegionIds(mcmcLayerRegion& partition, Matrix<int>& map)
{
    for (int id = partition.FirstRegion(); id != -1; id = partition.NextRegion()) {
        partition.Region(id)->FillLabelMap(map, id);
    }
}

void ModelMeanImage(mcmcLayerRegion& partition, Matrix<double>& out, Matrix<int>& work)
{
    const int rows = partition.Rows();
    const int cols = partition.Cols();
    work.SetDimension(rows, cols);
    FillWith(work, -1);
    FillRegionIds(partition, work);
    if (out.rows != rows || out.cols != cols) {
        out.SetDimension(rows, cols);
        ZeroPlane(out);
    }
    Matrix<double> mean(3, 1);
    for (int r = 0; r < work.rows; ++r) {
        for (int c = 0; c < work.cols; ++c) {
            mcmcRegionModel* m = ModelAtId(partition, work[r][c]);
            if (m != nullptr && m->MeanAt(mean, r, c)) {
                out[r][c] = mean.data[0];
            }
        }
    }
}

}  // namespace tessel

mcmcLayer::mcmcLayer(int)
    : partition(std::make_unique<mcmcLayerRegion>())
{}

mcmcLayer::~mcmcLayer() = default;

mcmcLayerSeg& mcmcLayerSeg::operator=(const mcmcLayerSeg& other)
{
    if (&other != this) {
        *partition = *other.partition;
        label_map = other.label_map;
        features = other.features;
    }
    return *this;
}

void mcmcLayerSeg::SetImage(mcmcImageFeatures* f)
{
    features = f;
    if (f != nullptr) {
        label_map.SetDimension(f->Rows(), f->Cols());
    }
}

void mcmcLayerSeg::RenderColor(ColorRaster<unsigned char>& out)
{
    if (features == nullptr) {
        return;
    }
    const int rows = features->Rows();
    const int cols = features->Cols();
    out.SetSize(rows, cols);
    ZeroPlane(out.R);
    ZeroPlane(out.G);
    ZeroPlane(out.B);
    // The fills leave pixels outside every region alone: those must not name a region.
    label_map.SetDimension(rows, cols);
    FillWith(label_map, 0);
    tessel::FillRegionIds(*partition, label_map);
    for (int id = partition->FirstRegion(); id != -1; id = partition->NextRegion()) {
        if (mcmcRegionModel* m = ModelAtId(*partition, id)) {
            m->PrepareSampler();
        }
    }
    // The model of every id once, and the colours of the L*u*v* values already converted:
    // the picture is renewed every 20 steps, and its pixels repeat few colours.
    std::vector<mcmcRegionModel*> models(static_cast<std::size_t>(partition->region_capacity),
                                         nullptr);
    for (int id = partition->FirstRegion(); id != -1; id = partition->NextRegion()) {
        if (id >= 0 && id < partition->region_capacity) {
            models[static_cast<std::size_t>(id)] = ModelAtId(*partition, id);
        }
    }
    LuvColourCache colours;
    Matrix<double> value(3, 1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int id = label_map[r][c];
            mcmcRegionModel* m = id >= 0 && id < partition->region_capacity
                                     ? models[static_cast<std::size_t>(id)]
                                     : nullptr;
            if (m == nullptr) {
                continue;
            }
            if (m->Synthesize(value, r, c)) {
                out.R[r][c] = tessel::ToElement<unsigned char>(value.data[0]);
                out.G[r][c] = tessel::ToElement<unsigned char>(value.data[1]);
                out.B[r][c] = tessel::ToElement<unsigned char>(value.data[2]);
            } else {
                colours.Set(out, r, c, tessel::ToElement<int>(value.data[0]),
                            tessel::ToElement<int>(value.data[1]),
                            tessel::ToElement<int>(value.data[2]));
            }
        }
    }
}

void mcmcLayerSeg::RenderMeans(ColorRaster<unsigned char>& out)
{
    if (features == nullptr) {
        return;
    }
    out.SetSize(partition->Rows(), partition->Cols());
    ZeroPlane(out.R);
    ZeroPlane(out.G);
    ZeroPlane(out.B);
    Raster<double>& plane = features->reconstruction;
    tessel::ModelMeanImage(*partition, plane, label_map);
    // The partition and the working size may differ: only the part both cover is drawn.
    const int rows = std::min({out.R.rows, plane.rows, features->Rows()});
    const int cols = std::min({out.R.cols, plane.cols, features->Cols()});
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const unsigned char v = tessel::ToElement<unsigned char>(plane[r][c]);
            out.R[r][c] = v;
            out.G[r][c] = v;
            out.B[r][c] = v;
        }
    }
}

bool mcmcLayerSeg::Write(tessel::File& f)
{
    return partition->Write(f);
}

bool mcmcLayerSeg::Read(tessel::File& f)
{
    auto read = std::make_unique<mcmcLayerRegion>();
    if (!read->Read(f)) {
        return false;
    }
    if (features != nullptr &&
        (read->Rows() != features->Rows() || read->Cols() != features->Cols())) {
        return false;
    }
    partition->SwapContents(*read);
    return true;
}

void mcmcLayerSeg::Save(const std::string& path)
{
    tessel::File f;
    if (f.Open(path, tessel::File::Mode::Create)) {
        Write(f);
    }
}

bool mcmcLayerSeg::Load(const std::string& path)
{
    tessel::File f;
    if (!f.Open(path, tessel::File::Mode::Read)) {
        return false;
    }
    const bool ok = Read(f);
    f.Close();
    return ok;
}

void mcmcLayerSeg::ReconstructImage()
{
    if (features == nullptr) {
        return;
    }
    tessel::ModelMeanImage(*partition, features->reconstruction, label_map);
    features->last_reconstruction = features->reconstruction;
}
