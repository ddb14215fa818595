#pragma once

#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcSurfacePatch.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"
#include "platform/File.h"
#include "tests/models/ModelFixtures.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessel::test {

using Luv = std::array<int, 3>;

struct ModelDeleter {
    void operator()(mcmcRegionModel* m) const { DeleteModel(m); }
};
/// A model from the factory, given back to it.
using ModelPtr = std::unique_ptr<mcmcRegionModel, ModelDeleter>;

/// A patch over a rows x cols plane whose control values are all `value`: 0 evaluates to
/// exactly 0 everywhere, and any value exactly at the corner (0, 0).
inline mcmcSurfacePatch FlatPatch(int rows, int cols, double value)
{
    mcmcSurfacePatch p;
    p.num_points = 1;
    p.patch_rows = rows;
    p.patch_cols = cols;
    p.control.SetDimension(16, 1);
    for (int k = 0; k < 16; ++k) {
        p.control.data[k] = value;
    }
    p.basis_row.SetDimension(4, 1);
    p.basis_col.SetDimension(4, 1);
    return p;
}

/// Colour features whose integer L*u*v* planes and channel planes hold colour(row, col)
/// directly; with no bank built the working size is the colour image's.
inline void SetColors(mcmcImageFeatures& f, int rows, int cols,
                      const std::function<Luv(int, int)>& colour)
{
    ColorRaster<unsigned char>& c = f.color_raster;
    c.SetSize(rows, cols);
    c.L.SetDimension(rows, cols);
    c.u.SetDimension(rows, cols);
    c.v.SetDimension(rows, cols);
    f.L_plane.SetDimension(rows, cols);
    f.u_plane.SetDimension(rows, cols);
    f.v_plane.SetDimension(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < cols; ++k) {
            const Luv x = colour(r, k);
            c.L.Data(r, k) = x[0];
            c.u.Data(r, k) = x[1];
            c.v.Data(r, k) = x[2];
            f.L_plane.Data(r, k) = x[0];
            f.u_plane.Data(r, k) = x[1];
            f.v_plane.Data(r, k) = x[2];
        }
    }
    f.is_color = true;
}

/// A colour cluster space with the given means and inverse-distance memberships, without
/// its reclustering.
class FixedColorSpace : public mcmcColorClusterSpace {
public:
    void Setup(mcmcImageFeatures* f, const std::vector<Luv>& centres)
    {
        features = f;
        num_clusters = static_cast<int>(centres.size());
        AllocateMaps(num_clusters);
        means = new ColumnVector<double>[centres.size()];
        for (int i = 0; i < num_clusters; ++i) {
            means[i].SetDimension(3, 1);
            for (int k = 0; k < 3; ++k) {
                means[i].data[k] = centres[i][k];
            }
        }
        ColumnVector<double> x(3);
        for (int r = 0; r < f->Rows(); ++r) {
            for (int c = 0; c < f->Cols(); ++c) {
                x.data[0] = f->color_raster.L.Data(r, c);
                x.data[1] = f->color_raster.u.Data(r, c);
                x.data[2] = f->color_raster.v.Data(r, c);
                std::vector<double> w(centres.size());
                double sum = 0;
                for (int i = 0; i < num_clusters; ++i) {
                    w[i] = tessel::InverseDistanceWeight(Distance(x, i));
                    sum += w[i];
                }
                for (int i = 0; i < num_clusters; ++i) {
                    prob_maps[i].Data(r, c) = static_cast<float>(w[i] / sum);
                }
            }
        }
    }
};

/// The elements in row-major order.
template <class T>
std::vector<T> Elements(const Matrix<T>& m)
{
    return std::vector<T>(m.data, m.data + m.rows * m.cols);
}

/// Deterministic noise in [-amplitude, amplitude] from a pixel position and a salt.
inline int Noise(int r, int c, int salt, int amplitude)
{
    std::uint32_t h = static_cast<std::uint32_t>(r) * 73856093u ^
                      static_cast<std::uint32_t>(c) * 19349663u ^
                      static_cast<std::uint32_t>(salt) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude;
}

/// A scratch file for one test, removed with the object.
class RecordFile {
public:
    explicit RecordFile(const std::string& name)
        : m_path((std::filesystem::temp_directory_path() /
                  ("tessel_colour_models_" + std::to_string(::getpid()) + "_" + name))
                     .string())
    {}
    ~RecordFile() { std::filesystem::remove(m_path); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    /// The model's whole record.
    std::vector<std::uint8_t> Write(const mcmcRegionModel& model) const
    {
        {
            tessel::File f;
            f.Open(m_path, tessel::File::Mode::Create);
            model.Write(f);
        }
        std::vector<std::uint8_t> b;
        tessel::ReadWholeFile(m_path, b);
        return b;
    }
    /// Reads the record in `bytes` (its type code first) into the model, as the region holder
    /// does.
    bool Read(const std::vector<std::uint8_t>& bytes, mcmcRegionModel& model) const
    {
        {
            tessel::File f;
            f.Open(m_path, tessel::File::Mode::Create);
            if (!bytes.empty()) {
                f.Write(bytes.data(), bytes.size());
            }
        }
        tessel::File f;
        f.Open(m_path, tessel::File::Mode::Read);
        std::int32_t type = 0;
        return f.ReadI32(type) && model.Read(f);
    }

private:
    std::string m_path;
};

/// Little-endian edits of a record image.
inline void PutI32(std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    }
}
inline void PutF64(std::vector<std::uint8_t>& b, std::size_t at, double v)
{
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

/// DrawsConsumed matching three draws.
inline int DrawsTaken(unsigned seed, const std::function<void()>& fn)
{
    return DrawsConsumed(seed, fn, 3);
}

}  // namespace tessel::test
