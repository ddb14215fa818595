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

/// ToElement<int> of a drawn channel value, without its wide arithmetic for the values that
/// fit an int (all of them in practice).
int TruncatedInt(double v)
{
    return v > -2147483648.0 && v < 2147483648.0 ? static_cast<int>(v) : tessel::ToElement<int>(v);
}

/// The RGB bytes of integer L*u*v* colours as the image's own conversion gives them,
/// remembered in a small direct-mapped table: neighbouring draws of one region repeat colours
/// often, and each conversion costs three powers.
class LuvToRgbCache {
public:
    explicit LuvToRgbCache(const ColorRaster<unsigned char>& image)
        : m_image(image)
    {}
    const unsigned char* Convert(int l, int u, int v)
    {
        const std::uint32_t key = static_cast<std::uint32_t>(l) * 73856093u ^
                                  static_cast<std::uint32_t>(u) * 19349663u ^
                                  static_cast<std::uint32_t>(v) * 83492791u;
        Entry& e = m_entries[key & (kSize - 1)];
        if (!e.used || e.l != l || e.u != u || e.v != v) {
            const double luv[3] = {static_cast<double>(l), static_cast<double>(u),
                                   static_cast<double>(v)};
            int rgb[3];
            m_image.LuvToRgbPixel(luv, rgb, tessel::kLuvAllChannels);
            for (int k = 0; k < 3; ++k) {
                e.rgb[k] = tessel::ToElement<unsigned char>(rgb[k]);
            }
            e.l = l;
            e.u = u;
            e.v = v;
            e.used = true;
        }
        return e.rgb;
    }

private:
    static constexpr std::uint32_t kSize = 1u << 12;
    struct Entry {
        int l = 0;
        int u = 0;
        int v = 0;
        unsigned char rgb[3] = {0, 0, 0};
        bool used = false;
    };
    const ColorRaster<unsigned char>& m_image;
    std::vector<Entry> m_entries = std::vector<Entry>(kSize);
};

}  // namespace

namespace tessel {

void ModelMeanImage(mcmcLayerRegion& partition, Matrix<double>& out, Matrix<int>& work)
{
    const int rows = partition.Rows();
    const int cols = partition.Cols();
    work.SetDimension(rows, cols);
    FillWith(work, -1);
    partition.FillLabelMap(work);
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
    partition->FillLabelMap(label_map);
    for (int id = partition->FirstRegion(); id != -1; id = partition->NextRegion()) {
        if (mcmcRegionModel* m = ModelAtId(*partition, id)) {
            m->PrepareSampler();
        }
    }
    Matrix<double> value(3, 1);
    LuvToRgbCache luv_to_rgb(out);
    int last_id = -1;
    mcmcRegionModel* m = nullptr;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int id = label_map[r][c];
            if (id != last_id) {
                last_id = id;
                m = ModelAtId(*partition, id);
            }
            if (m == nullptr) {
                continue;
            }
            if (m->Synthesize(value, r, c)) {
                out.R[r][c] = tessel::ToElement<unsigned char>(TruncatedInt(value.data[0]));
                out.G[r][c] = tessel::ToElement<unsigned char>(TruncatedInt(value.data[1]));
                out.B[r][c] = tessel::ToElement<unsigned char>(TruncatedInt(value.data[2]));
            } else {
                // As SetPixelLuv converts, with the conversions remembered.
                const unsigned char* rgb =
                    luv_to_rgb.Convert(TruncatedInt(value.data[0]), TruncatedInt(value.data[1]),
                                       TruncatedInt(value.data[2]));
                out.R[r][c] = rgb[0];
                out.G[r][c] = rgb[1];
                out.B[r][c] = rgb[2];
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

void mcmcLayerSeg::ComputeEnergy()
{
    partition->ComputeEnergy(true);
}
