#include "models/mcmcLayerSeg.h"

#include "cues/mcmcImageFeatures.h"
#include "models/mcmcRegionModel.h"
#include "numeric/ElementCast.h"
#include "platform/File.h"

#include <algorithm>
#include <memory>
#include <utility>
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
    // The planes are not cleared first: the walk below writes every pixel, 0 where no
    // model draws, so each plane is written once while it is in cache.
    out.SetSize(rows, cols);
    // The fills leave pixels outside every region alone: those must not name a region.
    label_map.SetDimension(rows, cols);
    FillWith(label_map, 0);
    partition->FillLabelMap(label_map);
    // Samplers draw nothing when prepared, so each region in use is prepared just before its
    // first pixel, while its tables are still in cache, and those without a pixel after the
    // walk: the same states before the same draws as preparing them all first.
    std::vector<char> unprepared;
    for (int id = partition->FirstRegion(); id != -1; id = partition->NextRegion()) {
        if (id >= 0 && ModelAtId(*partition, id) != nullptr) {
            if (static_cast<std::size_t>(id) >= unprepared.size()) {
                unprepared.resize(static_cast<std::size_t>(id) + 1, 0);
            }
            unprepared[static_cast<std::size_t>(id)] = 1;
        }
    }
    const auto prepare = [&](int id, mcmcRegionModel* m) {
        if (id >= 0 && static_cast<std::size_t>(id) < unprepared.size() &&
            unprepared[static_cast<std::size_t>(id)]) {
            unprepared[static_cast<std::size_t>(id)] = 0;
            m->PrepareSampler();
        }
    };
    if (!luv_bytes) {
        luv_bytes = std::make_unique<tessel::LuvToBytes>();
    }
    Matrix<double> work(3, 1);
    // A run's values as SynthesizeRun draws them, pixel j's at 3j.
    const std::size_t width = static_cast<std::size_t>(std::max(cols, 0));
    std::vector<double> values(3 * width);
    std::unique_ptr<bool[]> final_values(new bool[std::max<std::size_t>(width, 1)]);
    // A row's L*u*v* pixels by component, column c's at luv[k][c], converted after the row (as
    // SetPixelLuv converts their truncated values) in spans of adjoining columns, kept as
    // [first, last).
    std::vector<double> luv_values(3 * width);
    double* const luv[3] = {luv_values.data(), luv_values.data() + width,
                            luv_values.data() + 2 * width};
    std::vector<std::pair<int, int>> spans;
    const auto add_span = [&spans](int first, int last) {
        if (!spans.empty() && spans.back().second == first) {
            spans.back().second = last;
        } else {
            spans.emplace_back(first, last);
        }
    };
    int last_id = -1;
    mcmcRegionModel* m = nullptr;
    for (int r = 0; r < rows; ++r) {
        const int* ids = label_map[r];
        unsigned char* R = out.R[r];
        unsigned char* G = out.G[r];
        unsigned char* B = out.B[r];
        spans.clear();
        int first = 0;
        while (first < cols) {
            const int id = ids[first];
            int last = first + 1;
            while (last < cols && ids[last] == id) {
                ++last;
            }
            if (id != last_id) {
                last_id = id;
                m = ModelAtId(*partition, id);
            }
            if (m == nullptr) {
                std::fill(R + first, R + last, 0);
                std::fill(G + first, G + last, 0);
                std::fill(B + first, B + last, 0);
                first = last;
                continue;
            }
            prepare(id, m);
            double* const at[3] = {luv[0] + first, luv[1] + first, luv[2] + first};
            if (m->SynthesizeLuvRun(r, first, last, at)) {
                add_span(first, last);
                first = last;
                continue;
            }
            m->SynthesizeRun(r, first, last, work, values.data(), final_values.get());
            const bool* f = final_values.get();
            for (int c = first; c < last; ++c) {
                const double* v = &values[3 * static_cast<std::size_t>(c - first)];
                if (f[c - first]) {
                    R[c] = tessel::ToElement<unsigned char>(tessel::ToElement<int>(v[0]));
                    G[c] = tessel::ToElement<unsigned char>(tessel::ToElement<int>(v[1]));
                    B[c] = tessel::ToElement<unsigned char>(tessel::ToElement<int>(v[2]));
                    continue;
                }
                for (int k = 0; k < 3; ++k) {
                    luv[k][c] = v[k];
                }
                add_span(c, c + 1);
            }
            first = last;
        }
        for (const auto& [begin, end] : spans) {
            luv_bytes->ConvertRun(luv[0] + begin, luv[1] + begin, luv[2] + begin, end - begin,
                                  R + begin, G + begin, B + begin);
        }
    }
    for (int id = partition->FirstRegion(); id != -1; id = partition->NextRegion()) {
        if (mcmcRegionModel* rest = ModelAtId(*partition, id)) {
            prepare(id, rest);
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
