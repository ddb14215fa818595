#pragma once

#include "cues/EdgeLinker.h"
#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "platform/TextSink.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessel::bench {

/// A photograph of samples/ (e.g. "coffee.bmp"), read once and kept; exits when it cannot be
/// read, since no benchmark means anything without it.
const ColorRaster<unsigned char>& SamplePhotograph(const char* name);

/// The labels of both mean-shift passes the run seeds its clusters with: option 2 on the
/// image, option 1 on the first pass's class colours.
Matrix<int> MeanShiftLabels(const ColorRaster<unsigned char>& image);

/// A copy of the photograph with its Luv planes, as the run builds its features from.
void CopyWithLuv(const ColorRaster<unsigned char>& from, ColorRaster<unsigned char>& to);

/// The rows x cols labels the colour cluster space is seeded with: nine bands of lightness,
/// each split by the sign of u.
Matrix<int> LightnessBands(const ColorRaster<unsigned char>& image, int rows, int cols);

/// Labels 1..kGridRows * kGridCols in a grid of blocks.
inline constexpr int kGridRows = 15;
inline constexpr int kGridCols = 20;
Matrix<int> GridLabels(int rows, int cols);

/// A cache folder of this process under the temporary folder, removed with it.
class CacheFolder {
public:
    /// The folder is named by the prefix and the process id.
    explicit CacheFolder(const std::string& prefix);
    ~CacheFolder();
    CacheFolder(const CacheFolder&) = delete;
    CacheFolder& operator=(const CacheFolder&) = delete;

    /// The cache name of a photograph: its stem, here in this folder.
    std::string Name(const std::string& stem) const;
    /// Removes the cache files whose names begin with the stem (all of them by default).
    void Clear(const std::string& stem = "") const;

private:
    std::filesystem::path m_path;
};

/// A well-mixed 32-bit hash, for fixtures that look random but are the same on every run.
std::uint32_t Hash(std::uint32_t x);

/// Peak resident memory of the process so far, in megabytes.
double PeakResidentMegabytes();

/// Drops the diagnostic texts while it lives: the clustering writes progress marks that
/// would drown the report.
class QuietDiagnostics {
public:
    QuietDiagnostics() = default;
    QuietDiagnostics(const QuietDiagnostics&) = delete;
    QuietDiagnostics& operator=(const QuietDiagnostics&) = delete;

private:
    DiscardingTextSink m_sink;
    ScopedTextSink m_guard{&m_sink};
};

/// A caller-owned plane as the document builds them for the edge linker.
struct OwnedIntPlane {
    OwnedIntPlane(int rows, int cols);
    /// A copy of one colour channel.
    explicit OwnedIntPlane(const Raster<unsigned char>& channel);

    std::vector<std::int32_t> values;
    std::vector<std::int32_t*> row_ptrs;
    IntPlane plane;
};

}  // namespace tessel::bench
