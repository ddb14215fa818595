#pragma once

#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcIntensityClusterSpace.h"
#include "numeric/Matrix.h"
#include "platform/File.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessel::test {

/// Grey features whose intensity and build-time copy are set directly; with no bank built the
/// working size is the colour image's.
inline void SetGrey(mcmcImageFeatures& f, int rows, int cols,
                    const std::function<double(int, int)>& value)
{
    f.color_raster.SetSize(rows, cols);
    f.intensity.SetDimension(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            f.intensity.Data(r, c) = value(r, c);
        }
    }
    f.gray_plane = f.intensity;
}

/// An intensity cluster space with the given means and the inverse-distance memberships of
/// the real space, without its reclustering.
class FixedIntensitySpace : public mcmcIntensityClusterSpace {
public:
    void Setup(mcmcImageFeatures* f, const std::vector<double>& centres)
    {
        features = f;
        num_clusters = static_cast<int>(centres.size());
        means.SetDimension(num_clusters, 1);
        for (int i = 0; i < num_clusters; ++i) {
            means.data[i] = centres[i];
        }
        AllocateMaps(num_clusters);
        for (int r = 0; r < f->Rows(); ++r) {
            for (int c = 0; c < f->Cols(); ++c) {
                double sum = 0;
                std::vector<double> w(centres.size());
                for (int i = 0; i < num_clusters; ++i) {
                    w[i] = tessel::InverseDistanceWeight(Distance(f->intensity.Data(r, c), i));
                    sum += w[i];
                }
                for (int i = 0; i < num_clusters; ++i) {
                    prob_maps[i].Data(r, c) = static_cast<float>(w[i] / sum);
                }
            }
        }
    }
};

/// A label map of the given size filled by fn.
inline Matrix<int> MakeLabelMap(int rows, int cols, const std::function<int(int, int)>& fn)
{
    Matrix<int> m(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            m.Data(r, c) = fn(r, c);
        }
    }
    return m;
}

/// A label map of runs in raster order: each run takes label() and lasts length() pixels, both
/// drawn, in that order, when the run starts.
inline Matrix<int> MakeRunLabelMap(int rows, int cols, const std::function<int()>& label,
                                   const std::function<int()>& length)
{
    int value = 0;
    int left = 0;
    return MakeLabelMap(rows, cols, [&](int, int) {
        if (left == 0) {
            value = label();
            left = length();
        }
        --left;
        return value;
    });
}

/// A scratch file path for one test, removed with the object.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name)
        : m_path((std::filesystem::temp_directory_path() /
                  ("tessel_models_" + std::to_string(::getpid()) + "_" + name))
                     .string())
    {}
    ~ScratchFile() { std::filesystem::remove(m_path); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& Path() const { return m_path; }

    std::vector<std::uint8_t> Bytes() const
    {
        std::vector<std::uint8_t> b;
        tessel::ReadWholeFile(m_path, b);
        return b;
    }
    void SetBytes(const std::vector<std::uint8_t>& bytes) const
    {
        tessel::File f;
        f.Open(m_path, tessel::File::Mode::Create);
        if (!bytes.empty()) {
            f.Write(bytes.data(), bytes.size());
        }
    }

private:
    std::string m_path;
};

/// The number of draws of the system generator that fn consumes, found by replaying the
/// sequence from the same seed and matching the next `matched` draws (at most limit).
inline int DrawsConsumed(unsigned seed, const std::function<void()>& fn, int matched = 2,
                         int limit = 1000)
{
    SeedRandom(seed);
    fn();
    std::vector<int> next;
    for (int k = 0; k < matched; ++k) {
        next.push_back(RandomInt());
    }
    SeedRandom(seed);
    std::vector<int> seq;
    for (int n = 0; n < limit + matched; ++n) {
        seq.push_back(RandomInt());
    }
    for (int n = 0; n + matched <= static_cast<int>(seq.size()); ++n) {
        if (std::equal(next.begin(), next.end(), seq.begin() + n)) {
            return n;
        }
    }
    return -1;
}

}  // namespace tessel::test
