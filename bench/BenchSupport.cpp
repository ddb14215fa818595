/*
 * Supplies benchmarks with inputs and measurements: sample images loaded once per process,
 * starting partitions of an image, a temporary folder, a bit mixer, peak memory and an integer
 * plane that owns its storage. Sample images come with R, G and B only; LightnessBands also reads
 * L and u, so its image has to go through CopyWithLuv or another UpdateLuv first.
 */
#include "bench/BenchSupport.h"

#include "app/CDib.h"
#include "cues/mcmcMeanShift.h"
#include "platform/File.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace tessel::bench {

const ColorRaster<unsigned char>& SamplePhotograph(const char* name)
{
    static std::map<std::string, std::unique_ptr<ColorRaster<unsigned char>>> loaded;
    // The map keeps pointers, so a returned reference stays good while other names are added.
    // Loading goes through CDib::Read, so very dark pixels arrive already lifted.
    std::unique_ptr<ColorRaster<unsigned char>>& slot = loaded[name];
    if (!slot) {
        const std::string path = std::string(TESSEL_SAMPLES) + "/" + name;
        auto image = std::make_unique<ColorRaster<unsigned char>>();
        File file;
        CDib dib;
        bool ok = file.Open(path, File::Mode::Read);
        {
            // The inner block ends the life of `quiet` before an error is printed below.
            QuietDiagnostics quiet;
            ok = ok && dib.Read(&file, nullptr) && dib.ToColorRaster(*image);
        }
        if (!ok) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        slot = std::move(image);
    }
    return *slot;
}

// Runs two passes with the same seed and mask, the second starting from the colour planes the
// first object holds after its Segment. Only the last argument differs, 2 and then 1. The labels
// are returned by value, as both objects end here.
Matrix<int> MeanShiftLabels(const ColorRaster<unsigned char>& image)
{
    constexpr int kLuvMask = 56;
    constexpr unsigned kMeanShiftSeed = 29254088;
    auto first = std::make_unique<mcmcMeanShift>();
    CopyColorPlanes(*first, image);
    first->UpdateLuv();
    first->Segment(nullptr, 0, kLuvMask, kMeanShiftSeed, 0, 2);
    auto second = std::make_unique<mcmcMeanShift>();
    CopyColorPlanes(*second, *first);
    second->UpdateLuv();
    second->Segment(nullptr, 0, kLuvMask, kMeanShiftSeed, 0, 1);
    return second->labels;
}

void CopyWithLuv(const ColorRaster<unsigned char>& from, ColorRaster<unsigned char>& to)
{
    to.SetSize(from.rows, from.cols);
    to.R = from.R;
    to.G = from.G;
    to.B = from.B;
    to.pixel_count = from.rows * from.cols;
    // Comes last because the L*u*v* values are derived from the planes and size set above.
    to.UpdateLuv();
}

Matrix<int> LightnessBands(const ColorRaster<unsigned char>& image, int rows, int cols)
{
    Matrix<int> start(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Bands are 12 wide and capped at 8, and the sign of u splits each in two, so labels
            // go no higher than 17. L = 50 and u = 3 give band 4 and label 9.
            const int band = std::min(image.L.Data(r, c) / 12, 8);
            start.Data(r, c) = 2 * band + (image.u.Data(r, c) > 0 ? 1 : 0);
        }
    }
    return start;
}

Matrix<int> GridLabels(int rows, int cols)
{
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Multiplying before dividing matters: r / rows alone is 0 for every row. Labels start
            // at 1 in the top left cell and end at kGridRows * kGridCols.
            labels.Data(r, c) = 1 + kGridCols * (r * kGridRows / rows) + c * kGridCols / cols;
        }
    }
    return labels;
}

// The process id keeps benchmarks running at the same time apart. Two objects with the same prefix
// in one process share a folder, and the first to be destroyed removes it.
CacheFolder::CacheFolder(const std::string& prefix)
    : m_path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid())))
{
    std::filesystem::create_directories(m_path);
}

CacheFolder::~CacheFolder()
{
    std::filesystem::remove_all(m_path);
}

std::string CacheFolder::Name(const std::string& stem) const
{
    return (m_path / stem).string();
}

void CacheFolder::Clear(const std::string& stem) const
{
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
        // Matches names that begin with `stem`, so "run" also removes "run2.bin", and an empty
        // stem matches every entry.
        if (entry.path().filename().string().rfind(stem, 0) == 0) {
            std::filesystem::remove(entry.path());
        }
    }
}

// Each step can be undone (the multipliers are odd), so different inputs give different results; 0
// stays 0.
std::uint32_t Hash(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// This is the highest value since the process started and does not fall when memory is freed, so a
// small case measured after a large one reports the large one.
double PeakResidentMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

OwnedIntPlane::OwnedIntPlane(int rows, int cols)
    : values(static_cast<std::size_t>(rows) * cols)
    , row_ptrs(rows)
{
    for (int r = 0; r < rows; ++r) {
        row_ptrs[r] = values.data() + static_cast<std::size_t>(r) * cols;
    }
    // The plane points into row_ptrs, which points into values, so neither vector may be resized
    // afterwards.
    plane = IntPlane{rows, cols, row_ptrs.data()};
}

// The delegated constructor sets up storage and row pointers before the body widens each byte to
// int.
OwnedIntPlane::OwnedIntPlane(const Raster<unsigned char>& channel)
    : OwnedIntPlane(channel.rows, channel.cols)
{
    for (int r = 0; r < channel.rows; ++r) {
        for (int c = 0; c < channel.cols; ++c) {
            row_ptrs[r][c] = channel.Data(r, c);
        }
    }
}

}  // namespace tessel::bench
